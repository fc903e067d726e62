// What a page author is told of a plug-in that did not do its part: one system-log line
// at the #RUN line's file and line; what the program wrote on standard error goes there,
// never into the page.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestServer.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// The system log without the page names that every request adds.
std::vector<std::string> Notes(Server& server) {
    MonitorModel& model = server.monitor();
    std::vector<std::string> notes;
    for (const std::string& line :
         model.GetSystemLogLines(model.SystemLogBase(), std::size_t(model.SystemLogEnd() - model.SystemLogBase())))
        if (line.find(": ") != std::string::npos) notes.push_back(line);
    return notes;
}

TEST(PluginNotes, EachFaultOfARunIsOneLine) {
    struct Case {
        const char* name;
        std::string program;  // plugins/tool, "" for none
        bool executable;
        std::string note;     // after "\page.velk:2: #RUN tool: "
        std::string body;
    };
    const std::vector<Case> cases{
        {"missing", "", true, "plugins/tool does not exist; put the program there or correct the name", "a\rb\r"},
        {"not executable", "#!/bin/sh\necho x > \"$1\"\n", false,
         "plugins/tool is not executable; chmod +x plugins/tool", "a\rb\r"},
        {"no #! line", "echo x > \"$1\"\n", true,
         "plugins/tool has no #! line and is no program, so it cannot start; begin it with #!/bin/sh", "a\rb\r"},
        {"#! line in CR LF", "#!/bin/sh\r\necho x > \"$1\"\r\n", true,
         "the #! line of plugins/tool ends in CR (saved with CR LF line ends), so it cannot start; save it with LF "
         "line ends",
         "a\rb\r"},
        {"missing interpreter", "#!/usr/bin/no-such-shell\n", true,
         "the #! line of plugins/tool names /usr/bin/no-such-shell, which is no program here, so it cannot start; "
         "write the path of one that is installed",
         "a\rb\r"},
        {"fails in its shell", "#!/bin/sh\necho half > \"$1\"\necho 'no database here' >&2\necho second >&2\nexit 3\n",
         true, "plugins/tool exited with status 3: no database here", "a\rhalf\rb\r"},
        {"control bytes on standard error are shown as ?",
         "#!/bin/sh\nprintf 'tab\\there\\177del\\033[1m\\r\\nsecond' >&2\nexit 4\n", true,
         "plugins/tool exited with status 4: tab?here?del?[1m (no output file)", "a\rb\r"},
        {"fails silently", "#!/bin/sh\nexit 1\n", true,
         "plugins/tool exited with status 1 and wrote nothing on standard error (no output file)", "a\rb\r"},
        {"ended by a signal", "#!/bin/sh\nkill -TERM $$\n", true,
         "plugins/tool was ended by signal 15 (TERM) and wrote nothing on standard error (no output file)", "a\rb\r"},
        {"prints instead of writing its file", "#!/bin/sh\necho '<p>hello</p>'\n", true,
         "plugins/tool wrote nothing to its output file; write the page's lines into the file its first argument "
         "names (\"$1\"): what it prints is lost",
         "a\rb\r"},
        {"does its part", "#!/bin/sh\necho fine > \"$1\"\necho 'a warning' >&2\n", true, "", "a\rfine\rb\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        if (!c.program.empty()) server.dir().Write("plugins/tool", c.program, c.executable);
        server.dir().Write("HTML/page.velk", "a\n#RUN tool\nb");
        EXPECT_EQ(BodyOf(server.Get("/page.velk")), c.body);
        server.WaitIdle();
        std::vector<std::string> expected;
        if (!c.note.empty()) expected.push_back("\\page.velk:2: #RUN tool: " + c.note);
        EXPECT_EQ(Notes(server.server()), expected);
    }
}

// Much on standard error neither holds the run nor grows without bound: the first
// PluginErrorCaptureBytes are kept, and the page goes on.
TEST(PluginNotes, StandardErrorIsDrainedAndBounded) {
    Settings settings = TestSettings();
    settings.PluginErrorCaptureBytes = 100;
    TestServer server(settings);
    server.dir().Write("plugins/noisy",
                       "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' 'e' >&2\necho done > \"$1\"\nexit 2\n", true);
    server.dir().Write("HTML/page.velk", "#RUN noisy");
    EXPECT_EQ(BodyOf(server.Get("/page.velk")), "done\r");
    server.WaitIdle();
    EXPECT_EQ(Notes(server.server()),
              std::vector<std::string>{"\\page.velk:1: #RUN noisy: plugins/noisy exited with status 2: " +
                                       std::string(100, 'e')});
}

// A realtime page whose plug-in keeps failing is told once, not once a cycle.
TEST(PluginNotes, RepeatedRunsAreToldOnce) {
    TestServer server;
    server.dir().Write("plugins/tick",
                       "#!/bin/sh\nn=$(cat count 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > count\n"
                       "if [ $n -ge 5 ]; then echo '#NOREALTIME' > \"$1\"; fi\necho oops >&2\nexit 1\n",
                       true);
    server.dir().Write("HTML/page.velk", "#REALTIME\n#RUN tick\nend");
    EXPECT_EQ(BodyOf(server.Get("/page.velk")), "end\r");
    server.WaitIdle();
    EXPECT_EQ(Notes(server.server()),
              std::vector<std::string>{"\\page.velk:2: #RUN tick: plugins/tick exited with status 1: oops (no output file)"});
}

}  // namespace
}  // namespace velk::test
