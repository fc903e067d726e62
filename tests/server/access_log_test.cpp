// The headless access log's writer: lines from many connections leave whole, in order,
// gathered into few writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/AccessLog.h"

namespace velk {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    Pipe() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Room for every line of a test, so the writer never waits for the reader.
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string ReadWaiting() {
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
        return text;
    }
    int fds[2] = {-1, -1};
};

// Flush cuts the gathering short: a batch time of an hour still lets every line out at
// once, each whole, those of each thread in their order.
TEST(AccessLog, LinesOfManyThreadsLeaveWholeAndInOrderOnFlush) {
    Pipe out;
    Pipe errors;
    AccessLog log(4096, out.fds[1], errors.fds[1], nullptr, std::chrono::hours(1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.Add("t" + std::to_string(t) + "\t" + std::to_string(i) + "\n");
        });
    for (std::thread& thread : threads) thread.join();
    log.Flush(30s);
    std::string text = out.ReadWaiting();
    std::vector<int> next(4, 0);
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line cut short";
        std::string line = text.substr(start, end - start);
        ASSERT_EQ(line[0], 't');
        int thread = line[1] - '0';
        ASSERT_TRUE(thread >= 0 && thread < 4) << line;
        EXPECT_EQ(line.substr(3), std::to_string(next[std::size_t(thread)]++)) << line;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 800);
    EXPECT_EQ(errors.ReadWaiting(), "");
    EXPECT_EQ(log.Dropped(), 0u);
}

// Lines queued after a batch has gone out go with the next one, and the log's end lets
// the last batch out without waiting for its time.
TEST(AccessLog, LaterBatchesAndTheLastOneAreWritten) {
    Pipe out;
    Pipe errors;
    {
        AccessLog log(16, out.fds[1], errors.fds[1], nullptr, std::chrono::hours(1));
        log.Add("a\n");
        log.Flush(30s);
        EXPECT_EQ(out.ReadWaiting(), "a\n");
        log.Add("b\n");
        log.Add("c\n");
        log.Flush(30s);
        EXPECT_EQ(out.ReadWaiting(), "b\nc\n");
        log.Add("d\n");
    }
    EXPECT_EQ(out.ReadWaiting(), "d\n");
}

// An output that takes nothing drops the lines; once it takes one again, one line on the
// error descriptor says how many were dropped and what they were.
TEST(AccessLog, DroppedLinesAreToldOnceTheOutputTakesOneAgain) {
    struct Case {
        int line;
        std::optional<std::string> droppedWhat;  // none: the access log's own words
        std::string told;
    };
    const Case cases[] = {
        {__LINE__, std::nullopt, "velk-server: 2 access log lines dropped while standard output took none\n"},
        {__LINE__, "notes to page authors dropped while standard error took none",
         "velk-server: 2 notes to page authors dropped while standard error took none\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Pipe out;
        Pipe errors;
        // A full pipe that does not wait: every write is refused until it is read.
        ::fcntl(out.fds[1], F_SETFL, O_NONBLOCK);
        const std::string fill(65536, 'f');
        while (::write(out.fds[1], fill.data(), fill.size()) > 0) {
        }
        auto log = c.droppedWhat ? std::make_unique<AccessLog>(16, out.fds[1], errors.fds[1], nullptr,
                                                               std::chrono::hours(1), *c.droppedWhat)
                                 : std::make_unique<AccessLog>(16, out.fds[1], errors.fds[1], nullptr,
                                                               std::chrono::hours(1));
        log->Add("a\n");
        log->Add("b\n");
        log->Flush(30s);
        EXPECT_EQ(log->Dropped(), 2u);
        EXPECT_EQ(errors.ReadWaiting(), "");
        out.ReadWaiting();
        log->Add("c\n");
        log->Flush(30s);
        EXPECT_EQ(out.ReadWaiting(), "c\n");
        EXPECT_EQ(log->Dropped(), 0u);
        EXPECT_EQ(errors.ReadWaiting(), c.told);
    }
}

}  // namespace
}  // namespace velk
