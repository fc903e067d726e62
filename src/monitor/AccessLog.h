#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "monitor/MonitorModel.h"
#include "monitor/ServerCounters.h"

namespace velk {

// The local time in ISO 8601 with milliseconds and the offset from UTC
// ("2026-12-21T20:31:05.123+01:00").
std::string IsoLocalTime(std::chrono::system_clock::time_point time);

// One ended connection as an access-log line, tab-separated: the local time it was
// accepted (IsoLocalTime), the cells of its row (socket, client address, client port,
// status, method, target, outcome) with the target as the client sent it, the
// milliseconds it took (three decimals) and the bytes it sent. Control bytes as \xHH,
// each cell cut to maxCellBytes, ending in LF.
std::string FormatAccessLine(const ConnectionReport& report, std::size_t maxCellBytes);

// The headless access log. A connection only queues its line: an output that nobody reads
// (a full pipe) must not stop the connections. Lines that find the queue full, or that the
// output refuses, are dropped and counted; once the output takes a line again, one line on
// the error descriptor says how many were lost. The descriptors are not owned; a writer
// thread does the writing: woken by the first line queued, it gathers what comes within
// batch and writes it all at once.
class AccessLog {
public:
    // Every line dropped is counted in counters too, when given. The line on the error
    // descriptor tells the number dropped, then droppedWhat: what the lines were and
    // which output took none.
    AccessLog(std::size_t capacity, int output, int errors, ServerCounters* counters = nullptr,
              std::chrono::milliseconds batch = std::chrono::milliseconds(50),
              std::string droppedWhat = "access log lines dropped while standard output took none");
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    void Add(std::string line);
    // Waits until every queued line is out, or the time passed.
    void Flush(std::chrono::milliseconds limit);
    // Lines dropped so far and not yet told on the error descriptor.
    uint64_t Dropped() const;

private:
    void Run();
    std::size_t Half() const { return capacity_ / 2 + 1; }

    const std::size_t capacity_;
    const int output_;
    const int errors_;
    ServerCounters* const counters_;
    const std::chrono::milliseconds batch_;
    const std::string droppedWhat_;
    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    uint64_t dropped_ = 0;
    bool writing_ = false;
    bool idle_ = false;    // the writer waits for a first line
    int flushing_ = 0;     // callers of Flush waiting: the writer does not gather
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velk
