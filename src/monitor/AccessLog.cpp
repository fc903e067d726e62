#include "monitor/AccessLog.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "monitor/LogText.h"

namespace velk {

namespace {

// Writes all of text to fd; false when the descriptor fails.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

std::string FormatLogRow(const LogRowCells& row, std::size_t maxCellBytes) {
    // Cells carry what clients sent: control bytes are written as \xHH, so a target can
    // neither split the line nor send escape sequences to a terminal; each cell keeps
    // at most maxCellBytes of that text.
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) line += '\t';
        line += EscapedLogText(row[i], ControlBytes::EscapeAll, maxCellBytes);
    }
    line += '\n';
    return line;
}

AccessLog::AccessLog(std::size_t capacity, int output, int errors)
    : capacity_(capacity), output_(output), errors_(errors) {
    thread_ = std::thread([this] { Run(); });
}

AccessLog::~AccessLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void AccessLog::Add(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (lines_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

void AccessLog::Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return lines_.empty() && !writing_; });
}

uint64_t AccessLog::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void AccessLog::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
        if (lines_.empty()) return;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        writing_ = true;
        lock.unlock();
        bool written = WriteAll(output_, line);
        lock.lock();
        writing_ = false;
        if (!written) {
            ++dropped_;
        } else if (dropped_ > 0) {
            std::string report = "velk-server: " + std::to_string(dropped_) +
                                 " access log lines dropped while standard output took none\n";
            dropped_ = 0;
            lock.unlock();
            WriteAll(errors_, report);
            lock.lock();
        }
        changed_.notify_all();
    }
}

}  // namespace velk
