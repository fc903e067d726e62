// The sample site as a visitor meets it: its pages, links and error pages, served
// from a copy of site/ in a temporary app folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// Three parent_path() steps climb from the file name to the folder above tests, where site lies.
// The path is fixed at compile time, so the source tree must still be in place when the tests run.
const fs::path kSite = fs::path(__FILE__).parent_path().parent_path().parent_path() / "site";

// GoogleTest builds a new fixture object for each test, so each has its own server and copied
// pages. That is why a test may rewrite a page or run up a counter without disturbing the others.
class SampleSite : public ::testing::Test {
protected:
    void SetUp() override {
        // The copies are merged into folders that may already hold files; without
        // overwrite_existing, fs::copy would throw on the first file that is already there.
        for (const char* folder : {"HTML", "system", "plugins"})
            fs::copy(kSite / folder, server.dir().path() / folder,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    std::string Body(const std::string& target) {
        std::string body = BodyOf(server.Get(target));
        server.WaitIdle();
        return body;
    }

    // The text of the first element that opens as "<" + opening ("h1", "p class=\"big\"").
    static std::string First(const std::string& body, const std::string& opening) {
        // The whole opening tag must match, attributes included: "h1" finds <h1> but not an h1
        // with a class.
        std::size_t open = body.find("<" + opening + ">");
        if (open == std::string::npos) return "(no " + opening + ")";
        // The 2 stands for the "<" and ">" around the opening. The closing tag needs the bare
        // name, so p class="big" is cut at its blank to "p"; without a blank, the whole opening is
        // the name.
        std::size_t start = open + opening.size() + 2;
        std::string name = opening.substr(0, opening.find(' '));
        // If the closing tag is missing, find gives npos and the length becomes huge, so substr
        // returns everything up to the end of the body.
        return body.substr(start, body.find("</" + name + ">", start) - start);
    }

    static bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

    TestServer server;
};

TEST_F(SampleSite, EveryLinkOfTheHomePageLeadsToAPage) {
    std::string home = Body("/");
    std::set<std::string> targets;
    // Only double-quoted links that begin with a slash are taken, which leaves out links to other
    // sites. The set then drops repeats.
    std::regex link("href=\"(/[^\"]*)\"");
    for (std::sregex_iterator it(home.begin(), home.end(), link), end; it != end; ++it) {
        // HTML writes & as &amp; inside an attribute; a browser turns it back before it sends the
        // request, so the test must too.
        std::string target = std::regex_replace((*it)[1].str(), std::regex("&amp;"), "&");
        targets.insert(target);
    }
    // Without this floor, a home page that lost its links would pass, because the loop below would
    // have nothing to check.
    ASSERT_GE(targets.size(), 9u) << home;
    for (const std::string& target : targets) {
        // Another part of the site fills this folder; before it lands it is not there.
        if (target.rfind("/forms/", 0) == 0 && !fs::exists(kSite / "HTML/forms")) continue;
        std::string body = Body(target);
        bool missing = Has(body, "<title>Not found");
        // One link on the home page is meant to fail. The comparison works both ways: that target
        // must give the error page, and no other may.
        EXPECT_EQ(missing, target == "/no-such-page.htm") << target;
        EXPECT_TRUE(Has(body, "</html>")) << target;
    }
}

TEST_F(SampleSite, HelloGreetsWithTheQueryOrADefault) {
    struct Case {
        const char* target;
        const char* greeting;
    };
    const std::vector<Case> cases = {
        {"/hello.velk?name=World&greeting=Hello", "Hello, World!"},
        {"/hello.velk?name=Ann+Lee&greeting=Hi", "Hi, Ann+Lee!"},  // not decoded
        {"/hello.velk?name=Bo", "Hello, Bo!"},                      // second value absent
        {"/hello.velk?name=&greeting=Welcome", "Welcome, stranger!"},
        {"/hello.velk", "Hello, stranger!"},                         // no query at all
    };
    for (const Case& c : cases) {
        std::string body = Body(c.target);
        EXPECT_EQ(First(body, "h1"), c.greeting) << c.target;
        // The page writes # as &#35;. The cell must hold the bare file name for each case, with no
        // query behind it.
        EXPECT_TRUE(Has(body, "<tr><td><code>&#35;FILE</code></td><td>hello.velk</td>")) << c.target;
    }
}

TEST_F(SampleSite, VisitCounterCountsOnAndForgets) {
    EXPECT_TRUE(Has(Body("/members.velk"), "Go there first, then come back."));
    std::string body = Body("/visits.velk");
    EXPECT_EQ(First(body, "p class=\"big\""), "1");
    EXPECT_TRUE(Has(body, "<p>This is your first visit,"));
    EXPECT_FALSE(Has(body, "<p>Welcome back."));
    // Carries into the tens and the hundreds.
    for (int visit = 2; visit <= 101; ++visit) {
        body = Body("/visits.velk");
        // ASSERT stops at the first wrong count, since the visits after it would be wrong as well.
        ASSERT_EQ(First(body, "p class=\"big\""), std::to_string(visit));
    }
    EXPECT_TRUE(Has(body, "<p>Welcome back."));
    // The text breaks its line with a lone carriage return, so the expected string has \r and not
    // a blank.
    EXPECT_TRUE(Has(Body("/members.velk"), "You have opened the visit counter\r101 times"));

    body = Body("/visits.velk?do=forget");
    // The request that forgets is itself counted as a new first visit, so the page shows 1 and not
    // 0.
    EXPECT_EQ(First(body, "p class=\"big\""), "1");
    EXPECT_TRUE(Has(body, "<p>This is your first visit,"));
}

TEST_F(SampleSite, StreamSendsItsPartsUnderOneHeadAndEnds) {
    // The same page with shorter pauses, so the test need not wait seconds.
    std::string page = server.dir().Read("HTML/stream.velk");
    page = std::regex_replace(page, std::regex("#SLEEP 400"), "#SLEEP 1");
    // This changes the server's copy only; the page in site/ keeps its pauses.
    server.dir().Write("HTML/stream.velk", page);

    std::string response = server.Get("/stream.velk");
    server.WaitIdle();
    EXPECT_EQ(WithoutDate(response).rfind("HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\n\r\n"
                                          "<!DOCTYPE html>\r",
                                          0),
              0u)
        << response.substr(0, 200);
    // The search starts at index 1 to step over the status line at index 0, which the check above
    // has already matched.
    EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos) << "a second head followed the stream";
    EXPECT_TRUE(Has(response, "<li>Part five, and done.</li>\r</ol>\r"));
    EXPECT_EQ(response.substr(response.size() - 8), "</html>\r");
}

TEST_F(SampleSite, FolderScriptRunsBeforeEveryPageOfItsFolder) {
    std::string folder = Body("/folder/");
    EXPECT_TRUE(Has(folder, "This banner comes from <code>/folder/_get.velk</code>"));
    EXPECT_EQ(First(folder, "h1"), "A folder");  // from _dir.velk
    EXPECT_EQ(First(Body("/folder"), "h1"), "A folder");

    std::string notes = Body("/folder/notes.velk");
    EXPECT_TRUE(Has(notes, "This banner comes from"));
    EXPECT_TRUE(Has(notes, "You asked for <code>/folder/notes.velk</code>"));
    EXPECT_TRUE(Has(notes, "<b>visited</b>"));

    // Equality with the file on disk also shows that no banner was put before a plain .htm page.
    EXPECT_EQ(Body("/folder/plain.htm"), server.dir().Read("HTML/folder/plain.htm"));
    std::string gone = Body("/folder/gone.htm");
    EXPECT_FALSE(Has(gone, "This banner"));
    EXPECT_TRUE(Has(gone, "There is no page <code>/folder/gone.htm</code> on this server."));
}

TEST_F(SampleSite, StaticPageAndErrorPages) {
    EXPECT_EQ(Body("/static.htm"), server.dir().Read("HTML/static.htm"));
    EXPECT_EQ(First(Body("/no-such-page.htm"), "h1"), "Not found");
    EXPECT_TRUE(Has(Body("/no-such-page.htm"), "Answered by system/404.velk for 127.0.0.1."));
    // A path that climbs out of the root gets a different error page from one that is merely
    // absent.
    EXPECT_EQ(First(Body("/../secret.htm"), "h1"), "Forbidden");
}

}  // namespace
}  // namespace velk::test
