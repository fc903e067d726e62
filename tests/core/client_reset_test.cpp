// Clients that reset their connection (SO_LINGER 0) before their answer could go out,
// while it goes out or while their socket lingers: the row tells it, the socket is let go
// at once and the server serves on.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

// A client whose whole request waits in the listen queue and is reset there, while the
// one slot is held: the server reads the request once it accepts it, and the answer
// cannot go out. Every kind of answer ends the row as aborted, and the slot serves on.
TEST(ClientReset, ARequestResetBeforeItsAnswerEndsItsRowAborted) {
    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> cases{
        {"a page", "GET /a.txt HTTP/1.1\r\n\r\n"},
        {"a refusal", "PUT /a.txt HTTP/1.1\r\n\r\n"},
        {"a script's own code", "GET /end.velk HTTP/1.1\r\n\r\n"},
        {"a head sent early", "GET /early.velk HTTP/1.1\r\n\r\n"},
    };
    Settings settings = TestSettings();
    settings.MaxClients = 1;
    settings.ReclaimIdleMs = 600000;  // the held client keeps its slot
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "hello");
    ts.dir().Write("HTML/end.velk", "#SCRIPT\n#END 500\n");
    ts.dir().Write("HTML/early.velk", "#SCRIPT\n#SENDSMALLHEAD\nlater\n");
    Server& server = ts.server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t rows = server.monitor().LogRowEnd();
        RawClient held(ts.port());
        held.Send("GET /a.txt HTTP/1.1\r\n");
        ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 1; }));
        RawClient gone(ts.port());
        gone.Send(c.request);
        gone.Reset();
        held.Send("\r\n");
        EXPECT_EQ(BodyOf(held.ReadAll()), "hello");
        ts.WaitIdle(rows + 2);
        ASSERT_EQ(server.monitor().LogRowEnd(), rows + 2);
        const LogRowCells row = ts.LastRow();
        EXPECT_EQ(row[int(LogColumn::Status)], "aborted");
        EXPECT_EQ(row[int(LogColumn::HTTP)], "aborted");
        EXPECT_EQ(server.LingeringSockets(), 0u);
    }
    EXPECT_EQ(BodyOf(ts.Get("/a.txt")), "hello");
}

// Sockets of several clients linger at once, each until its own client ends it: a reset
// lets one go at once, a close the other.
TEST(ClientReset, LingeringSocketsEndEachWithItsOwnClient) {
    Settings settings = TestSettings();
    settings.LingerSilenceMs = 600000;
    settings.LingerTotalMs = 600000;
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "hello");
    Server& server = ts.server();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 1; i <= 2; ++i) {
        clients.push_back(std::make_unique<RawClient>(ts.port()));
        // A body announced and never sent: the client may still send.
        clients.back()->Send("GET /a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(BodyOf(clients.back()->ReadAtLeast(200)), "hello");
        ASSERT_TRUE(WaitFor([&] { return server.LingeringSockets() == i; }));
    }
    clients[0]->Reset();
    EXPECT_TRUE(WaitFor([&] { return server.LingeringSockets() == 1; }));
    clients[1]->Close();
    EXPECT_TRUE(WaitFor([&] { return server.LingeringSockets() == 0; }));
    EXPECT_EQ(server.ClientCount(), 0);
}

// The answer to a status request of /metrics on its own connection.
std::string Metrics(int port) {
    RawClient client(port);
    client.Send("GET /metrics HTTP/1.1\r\n\r\n");
    return client.ReadAll();
}

// Once the connection that was reset is let go, a status connection has room beside the
// ones still held: it is answered, not told 503.
bool AnsweredBeside(int port) {
    return WaitFor([&] { return Metrics(port).substr(0, 17) == "HTTP/1.1 200 OK\r\n"; });
}

// A status client whose large answer is still going out sends more and resets: the
// connection is let go without the rest, while another client is answered meanwhile and
// after.
TEST(ClientReset, AStatusClientResetWhileItsAnswerGoesOutIsLetGo) {
    Settings settings = TestSettings();
    settings.StatusAddress = "127.0.0.1";
    settings.StatusCellBytes = 4096;
    settings.StatusSystemLogLines = 2500;  // some 10 MB: more than the sockets' buffers hold
    settings.StatusAnswerMs = 600000;
    settings.MaxStatusConnections = 2;
    TestServer ts(settings);
    for (int i = 0; i < 2500; ++i) ts.server().monitor().AddSystemLogLine(std::to_string(i) + std::string(4000, 'l'));
    RawClient slow(ts.statusPort(), SmallReceiveBufferSocket());
    slow.Send("GET /status.json HTTP/1.1\r\n\r\n");
    ASSERT_EQ(slow.ReadAtLeast(17).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    // Answered while the slow answer waits for room.
    EXPECT_NE(Metrics(ts.statusPort()).find("\nvelk_slots 16\n"), std::string::npos);
    slow.Send("more");
    slow.Reset();
    RawClient held(ts.statusPort());
    EXPECT_TRUE(AnsweredBeside(ts.statusPort()));
}

// A status client that resets before its request is whole is let go at once.
TEST(ClientReset, AStatusClientResetMidRequestIsLetGo) {
    Settings settings = TestSettings();
    settings.StatusAddress = "127.0.0.1";
    settings.StatusAnswerMs = 600000;
    settings.MaxStatusConnections = 1;
    TestServer ts(settings);
    {
        RawClient client(ts.statusPort());
        client.Send("GET /metr");
        client.Reset();
    }
    EXPECT_TRUE(AnsweredBeside(ts.statusPort()));
}

}  // namespace
}  // namespace velk::test
