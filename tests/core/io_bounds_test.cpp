// The bounds of a connection's input and output: the head's size, the close that must
// not cost the client its answer, and a client that stops reading.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// A head of the given size in bytes, every line with its CR LF, the closing empty line
// not counted.
std::string HeadOfSize(std::size_t size) {
    std::string head = "GET /a.txt HTTP/1.1\r\n";
    const std::string prefix = "X-Fill: ";
    while (head.size() + prefix.size() + 2 + 200 < size) head += prefix + std::string(200, 'f') + "\r\n";
    head += prefix + std::string(size - head.size() - prefix.size() - 2, 'g') + "\r\n";
    return head;
}

TEST(IoBounds, HeadSizeLimitIsInclusive) {
    struct Case {
        std::size_t size;
        bool answered;
    };
    Settings settings = TestSettings();
    settings.MaxHistoryEntryBytes = 2 * settings.MaxHeadBytes;  // the whole head is recorded
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "hello");
    const std::size_t limit = ts.server().settings().MaxHeadBytes;
    for (const Case& c : {Case{limit - 1, true}, Case{limit, true}, Case{limit + 1, false}}) {
        SCOPED_TRACE(c.size);
        std::string head = HeadOfSize(c.size);
        ASSERT_EQ(head.size(), c.size);
        std::string response = ts.Request(head + "\r\n");
        ts.WaitIdle();
        if (c.answered) {
            EXPECT_EQ(WithoutDate(response),
                      "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\nContent-Length: 5\r\n"
                      "Connection: close\r\nContent-Type: text/plain\r\n\r\nhello");
            EXPECT_EQ(ts.LastRow()[int(LogColumn::HTTP)], "200");
            EXPECT_EQ(ts.server().history().requests.Slots()[0], head);
        } else {
            EXPECT_EQ(WithoutDate(response), RefusalAnswer("431 Request Header Fields Too Large"));
            EXPECT_EQ(ts.LastRow()[int(LogColumn::HTTP)], "431");
        }
    }
}

// Request bytes the server never read must not turn its close into a reset that throws
// away answer bytes still on their way, even when the client starts reading late.
TEST(IoBounds, LargeAnswerArrivesWholeThoughRequestBytesWereNeverRead) {
    struct Case {
        const char* name;
        std::string request;
    };
    // Bodies beyond what the head reader takes in with the head.
    const std::string json = "{\"a\": \"" + std::string(4990, 'j') + "\"}\n";
    const std::string form = "a=" + std::string(4998, 'f');
    const std::string raw(5000, 'b');
    auto length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"; };
    const std::vector<Case> cases = {
        {"POST of JSON", "POST /big.bin HTTP/1.1\r\nContent-Type: application/json\r\n" + length(json) + json},
        {"urlencoded with a charset",
         "POST /big.bin HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n" +
             length(form) + form},
        {"GET with a body", "GET /big.bin HTTP/1.1\r\n" + length(raw) + raw},
    };
    const std::size_t size = 3000000;
    std::string file(size, '\0');
    for (std::size_t i = 0; i < size; ++i) file[i] = char('a' + i % 26);
    TestServer ts;
    ts.dir().Write("HTML/big.bin", file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(ts.port());
        client.Send(c.request);
        std::this_thread::sleep_for(500ms);  // a reader that starts late
        std::string response = client.ReadAll();
        client.Close();
        EXPECT_EQ(HeadOf(response).find("Content-Length: 3000000\r\n") != std::string::npos, true);
        std::string body = BodyOf(response);
        EXPECT_EQ(body.size(), size);
        EXPECT_TRUE(body == file);
        ts.WaitIdle();
        EXPECT_EQ(ts.LastRow()[int(LogColumn::Status)], "Closed");
        EXPECT_EQ(ts.LastRow()[int(LogColumn::HTTP)], "200");
    }
}

// A request whose announced body the server never reads: its client may still send.
constexpr std::string_view kMaySend = "GET /a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\n";

// A request read whole is closed at once; a connection whose client may still send
// lingers, so that its close cannot turn into a reset. The answer arrives whole either way.
TEST(IoBounds, OnlyAClientThatMayStillSendLingers) {
    struct Case {
        const char* name;
        std::string request;
        bool lingers;
    };
    const std::string form = "POST /a.txt HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const std::vector<Case> cases = {
        {"head read whole", "GET /a.txt HTTP/1.1\r\n\r\n", false},
        {"form body read whole", form + "Content-Length: 3\r\n\r\na=b", false},
        {"body announced and not read", "GET /a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\n", true},
        {"bytes after the head", "GET /a.txt HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n", true},
    };
    TestServer ts;
    Server& server = ts.server();
    ts.dir().Write("HTML/a.txt", "hello");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(ts.port());
        client.Send(c.request);
        // The server's end of the answer, while the client keeps its socket open.
        EXPECT_EQ(BodyOf(client.ReadAll()), "hello");
        // The row ends after the socket has been closed or handed over.
        MonitorModel& monitor = server.monitor();
        ASSERT_TRUE(WaitFor([&] { return !monitor.GetLogRowInfo(monitor.LogRowEnd() - 1).Open; }));
        EXPECT_EQ(ts.LastRow()[int(LogColumn::HTTP)], "200");
        EXPECT_EQ(server.LingeringSockets(), c.lingers ? 1u : 0u);
        client.Close();
        ts.WaitIdle();
    }
}

// The slot, the count and the row are released while the closed socket still lingers
// for its client; a full closer closes at once.
TEST(IoBounds, LingeringSocketHoldsNoSlot) {
    Settings settings = TestSettings();
    settings.MaxLingeringSockets = 1;
    auto ts = std::make_unique<TestServer>(settings);
    Server& server = ts->server();
    ts->dir().Write("HTML/a.txt", "hello");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(ts->port()));
        // The client reads the answer but does not close, and has announced a body.
        clients.back()->Send(kMaySend);
        EXPECT_EQ(BodyOf(clients.back()->ReadAtLeast(200)), "hello");
        EXPECT_TRUE(WaitFor([&] { return server.monitor().GetPanelText(1) == "Clients: 0 / 16"; }));
        EXPECT_EQ(ts->LastRow()[int(LogColumn::HTTP)], "200");
        // The first client's socket is handed over before the next one asks: it is the
        // one that lingers, the later ones find the closer full.
        EXPECT_TRUE(WaitFor([&] { return server.LingeringSockets() == 1; }));
    }
    EXPECT_EQ(server.ClientCount(), 0);
    EXPECT_EQ(server.LingeringSockets(), 1u);
    // The client's own close ends the lingering.
    clients[0].reset();
    EXPECT_TRUE(WaitFor([&] { return server.LingeringSockets() == 0; }));
    // The server's end closes a socket that still lingers.
    RawClient last(ts->port());
    last.Send(kMaySend);
    EXPECT_EQ(BodyOf(last.ReadAtLeast(200)), "hello");
    EXPECT_TRUE(WaitFor([&] { return server.LingeringSockets() == 1; }));
    ts.reset();
    pollfd watch{last.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&watch, 1, 10000), 1);
    char byte;
    EXPECT_LE(::recv(last.fd(), &byte, 1, 0), 0);
}

// A client that ends neither its sending nor its connection is closed after the silence
// and the overall limits.
TEST(IoBounds, LingeringEndsAfterSilenceAndInAll) {
    for (bool chatty : {false, true}) {
        SCOPED_TRACE(chatty ? "keeps sending" : "silent");
        Settings settings = TestSettings();
        settings.LingerSilenceMs = chatty ? 60000 : 50;
        settings.LingerTotalMs = chatty ? 300 : 60000;
        TestServer ts(settings);
        ts.dir().Write("HTML/a.txt", "hello");
        RawClient client(ts.port());
        client.Send(kMaySend);
        EXPECT_EQ(BodyOf(client.ReadAtLeast(200)), "hello");
        bool ended = WaitFor([&] {
            if (chatty) client.Send("more");
            std::this_thread::sleep_for(10ms);
            return ts.server().LingeringSockets() == 0;
        });
        EXPECT_TRUE(ended);
        ts.WaitIdle();
    }
}

// A client that asks for a big file and never reads would hold its slot for ever; the
// send time-out ends it like a socket failure.
TEST(IoBounds, ClientsThatNeverReadAreAbortedAfterTheSendTimeout) {
    Settings settings = TestSettings();
    settings.SendTimeoutMs = 200;
    TestServer ts(settings);
    ts.dir().Write("HTML/big.bin", std::string(8 << 20, 'b'));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<RawClient>(ts.port(), SmallReceiveBufferSocket()));
        clients.back()->Send("GET /big.bin HTTP/1.1\r\n\r\n");
    }
    ts.WaitIdle(16);
    EXPECT_EQ(ts.server().ClientCount(), 0);
    MonitorModel& monitor = ts.server().monitor();
    for (int64_t row = 0; row < monitor.LogRowEnd(); ++row) {
        EXPECT_EQ(monitor.GetLogCell(row, LogColumn::Status), "aborted");
        EXPECT_EQ(monitor.GetLogCell(row, LogColumn::HTTP), "aborted");
    }
    // The slots serve the next client.
    ts.dir().Write("HTML/a.txt", "hello");
    EXPECT_EQ(BodyOf(ts.Get("/a.txt")), "hello");
}

// Waiting for the server to be idle tells when time ran out: while a connection still
// runs, and while its socket still lingers after it.
TEST(IoBounds, WaitUntilIdleTellsWhatStillRuns) {
    Settings settings = TestSettings();
    settings.LingerSilenceMs = 600000;
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "hello");
    Server& server = ts.server();
    RawClient client(ts.port());
    client.Send("GET /a.txt HTTP/1.1\r\nContent-Length: 5\r\n");
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 1; }));
    EXPECT_FALSE(server.WaitUntilIdle(std::chrono::milliseconds(0)));
    client.Send("\r\n");
    EXPECT_EQ(BodyOf(client.ReadAtLeast(200)), "hello");
    ASSERT_TRUE(WaitFor([&] { return server.LingeringSockets() == 1; }));
    EXPECT_FALSE(server.WaitUntilIdle(std::chrono::milliseconds(0)));
    client.Close();
    EXPECT_TRUE(server.WaitUntilIdle(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velk::test
