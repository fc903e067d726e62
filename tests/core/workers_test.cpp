// The threads that run connections: reused between connections, ended with the server.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

int ThreadCount() {
    int count = 0;
    if (DIR* folder = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(folder))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(folder);
    }
    return count;
}

// The threads of the process without a server, counted after one server has come and
// gone, so that threads a runtime starts with the first of them (a sanitizer's) count.
int ThreadCountWithoutServer() {
    {
        TestServer warmUp;
        warmUp.Get("/");
    }
    return ThreadCount();
}

TEST(Workers, SequentialConnectionsReuseParkedThreads) {
    const int threadsBefore = ThreadCountWithoutServer();
    TestServer ts;
    ts.dir().Write("HTML/a.txt", "x");
    // Each client comes once the one before has ended and freed its slot. The listener
    // reserves the lowest free slot before it accepts, so each takes slot 1, or slot 2
    // when the reservation was made while the one before still held slot 1. (Without
    // the wait, a connection slow to end would let the next reservation reach slot 3.)
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(BodyOf(ts.Get("/a.txt")), "x") << i;
        ts.WaitIdle(i + 1);
    }
    EXPECT_GE(ts.server().ClientThreadsStarted(), 1u);
    EXPECT_LE(ts.server().ClientThreadsStarted(), 2u);
    // The workers are parked, not ended: the listener and they are the server's threads.
    // Each request was read whole, so no socket lingered and the closer of lingering
    // sockets started no thread.
    EXPECT_EQ(ThreadCount(), threadsBefore + 1 + int(ts.server().ClientThreadsStarted()));
}

TEST(Workers, DestructionWaitsForARunningConnectionAndEndsParkedWorkers) {
    const int threadsBefore = ThreadCountWithoutServer();
    std::unique_ptr<RawClient> idle;  // outlives the server
    std::mutex rowsMutex;
    std::vector<LogRowCells> endedRows;
    {
        Settings settings = TestSettings();
        settings.ReadTimeoutMs = 60000;  // the idle client would hold its slot that long
        TestServer ts(settings);
        ts.server().SetConnectionEndedSink([&](const ConnectionReport& report) {
            std::lock_guard lock(rowsMutex);
            endedRows.push_back(report.row);
        });
        ts.dir().Write("HTML/a.txt", "x");
        {
            // Three connections at once: three slots, three workers, parked afterwards.
            std::vector<std::unique_ptr<RawClient>> clients;
            for (int i = 0; i < 3; ++i) {
                clients.push_back(std::make_unique<RawClient>(ts.port()));
                ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == i + 1; }));
            }
            for (auto& client : clients) {
                client->Send("GET /a.txt HTTP/1.1\r\n\r\n");
                EXPECT_EQ(BodyOf(client->ReadAll()), "x");
            }
        }
        ts.WaitIdle(3);
        ASSERT_EQ(ts.server().ClientThreadsStarted(), 3u);
        idle = std::make_unique<RawClient>(ts.port());
        idle->Send("GET /a.txt HTTP/1.1\r\n");
        ASSERT_TRUE(WaitFor([&] { return ts.LastRow()[int(LogColumn::HTTP)] == "working"; }));
    }
    // The running connection was cut and ran to its end before the server was gone.
    ASSERT_EQ(endedRows.size(), 4u);
    EXPECT_EQ(endedRows.back()[int(LogColumn::Status)], "aborted");
    EXPECT_EQ(idle->ReadAll(), "");
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

}  // namespace
}  // namespace velk::test
