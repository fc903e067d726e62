// Page names of a hundred thousand segments: resolving them must cost a few look-ups, not
// one per segment, or a single request would hold its worker for many minutes.
#include <string>

#include <gtest/gtest.h>

#include "support/TestServer.h"

namespace velk::test {
namespace {

std::string Repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(ResolveLongPath, ManySegmentsAreAnsweredAtOnce) {
    Settings settings = TestSettings();
    settings.MaxHeadBytes = 1 << 20;  // room for the long request lines
    TestServer ts(settings);
    ts.dir().Write("system/404.velk", "NF #FILE");
    ts.dir().Write("system/403.velk", "FORBIDDEN");
    ts.dir().Write("HTML/a/index.html", "deep");
    struct Case {
        const char* name;
        std::string target;
        std::string body;
    };
    const Case cases[] = {
        {"missing folders", Repeat("/a", 100000) + "/x.htm", "NF x.htm\r"},
        {"segments that all exist", Repeat("/.", 100000) + "/a/index.html", "NF index.html\r"},
        {"existing folder, then missing ones", "/a" + Repeat("/b", 100000) + "/x.htm", "NF x.htm\r"},
        {"links followed out and back", Repeat("/a/..", 1000) + "/x.htm", "FORBIDDEN\r"},
    };
    for (const Case& c : cases) {
        // Answered within the client's usual limit only when resolution is not quadratic.
        EXPECT_EQ(BodyOf(ts.Get(c.target)), c.body) << c.name;
    }
    EXPECT_EQ(BodyOf(ts.Get("/a/index.html")), "deep");
}

}  // namespace
}  // namespace velk::test
