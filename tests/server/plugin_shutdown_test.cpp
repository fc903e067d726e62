// SIGTERM to the headless program ends the plug-ins still running, with what they started.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/Program.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// Has a page of the headless server start a plug-in that never ends and has a child of its own,
// then sends SIGTERM and expects exit status 0 and both processes gone.
TEST(ProgramShutdown, SigtermEndsRunningPluginsAndTheirChildren) {
    TempAppDir dir;
    // The script renames its finished file into place, so pids.txt never shows half a line.
    dir.Write("plugins/hang",
              "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > ../pids.tmp && mv ../pids.tmp ../pids.txt\n"
              "while :; do sleep 1; done\n",
              true);
    dir.Write("HTML/p.velk", "#RUN hang\nafter\n");
    fs::copy_file(VELK_SERVER_BINARY, dir.path() / "velk-server");
    int port = FreePort();
    Program program(dir, {"VELK_PORT=" + std::to_string(port), "VELK_ADDRESS=127.0.0.1", "VELK_HEADLESS=1"});
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
    RawClient client(port);
    // The answer is not read, as the plug-in loops for ever.
    client.Send("GET /p.velk HTTP/1.1\r\n\r\n");
    auto [plugin, child] = WaitForPluginPids(dir);
    ASSERT_GT(plugin, 0);
    ASSERT_GT(child, 0);

    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
    // The init-captures copy the values, since C++17 lambdas cannot capture structured bindings by
    // name.
    EXPECT_TRUE(WaitFor([plugin = plugin, child = child] { return ProcessGone(plugin) && ProcessGone(child); }));
}

}  // namespace
}  // namespace velk::test
