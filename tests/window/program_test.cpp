// The program itself: window or headless as its environment asks, and its end by a
// signal. Each case runs a copy of velk-server in its own app folder.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QLibraryInfo>

#include <gtest/gtest.h>

#include "support/Program.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads to the end of the stream without asking for the size first, because files under /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// RawClient throws when it cannot connect, and that is the answer here; a probe that did connect
// is closed again on return.
bool Listening(int port) {
    try {
        RawClient probe(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Looks for the name anywhere in the process's memory map. An ended process has no map left to
// read and gives false, so this must be asked while the program runs.
bool Maps(const Program& program, const std::string& file) {
    return ReadFile("/proc/" + std::to_string(program.pid()) + "/maps").find(file) != std::string::npos;
}

bool LoadedWindow(const Program& program) { return Maps(program, "velk-window.so"); }

TEST(Program, ShowsTheWindowWhereAsked_ServesHeadlessOtherwise_EndsOnSignals) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        // Whether velk-window.so is put beside the program.
        bool withModule;
        int stopSignal;
        // Stands for three things at once: the module is loaded, Qt is mapped, and no access log
        // is written.
        bool window;
        // Only has to occur somewhere in the errors; the empty text of the window rows is found in
        // any output and so asks for nothing.
        const char* says;  // on standard error
    };
    // A display name of either kind asks for the window, and VELK_HEADLESS=1 overrules it. The
    // offscreen platform lets the window open although no display of that name exists. The last
    // row leaves that platform out, so the display itself would have to answer, and the module
    // stays unloaded although it is there.
    const std::vector<Case> cases{
        {"window, SIGTERM", {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen"}, true, SIGTERM, true, ""},
        {"window, SIGINT", {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen"}, true, SIGINT, true, ""},
        {"Wayland only", {"WAYLAND_DISPLAY=velk", "QT_QPA_PLATFORM=offscreen"}, true, SIGTERM, true, ""},
        {"VELK_HEADLESS=1", {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen", "VELK_HEADLESS=1"}, true, SIGTERM, false,
         "serving"},
        {"no desktop", {}, true, SIGINT, false, "serving"},
        {"module missing", {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen"}, false, SIGTERM, false, "running headless"},
        {"display not answering", {"DISPLAY=:9876"}, true, SIGTERM, false, "no display answers, running headless"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir dir;
        dir.Write("HTML/index.html", "<p>hello</p>");
        fs::copy_file(VELK_SERVER_FILE, dir.path() / "velk-server");
        if (c.withModule) fs::copy_file(VELK_WINDOW_MODULE_FILE, dir.path() / "velk-window.so");
        const int port = FreePort();
        std::vector<std::string> environment = c.environment;
        environment.push_back("VELK_PORT=" + std::to_string(port));
        environment.push_back("VELK_ADDRESS=127.0.0.1");

        Program program(dir, environment);
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
        RawClient client(port);
        client.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
        // The status line with its CR LF is 17 bytes. This request also leaves the trace that the
        // access log check below looks for.
        EXPECT_EQ(HeadOf(client.ReadAll()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(LoadedWindow(program), c.window);
        // Headless, the window toolkit is never mapped.
        EXPECT_EQ(Maps(program, "libQt6Core"), c.window);

        ::kill(program.pid(), c.stopSignal);
        // Status 0 means the program caught the signal and ended by itself; the default action of
        // either signal would have killed it.
        EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
        EXPECT_FALSE(Listening(port));
        EXPECT_NE(program.Errors().find(c.says), std::string::npos) << program.Errors();
        // Only the headless program writes the access log.
        EXPECT_EQ(program.Output().find("/index.html") != std::string::npos, !c.window) << program.Output();
    }
}

// A port chosen with VELK_PORT that cannot be bound: the window stays open and says why
// (the window tests show it asks nothing then); a stop signal ends it with 0.
TEST(Program, WindowOnAChosenPortThatIsTakenStaysOpenAndEndsWithZero) {
    // Holds its port until the test ends, so the program cannot bind it at any moment.
    TestServer other;
    TempAppDir dir;
    fs::copy_file(VELK_SERVER_FILE, dir.path() / "velk-server");
    fs::copy_file(VELK_WINDOW_MODULE_FILE, dir.path() / "velk-window.so");
    Program program(dir, {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen", "VELK_ADDRESS=127.0.0.1",
                          "VELK_PORT=" + std::to_string(other.port())});
    // The message is what to wait for: a probe of the port would be answered by the other server
    // and say nothing about this program.
    ASSERT_TRUE(WaitFor([&] { return program.Errors().find("not available") != std::string::npos; }))
        << program.Errors();
    EXPECT_TRUE(WaitFor([&] { return LoadedWindow(program); }));
    EXPECT_FALSE(ProcessGone(program.pid()));
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
}

// A Wayland session where the toolkit has no Wayland platform and no X display
// answers: the program tells so and serves headless, writing the access log.
TEST(Program, WaylandWithoutTheToolkitsPlatformServesHeadless) {
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    // With the platform plug-in installed, the toolkit would have a Wayland platform to try, and
    // the case tested here would not arise.
    if (!platforms.entryList({"libqwayland*.so"}, QDir::Files).isEmpty())
        GTEST_SKIP() << "the Wayland platform is installed here";
    TempAppDir dir;
    dir.Write("HTML/index.html", "<p>hello</p>");
    fs::copy_file(VELK_SERVER_FILE, dir.path() / "velk-server");
    fs::copy_file(VELK_WINDOW_MODULE_FILE, dir.path() / "velk-window.so");
    const int port = FreePort();
    // Neither DISPLAY nor QT_QPA_PLATFORM is given, so there is no X display or offscreen platform
    // to fall back on.
    Program program(dir, {"WAYLAND_DISPLAY=velk", "VELK_ADDRESS=127.0.0.1", "VELK_PORT=" + std::to_string(port)});
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
    RawClient client(port);
    client.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(HeadOf(client.ReadAll()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
    // A find that may only match at position 0 tests the beginning: the message must be the first
    // thing on standard error, not merely occur there.
    EXPECT_EQ(program.Errors().rfind("velk-server: no display answers, running headless\n", 0), 0u) << program.Errors();
    EXPECT_NE(program.Output().find("/index.html"), std::string::npos) << program.Output();
}

}  // namespace
}  // namespace velk::test
