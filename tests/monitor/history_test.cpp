// The request and response history files and the server's log limits, against a real
// server in a temporary app folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/AccessLog.h"

#include "support/TestServer.h"

namespace velk::test {
namespace {

// What tells a rewrite: every write replaces the file by a new one.
ino_t FileIdentity(const TempAppDir& dir, const std::string& name) {
    struct stat info {};
    if (::stat((dir.AppDir() + name).c_str(), &info) != 0) return 0;
    return info.st_ino;
}

// The access line's time: local, with milliseconds and the zone's offset east or west
// of UTC, for times before 1970 too.
TEST(AccessLog, TimesAreLocalWithMillisecondsAndTheOffset) {
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    struct Case {
        int line;
        const char* zone;
        long long millis;  // since 1970 UTC
        std::string text;
    };
    const std::vector<Case> cases{
        {__LINE__, "UTC0", 1500, "1970-01-01T00:00:01.500+00:00"},
        {__LINE__, "UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
        {__LINE__, "<-0330>3:30", 0, "1969-12-31T20:30:00.000-03:30"},
        {__LINE__, "<+0545>-5:45", 1766361600123, "2025-12-22T05:45:00.123+05:45"},
    };
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(IsoLocalTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.millis))), c.text)
            << "line " << c.line;
    }
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// The thread of this process that waits in a write to fd, or 0 when none does.
pid_t ThreadWritingTo(int fd) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        std::string first;
        in >> number >> first;
        if (number == SYS_write && std::strtol(first.c_str(), nullptr, 16) == fd)
            return pid_t(std::stol(task.path().filename().string()));
    }
    return 0;
}

std::atomic<int> interruptions{0};

// An output that holds the writer up (a reader that stopped reading): the lines past
// the queue are dropped, also where no counters are given (the notes to page authors),
// and told once the output takes lines again; a signal that interrupts the write on the
// way loses none of its bytes.
TEST(AccessLog, HeldUpOutputDropsWhatTheQueueCannotHoldAndASignalLosesNothing) {
    int out[2];
    int errors[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    // A full pipe that waits for its reader.
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string fill(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(out[1], fill.data(), fill.size())) > 0;) filled += std::size_t(n);
    ::fcntl(out[1], F_SETFL, 0);
    ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) { ++interruptions; };  // no SA_RESTART: the write fails with EINTR
    sigemptyset(&interrupt.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);
    {
        AccessLog log(4, out[1], errors[1], nullptr, std::chrono::milliseconds(0), "notes dropped");
        log.Add("first\n");
        pid_t writer = 0;
        EXPECT_TRUE(WaitFor([&] { return (writer = ThreadWritingTo(out[1])) != 0; }));
        for (int i = 1; i <= 6; ++i) log.Add("line " + std::to_string(i) + "\n");
        EXPECT_EQ(log.Dropped(), 2u);

        const int before = interruptions.load();
        if (writer != 0) {
            EXPECT_EQ(::syscall(SYS_tgkill, ::getpid(), writer, SIGUSR1), 0);
            EXPECT_TRUE(WaitFor([&] { return interruptions.load() == before + 1; }));
        }
        // Read whatever happened above, so the writer is never left waiting.
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        const std::string expected = "first\nline 1\nline 2\nline 3\nline 4\n";
        std::string got;
        char buffer[65536];
        auto readInto = [&](int fd, std::string& text) {
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
        };
        EXPECT_TRUE(WaitFor([&] {
            readInto(out[0], got);
            return got.size() >= filled + expected.size();
        }));
        EXPECT_EQ(got.size(), filled + expected.size());
        EXPECT_EQ(got.substr(std::min(filled, got.size())), expected);
        std::string told;
        EXPECT_TRUE(WaitFor([&] {
            readInto(errors[0], told);
            return told.find('\n') != std::string::npos;
        }));
        EXPECT_EQ(told, "velk-server: 2 notes dropped\n");
        EXPECT_EQ(log.Dropped(), 0u);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    for (int fd : {out[0], out[1], errors[0], errors[1]}) ::close(fd);
}

TEST(LogLimits, LongTargetsAreCutInTheCellsAndTheSystemLog) {
    Settings settings = TestSettings();
    settings.MaxLogCellBytes = 64;
    TestServer ts(settings);
    ts.dir().Write("HTML/f.velk", "#P1");
    // Without it the missing error page would be a line of its own.
    ts.dir().Write("system/404.velk", "NF");
    const std::string query = "?v=" + std::string(5000, 'q');
    const std::string path = "/" + std::string(300, 'p');
    ts.Get(path + query);
    ts.Request("POST /f.velk HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 5002\r\n\r\n"
               "v=" + std::string(5000, 'w'));
    ts.WaitIdle(2);
    MonitorModel& monitor = ts.server().monitor();
    EXPECT_EQ(monitor.GetLogCell(0, LogColumn::Parameter), path.substr(0, 61) + "...");
    EXPECT_EQ(monitor.GetLogCell(1, LogColumn::Parameter), "/f.velk?v=" + std::string(51, 'w') + "...");
    EXPECT_EQ(monitor.GetLogCell(1, LogColumn::HTTP), "200");
    std::vector<std::string> lines = monitor.GetSystemLogLines(0, 5);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "\\" + std::string(60, 'p') + "...");
}

TEST(History, LongHeadIsCutWithALineThatCountsWhatWasLeftOut) {
    Settings settings = TestSettings();
    settings.MaxHistoryEntryBytes = 200;
    TestServer ts(settings);
    const std::string target = "/" + std::string(1000, 'a');
    ts.Get(target);
    ts.Get("/short");
    ts.WaitIdle(2);
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
    std::string entry = ts.server().history().requests.Slots()[1];
    // Room is kept for a line break and the longest note, "... (1025 bytes left out)" and
    // CR LF: 29 bytes, which leaves 171 of the head.
    ASSERT_EQ(head.size(), 1025u);
    EXPECT_EQ(entry, head.substr(0, 171) + "\r\n... (854 bytes left out)\r\n");
    EXPECT_LE(entry.size(), 200u);
    ts.server().Tick();
    EXPECT_EQ(ts.dir().Read("RequestLog.txt"), entry + "\r\nGET /short HTTP/1.1\r\nHost: x\r\n\r\n");
    // A head cut right after a line end gets no empty line before its note.
    EXPECT_EQ(HistorySide::Entry("GET / HTTP/1.1\r\nHost: example.org.long.name\r\n", 43),
              "GET / HTTP/1.1\r\n... (29 bytes left out)\r\n");
}

// A limit with no room beside the note keeps the note alone: it tells what was left out.
TEST(History, LimitTooSmallForTheNoteKeepsTheNoteAlone) {
    EXPECT_EQ(HistorySide::Entry("GET / HTTP/1.1\r\n", 10), "... (16 bytes left out)\r\n");
}

TEST(History, FileIsRewrittenOnlyWhenItsTextChanged) {
    Settings settings = TestSettings();
    settings.HistoryLimit = 2;
    TestServer ts(settings);
    ts.server().Tick();
    ino_t requests = FileIdentity(ts.dir(), "RequestLog.txt");
    ino_t responses = FileIdentity(ts.dir(), "ResponsenLog.txt");
    ASSERT_NE(requests, 0u);
    for (int tick = 0; tick < 3; ++tick) ts.server().Tick();
    EXPECT_EQ(FileIdentity(ts.dir(), "RequestLog.txt"), requests);
    EXPECT_EQ(FileIdentity(ts.dir(), "ResponsenLog.txt"), responses);

    // A head the server does not answer changes the request side only.
    ts.Request("GET /x\r\n\r\n");
    ts.WaitIdle(1);
    ts.server().Tick();
    EXPECT_NE(FileIdentity(ts.dir(), "RequestLog.txt"), requests);
    EXPECT_EQ(FileIdentity(ts.dir(), "ResponsenLog.txt"), responses);
    requests = FileIdentity(ts.dir(), "RequestLog.txt");
    ts.server().Tick();
    EXPECT_EQ(FileIdentity(ts.dir(), "RequestLog.txt"), requests);

    // Trimming changes the text as well.
    for (int i = 0; i < 3; ++i) ts.Get("/n" + std::to_string(i));
    ts.WaitIdle(4);
    ts.server().Tick();
    EXPECT_EQ(ts.dir().Read("RequestLog.txt"), "GET /n1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n2 HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(History, FailingFileIsToldOnceAndTheTickGoesOn) {
    Settings settings = TestSettings();
    settings.HistoryLimit = 1;
    TestServer ts(settings);
    ts.Get("/a");
    ts.Get("/b");
    ts.WaitIdle(2);
    // A folder where the request file belongs cannot be replaced by a file.
    std::filesystem::create_directory(ts.dir().path() / "RequestLog.txt");
    TickEvents events = ts.server().Tick();
    ASSERT_EQ(events.failed.size(), 1u);
    EXPECT_NE(events.failed[0].find("RequestLog.txt"), std::string::npos) << events.failed[0];
    EXPECT_TRUE(events.recovered.empty());
    EXPECT_EQ(ts.server().history().requests.ListSize(), 1u);
    EXPECT_EQ(ts.server().history().responses.ListSize(), 1u);
    EXPECT_EQ(ts.server().visitors().Rows().at(0).Timeout, 179);
    EXPECT_NE(ts.dir().Read("ResponsenLog.txt").find("HTTP/1.1 404 Not Found"), std::string::npos);
    EXPECT_FALSE(ts.dir().Exists("RequestLog.txt.tmp"));

    // Still failing: nothing more is told, and the rest of the tick still runs.
    ts.Get("/c");
    ts.WaitIdle(3);
    events = ts.server().Tick();
    EXPECT_TRUE(events.failed.empty());
    EXPECT_TRUE(events.recovered.empty());
    EXPECT_EQ(ts.server().history().responses.ListSize(), 1u);
    EXPECT_EQ(ts.server().visitors().Rows().at(0).Timeout, 179);  // renewed by /c, aged once

    std::filesystem::remove(ts.dir().path() / "RequestLog.txt");
    events = ts.server().Tick();
    EXPECT_TRUE(events.failed.empty());
    ASSERT_EQ(events.recovered.size(), 1u);
    EXPECT_NE(events.recovered[0].find("RequestLog.txt"), std::string::npos) << events.recovered[0];
    EXPECT_EQ(ts.dir().Read("RequestLog.txt"), "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
    events = ts.server().Tick();
    EXPECT_TRUE(events.failed.empty() && events.recovered.empty());
}

TEST(History, ControlBytesAreEscapedInTheFiles) {
    TestServer ts;
    ts.Request(Bytes("GET /t\x1b]0;owned\x07\x1b[2J HTTP/1.1\r\nA: b\tc\0d\x7f\nGET /forged HTTP/1.1\r\n"
                     "B: \\x1B[2J\\\r\n\r\n"));
    ts.WaitIdle(1);
    ts.server().Tick();
    // TAB and the CR LF that ends a line stay; the bare LF cannot start a line of its own;
    // a backslash is escaped too, so the text of an escape a client sends stays apart.
    EXPECT_EQ(ts.dir().Read("RequestLog.txt"),
              "GET /t\\x1B]0;owned\\x07\\x1B[2J HTTP/1.1\r\nA: b\tc\\x00d\\x7F\\x0AGET /forged HTTP/1.1\r\n"
              "B: \\x5Cx1B[2J\\x5C\r\n\r\n");
}

TEST(History, C1ControlsAreEscapedInTheFileAndTheAccessLine) {
    TestServer ts;
    std::vector<std::string> access;
    ts.server().SetConnectionEndedSink([&](const ConnectionReport& report) { access.push_back(FormatAccessLine(report, 4096)); });
    // CSI, OSC and ST as raw bytes and as characters; a letter with an accent stays.
    ts.Request("GET /t\x9b" "2J\x9d" "0;x\xc2\x9b" "2J\xc2\x9d" "0;y\xc2\x9c\xc3\xa9 HTTP/1.1\r\n\r\n");
    ts.WaitIdle(1);
    ts.server().Tick();
    const std::string escaped = "/t\\x9B2J\\x9D0;x\\xC2\\x9B2J\\xC2\\x9D0;y\\xC2\\x9C\xc3\xa9";
    EXPECT_EQ(ts.dir().Read("RequestLog.txt"), "GET " + escaped + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_NE(access[0].find(escaped), std::string::npos) << access[0];
    for (char c1 : {'\x9b', '\x9c', '\x9d'}) EXPECT_EQ(access[0].find(c1), std::string::npos) << access[0];
}

TEST(History, FilesAreRewrittenNoMoreOftenThanTheRateAllowsAndWholeAtTheEnd) {
    struct Case {
        const char* name;
        int minIntervalMs;
        uint64_t bytesPerSecond;
        bool secondTickWrites;
    };
    const std::vector<Case> cases = {
        {"within the least interval", 3600 * 1000, 0, false},
        {"sooner than its size allows", 0, 1, false},
        {"a small file at a high rate", 0, uint64_t(1) << 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.HistoryMinWriteIntervalMs = c.minIntervalMs;
        settings.HistoryWriteBytesPerSecond = c.bytesPerSecond;
        TestServer ts(settings);
        ts.Get("/first");
        ts.WaitIdle(1);
        ts.server().Tick();
        const std::string first = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(ts.dir().Read("RequestLog.txt"), first);
        ts.Get("/second");
        ts.WaitIdle(2);
        ts.server().Tick();
        const std::string both = first + "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(ts.dir().Read("RequestLog.txt"), c.secondTickWrites ? both : first);
        ts.server().Stop();
        EXPECT_EQ(ts.dir().Read("RequestLog.txt"), both);
    }
}

TEST(History, LinksBesideTheFilesAreNeverFollowed) {
    TestServer ts;
    ts.dir().Write("target.txt", "keep");
    for (const char* name : {"RequestLog.txt.tmp", "ResponsenLog.txt.tmp"})
        std::filesystem::create_symlink(ts.dir().path() / "target.txt", ts.dir().path() / name);
    // A link in the file's own place is replaced, not written through.
    std::filesystem::create_symlink(ts.dir().path() / "target.txt", ts.dir().path() / "RequestLog.txt");
    ts.Get("/a");
    ts.WaitIdle(1);
    ts.server().Tick();
    EXPECT_EQ(ts.dir().Read("target.txt"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(ts.dir().path() / "RequestLog.txt"));
    EXPECT_EQ(ts.dir().Read("RequestLog.txt"), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing is left beside them.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ts.dir().path()))
        if (entry.path().filename().string().find("Log.txt") != std::string::npos)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"RequestLog.txt", "RequestLog.txt.tmp", "ResponsenLog.txt",
                                               "ResponsenLog.txt.tmp"}));
}

TEST(History, StopWritesTheLastRequests) {
    TestServer ts;
    ts.Get("/first");
    ts.WaitIdle(1);
    ts.server().Tick();
    ts.Get("/last");
    ts.WaitIdle(2);
    ts.server().Stop();
    EXPECT_EQ(ts.dir().Read("RequestLog.txt"), "GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /last HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string responses = ts.dir().Read("ResponsenLog.txt");
    EXPECT_NE(responses.find("HTTP/1.1 404 Not Found", 1), std::string::npos) << "the second response is missing";
}

}  // namespace
}  // namespace velk::test
