// The program as a user starts it: from its own folder, with VELK_PORT, headless.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include "support/Program.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// The program copied into the app folder, as a user lays it out.
void CopyProgramInto(const TempAppDir& dir) { fs::copy_file(VELK_SERVER_BINARY, dir.path() / "velk-server"); }

std::vector<std::string> Headless(const std::string& port) {
    return {"VELK_PORT=" + port, "VELK_ADDRESS=127.0.0.1", "VELK_HEADLESS=1"};
}

TEST(Program, InvalidPortIsRefusedWithStatus2) {
    for (const char* value : {"abc", "0", "70000", "81x", "", "000081"}) {
        SCOPED_TRACE(value);
        TempAppDir dir;
        CopyProgramInto(dir);
        Program program(dir, Headless(value));
        EXPECT_EQ(program.WaitForExit(), std::optional<int>(2));
        EXPECT_NE(program.Errors().find("VELK_PORT must be a port number"), std::string::npos);
    }
}

// A conventional command line: --help and --version answer and end; anything else is
// refused on one line with status 2 and serves nothing.
TEST(Program, CommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> output;  // texts the standard output holds
        std::string error;                // the whole of standard error
    };
    const std::string known = "; it takes only --help, --version or --check\n";
    const std::vector<Case> cases{
        {{"--help"}, 0, {"Usage: velk-server", "HTML", "port 81", "RequestLog.txt", "ResponsenLog.txt", "Input/",
                         "VELK_PORT", "VELK_ADDRESS", "VELK_HEADLESS", "VELK_STATUS=", "VELK_STATUS_PUBLIC=1",
                         "docs/pages.md"}, ""},
        {{"--version"}, 0, {"velk-server " VELK_VERSION "\n"}, ""},
        {{"-h"}, 2, {}, "velk-server: unknown argument \"-h\"" + known},
        {{"--port=8081"}, 2, {}, "velk-server: unknown argument \"--port=8081\"" + known},
        {{""}, 2, {}, "velk-server: unknown argument \"\"" + known},
        {{"--help", "extra"}, 2, {}, "velk-server: unknown argument \"extra\"" + known},
        {{"--version", "extra"}, 2, {}, "velk-server: unknown argument \"extra\"" + known},
        {{"-v", "extra"}, 2, {}, "velk-server: unknown argument \"-v\"" + known},
        {{"--check"}, 0, {"velk-server --check: 0 files, no findings\n"}, ""},
        {{"--check", "nothing"}, 2, {}, "velk-server --check: no file or folder \"nothing\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        TempAppDir dir;
        CopyProgramInto(dir);
        // A free port: were the argument ignored, the program would serve on it.
        int port = FreePort();
        Program program(dir, Headless(std::to_string(port)), c.arguments);
        EXPECT_EQ(program.WaitForExit(), std::optional<int>(c.status));
        for (const std::string& text : c.output) EXPECT_NE(program.Output().find(text), std::string::npos) << text;
        if (c.status != 0) {
            EXPECT_EQ(program.Output(), "");
        }
        EXPECT_EQ(program.Errors(), c.error);
    }
    // The help names the folder it serves: the program's own.
    TempAppDir dir;
    CopyProgramInto(dir);
    Program help(dir, Headless("8081"), {"--help"});
    ASSERT_EQ(help.WaitForExit(), std::optional<int>(0));
    std::string folder = std::filesystem::canonical(dir.path()).string() + "/HTML";
    EXPECT_NE(help.Output().find(folder), std::string::npos) << help.Output();
    EXPECT_NE(help.Output().find(std::filesystem::canonical(dir.path()).string() + "/share/doc/velk-server/pages.md"),
              std::string::npos);
    // A finding: its line and status 1; the check serves nothing and starts no plug-in.
    dir.Write("HTML/a.velk", "#SETT x=1");
    Program check(dir, Headless("8081"), {"--check"});
    EXPECT_EQ(check.WaitForExit(), std::optional<int>(1));
    EXPECT_EQ(check.Output(), folder + "/a.velk:1: #SETT: no directive; did you mean #SET?\n"
                                        "velk-server --check: 1 file, 1 finding\n");
}

// Headless, what the server tells a page author goes to standard error as well.
TEST(Program, AuthorNotesOnStandardError) {
    TempAppDir dir;
    dir.Write("HTML/a.velk", "#SETT x=1");
    int port = FreePort();
    CopyProgramInto(dir);
    Program program(dir, Headless(std::to_string(port)));
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
    RawClient client(port);
    client.Send("GET /a.velk HTTP/1.1\r\n\r\n");
    client.ReadAll();
    const std::string line = "velk-server: \\a.velk:1: #SETT: no directive; did you mean #SET?\n";
    EXPECT_TRUE(WaitFor([&] { return program.Errors().find(line) != std::string::npos; })) << program.Errors();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
}

TEST(Program, TakenPortEndsWithStatus1) {
    TestServer holder;
    TempAppDir dir;
    CopyProgramInto(dir);
    Program program(dir, Headless(std::to_string(holder.port())));
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(1));
    std::string expected = "Port " + std::to_string(holder.port()) + " not available: Address already in use";
    EXPECT_NE(program.Errors().find(expected), std::string::npos);
}

TEST(Program, ServesLogsEachConnectionTicksAndStopsOnSigterm) {
    TempAppDir dir;
    dir.Write("HTML/a.txt", "from the program");
    int port = FreePort();
    CopyProgramInto(dir);
    Program program(dir, Headless(std::to_string(port)));
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
    RawClient client(port);
    client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(client.ReadAll()), "from the program");
    // The access log line: the connection log row, tab-separated. (The probe that saw the
    // port listening wrote a line of its own first.)
    ASSERT_TRUE(WaitFor([&] { return program.Output().find("\t200\t") != std::string::npos; }));
    std::string out = program.Output();
    EXPECT_NE(out.find("\t127.0.0.1\t"), std::string::npos) << out;
    EXPECT_NE(out.find("\tClosed\tGET \t/a.txt\t200\t"), std::string::npos) << out;
    // A target holding control bytes stays on its one line.
    RawClient odd(port);
    odd.Send("GET /x\ny\x1b[2J HTTP/1.1\r\n\r\n");
    odd.ReadAll();
    ASSERT_TRUE(WaitFor([&] { return program.Output().find("[2J") != std::string::npos; }));
    // No such page: the line shows the code sent.
    EXPECT_NE(program.Output().find("\t/x\\x0Ay\\x1B[2J\t404\t"), std::string::npos) << program.Output();
    // The tick writes both history files, with control bytes escaped there too.
    EXPECT_TRUE(WaitFor([&] { return dir.Exists("ResponsenLog.txt"); }));
    EXPECT_TRUE(WaitFor([&] {
        return dir.Read("RequestLog.txt").find("GET /a.txt HTTP/1.1\r\n\r\nGET /x\\x0Ay\\x1B[2J HTTP/1.1\r\n\r\n") !=
               std::string::npos;
    }));
    // A long target keeps 4 KiB of its escaped text in the access log, "..." included.
    RawClient wide(port);
    wide.Send("GET /" + std::string(2000, '\x01') + " HTTP/1.1\r\n\r\n");
    wide.ReadAll();
    std::string cell = "\t/";
    for (int i = 0; i < 1023; ++i) cell += "\\x01";  // 1 + 1023 * 4 + 3 = 4096 bytes
    cell += "...\t";
    ASSERT_TRUE(WaitFor([&] { return program.Output().find("...\t") != std::string::npos; })) << program.Output();
    EXPECT_NE(program.Output().find(cell), std::string::npos) << program.Output();
    // What came in since the last tick still reaches the files when the program stops.
    RawClient last(port);
    last.Send("GET /last.txt HTTP/1.1\r\n\r\n");
    last.ReadAll();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
    EXPECT_NE(dir.Read("RequestLog.txt").find("GET /last.txt HTTP/1.1\r\n\r\n"), std::string::npos);
}

// The access line: the local time the connection was accepted first (ISO 8601, with
// milliseconds and the offset), the row's cells, then the milliseconds it took and the
// bytes it sent. A POST shows its target as the client sent it, never the decoded body.
TEST(Program, AccessLineColumns) {
    TempAppDir dir;
    dir.Write("HTML/a.txt", "from the program");
    dir.Write("HTML/login.velk", "#SCRIPT\nhello #P1\n");
    int port = FreePort();
    CopyProgramInto(dir);
    std::vector<std::string> environment = Headless(std::to_string(port));
    environment.push_back("TZ=XYZ-02:30");  // 2 h 30 min east of UTC
    Program program(dir, environment);
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();

    struct Case {
        const char* name;
        std::string request;
        std::string cells;  // the row's cells between the client port and the duration
        // The same when the request came after the server's first read, which then
        // waited for a byte on its own: a row that ends unanswered keeps that word.
        std::string cellsIfLate = {};
    };
    const std::vector<Case> cases{
        {"get", "GET /a.txt HTTP/1.1\r\n\r\n", "Closed\tGET \t/a.txt\t200"},
        {"url-encoded post",
         "POST /login.velk?from=menu HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 29\r\n\r\nuser=ann&password=s3cr3t%21xx",
         "Closed\tPOST \t/login.velk?from=menu\t200"},
        {"plain post", "POST /login.velk HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\npassword=s3cr3t\r\n",
         "Closed\tPOST \t/login.velk\t200"},
        {"other method", "PUT /b.txt HTTP/1.1\r\n\r\n", "aborted\tPUT \t/b.txt\t???"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.Send(c.request);
        const std::string response = client.ReadAll();
        // Lines come as connections end (the probe that saw the port listening may end
        // late): the case's line is the one with its target.
        const std::string target = "\t" + c.cells.substr(c.cells.find(" \t") + 2);
        std::string line;
        ASSERT_TRUE(WaitFor([&] {
            std::string out = program.Output();
            std::size_t at = out.find(target);
            if (at == std::string::npos) return false;
            std::size_t start = out.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            line = out.substr(start, out.find('\n', at) - start);
            return true;
        })) << program.Output();
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        std::smatch parts;
        const std::regex shape(
            "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]{3}\\+02:30\t[0-9]+\t127\\.0\\.0\\.1\t"
            "[0-9]+\t(.*)\t([0-9]+)\\.[0-9]{3}\t([0-9]+)");
        ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
        if (c.cellsIfLate.empty() || parts[7].str() != c.cellsIfLate) {
            EXPECT_EQ(parts[7].str(), c.cells);
        }
        EXPECT_LT(std::stol(parts[8].str()), 30000);
        EXPECT_EQ(std::stoul(parts[9].str()), response.size());
        // The time is now's, as a clock 2 h 30 min east of UTC reads it.
        std::tm shown{};
        shown.tm_year = std::stoi(parts[1].str()) - 1900;
        shown.tm_mon = std::stoi(parts[2].str()) - 1;
        shown.tm_mday = std::stoi(parts[3].str());
        shown.tm_hour = std::stoi(parts[4].str());
        shown.tm_min = std::stoi(parts[5].str());
        shown.tm_sec = std::stoi(parts[6].str());
        const long long utc = static_cast<long long>(timegm(&shown)) - (2 * 3600 + 30 * 60);
        EXPECT_LE(std::llabs(utc - static_cast<long long>(std::time(nullptr))), 60) << line;
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
}

// VELK_ADDRESS binds the listener to that address alone; anything but a dotted IPv4
// address is refused before the program serves.
TEST(Program, ListenAddress) {
    auto answers = [](const char* address, int port) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    };
    TempAppDir dir;
    dir.Write("HTML/a.txt", "x");
    int port = FreePort();
    CopyProgramInto(dir);
    Program program(dir, {"VELK_PORT=" + std::to_string(port), "VELK_ADDRESS=127.0.0.2", "VELK_HEADLESS=1"});
    ASSERT_TRUE(WaitFor([&] { return answers("127.0.0.2", port); })) << program.Errors();
    EXPECT_FALSE(answers("127.0.0.1", port));
    EXPECT_TRUE(WaitFor([&] { return program.Errors().find("Running at Port: ") != std::string::npos; }))
        << program.Errors();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));

    for (const char* value : {"", "localhost", "127.0.0", "::1", "127.0.0.1:81", "300.1.1.1"}) {
        SCOPED_TRACE(value);
        TempAppDir bad;
        CopyProgramInto(bad);
        Program refused(bad, {"VELK_PORT=" + std::to_string(port), std::string("VELK_ADDRESS=") + value, "VELK_HEADLESS=1"});
        EXPECT_EQ(refused.WaitForExit(), std::optional<int>(2));
        EXPECT_EQ(refused.Errors(), "velk-server: VELK_ADDRESS must be an IPv4 address such as 127.0.0.1, not \"" +
                                        std::string(value) + "\"\n");
    }
}

// VELK_STATUS: a whole loopback ADDRESS:PORT serves the status documents; anything
// else is refused before the program serves, and a public address only with
// VELK_STATUS_PUBLIC=1 (the address below belongs to no machine, so it cannot be bound).
TEST(Program, StatusListener) {
    TempAppDir dir;
    CopyProgramInto(dir);
    int port = FreePort();
    int statusPort = FreePort();
    std::vector<std::string> environment = Headless(std::to_string(port));
    environment.push_back("VELK_STATUS=127.0.0.1:" + std::to_string(statusPort));
    Program program(dir, environment);
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
    RawClient status(statusPort);
    status.Send("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(status.ReadAll().find("\nvelk_slots 16\n"), std::string::npos);
    EXPECT_NE(program.Errors().find("velk-server: status page at http://127.0.0.1:" + std::to_string(statusPort) + "/\n"),
              std::string::npos)
        << program.Errors();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));

    const std::string malformed = "velk-server: VELK_STATUS must be an IPv4 address and a port, such as 127.0.0.1:8181, not ";
    const std::string notLoopback =
        " is not a loopback address, and the status page shows client addresses and variable values to whoever "
        "reaches it; set VELK_STATUS_PUBLIC=1 as well to serve it there\n";
    struct Case {
        std::vector<std::string> settings;
        int status;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"VELK_STATUS=8181"}, 2, malformed + "\"8181\"\n"},
        {{"VELK_STATUS=:8181"}, 2, malformed + "\":8181\"\n"},
        {{"VELK_STATUS=127.0.0.1"}, 2, malformed + "\"127.0.0.1\"\n"},
        {{"VELK_STATUS=127.0.0.1:"}, 2, malformed + "\"127.0.0.1:\"\n"},
        {{"VELK_STATUS=127.0.0.1:0"}, 2, malformed + "\"127.0.0.1:0\"\n"},
        {{"VELK_STATUS=localhost:8181"}, 2, malformed + "\"localhost:8181\"\n"},
        {{"VELK_STATUS=127.0.0.1:70000"}, 2, malformed + "\"127.0.0.1:70000\"\n"},
        {{"VELK_STATUS=127.0.0.1:000081"}, 2, malformed + "\"127.0.0.1:000081\"\n"},
        {{"VELK_STATUS=127.0.0.1:81x"}, 2, malformed + "\"127.0.0.1:81x\"\n"},
        {{"VELK_STATUS=192.0.2.1:8181"}, 2, "velk-server: VELK_STATUS=192.0.2.1:8181" + notLoopback},
        {{"VELK_STATUS=0.0.0.0:8181"}, 2, "velk-server: VELK_STATUS=0.0.0.0:8181" + notLoopback},
        {{"VELK_STATUS=192.0.2.1:8181", "VELK_STATUS_PUBLIC=yes"}, 2, "velk-server: VELK_STATUS=192.0.2.1:8181" + notLoopback},
        {{"VELK_STATUS=192.0.2.1:8181", "VELK_STATUS_PUBLIC=1"}, 1,
         "velk-server: status address 192.0.2.1:8181 not available: Cannot assign requested address\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.front());
        TempAppDir refusedDir;
        CopyProgramInto(refusedDir);
        std::vector<std::string> settings = Headless(std::to_string(port));
        settings.insert(settings.end(), c.settings.begin(), c.settings.end());
        Program refused(refusedDir, settings);
        EXPECT_EQ(refused.WaitForExit(), std::optional<int>(c.status));
        EXPECT_EQ(refused.Errors(), c.error);
        EXPECT_EQ(refused.Output(), "");
    }
}

TEST(Program, FailingHistoryFileIsToldOnceOnStandardError) {
    TempAppDir dir;
    int port = FreePort();
    CopyProgramInto(dir);
    fs::create_directory(dir.path() / "RequestLog.txt");
    Program program(dir, Headless(std::to_string(port)));
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
    auto count = [](const std::string& text, const char* part) {
        int found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    auto lines = [&](const char* part) { return count(program.Errors(), part); };
    // Each response shows in the response file after a tick of its own.
    for (int served = 1; served <= 3; ++served) {
        RawClient client(port);
        client.Send("GET /a HTTP/1.1\r\n\r\n");
        client.ReadAll();
        ASSERT_TRUE(WaitFor([&] { return count(dir.Read("ResponsenLog.txt"), "HTTP/1.1 404 Not Found") == served; }));
    }
    EXPECT_EQ(lines("RequestLog.txt: Is a directory"), 1) << program.Errors();
    fs::remove(dir.path() / "RequestLog.txt");
    ASSERT_TRUE(WaitFor([&] { return fs::is_regular_file(dir.path() / "RequestLog.txt"); }));
    ASSERT_TRUE(WaitFor([&] { return lines("Written again: ") == 1; })) << program.Errors();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
    EXPECT_EQ(lines("RequestLog.txt: Is a directory"), 1) << program.Errors();
    EXPECT_EQ(lines("Written again: "), 1) << program.Errors();
}

// The headless program serving HTML/a.txt, its standard output a pipe that the test
// reads late or closes.
class ProgramOutput : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write("HTML/a.txt", "x");
        port = FreePort();
        CopyProgramInto(dir);
        program = std::make_unique<Program>(dir, Headless(std::to_string(port)), Program::Stdout::Pipe);
        ASSERT_GE(program->OutputPipe(), 0);
        ASSERT_TRUE(program->WaitUntilListening(port)) << program->Errors();
    }
    // Each of count requests is answered whole.
    void ServeRequests(int count) {
        for (int i = 0; i < count; ++i) {
            RawClient client(port);
            client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
            ASSERT_EQ(BodyOf(client.ReadAll(std::chrono::seconds(10))), "x") << "request " << i;
        }
    }

    TempAppDir dir;
    int port = 0;
    std::unique_ptr<Program> program;
};

// Standard output that nobody reads stops no connection: the access log drops what it
// cannot write and says so on standard error once output flows again.
TEST_F(ProgramOutput, UnreadStandardOutputStopsNoConnection) {
    // Far more lines than the pipe and the queue behind it hold.
    const int requests = 1000;
    ServeRequests(requests);
    if (HasFatalFailure()) return;
    // Now read: the lines that were kept arrive, and standard error counts the others.
    std::string output;
    const std::regex report("velk-server: ([0-9]+) access log lines dropped while standard output took none\n");
    long dropped = -1;
    auto lines = [&] { return std::count(output.begin(), output.end(), '\n'); };
    bool complete = WaitFor([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(program->OutputPipe(), buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(n));
        std::string errors = program->Errors();
        std::smatch found;
        if (!std::regex_search(errors, found, report)) return false;
        dropped = std::stol(found[1]);
        // Every connection, the probe that saw the port listening included, is either
        // written or counted.
        return lines() + dropped == requests + 1;
    });
    EXPECT_TRUE(complete) << lines() << " lines, stderr: " << program->Errors();
    EXPECT_GT(dropped, 0);
    EXPECT_NE(output.find("\tClosed\tGET \t/a.txt\t200\t"), std::string::npos);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitForExit(), std::optional<int>(0));
}

// A reader of standard output that goes away (the end of "velk-server | head") must
// not end the server: the lines are dropped like those of a full pipe.
TEST_F(ProgramOutput, ClosedStandardOutputStopsNoConnection) {
    program->CloseOutputPipe();
    ServeRequests(3);
    if (HasFatalFailure()) return;
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitForExit(), std::optional<int>(0)) << program->Errors();
}

// Without VELK_ADDRESS the program binds every address: a port that a listener on one
// address holds is not available to it (and it serves nothing meanwhile).
TEST(Program, WithoutAnAddressEveryAddressIsBound) {
    TestServer holder;
    TempAppDir dir;
    CopyProgramInto(dir);
    Program program(dir, {"VELK_PORT=" + std::to_string(holder.port()), "VELK_HEADLESS=0"});
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(1));
    EXPECT_NE(program.Errors().find("Port " + std::to_string(holder.port()) + " not available: Address already in use"),
              std::string::npos)
        << program.Errors();
}

#ifdef VELK_WINDOW_MODULE_FILE
// A Wayland display is named, but the window toolkit has no platform for Wayland here:
// the window module says it finds no display, and the program serves headless.
TEST(Program, AWaylandDisplayWithoutItsPlatformServesHeadless) {
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(std::string(folder) + "/qt6/plugins/platforms", error))
            if (entry.path().filename().string().rfind("libqwayland", 0) == 0)
                GTEST_SKIP() << "the toolkit has a Wayland platform here: " << entry.path();
    }
    TempAppDir dir;
    dir.Write("HTML/a.txt", "headless");
    CopyProgramInto(dir);
    fs::copy_file(VELK_WINDOW_MODULE_FILE, dir.path() / "velk-window.so");
    const int port = FreePort();
    Program program(dir, {"VELK_PORT=" + std::to_string(port), "VELK_ADDRESS=127.0.0.1", "WAYLAND_DISPLAY=velk-none"});
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
    EXPECT_NE(program.Errors().find("velk-server: no display answers, running headless\n"), std::string::npos)
        << program.Errors();
    RawClient client(port);
    client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(client.ReadAll()), "headless");
    // Headless, the connection is a line of the access log.
    EXPECT_TRUE(WaitFor([&] { return program.Output().find("\t/a.txt\t200\t") != std::string::npos; }))
        << program.Output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
}
#endif

// A file in the window module's place that is a library but not the module (a stale or
// wrong file): the program says why there is no window and serves headless.
TEST(Program, ALibraryThatIsNoWindowModuleServesHeadless) {
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) GTEST_SKIP() << "no libxcb.so.1 to stand in for the module";
    Dl_info found{};
    const bool located = ::dladdr(::dlsym(xcb, "xcb_connect"), &found) != 0 && found.dli_fname;
    const std::string library = located ? found.dli_fname : "";
    ::dlclose(xcb);
    ASSERT_FALSE(library.empty());
    TempAppDir dir;
    dir.Write("HTML/a.txt", "headless");
    CopyProgramInto(dir);
    fs::copy_file(library, dir.path() / "velk-window.so");
    const int port = FreePort();
    Program program(dir, {"VELK_PORT=" + std::to_string(port), "VELK_ADDRESS=127.0.0.1", "DISPLAY=:velk",
                          "QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.Errors();
    const std::string module = fs::canonical(dir.path()).string() + "/velk-window.so";
    EXPECT_NE(program.Errors().find("velk-server: no window (" + module +
                                    ": undefined symbol: VelkRunWindow), running headless\n"),
              std::string::npos)
        << program.Errors();
    RawClient client(port);
    client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(client.ReadAll()), "headless");
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
}

}  // namespace
}  // namespace velk::test
