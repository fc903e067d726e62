#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ScriptFixture.h"

namespace velk::test {
namespace {

class PlaceholderTest : public ScriptFixture {};

TEST_F(PlaceholderTest, QueryParametersAndVariables) {
    struct Case {
        const char* name;
        std::string script;
        std::string query;
        std::string body;
    };
    const std::string tenParams = "?p=A&p=B&p=C&p=D&p=E&p=F&p=G&p=H&p=I&p=J";
    const std::vector<Case> cases = {
        {"two parameters", "Hello #P1, #P2", "?name=Ann&age=7", "Hello Ann, 7\r"},
        {"first occurrence only", "#P1 and #P1", "?a=5", "5 and #P1\r"},
        {"#P1 found inside #P10", "#P10 #P1", tenParams, "A0 #P1\r"},
        {"#P10 after #P1", "#P1 #P10", tenParams, "A J\r"},
        {"piece without = ends the pass", "[#P1][#P2]", "?flag&x=1", "[#P1][#P2]\r"},
        {"empty value is present", "[#P1][#P2]", "?x=&y=2", "[][2]\r"},
        {"counted by position", "#P1#P2", "?x=1&x=1", "11\r"},
        {"not decoded", "#P1", "?q=a+b%21", "a+b%21\r"},
        {"slash stands as backslash", "#P1", "?u=a/b", "a\\b\r"},
        {"later = belongs to the value", "#P1", "?a=b=c", "b=c\r"},
        {"no query", "[#P1]", "", "[#P1]\r"},
        {"trailing & gives an absent piece", "[#P1][#P2]", "?a=1&", "[1][#P2]\r"},
        {"above the last parameter", "[#P3][#P1]", "?a=1&b=2", "[#P3][1]\r"},
        {"inserted value seen by the next number", "#P1", "?a=#P2&b=X", "X\r"},
        {"inserted value seen by later passes", "#P1", "?v=#IP", "127.0.0.1\r"},
        {"exact case only", "[#p1 #ip #Host #Var:x# #PX]", "?a=1", "[#p1 #ip #Host #Var:x# #PX]\r"},
        {"no delimiter after a placeholder", "[#IPX]", "", "[127.0.0.1X]\r"},
        {"name built from another variable", "#SET i=3\n#SET item3=found\n[#VAR:item#VAR2:i##]", "", "[found]\r"},
        {"unset variable", "[#VAR:count#]", "", "[]\r"},
        {"separator of any kind", "#SET count=5\n#SET ount=6\n[#VAR count#][#VAR:count#][#VARcount#][#VAR2:count#]",
         "", "[5][5][6][5]\r"},
        {"no closing # reads the empty name", "[#VARIANT]", "", "[NT]\r"},
        {"keyword at the end of the line", "[#VAR:", "", "[\r"},
        {"value holding its own placeholder", "#SET w=#FILE\n[#VAR:w#]", "?a=/#VAR:w#", "[#VAR:w#]\r"},
        {"value holding #PATH is expanded later", "#SET v=#FILE\n[#VAR:v#]", "?a=/#PATH", "[/d]\r"},
    };
    for (const Case& c : cases) {
        Page("d/t.velk", c.script);
        EXPECT_EQ(Body("/d/t.velk" + c.query), c.body) << c.name;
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
    Page("id.velk", "#ID\n[#ID #IDEA]");
    EXPECT_EQ(Body("/id.velk"), "1\r[1 1EA]\r");
}

// #HOST is the server's end of the connection and #IP the client's, whatever the Host
// header says: a client bound to 127.0.0.3 talks to the server on 127.0.0.2.
TEST_F(PlaceholderTest, HostAndIpAreTheTwoEndsOfTheConnection) {
    Page("where.velk", "[#HOST|#HOSTNAME|#IP]");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000003);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(uint16_t(server().port()));
    remote.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    const std::string request = "GET /where.velk HTTP/1.1\r\nHost: example.test\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string response;
    char buffer[4096];
    pollfd watch{fd, POLLIN, 0};
    while (::poll(&watch, 1, 10000) > 0) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        response.append(buffer, std::size_t(n));
    }
    ::close(fd);
    EXPECT_EQ(BodyOf(response), "[127.0.0.2|127.0.0.2NAME|127.0.0.3]\r");
}

}  // namespace
}  // namespace velk::test
