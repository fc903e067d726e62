/*
 * Exercises how a request target becomes a page, a folder's index or fallback, an error page or a
 * refusal, asking a running test server for each and comparing the answers. The tests write pages,
 * scripts and links into the server's own directory first, then send requests and check the body,
 * the full head with the date removed, or the log. Requests within one test share the server's
 * state, so variables set and files changed by one show in the next, and the order of requests
 * matters. Log rows are read after WaitIdle.
 */
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ScriptFixture.h"
#include "support/SystemLimits.h"
#include "support/FakeFileSystem.h"
#include "support/cases/resolve.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

class ResolveTest : public ScriptFixture {
protected:
    std::string NewestSystemLogLine() {
        MonitorModel& monitor = server().server().monitor();
        // The end position minus one with a count of one asks for just the last line. An empty
        // result becomes a visible marker, so a failed comparison prints something readable.
        std::vector<std::string> lines = monitor.GetSystemLogLines(monitor.SystemLogEnd() - 1, 1);
        return lines.empty() ? std::string("<none>") : lines[0];
    }
};

TEST_F(ResolveTest, PageNamesFolderRequestsAndRefusals) {
    for (const cases::PageFile& page : cases::kResolvePages) Page(page.relative, page.content);
    for (const cases::ResolveCase& c : cases::kResolveTargets) {
        EXPECT_EQ(Body(std::string(c.target)), c.body) << c.name;
        // Read straight after the answer, before the next target adds lines of its own.
        EXPECT_EQ(NewestSystemLogLine(), c.logLine) << c.name;
    }
}

TEST_F(ResolveTest, AnswersWithTheWholeHead) {
    Page("docs/index.velk", "DOCS");
    // The folder is named without its closing slash and still answers with its index. The length 5
    // is the four letters of DOCS plus the carriage return that ends a script line.
    EXPECT_EQ(WithoutDate(Get("/docs")), FinalHead(5) + "DOCS\r");
    // The length covers the expanded page: "NF " is 3, "gone.htm" is 8 and the carriage return 1,
    // giving 12.
    EXPECT_EQ(WithoutDate(Get("/gone.htm")), PageHead("404 Not Found", 12) + "NF gone.htm\r");
    EXPECT_EQ(WithoutDate(Get("/gone.png")), PageHead("404 Not Found", 12) + "NF gone.png\r");
    EXPECT_EQ(WithoutDate(Get("/../x.css")), PageHead("403 Forbidden", 10) + "FORBIDDEN\r");
    // The row and the access line show the code sent; a served error page ends "Closed".
    server().WaitIdle();
    LogRowCells row = server().LastRow();
    EXPECT_EQ(row[int(LogColumn::Status)], "Closed");
    EXPECT_EQ(row[int(LogColumn::HTTP)], "403");
}

// The only way a page author guards a folder: its script ends the request with 403
// unless the visitor logged in. The answer carries the status, the head and the page.
TEST_F(ResolveTest, FolderScriptGuardsItsFolder) {
    Page("private/_get.velk", "#IFNOT login=yes\n#END 403\n#IFEND");
    Page("private/page.htm", "SECRET");
    Page("login.velk", "#SET login=yes\nin");
    EXPECT_EQ(WithoutDate(Get("/private/page.htm")), PageHead("403 Forbidden", 10) + "FORBIDDEN\r");
    server().WaitIdle();
    EXPECT_EQ(server().LastRow()[int(LogColumn::HTTP)], "403");
    // A missing page gets the same 403 as an existing one, so a visitor who is not logged in
    // cannot learn which names exist.
    EXPECT_EQ(WithoutDate(Get("/private/nothing.htm")), PageHead("403 Forbidden", 10) + "FORBIDDEN\r");
    // Only the side effect counts here: the variable it sets outlives the request and lets the
    // next two past the guard.
    Get("/login.velk");
    EXPECT_EQ(WithoutDate(Get("/private/page.htm")), PageHead("200 OK", 6) + "SECRET");
    EXPECT_EQ(WithoutDate(Get("/private/nothing.htm")), PageHead("404 Not Found", 15) + "NF nothing.htm\r");
}

// The folder script runs before the page is opened: one that makes, refreshes or removes
// the page has the page served as it left it.
TEST_F(ResolveTest, FolderScriptRunsBeforeThePageIsOpened) {
    dir().Write("plugins/mk", "#!/bin/sh\necho fresh > ../HTML/shop/new.htm\nrm -f ../HTML/shop/old.htm\n", true);
    Page("shop/_get.velk", "#RUN mk");
    Page("shop/old.htm", "stale");
    // The page does not exist when the request arrives; the folder script's plugin creates it. The
    // length 6 is "fresh" plus the newline from echo.
    EXPECT_EQ(WithoutDate(Get("/shop/new.htm")), PageHead("200 OK", 6) + "fresh\n");
    Page("shop/new.htm", "stale");
    EXPECT_EQ(Body("/shop/new.htm"), "fresh\n");
    // Written again because the plugin runs on each request to this folder and has already removed
    // the first copy.
    Page("shop/old.htm", "stale");
    EXPECT_EQ(WithoutDate(Get("/shop/old.htm")), PageHead("404 Not Found", 11) + "NF old.htm\r");
}

// The HTML folder stays open between requests; the timer's tick finds a folder put in
// its place, and while there is none each request looks for it.
TEST_F(ResolveTest, ReplacedOrLateHtmlFolderIsServed) {
    const fs::path html = dir().path() / "HTML";
    Page("a.htm", "OLD");
    EXPECT_EQ(Body("/a.htm"), "OLD");
    // A rename does not disturb a descriptor open on the folder, so without the tick below the
    // server could go on reading the old one.
    fs::rename(html, dir().path() / "HTML.old");
    fs::create_directory(html);
    Page("a.htm", "NEW");
    server().server().Tick();
    EXPECT_EQ(Body("/a.htm"), "NEW");
    fs::rename(html, dir().path() / "HTML.new");
    server().server().Tick();
    EXPECT_EQ(Body("/a.htm"), "NF a.htm\r");
    fs::rename(dir().path() / "HTML.old", html);
    // No tick comes between the rename and this request, so the request itself has to find the
    // folder.
    EXPECT_EQ(Body("/a.htm"), "OLD");
}

TEST_F(ResolveTest, RunsOnlyThePageFoldersOwnScript) {
    Page("_get.velk", "R");
    Page("index.velk", "I");
    Page("a/_get.velk", "A");
    Page("a/b/_get.velk", "B");
    Page("a/b/c.velk", "C");
    struct Case {
        std::string target;
        std::string body;
    };
    // For /a/b/c.velk only B runs, not the scripts of the root or of a. A missing page drops the
    // folder script's output, and a folder without an index is reported with an empty name.
    const std::vector<Case> cases = {
        {"/", "R\rI\r"},
        {"/a/b/c.velk", "B\rC\r"},
        {"/a/b/missing.velk", "NF missing.velk\r"},
        {"/a/b/", "NF \r"},
    };
    for (const Case& c : cases) EXPECT_EQ(Body(c.target), c.body) << c.target;
}

TEST_F(ResolveTest, StaticFileReplacesFolderScriptOutputButKeepsItsEffects) {
    // The length is explicit because a plain literal would stop at the first zero byte. It counts
    // 14 written bytes and the literal's closing zero; the #IP at the end must arrive unexpanded.
    const std::string image("GIF89a\0\x01\x02\r\n#IP", 15);
    Page("img/_get.velk", "#SET seen=yes\nfolder text");
    Page("img/logo.gif", image);
    Page("check.velk", "[#VAR:seen#]");
    EXPECT_EQ(WithoutDate(Get("/img/logo.gif")), FinalHead(image.size(), "image/gif") + image);
    EXPECT_EQ(Body("/check.velk"), "[yes]\r");
    EXPECT_EQ(Body("/img/missing.gif"), "NF missing.gif\r");
}

TEST_F(ResolveTest, LargeStaticFileArrivesByteExact) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (char& c : content) c = char(random());
    Page("big.bin", content);
    std::string response = Get("/big.bin");
    EXPECT_EQ(HeadOf(WithoutDate(response)), FinalHead(content.size(), "application/octet-stream"));
    // Compared as a boolean so that a failure prints the size rather than megabytes of binary
    // data.
    EXPECT_TRUE(BodyOf(response) == content) << "body of " << BodyOf(response).size() << " bytes differs";
}

TEST_F(ResolveTest, NulInThePageNameIsRefused) {
    Page("a.htm", "A");
    static constexpr char kRequest[] = "GET /a.htm\0.x HTTP/1.1\r\n\r\n";
    // Taking the size from the array keeps the bytes after the embedded zero; minus one leaves out
    // the terminator.
    std::string response = server().Request(std::string(kRequest, sizeof kRequest - 1));
    EXPECT_EQ(BodyOf(response), "FORBIDDEN\r");
}

class LinkTest : public ResolveTest {
protected:
    void CheckLinks();
};

TEST_F(LinkTest, SymbolicLinksOutOfTheRootAreRefused) { CheckLinks(); }

// Where the kernel has no openat2 the walk on descriptors gives the same answers.
TEST_F(LinkTest, SymbolicLinksOutOfTheRootAreRefusedWithoutOpenat2) {
    if (!WithoutOpenat2()) GTEST_SKIP() << "no system call filter here";
    CheckLinks();
}

void LinkTest::CheckLinks() {
    const fs::path app = dir().path();
    dir().Write("outside/secret.htm", "SECRET");
    dir().Write("outside/fallback.velk", "OUT-FALLBACK");
    dir().Write("outside/get.velk", "OUT-GET");
    // The folder's name begins with "HTML", so a check that compared bare path prefixes would take
    // it for the root.
    dir().Write("HTML2/x.htm", "SIBLING");
    Page("real.htm", "REAL");
    Page("docs/page.htm", "DOCPAGE");
    Page("scripted/page.htm", "PAGE");
    fs::create_directories(app / "HTML/fallback");
    fs::create_directory_symlink("../outside", app / "HTML/out");
    fs::create_symlink("../outside/secret.htm", app / "HTML/leak.htm");
    fs::create_directory_symlink("../HTML2", app / "HTML/sib");
    fs::create_symlink("real.htm", app / "HTML/alias.htm");
    fs::create_symlink("nowhere.htm", app / "HTML/dangling.htm");
    fs::create_directory_symlink("docs", app / "HTML/inner");
    // A relative link is resolved from the folder holding it, hence two steps up here and one for
    // links directly under HTML.
    fs::create_symlink("../../outside/fallback.velk", app / "HTML/fallback/_dir.velk");
    // The page in this folder is an ordinary file inside the root; the outward link of its folder
    // script alone is enough to refuse the request.
    fs::create_symlink("../../outside/get.velk", app / "HTML/scripted/_get.velk");
    // An absolute target is judged by where it ends: this one leads back inside and is served, the
    // next leads out and is refused.
    fs::create_symlink(app / "HTML/real.htm", app / "HTML/absolute.htm");
    fs::create_symlink(app / "outside/secret.htm", app / "HTML/absolute-leak.htm");
    fs::create_symlink("../outside/none.htm", app / "HTML/dangling-out.htm");

    struct Case {
        std::string target;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/out/secret.htm", "FORBIDDEN\r"},
        {"/out/missing.htm", "FORBIDDEN\r"},
        {"/leak.htm", "FORBIDDEN\r"},
        {"/sib/x.htm", "FORBIDDEN\r"},
        {"/fallback/", "FORBIDDEN\r"},
        {"/scripted/page.htm", "FORBIDDEN\r"},
        {"/alias.htm", "REAL"},
        {"/inner/page.htm", "DOCPAGE"},
        {"/dangling.htm", "NF dangling.htm\r"},
        {"/absolute.htm", "REAL"},
        {"/absolute-leak.htm", "FORBIDDEN\r"},
        // Nothing outside is reached: the name itself lies inside and is missing.
        {"/dangling-out.htm", "NF dangling-out.htm\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(Body(c.target), c.body) << c.target;
}

// A page that is there but cannot be opened (as a file without read permission is to
// anyone but root) ends the request with 500.
TEST_F(ResolveTest, UnreadablePageIsAnswered500) {
    // Declared before the server that is given it, so it is destroyed after it.
    FakeFileSystem files;
    TestServer locked(TestSettings(), files);
    // One static page and one script, since both kinds must end in the same 500.
    for (const char* target : {"/locked.htm", "/locked.velk"}) {
        locked.dir().Write(std::string("HTML") + target, "x");
        files.LockFile(target);
        EXPECT_EQ(WithoutDate(locked.Get(target)), RefusalAnswer("500 Internal Server Error")) << target;
        locked.WaitIdle();
        EXPECT_EQ(locked.LastRow()[int(LogColumn::HTTP)], "500") << target;
    }
}

}  // namespace
}  // namespace velk::test
