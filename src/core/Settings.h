#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// The server's fixed values. The program always runs with these defaults (bar the
// port, which VELK_PORT may replace); tests change them for their own servers only.
struct Settings {
    static constexpr int kServerPort = 81;
    static constexpr int kMaxClients = 16;

    int ServerPort = kServerPort;          // 0 lets the system choose (tests)
    int MaxClients = kMaxClients;          // number of client slots
    int ListenBacklog = 5;
    int ListenerPauseMs = 1;               // sleep before every slot scan
    int ReadTimeoutMs = 100000;            // each wait for a single byte
    std::size_t HeadReceiveMax = 1024;     // largest single receive of the head reader
    std::size_t SendPieceSize = 1024;      // pieces of SendBody
    std::size_t MaxHeadBytes = 64 * 1024;  // a longer request head aborts the connection
    int VisitorLifetime = 180;             // timer ticks
    int TimerIntervalMs = 1000;
    int WindowRefreshMs = 50;              // the window redraws what changed this often
    std::size_t HistoryShown = 5;
    std::size_t HistoryLimit = 1000;
    std::size_t MaxLogRows = 100000;        // connection log rows kept
    std::size_t MaxSystemLogLines = 100000; // system log lines kept
    std::size_t MaxBodyLineBytes = 16u * 1024 * 1024; // a body line held in memory
    std::size_t UploadPieceBytes = 64 * 1024;         // upload content without LF yet
    std::size_t MaxLineBytes = 16u * 1024 * 1024;     // a script line after its placeholders
    std::size_t MaxFormQueryBytes = 16u * 1024 * 1024; // query text a form body builds
    std::size_t MaxBodyMemoryBytes = 1024 * 1024;      // response body held in memory; more goes to a file
    std::size_t MaxVisitorVariableBytes = 1024 * 1024; // one visitor's variables, rows counted below
    std::size_t VariableRowBytes = 64;                 // what a variable costs beside its name and value
    std::size_t MaxLogCellBytes = 64 * 1024;           // the request path a log row keeps after a POST
    int MaxPluginDepth = 16;               // nested #RUN
    int32_t SleepLimitMs = INT32_MAX;      // longest "#SLEEP" pause (fuzzing shortens it)
    std::size_t ThreadStackBytes = 512 * 1024;
};

}  // namespace velk
