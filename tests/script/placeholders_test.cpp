/*
 * Checks what placeholders in a page turn into, by requesting pages and comparing their bodies.
 * Parameters and variables come from a shared table, paths and files from a local one. The last
 * test opens its own socket, because it must choose the address it connects from.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ScriptFixture.h"
#include "support/cases/substitute.h"

namespace velk::test {
namespace {

class PlaceholderTest : public ScriptFixture {};

TEST_F(PlaceholderTest, QueryParametersAndVariables) {
    for (const cases::PlaceholderPage& c : cases::kPlaceholderPages) {
        Page("d/t.velk", c.script);
        EXPECT_EQ(Body("/d/t.velk" + std::string(c.query)), c.body) << c.name;
    }
}

TEST_F(PlaceholderTest, PathAndFileTexts) {
    const char* script = "[#PATH|#FILE]";
    for (const char* page : {"index.velk", "page.velk", "go.velk", "docs/index.velk", "docs/page.velk",
                             "docs/sub/index.velk"})
        Page(page, script);
    struct Case {
        std::string target;
        std::string body;
    };
    // Both texts are cut from the request target, query included: in /go.velk?u=a/b the last slash
    // lies in the query, so #FILE gives b. For /docs/sub/?a=1 #PATH gives the whole target and
    // #FILE nothing.
    const std::vector<Case> cases = {
        {"/docs/page.velk?x=1", "[/docs|page.velk]\r"},
        {"/page.velk", "[|page.velk]\r"},
        {"/docs/", "[/docs|]\r"},
        {"/docs/sub/?a=1", "[/docs/sub/?a=1|]\r"},
        {"/go.velk?u=a/b", "[|b]\r"},
        {"/index.velk", "[|index.velk]\r"},
        {"/", "[|]\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(Body(c.target), c.body) << c.target;
}

TEST_F(PlaceholderTest, ClientIdNeedsNoDelimiter) {
    // #IDEA becomes 1EA: the placeholder ends after #ID whatever letters follow.
    Page("id.velk", "#ID\n[#ID #IDEA]");
    EXPECT_EQ(Body("/id.velk"), "1\r[1 1EA]\r");
}

// #HOST is the server's end of the connection and #IP the client's, whatever the Host
// header says: a client bound to 127.0.0.3 talks to the server on 127.0.0.1.
TEST_F(PlaceholderTest, HostAndIpAreTheTwoEndsOfTheConnection) {
    // #HOSTNAME is no placeholder of its own: #HOST is replaced and NAME stays.
    Page("where.velk", "[#HOST|#HOSTNAME|#IP]");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // 0x7f000003 is 127.0.0.3. The port is left at 0, so bind picks a free one.
    local.sin_addr.s_addr = htonl(0x7f000003);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(uint16_t(server().port()));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    const std::string request = "GET /where.velk HTTP/1.1\r\nHost: example.test\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string response;
    char buffer[4096];
    pollfd watch{fd, POLLIN, 0};
    // Reads until the server closes; 10 seconds without data also end the loop, so a silent server
    // fails the comparison and does not hang the test.
    while (::poll(&watch, 1, 10000) > 0) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        response.append(buffer, std::size_t(n));
    }
    ::close(fd);
    EXPECT_EQ(BodyOf(response), "[127.0.0.1|127.0.0.1NAME|127.0.0.3]\r");
}

}  // namespace
}  // namespace velk::test
