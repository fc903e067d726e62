#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk {

// One side of the request and response history: the newest heads for the window and a
// rolling list of every head, trimmed and written to a file on each tick.
//
// A head is kept in the form the file shows it: control bytes as \xHH (so what a client
// sent can neither forge an entry nor drive a terminal that shows the file) and cut to
// maxEntryBytes, with a last line telling how many bytes were left out.
class HistorySide {
public:
    HistorySide(std::size_t shown, std::size_t limit, std::size_t maxEntryBytes);

    void Record(const std::string& head);
    // Trims the list to the limit. Gives the file text (every entry, oldest first, each
    // followed by CR LF) unless the list holds just what the mark `written` stands for;
    // `mark` is then set to the mark of the text given.
    // When not due, only trims.
    std::optional<std::string> TrimAndTakeFileText(std::optional<uint64_t> written, uint64_t& mark, bool due = true);

    std::vector<std::string> Slots() const;  // slot 1 (newest) first
    // The memo text: the non-empty slots, newest first, each followed by a line break.
    std::string ShownText() const;
    std::size_t ListSize() const;
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }

    // The entry that a head becomes.
    static std::string Entry(const std::string& head, std::size_t maxEntryBytes);

private:
    const std::size_t limit_;
    const std::size_t maxEntryBytes_;
    mutable std::mutex mutex_;
    std::vector<std::string> slots_;
    std::deque<std::string> list_;
    std::atomic<uint64_t> version_{0};
};

// How writing the history files changed in one save: each file's failure is told when
// it starts and when it ends, not again while it lasts.
struct TickEvents {
    std::vector<std::string> failed;     // a file that began to fail: the reason
    std::vector<std::string> recovered;  // a file that is written again
};

// How often a history file may be rewritten: not again within minIntervalMs of the last
// write, nor before its last size could have been written at bytesPerSecond (0: no bound).
struct HistoryWriteRate {
    int minIntervalMs = 0;
    uint64_t bytesPerSecond = 0;
};

class History {
public:
    History(std::size_t shown, std::size_t limit, std::size_t maxEntryBytes, HistoryWriteRate rate = {})
        : requests(shown, limit, maxEntryBytes), responses(shown, limit, maxEntryBytes), rate_(rate) {}

    void RecordRequestHead(const std::string& head) { requests.Record(head); }
    void RecordResponseHead(const std::string& head) { responses.Record(head); }
    // Trims both lists and writes appDir + "RequestLog.txt" and appDir + "ResponsenLog.txt",
    // each on its own: one that fails does not keep the other from being written. A file
    // is written only when its text changed since it was last written, and again on
    // every save while it fails, each no more often than the write rate allows unless
    // whole is set (the last save, at shut-down). Called from one thread at a time.
    TickEvents SaveHistory(const std::string& appDir, bool whole = false);
    // Writes of either file that failed since the start.
    uint64_t WriteFailures() const { return writeFailures_.load(std::memory_order_relaxed); }

    HistorySide requests;
    HistorySide responses;

private:
    struct FileState {
        std::optional<uint64_t> written;  // the mark of the text on disk
        bool failing = false;
        std::optional<std::chrono::steady_clock::time_point> due;  // the next write allowed
    };
    void SaveSide(HistorySide& side, const std::string& name, FileState& state, TickEvents& events, bool whole);

    HistoryWriteRate rate_;
    FileState requestFile_;
    FileState responseFile_;
    std::atomic<uint64_t> writeFailures_{0};
};

}  // namespace velk
