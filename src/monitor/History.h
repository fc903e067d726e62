#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace velk {

// One side of the request and response history: the newest heads for the window and a
// rolling list of every head, trimmed and written to a file on each tick.
class HistorySide {
public:
    HistorySide(std::size_t shown, std::size_t limit);

    void Record(const std::string& head);
    // Trims the list to the limit and returns the file text: every entry, oldest first,
    // each followed by CR LF.
    std::string TrimAndTakeFileText();

    std::vector<std::string> Slots() const;  // slot 1 (newest) first
    // The memo text: the non-empty slots, newest first, each followed by a line break.
    std::string ShownText() const;
    std::size_t ListSize() const;
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::vector<std::string> slots_;
    std::deque<std::string> list_;
    std::atomic<uint64_t> version_{0};
};

class History {
public:
    History(std::size_t shown, std::size_t limit) : requests(shown, limit), responses(shown, limit) {}

    void RecordRequestHead(const std::string& head) { requests.Record(head); }
    void RecordResponseHead(const std::string& head) { responses.Record(head); }
    // Writes appDir + "RequestLog.txt", then appDir + "ResponsenLog.txt". Throws
    // std::system_error with the reason when a file cannot be written; the response
    // file is then not written.
    void SaveHistory(const std::string& appDir);

    HistorySide requests;
    HistorySide responses;
};

}  // namespace velk
