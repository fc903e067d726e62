/*
 * Reads an outcome and a status code off the HTTP cell of a log row, and adds ended connections
 * up. connections_ is indexed by the outcome's enum value, so a new outcome needs a name in
 * OutcomeName and a larger kConnectionOutcomes.
 */
#include "monitor/ServerCounters.h"

#include "util/text.h"

namespace velk {

std::string_view OutcomeName(ConnectionOutcome outcome) {
    switch (outcome) {
        case ConnectionOutcome::Served: return "served";
        case ConnectionOutcome::Aborted: return "aborted";
        case ConnectionOutcome::NoTarget: return "no_target";
        case ConnectionOutcome::UnknownMethod: return "unknown_method";
        case ConnectionOutcome::Reclaimed: return "reclaimed";
        case ConnectionOutcome::Closed: return "closed";
    }
    return "closed";
}

ConnectionOutcome OutcomeOfRow(const LogRowCells& row, int& statusCode) {
    statusCode = 0;
    const std::string& http = row[std::size_t(LogColumn::HTTP)];
    if (http == HttpWord::Aborted) return ConnectionOutcome::Aborted;
    if (http == HttpWord::NoTarget) return ConnectionOutcome::NoTarget;
    if (http == HttpWord::OtherMethod) return ConnectionOutcome::UnknownMethod;
    // The digit test shuts out signs and spaces before parsing. "099" passes it but fails the
    // range check below, and so ends as Closed with status code 0.
    bool digits = http.size() == 3 && http.find_first_not_of("0123456789") == std::string::npos;
    std::optional<int32_t> code = digits ? ParseInt32(http) : std::nullopt;
    if (code && *code >= ServerCounters::kLowestStatus && *code <= ServerCounters::kHighestStatus) {
        statusCode = *code;
        return ConnectionOutcome::Served;
    }
    return ConnectionOutcome::Closed;
}

void ServerCounters::ConnectionEnded(const ConnectionReport& report) {
    Add(connections_[std::size_t(report.outcome)]);
    // 404 goes to slot 304; a report with 0, for no answer, touches no slot.
    if (report.statusCode >= kLowestStatus && report.statusCode <= kHighestStatus)
        Add(byStatus_[std::size_t(report.statusCode - kLowestStatus)]);
    if (report.bytesReceived) Add(bytesReceived_, report.bytesReceived);
    if (report.bytesSent) Add(bytesSent_, report.bytesSent);
}

uint64_t ServerCounters::Requests(int statusCode) const {
    if (statusCode < kLowestStatus || statusCode > kHighestStatus) return 0;
    return Read(byStatus_[std::size_t(statusCode - kLowestStatus)]);
}

}  // namespace velk
