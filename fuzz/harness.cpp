#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/connection.h"
#include "util/stream.h"
#include "support/StringStream.h"
#include "support/TestSettings.h"

namespace velk::fuzz {

namespace fs = std::filesystem;

Settings FuzzSettings() {
    Settings settings = test::QuickSettings();
    // A server lives for the whole run: its logs stay small.
    settings.MaxLogRows = 256;
    settings.MaxSystemLogLines = 256;
    settings.HistoryLimit = 64;
    return settings;
}

namespace {

// The history lists are trimmed when their files are written (each timer tick), which a
// fuzz run never does; trimming as the tick would keeps a long run's memory flat.
void TrimHistory(Server& server) {
    uint64_t mark = 0;
    for (HistorySide* side : {&server.history().requests, &server.history().responses})
        if (side->ListSize() > 2 * server.settings().HistoryLimit) side->TrimAndTakeFileText(std::nullopt, mark);
}

}  // namespace

Outcome RunConnection(Server& server, std::string_view input) {
    // What a connection from nowhere leaves for its visitor (0.0.0.0) would reach the
    // next input's scripts.
    server.variables().RemoveVariablesOf("0.0.0.0");
    TrimHistory(server);
    MonitorModel& monitor = server.monitor();
    const int64_t linesBefore = monitor.SystemLogEnd();
    StringStream stream(input);
    int clientId = server.ReserveSlot();
    if (clientId != 1) std::abort();
    {
        Connection client(server, stream, clientId);
        server.FillSlot(clientId, 0, &client);
        client.Execute();
    }
    Outcome outcome;
    outcome.response = stream.Sent();
    outcome.row = monitor.GetLogRow(monitor.LogRowEnd() - 1);
    const int64_t linesAfter = monitor.SystemLogEnd();
    outcome.systemLog = monitor.GetSystemLogLines(linesBefore, std::size_t(linesAfter - linesBefore));
    if (server.ClientCount() != 0 || server.Slots()[0].Busy) {
        std::fprintf(stderr, "fuzz harness: the connection left its count or slot behind\n");
        std::abort();
    }
    return outcome;
}

const ScratchApp& PlantedApp(std::initializer_list<std::pair<const char*, std::string_view>> files) {
    static const ScratchApp app("velk-fuzz");
    static const bool planted = [&] {
        for (const auto& [relative, content] : files) app.Write(relative, content);
        return true;
    }();
    (void)planted;
    return app;
}

}  // namespace velk::fuzz
