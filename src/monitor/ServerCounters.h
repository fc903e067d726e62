#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/MonitorModel.h"

namespace velk {

// How a connection ended, for the counters. Most are read off the row's HTTP cell
// (OutcomeOfRow); a connection may name its own before it ends.
enum class ConnectionOutcome : int {
    Served,         // an answer with a status code went out (the HTTP cell holds the code)
    Aborted,        // a socket failure, a time-out, a closed peer, an error of a step
    NoTarget,       // the request line named no target ("unknown")
    UnknownMethod,  // neither GET nor POST ("???")
    Reclaimed,      // the server took the slot back for a waiting client
    Closed,         // ended otherwise without an answer (a negative #END)
};
inline constexpr std::size_t kConnectionOutcomes = 6;
// The label each outcome has in the metrics and the status document.
std::string_view OutcomeName(ConnectionOutcome outcome);
// The outcome the row's last words tell; the status code it shows, 0 when none.
ConnectionOutcome OutcomeOfRow(const LogRowCells& row, int& statusCode);

// What a connection reports as it ends: its row, the parts of it the access log needs
// beside the row, and what it moved.
struct ConnectionReport {
    LogRowCells row;
    // The request target as the client sent it (a POST's row shows the decoded body
    // behind it): the Parameter cell's first bytes.
    std::string_view sentTarget;
    std::chrono::system_clock::time_point accepted;
    std::chrono::steady_clock::duration took{};
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    ConnectionOutcome outcome = ConnectionOutcome::Closed;
    int statusCode = 0;  // of the answer sent, 0 when none
};

// What the server has counted since it started: each counter on its own, added to
// without a lock by the thread that has something to count.
class ServerCounters {
public:
    static constexpr int kLowestStatus = 100;
    static constexpr int kHighestStatus = 599;

    ServerCounters() : started_(std::chrono::steady_clock::now()) {}

    void ConnectionEnded(const ConnectionReport& report);
    void HistoryWriteFailed() { Add(historyWriteFailures_); }
    void PluginRan() { Add(pluginRuns_); }
    void PluginFailed() { Add(pluginFailures_); }
    void AccessLineDropped() { Add(accessLinesDropped_); }

    uint64_t Connections(ConnectionOutcome outcome) const { return Read(connections_[std::size_t(outcome)]); }
    // Answers sent with this status code; 0 for a code outside 100 to 599.
    uint64_t Requests(int statusCode) const;
    uint64_t BytesReceived() const { return Read(bytesReceived_); }
    uint64_t BytesSent() const { return Read(bytesSent_); }
    uint64_t HistoryWriteFailures() const { return Read(historyWriteFailures_); }
    uint64_t PluginRuns() const { return Read(pluginRuns_); }
    uint64_t PluginFailures() const { return Read(pluginFailures_); }
    uint64_t AccessLinesDropped() const { return Read(accessLinesDropped_); }
    std::chrono::steady_clock::duration Uptime() const { return std::chrono::steady_clock::now() - started_; }

private:
    using Counter = std::atomic<uint64_t>;
    static void Add(Counter& counter, uint64_t amount = 1) { counter.fetch_add(amount, std::memory_order_relaxed); }
    static uint64_t Read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

    const std::chrono::steady_clock::time_point started_;
    std::array<Counter, kConnectionOutcomes> connections_{};
    std::array<Counter, kHighestStatus - kLowestStatus + 1> byStatus_{};
    Counter bytesReceived_{0};
    Counter bytesSent_{0};
    Counter historyWriteFailures_{0};
    Counter pluginRuns_{0};
    Counter pluginFailures_{0};
    Counter accessLinesDropped_{0};
};

}  // namespace velk
