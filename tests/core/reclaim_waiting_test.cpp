// Slots taken back: the line that tells of it counts the clients that waited, and of
// two clients that trickle the slower one is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

TEST(ReclaimWaiting, TheLineCountsEveryClientThatWaited) {
    Settings settings = TestSettings();
    settings.MaxClients = 1;
    settings.ReadTimeoutMs = 600000;
    settings.ReclaimIdleMs = 3000;  // both newcomers are waiting long before it passes
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "x");
    Server& server = ts.server();
    RawClient idle(ts.port());
    idle.Send("GET /a.txt HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 1; }));
    RawClient first(ts.port());
    RawClient second(ts.port());
    first.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    second.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(idle.ReadAll(), "");
    EXPECT_EQ(BodyOf(first.ReadAll()), "x");
    EXPECT_EQ(BodyOf(second.ReadAll()), "x");
    ts.WaitIdle();
    std::vector<std::string> lines;
    MonitorModel& monitor = server.monitor();
    for (const std::string& line : monitor.GetSystemLogLines(0, std::size_t(monitor.SystemLogEnd())))
        if (line.find(" reclaimed ") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Slot 1 \\(127\\.0\\.0\\.1:[0-9]+\\) reclaimed after [0-9]+\\.[0-9] s "
                                                      "without a byte while 2 clients waited")))
        << lines[0];
}

// Of two clients that trickle below the rate, the slower gives its slot to the newcomer,
// whichever slot it holds; the faster keeps its own and is served.
TEST(ReclaimWaiting, OfTwoTricklesTheSlowerGivesItsSlot) {
    for (bool slowerFirst : {true, false}) {
        SCOPED_TRACE(slowerFirst ? "slower in slot 1" : "slower in slot 2");
        Settings settings = TestSettings();
        settings.MaxClients = 2;
        settings.ReadTimeoutMs = 600000;
        settings.ReclaimIdleMs = 1000;  // longer than the slower one's pause between bytes
        settings.ReclaimMinBytesPerSec = 500;
        settings.ReclaimRateWindowMs = 3000;  // the whole wait so far when they are judged
        TestServer ts(settings);
        ts.dir().Write("HTML/a.txt", "x");
        Server& server = ts.server();
        struct Trickle {
            std::unique_ptr<RawClient> client;
            std::size_t bytes;   // sent at a time
            int pauseMs;         // between them
        };
        // Some 7 and 200 bytes a second, both far below the rate.
        Trickle slower{nullptr, 1, 150};
        Trickle faster{nullptr, 10, 50};
        std::vector<Trickle*> order = slowerFirst ? std::vector<Trickle*>{&slower, &faster}
                                                  : std::vector<Trickle*>{&faster, &slower};
        for (Trickle* trickle : order) {
            trickle->client = std::make_unique<RawClient>(ts.port());
            trickle->client->Send("GET /a.txt HTTP/1.1\r\nX-Trickle: ");
            const int32_t count = int32_t(trickle == order.front() ? 1 : 2);
            ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == count; }));
        }
        std::atomic<bool> trickling{true};
        std::vector<std::thread> senders;
        for (Trickle* trickle : order)
            senders.emplace_back([&, trickle] {
                while (trickling && trickle->client->Send(std::string(trickle->bytes, 't')))
                    std::this_thread::sleep_for(std::chrono::milliseconds(trickle->pauseMs));
            });
        // Both have waited long enough to be judged, and both are judged too slow.
        ASSERT_TRUE(WaitFor([&] { return server.ReclaimableSlots() == 2; }));
        RawClient newcomer(ts.port());
        newcomer.Send("GET /a.txt HTTP/1.1\r\n\r\n");
        EXPECT_EQ(BodyOf(newcomer.ReadAll()), "x");
        trickling = false;
        for (std::thread& sender : senders) sender.join();
        EXPECT_EQ(slower.client->ReadAll(), "");
        faster.client->Send("\r\n\r\n");
        EXPECT_EQ(BodyOf(faster.client->ReadAll()), "x");
        std::vector<std::string> lines;
        MonitorModel& monitor = server.monitor();
        for (const std::string& line : monitor.GetSystemLogLines(0, std::size_t(monitor.SystemLogEnd())))
            if (line.find(" reclaimed ") != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("Slot ") + (slowerFirst ? "1" : "2") +
                                                          " \\(127\\.0\\.0\\.1:[0-9]+\\) reclaimed at [0-9]+ bytes/s over "
                                                          "[0-9]+\\.[0-9] s of waiting while 1 client waited")))
            << lines[0];
        ts.WaitIdle();
    }
}

}  // namespace
}  // namespace velk::test
