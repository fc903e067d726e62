#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk {

// The server's fixed values. The program always runs with these defaults (bar the
// port, the address and the status listener, which VELK_PORT, VELK_ADDRESS and
// VELK_STATUS may set); tests change them for their own servers only.
struct Settings {
    static constexpr int kServerPort = 81;
    static constexpr int kMaxClients = 16;

    int ServerPort = kServerPort;          // 0 lets the system choose (tests)
    // Where the window looks for a free port to offer when ServerPort cannot be bound.
    int FallbackPortFrom = 8081;
    std::string ListenAddress;             // IPv4 address the listener binds; empty: every address
    int MaxClients = kMaxClients;          // number of client slots
    int ListenBacklog = 5;
    int ListenerPauseMs = 1;               // sleep before every slot scan
    // With every slot busy and a newcomer waiting, the slot of the connection that has
    // waited on its client longest without a byte (at least this long) is taken back ...
    int ReclaimIdleMs = 2000;
    // ... or of one that moved fewer bytes than this a second over its last
    // ReclaimRateWindowMs of waiting on the client (judged once it has waited
    // ReclaimIdleMs in all: a rate of nothing is a silence).
    int ReclaimMinBytesPerSec = 500;
    int ReclaimRateWindowMs = 10000;
    int ReadTimeoutMs = 100000;            // each wait for a single byte
    int SendTimeoutMs = 100000;            // a send that makes no progress this long fails
    // After the answer, what the client still sends is read and dropped until it closes,
    // so that the close cannot turn into a reset that loses answer bytes on their way.
    int LingerSilenceMs = 5000;            // ... until it is silent this long
    int LingerTotalMs = 30000;             // ... and this long at most
    std::size_t MaxLingeringSockets = 64;  // beyond this many, a socket is closed at once
    std::size_t HeadReceiveMax = 1024;     // largest single receive of the head reader
    std::size_t SendPieceSize = 1024;      // pieces of SendBody
    std::size_t FileReadBytes = 64 * 1024; // a page file is read in pieces this large, sent in the ones above
    std::size_t MaxHeadBytes = 64 * 1024;  // a longer request head aborts the connection
    int VisitorLifetime = 180;             // timer ticks
    // Past either limit a new visitor or a #SET first forgets the visitors nearest to
    // expiry, as if their time had run out.
    std::size_t MaxVisitors = 65536;
    std::size_t MaxVariableBytes = 64u * 1024 * 1024;  // all visitors' variables, rows counted below
    int TimerIntervalMs = 1000;
    int WindowRefreshMs = 50;              // the window redraws what changed this often
    // After the operator picks an older row than the newest or scrolls up, new rows
    // move neither the selection nor the scroll until this long passes without a pick.
    int SelectionHoldMs = 30000;
    std::size_t HistoryShown = 5;
    std::size_t HistoryLimit = 1000;
    std::size_t MaxHistoryEntryBytes = 16 * 1024;      // one head in the lists and files, note included
    // A history file is rewritten at most this often, and no faster than its size at
    // HistoryWriteBytesPerSecond (a 16 MiB file at most every 16 s); 0 bounds nothing.
    int HistoryMinWriteIntervalMs = 1000;
    uint64_t HistoryWriteBytesPerSecond = 1024 * 1024;
    std::size_t MaxLogRows = 100000;        // connection log rows kept
    std::size_t HeadlessLogRows = 1000;     // ... without the window, which nobody scrolls through
    std::size_t MaxSystemLogLines = 100000; // system log lines kept
    std::size_t MaxLogCellBytes = 4 * 1024;          // a log cell, system log or access log text, "..." included
    std::size_t MaxLogBytes = 32u * 1024 * 1024;       // text of the connection log rows kept
    std::size_t MaxSystemLogBytes = 32u * 1024 * 1024; // text of the system log lines kept
    std::size_t MaxBodyLineBytes = 16u * 1024 * 1024; // a body line held in memory
    std::size_t UploadPieceBytes = 64 * 1024;         // upload content without LF yet
    // An upload stops before it leaves less free on the file system of Input than the
    // smaller of these and UploadMinFreePercent of the file system's size (so a small
    // disk stores uploads until it is that full).
    uint64_t UploadMinFreeBytes = uint64_t(512) << 20;
    uint64_t UploadMinFreeInodes = 1000;
    uint64_t UploadMinFreePercent = 5;
    uint32_t MaxUploadFilesPerRequest = 256;          // file parts of one request; the next is refused
    uint64_t MaxInputFiles = 100000;                  // files the upload folder may hold
    std::size_t MaxLineBytes = 16u * 1024 * 1024;     // a script line after its placeholders
    std::size_t MaxFormQueryBytes = 16u * 1024 * 1024; // query text a form body builds
    std::size_t MaxBodyMemoryBytes = 1024 * 1024;      // response body held in memory; more goes to a file
    std::size_t MaxVisitorVariableBytes = 1024 * 1024; // one visitor's variables, rows counted below
    std::size_t VariableRowBytes = 64;                 // what a variable costs beside its name and value
    int MaxPluginDepth = 16;               // nested #RUN
    std::size_t AccessLogQueueLines = 512; // headless log lines waiting for standard output
    int AccessLogBatchMs = 50;             // the lines that come within this go out in one write
    int AccessLogFlushMs = 1000;           // at stop, the longest wait for those lines
    int PluginEndGraceMs = 2000;           // SIGTERM to SIGKILL for a plug-in the server ends
    int PluginTimeLimitMs = 300000;        // a plug-in run still going then is ended
    std::size_t PluginOutputLimitBytes = 16u * 1024 * 1024; // one run's output file; more ends the run
    std::size_t PluginErrorCaptureBytes = 4096; // what a plug-in writes on standard error, kept for its note
    int PluginWatchMs = 100;               // how often a running plug-in's output size is looked at
    // The status listener (VELK_STATUS): off while the address is empty.
    std::string StatusAddress;
    int StatusPort = 0;                       // 0 lets the system choose (tests)
    std::size_t MaxStatusConnections = 8;     // at once; one more is told 503
    int StatusAnswerMs = 5000;                // each status connection is closed after this
    std::size_t MaxStatusRequestBytes = 8 * 1024;
    std::size_t StatusLogRows = 1000;         // ended rows the status page shows beside the live ones
    std::size_t StatusSystemLogLines = 200;   // newest system log lines it shows
    std::size_t StatusCellBytes = 1024;       // a cell, variable or line it shows, "..." included
    int StatusRefreshMs = 1000;               // the page updates itself this often
    int32_t SleepLimitMs = INT32_MAX;      // longest "#SLEEP" pause (fuzzing shortens it)
    // A note to the page author (an unknown directive, a plug-in that did not start, ...)
    // is told once per file and line this often, for this many places at a time.
    int AuthorNoteRepeatMs = 60000;
    std::size_t MaxAuthorNotePlaces = 4096;
    std::size_t ThreadStackBytes = 512 * 1024;
};

}  // namespace velk
