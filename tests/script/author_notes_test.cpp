// What a page author is told while pages run: one system-log line per mistake, naming
// the file and line, at most once per place and interval; the page itself answers as
// the language says.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestServer.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> SystemLog(Server& server) {
    MonitorModel& model = server.monitor();
    return model.GetSystemLogLines(model.SystemLogBase(), std::size_t(model.SystemLogEnd() - model.SystemLogBase()));
}

// The system log without the page names that every request adds.
std::vector<std::string> Notes(Server& server) {
    std::vector<std::string> notes;
    for (const std::string& line : SystemLog(server))
        if (line.find(": ") != std::string::npos) notes.push_back(line);
    return notes;
}

TEST(AuthorNotes, EachMistakeOfARunningPageIsOneLine) {
    struct Case {
        const char* name;
        std::string page;     // HTML/<page> for GET /<page>, unless another target is given
        std::string content;
        std::string target;
        std::vector<std::string> notes;
        std::string body;     // what the page answers all the same
    };
    const std::vector<Case> cases{
        {"unknown directive", "set.velk", "a\n#SETT x=1\nb", "/set.velk",
         {"\\set.velk:2: #SETT: no directive; did you mean #SET?"}, "a\rb\r"},
        {"#ENDIF for #IFEND, the if left open", "endif.velk", "#IF user=ann\nhidden\n#ENDIF\nlost", "/endif.velk",
         {"\\endif.velk:1: #IF user=ann: not closed before the end of the file; put #IFEND after the lines it guards"},
         ""},
        {"open #IF in a folder script, met", "guarded/_get.velk", "#IFNOT user=ann\nhead", "/guarded/x.htm",
         {"\\guarded\\_get.velk:1: #IFNOT user=ann: not closed before the end of the file; put #IFEND after the "
          "lines it guards"},
         "x"},
        {"unknown directive in the error page", "missing.velk", "", "/nothing.htm",
         {"system\\404.velk:1: #FOO: no directive, so the line is dropped; for text that begins with #, put "
          "#NOSCRIPT before it and #SCRIPT after it"},
         "NF\r"},
        {"placeholders and plain mode are no mistakes", "fine.velk",
         "#IP\n#NOSCRIPT\n#menu { }\n#SCRIPT\n#IF a=1\n#IFEND", "/fine.velk", {}, "127.0.0.1\r#menu { }\r"},
        // The author wrote a placeholder; what the visitor set made it look like a directive.
        {"a directive that a placeholder made", "made.velk", "#SET made=#FOO\n#VAR:made#\nend", "/made.velk", {},
         "end\r"},
        // What a plug-in hands back has no line of the page to name.
        {"unknown directive in a plug-in's output", "run.velk", "#RUN junk\nafter", "/run.velk", {}, "line\rafter\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.dir().Write("system/404.velk", "#FOO\nNF");
        server.dir().Write("HTML/guarded/x.htm", "x");
        server.dir().Write("plugins/junk", "#!/bin/sh\nprintf '#SETT x=1\\nline\\n' > \"$1\"\n", true);
        server.dir().Write("HTML/" + c.page, c.content);
        std::string body = BodyOf(server.Get(c.target));
        EXPECT_EQ(body, c.body);
        server.WaitIdle();
        EXPECT_EQ(Notes(server.server()), c.notes);
    }
}

// A busy page with a mistake: one line per place and minute, not one per request; a
// second place is told on its own.
TEST(AuthorNotes, OncePerPlaceAndInterval) {
    TestServer server;
    server.dir().Write("HTML/busy.velk", "#SETT x=1\n#SETT y=2");
    for (int i = 0; i < 3; ++i) server.Get("/busy.velk");
    server.WaitIdle();
    EXPECT_EQ(Notes(server.server()), (std::vector<std::string>{"\\busy.velk:1: #SETT: no directive; did you mean #SET?",
                                                                "\\busy.velk:2: #SETT: no directive; did you mean #SET?"}));

    Settings settings = TestSettings();
    settings.AuthorNoteRepeatMs = 0;
    TestServer eager(settings);
    eager.dir().Write("HTML/busy.velk", "#SETT x=1");
    for (int i = 0; i < 3; ++i) eager.Get("/busy.velk");
    eager.WaitIdle();
    EXPECT_EQ(Notes(eager.server()).size(), 3u);
}

// A bounded number of places is remembered: past it, new places wait rather than grow
// the table.
TEST(AuthorNotes, PlacesAreBounded) {
    AuthorNotes notes(std::chrono::milliseconds(60000), 2);
    const auto now = AuthorNotes::Clock::now();
    EXPECT_TRUE(notes.ShouldTell("a:1", now));
    EXPECT_TRUE(notes.ShouldTell("a:2", now));
    EXPECT_FALSE(notes.ShouldTell("a:3", now));
    EXPECT_FALSE(notes.ShouldTell("a:1", now + std::chrono::seconds(59)));
    EXPECT_TRUE(notes.ShouldTell("a:3", now + std::chrono::seconds(61)));
    EXPECT_TRUE(notes.ShouldTell("a:1", now + std::chrono::seconds(61)));
}

TEST(AuthorNotes, MissingErrorPage) {
    TestServer server;
    fs::remove(server.dir().path() / "system/404.velk");
    fs::remove(server.dir().path() / "system/403.velk");
    server.dir().Write("HTML/deny.velk", "#END 403");
    EXPECT_EQ(BodyOf(server.Get("/nothing.htm")), "");
    EXPECT_EQ(BodyOf(server.Get("/deny.velk")), "");
    server.WaitIdle();
    EXPECT_EQ(Notes(server.server()),
              (std::vector<std::string>{
                  "system\\404.velk: no such file, so the 404 answer has an empty body; put the error page there",
                  "system\\403.velk: no such file, so the 403 answer has an empty body; put the error page there"}));
}

// An error page that is a link out of the system folder is told as such, whatever it
// leads to: here a folder.
TEST(AuthorNotes, ErrorPageLinkLeadingOutToAFolder) {
    TestServer server;
    fs::remove(server.dir().path() / "system/404.velk");
    fs::create_symlink("../HTML", server.dir().path() / "system/404.velk");
    EXPECT_EQ(WithoutDate(server.Get("/nothing.htm")), PageHead("404 Not Found", 0));
    server.WaitIdle();
    EXPECT_EQ(Notes(server.server()),
              std::vector<std::string>{"system\\404.velk: leads out of the system folder, so it is not run and the 404 "
                                       "answer has an empty body"});
}

TEST(AuthorNotes, MissingSiteFoldersAtStart) {
    TempAppDir dir;
    fs::remove_all(dir.path() / "HTML");
    fs::remove_all(dir.path() / "system");
    Server server(dir.AppDir(), TestSettings());
    std::vector<std::string> told;
    server.SetAuthorNoteSink([&](const std::string& line) { told.push_back(line); });
    ASSERT_TRUE(server.Start());
    const std::vector<std::string> expected{
        dir.AppDir() + "HTML: no such folder; every request is answered with the 404 page; put your pages there",
        dir.AppDir() + "system: no such folder; 404 and 403 answers have an empty body; put 404.velk and 403.velk "
                       "there"};
    EXPECT_EQ(told, expected);
    EXPECT_EQ(SystemLog(server), expected);
    server.Stop();
}

}  // namespace
}  // namespace velk::test
