#include "monitor/AccessLog.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/LogText.h"

namespace velk {

namespace {

// Writes text to fd; how many of its bytes went (fewer when the descriptor fails).
std::size_t WriteAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    return done;
}

// Writes value, not negative, in at least width digits, as "%0*ld" does; returns the end.
char* PutDigits(char* at, long value, int width) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = count; i < width; ++i) *at++ = '0';
    while (count > 0) *at++ = digits[--count];
    return at;
}

}  // namespace

std::string IsoLocalTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    const std::time_t seconds = std::time_t(duration_cast<std::chrono::seconds>(sinceEpoch).count());
    long millis = long(duration_cast<milliseconds>(sinceEpoch).count() % 1000);
    std::time_t whole = seconds;
    if (millis < 0) {
        millis += 1000;
        --whole;
    }
    std::tm local{};
    ::localtime_r(&whole, &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    // Written by hand, not by a format string: every access line begins with this.
    // system_clock counts nanoseconds in 64 bits: its years run from 1677 to 2262, and no
    // field is negative.
    char text[64];
    char* at = PutDigits(text, local.tm_year + 1900, 4);
    *at++ = '-';
    at = PutDigits(at, local.tm_mon + 1, 2);
    *at++ = '-';
    at = PutDigits(at, local.tm_mday, 2);
    *at++ = 'T';
    at = PutDigits(at, local.tm_hour, 2);
    *at++ = ':';
    at = PutDigits(at, local.tm_min, 2);
    *at++ = ':';
    at = PutDigits(at, local.tm_sec, 2);
    *at++ = '.';
    at = PutDigits(at, millis, 3);
    *at++ = sign;
    at = PutDigits(at, offset / 60, 2);
    *at++ = ':';
    at = PutDigits(at, offset % 60, 2);
    return std::string(text, at);
}

std::string FormatAccessLine(const ConnectionReport& report, std::size_t maxCellBytes) {
    // Cells carry what clients sent: control bytes are written as \xHH, so a target can
    // neither split the line nor send escape sequences to a terminal; each cell keeps
    // at most maxCellBytes of that text.
    std::string line = IsoLocalTime(report.accepted);
    for (std::size_t i = 0; i < report.row.size(); ++i) {
        line += '\t';
        std::string_view cell = i == std::size_t(LogColumn::Parameter) ? report.sentTarget : report.row[i];
        line += EscapedLogText(cell, ControlBytes::EscapeAll, maxCellBytes);
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(report.took).count();
    char tail[64];
    std::snprintf(tail, sizeof tail, "\t%lld.%03lld\t%" PRIu64 "\n", static_cast<long long>(micros / 1000),
                  static_cast<long long>(micros % 1000), report.bytesSent);
    line += tail;
    return line;
}

AccessLog::AccessLog(std::size_t capacity, int output, int errors, ServerCounters* counters,
                     std::chrono::milliseconds batch, std::string droppedWhat)
    : capacity_(capacity),
      output_(output),
      errors_(errors),
      counters_(counters),
      batch_(batch),
      droppedWhat_(std::move(droppedWhat)) {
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
            if (counters_) counters_->AccessLineDropped();
            return;
        }
        lines_.push_back(std::move(line));
        // The first line of a batch wakes the writer, and a queue half full ends the
        // gathering; the other lines wait for it.
        if (lines_.size() == Half()) {
            idle_ = false;
        } else {
            if (!idle_) return;
            idle_ = false;
        }
    }
    changed_.notify_all();
}

void AccessLog::Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ++flushing_;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [this] { return lines_.empty() && !writing_; });
    --flushing_;
}

uint64_t AccessLog::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void AccessLog::Run() {
    std::unique_lock lock(mutex_);
    std::string text;
    std::vector<std::size_t> ends;  // where each line of text ends
    for (;;) {
        idle_ = lines_.empty();
        changed_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
        idle_ = false;
        // The lines that come meanwhile go out in the same write, unless the queue fills:
        // a full one drops lines.
        changed_.wait_for(lock, batch_, [this] { return stopping_ || flushing_ > 0 || lines_.size() >= Half(); });
        if (lines_.empty()) return;
        text.clear();
        ends.clear();
        for (const std::string& line : lines_) {
            text += line;
            ends.push_back(text.size());
        }
        lines_.clear();
        writing_ = true;
        lock.unlock();
        std::size_t written = WriteAll(output_, text);
        lock.lock();
        writing_ = false;
        // A line the output took only in part counts as lost.
        uint64_t lost = 0;
        for (std::size_t end : ends) lost += end > written ? 1 : 0;
        if (text.capacity() > 64 * 1024) {
            text = std::string();
            ends = std::vector<std::size_t>();
        }
        if (lost > 0) {
            dropped_ += lost;
            if (counters_)
                for (uint64_t i = 0; i < lost; ++i) counters_->AccessLineDropped();
        } else if (dropped_ > 0) {
            std::string report = "velk-server: " + std::to_string(dropped_) + " " + droppedWhat_ + "\n";
            dropped_ = 0;
            lock.unlock();
            WriteAll(errors_, report);
            lock.lock();
        }
        changed_.notify_all();
    }
}

}  // namespace velk
