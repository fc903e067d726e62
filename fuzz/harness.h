#pragma once

// What the fuzz targets share: a scratch app folder made once per process, and one
// connection driven without a listener or socket, on the calling thread. The input is a
// StringStream's: every byte is waiting at once, so each run takes the same path.

#include <filesystem>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/Server.h"
#include "support/AppFolder.h"

namespace velk::fuzz {

// A temporary app folder (HTML, system, plugins, output), removed when it goes.
using ScratchApp = velk::test::AppFolder;

// The scratch app of this process, with the files (path below it, content) written on
// the first call.
const ScratchApp& PlantedApp(std::initializer_list<std::pair<const char*, std::string_view>> files);

// Settings for a connection that must never wait: short time-outs and pauses.
Settings FuzzSettings();

// What one connection left behind.
struct Outcome {
    std::string response;                // every byte the server sent
    LogRowCells row;                     // its connection log row
    std::vector<std::string> systemLog;  // the system log lines it added
};

// A Connection with ClientID 1 over a StringStream of the input, its Execute on the
// calling thread. The server may be reused from input to input: what a connection
// leaves in it that could steer the next one (the variables of its visitor, 0.0.0.0)
// goes first, and the tables it keeps are bounded by FuzzSettings. Aborts when the
// connection leaves its count or slot behind.
Outcome RunConnection(Server& server, std::string_view input);

}  // namespace velk::fuzz
