// A failure that no step handles is answered 500 and its reason goes to the system log
// on one line: line breaks that came with a name in the reason are blanks there.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/Capabilities.h"
#include "support/TestServer.h"

namespace velk::test {
namespace {

TEST(FailureReason, AReasonWithLineBreaksIsOneSystemLogLine) {
    WithoutCapabilities modesHold(kFileCapabilities);  // root meets the file's mode too
    ASSERT_TRUE(modesHold.Held());
    TestServer ts;
    ts.dir().Write("HTML/a\rb\nc.txt", "unreadable");
    ASSERT_EQ(::chmod((ts.dir().path() / "HTML/a\rb\nc.txt").c_str(), 0), 0);
    MonitorModel& monitor = ts.server().monitor();
    const int64_t lines = monitor.SystemLogEnd();
    // A target holds any byte but the CR LF that ends its line.
    EXPECT_EQ(WithoutDate(ts.Request("GET /a\rb\nc.txt HTTP/1.1\r\n\r\n")), RefusalAnswer("500 Internal Server Error"));
    ts.WaitIdle();
    // The page name as resolved, then the reason.
    ASSERT_EQ(monitor.SystemLogEnd(), lines + 2);
    EXPECT_EQ(monitor.GetSystemLogLines(lines + 1, 1)[0], "cannot open " + ts.dir().AppDir() + "HTML\\a b c.txt");
    EXPECT_EQ(ts.LastRow()[int(LogColumn::HTTP)], "500");
}

}  // namespace
}  // namespace velk::test
