// The HTML folder as the operator may leave it: a file where the folder should be is no
// folder, and the tick serves the folder that replaces it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestServer.h"

namespace velk::test {
namespace {

TEST(HtmlFolder, AFileInItsPlaceServesAsNoFolderUntilAFolderReplacesIt) {
    namespace fs = std::filesystem;
    TestServer ts;
    const fs::path html = ts.dir().path() / "HTML";
    ts.dir().Write("HTML/a.txt", "hello");
    EXPECT_EQ(BodyOf(ts.Get("/a.txt")), "hello");
    fs::remove_all(html);
    ts.dir().Write("HTML", "a file");
    ts.server().Tick();
    EXPECT_EQ(WithoutDate(ts.Get("/a.txt")), PageHead("404 Not Found", 0));
    fs::remove(html);
    ts.dir().Write("HTML/a.txt", "again");
    ts.server().Tick();
    EXPECT_EQ(BodyOf(ts.Get("/a.txt")), "again");
}

}  // namespace
}  // namespace velk::test
