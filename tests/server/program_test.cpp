// The program as a user starts it: from its own folder, with VELK_PORT, headless.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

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

std::vector<std::string> Headless(const std::string& port) { return {"VELK_PORT=" + port, "VELK_HEADLESS=1"}; }

TEST(Program, InvalidPortIsRefusedWithStatus2) {
    for (const char* value : {"abc", "0", "70000", "81x", ""}) {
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
    const std::string known = "; it takes only --help or --version\n";
    const std::vector<Case> cases{
        {{"--help"}, 0, {"Usage: velk-server", "HTML", "port 81", "RequestLog.txt", "ResponsenLog.txt", "Input/",
                         "VELK_PORT", "VELK_HEADLESS", "docs/pages.md"}, ""},
        {{"--version"}, 0, {"velk-server " VELK_VERSION "\n"}, ""},
        {{"-h"}, 2, {}, "velk-server: unknown argument \"-h\"" + known},
        {{"--port=8081"}, 2, {}, "velk-server: unknown argument \"--port=8081\"" + known},
        {{""}, 2, {}, "velk-server: unknown argument \"\"" + known},
        {{"--help", "extra"}, 2, {}, "velk-server: unknown argument \"extra\"" + known},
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
    ASSERT_TRUE(WaitFor([&] { return program.Output().find("\t200\n") != std::string::npos; }));
    std::string out = program.Output();
    EXPECT_NE(out.find("\t127.0.0.1\t"), std::string::npos) << out;
    EXPECT_NE(out.find("\tClosed\tGET \t/a.txt\t200\n"), std::string::npos) << out;
    // A target holding control bytes stays on its one line.
    RawClient odd(port);
    odd.Send("GET /x\ny\x1b[2J HTTP/1.1\r\n\r\n");
    odd.ReadAll();
    ASSERT_TRUE(WaitFor([&] { return program.Output().find("[2J") != std::string::npos; }));
    EXPECT_NE(program.Output().find("\t/x\\x0Ay\\x1B[2J\t200\n"), std::string::npos) << program.Output();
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
        ASSERT_TRUE(WaitFor([&] { return count(dir.Read("ResponsenLog.txt"), "HTTP/1.1 200 OK") == served; }));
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
    EXPECT_NE(output.find("\tClosed\tGET \t/a.txt\t200\n"), std::string::npos);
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

}  // namespace
}  // namespace velk::test
