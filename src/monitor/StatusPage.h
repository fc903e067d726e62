#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/MonitorModel.h"
#include "monitor/ServerCounters.h"
#include "state/variables.h"
#include "state/visitors.h"

namespace velk {

// One picture of the server for the status listener: what the window shows, and the
// counters, read table by table (each under its own lock, one at a time).
struct StatusSnapshot {
    struct Row {
        int64_t index = 0;  // the row's absolute index in the connection log
        LogRowCells cells;
        bool live = false;  // its connection is still being served
        LogRowInfo info;    // when it started and ended, what it sent
    };

    std::string time;  // local, ISO 8601 with milliseconds and offset
    double uptimeSeconds = 0;
    std::array<std::string, kPanels> panels;
    int32_t clients = 0;
    int maxClients = 0;
    int slotsBusy = 0;
    int64_t rowsEver = 0;   // rows added since the start
    std::vector<Row> rows;  // newest first: the live rows and the newest ended ones
    std::vector<VariableRow> variables;  // by name, then address
    std::vector<VisitorRow> visitors;    // by address
    std::size_t variableBytes = 0;       // what the variables hold (names and values)
    std::vector<std::string> requests;   // the newest heads, newest first, empty ones left out
    std::vector<std::string> responses;
    int64_t systemLogEver = 0;
    std::vector<std::string> systemLog;  // newest first
    // Counters.
    std::array<uint64_t, kConnectionOutcomes> connections{};
    std::vector<std::pair<int, uint64_t>> requestsByStatus;  // codes with a count, ascending
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    std::size_t lingeringSockets = 0;
    uint64_t accessLinesDropped = 0;
    uint64_t historyWriteFailures = 0;
    uint64_t pluginRuns = 0;
    uint64_t pluginFailures = 0;
};

// Every byte a client sent may reach these: control bytes show as \xHH (a head's line
// breaks and tabs stay), and bytes that do not form UTF-8 show as the Latin-1 character
// of their value, so the output is always valid UTF-8.

// The page: everything of the snapshot in HTML, readable on a narrow screen, updating
// itself from /status.json every refreshMs (or, with scripts off, by reloading).
std::string StatusHtml(const StatusSnapshot& snapshot, int refreshMs);
// The same data as one JSON document (docs/status.md).
std::string StatusJson(const StatusSnapshot& snapshot);
// The counters and gauges in the Prometheus text exposition format.
std::string StatusMetrics(const StatusSnapshot& snapshot);

// text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

}  // namespace velk
