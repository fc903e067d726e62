#pragma once

// What the fuzz targets share: a scratch app folder made once per process, and one
// connection driven without a listener. The input goes in whole before the connection
// runs, so every byte is already waiting and each run takes the same path.

#include <filesystem>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>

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
    std::string response;  // every byte the server sent
    LogRowCells row;       // its connection log row
};

// A fresh Server over the app folder, a socketpair, an AClientThread with ClientID 1 on
// one end; the input is written to the other end, which is then shut for writing, and
// Execute runs on the calling thread while a helper thread reads the response.
Outcome RunConnection(Server& server, std::string_view input);

}  // namespace velk::fuzz
