/*
 * Sends failing requests to a running server and checks what the pages 404.velk and 403.velk in
 * its system folder make of them: body, status line, variables and log row. The fixture supplies
 * the server, its app folder and the request helpers. Tests write or remove these pages while the
 * server runs, so each change must come before the request that is to see it.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ScriptFixture.h"

namespace velk::test {
namespace {

class ErrorPageTest : public ScriptFixture {};

TEST_F(ErrorPageTest, SeesTheFailedRequest) {
    // The page reads the failed request's path, file and first parameter. Its #SET outlives that
    // request, so the later request for seen.velk gets old.htm from it.
    dir().Write("system/404.velk", "Not found: #PATH/#FILE #P1\n#SET missed=#FILE");
    Page("seen.velk", "[#VAR:missed#]");
    EXPECT_EQ(Body("/docs/old.htm?x=7"), "Not found: /docs/old.htm 7\r");
    EXPECT_EQ(Body("/seen.velk"), "[old.htm]\r");
}

TEST_F(ErrorPageTest, MissingErrorPageGivesAnEmptyBody) {
    std::filesystem::remove(dir().path() / "system/404.velk");
    EXPECT_EQ(WithoutDate(Get("/nothing.htm")), PageHead("404 Not Found", 0));
}

// Links are followed only where they stay in the system folder.
TEST_F(ErrorPageTest, ErrorPageLeadingOutOfTheSystemFolderIsNotRun) {
    namespace fs = std::filesystem;
    // The #SET is a second witness: had the page run with its text thrown away, the variable would
    // still be there.
    dir().Write("outside/404.velk", "OUTSIDE #SET leaked=yes");
    dir().Write("system/pages/403.velk", "INSIDE");
    fs::remove(dir().path() / "system/404.velk");
    fs::remove(dir().path() / "system/403.velk");
    fs::create_symlink("../outside/404.velk", dir().path() / "system/404.velk");
    // This link stays below system, so it is followed: links as such are not refused.
    fs::create_symlink("pages/403.velk", dir().path() / "system/403.velk");
    EXPECT_EQ(WithoutDate(Get("/nothing.htm")), PageHead("404 Not Found", 0));
    EXPECT_EQ(Body("/../x.htm"), "INSIDE\r");
    // Variables are looked up together with the client's address, here that of the test's own
    // requests.
    EXPECT_EQ(server().server().variables().GetVariable("leaked", "127.0.0.1"), "");
    // The operator reads why the 404 answer was empty.
    MonitorModel& monitor = server().server().monitor();
    std::vector<std::string> log = monitor.GetSystemLogLines(monitor.SystemLogBase(), 10);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "system\\404.velk: leads out of the system folder, so it is not run and the 404 answer has "
                         "an empty body"),
              1)
        << ::testing::PrintToString(log);
}

// An error page that ends with a code of its own answers with that code and an emptied
// body, and runs no further error page.
TEST_F(ErrorPageTest, EndInsideAnErrorPageRunsNoSecondOne) {
    struct Case {
        const char* name;
        std::string errorPage;
        std::string target;
        std::string status;
    };
    Page("end404.velk", "page\n#END 404");
    const std::vector<Case> cases = {
        {"missing page, 404 page ends 404", "NF\n#END 404\nafter", "/missing.htm", "404 Not Found"},
        {"page ends 404, 404 page ends 404", "NF\n#END 404\nafter", "/end404.velk", "404 Not Found"},
        {"404 page ends 403", "NF\n#END 403\nafter", "/missing.htm", "403 Forbidden"},
    };
    for (const Case& c : cases) {
        dir().Write("system/404.velk", c.errorPage);
        // Length 0: the text written before #END, NF, is dropped too.
        EXPECT_EQ(WithoutDate(Get(c.target)), PageHead(c.status, 0)) << c.name;
        // The log row is read only once the server is idle, as the answer may arrive before the
        // row is complete.
        server().WaitIdle();
        LogRowCells row = server().LastRow();
        EXPECT_EQ(row[int(LogColumn::Status)], "aborted") << c.name;
        EXPECT_EQ(row[int(LogColumn::HTTP)], c.status.substr(0, 3)) << c.name;
    }
}

}  // namespace
}  // namespace velk::test
