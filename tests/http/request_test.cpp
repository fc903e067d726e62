// The request head as the server reads it and the head it answers with.
#include <gtest/gtest.h>

#include "support/TestServer.h"
#include "support/cases/request.h"

namespace velk::test {
namespace {

std::string ContentTypeOf(const std::string& response) {
    std::string head = HeadOf(response);
    std::size_t at = head.find("Content-Type: ");
    if (at == std::string::npos) return "(none)";
    return head.substr(at + 14, head.find("\r\n", at) - at - 14);
}

// The type is chosen from the path asked for, not from the file served for it; a missing
// page is answered with the error page, which is HTML whatever was asked for.
TEST(Request, ContentTypeComesFromTheRequestedPath) {
    TestServer ts;
    for (const cases::ContentTypeCase& c : cases::kContentTypes) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(ContentTypeOf(ts.Get(c.target)), "text/html");
        std::string page = std::string(c.target).substr(0, std::string(c.target).find('?'));
        if (page.back() == '/')
            page += "index.velk";
        else if (page.find('.') == std::string::npos)
            page += "/index.velk";
        ts.dir().Write("HTML" + page, "x");
        std::string response = ts.Get(c.target);
        EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(ContentTypeOf(response), c.type);
    }
}

TEST(Request, QuerySlashReachesResolutionAsBackslash) {
    TestServer ts;
    ts.dir().Write("HTML/f.velk", "#P1");
    EXPECT_EQ(BodyOf(ts.Get("/f.velk?u=a/b")), "a\\b\r");
    ts.WaitIdle(1);
    EXPECT_EQ(ts.LastRow()[5], "/f.velk?u=a/b");  // the row keeps the target as sent
    std::vector<std::string> lines = ts.server().monitor().GetSystemLogLines(0, 10);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "\\f.velk");
}

TEST(History, SlotsKeepTheNewestFiveAndTheFilesEveryHead) {
    TestServer ts;
    for (int i = 1; i <= 6; ++i) ts.dir().Write("HTML/n" + std::to_string(i) + ".txt", "n");
    for (int i = 1; i <= 6; ++i) ts.Get("/n" + std::to_string(i) + ".txt");
    ts.WaitIdle(6);
    auto slots = ts.server().history().requests.Slots();
    ASSERT_EQ(slots.size(), 5u);
    EXPECT_EQ(slots[0], "GET /n6.txt HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(slots[4], "GET /n2.txt HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(ts.server().history().requests.ShownText().substr(0, 32), "GET /n6.txt HTTP/1.1\r\nHost: x\r\n\n");

    ts.server().Tick();
    std::string requests = ts.dir().Read("RequestLog.txt");
    std::string expected;
    for (int i = 1; i <= 6; ++i) expected += "GET /n" + std::to_string(i) + ".txt HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(requests, expected);
    std::string responses = ts.dir().Read("ResponsenLog.txt");
    EXPECT_EQ(WithoutDate(responses).substr(0, 40), "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk S");
    // A response entry ends in an empty line and is followed by one more line break.
    EXPECT_EQ(responses.substr(responses.size() - 6), "\r\n\r\n\r\n");
    EXPECT_FALSE(ts.dir().Exists("RequestLog.txt.tmp"));
}

TEST(History, EmptyHeadAndTheLimit) {
    Settings settings = TestSettings();
    settings.HistoryLimit = 3;
    TestServer ts(settings);
    ts.server().Tick();
    EXPECT_EQ(ts.dir().Read("RequestLog.txt"), "");  // a server without requests writes empty files
    EXPECT_EQ(ts.dir().Read("ResponsenLog.txt"), "");
    ts.Request("\r\n");  // an empty head is an entry too
    for (int i = 1; i <= 3; ++i) ts.Get("/n" + std::to_string(i));
    ts.WaitIdle(4);
    EXPECT_EQ(ts.server().history().requests.ListSize(), 4u);
    EXPECT_EQ(ts.server().history().requests.Slots()[3], "");
    ts.server().Tick();
    EXPECT_EQ(ts.server().history().requests.ListSize(), 3u);
    std::string text = ts.dir().Read("RequestLog.txt");
    EXPECT_EQ(text.find("GET /n1 "), 0u);
}

TEST(History, CredentialsAndCookiesAreMasked) {
    TestServer ts;
    ts.Request("GET /a HTTP/1.1\r\nCookie: session=secret1\r\nauthorization: Basic c2VjcmV0Mg==\r\n"
               "Proxy-Authorization: Bearer secret3\r\nX-Cookie: visible\r\n\r\n");
    ts.WaitIdle(1);
    std::string head = ts.server().history().requests.Slots()[0];
    EXPECT_EQ(head, "GET /a HTTP/1.1\r\nCookie: ***\r\nauthorization: ***\r\nProxy-Authorization: ***\r\n"
                    "X-Cookie: visible\r\n");
    ts.server().Tick();
    EXPECT_EQ(ts.dir().Read("RequestLog.txt").find("secret"), std::string::npos);
}

}  // namespace
}  // namespace velk::test
