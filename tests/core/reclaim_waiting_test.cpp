// The line that tells of a slot taken back counts the clients that waited for it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

TEST(ReclaimWaiting, TheLineCountsEveryClientThatWaited) {
    Settings settings = TestSettings();
    settings.MaxClients = 1;
    settings.ReadTimeoutMs = 600000;
    settings.ReclaimIdleMs = 500;  // both newcomers are waiting long before it passes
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

}  // namespace
}  // namespace velk::test
