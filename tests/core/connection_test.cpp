// The life of a connection as a client meets it: slots, counting, time-outs, aborts.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "support/TestServer.h"
#include "support/cases/request.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

bool AllSlotsFree(Server& server) {
    for (const ClientSlot& slot : server.Slots())
        if (slot.Busy && slot.Socket != 0) return false;
    return true;
}

// The listener keeps one free slot reserved while it waits in accept.
int BusySlots(Server& server) {
    int busy = 0;
    for (const ClientSlot& slot : server.Slots()) busy += slot.Busy ? 1 : 0;
    return busy;
}

TEST(Connection, ServedRequestLeavesClosedRowAndFreesEverything) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", "hello");
    std::string response = ts.Get("/a.txt");
    EXPECT_EQ(WithoutDate(response),
              "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\nContent-Length: 5\r\n"
              "Connection: close\r\nContent-Type: text/plain\r\n\r\nhello");
    ts.WaitIdle();
    LogRowCells row = ts.LastRow();
    EXPECT_EQ(row[1], "127.0.0.1");
    EXPECT_NE(row[2], "---");
    EXPECT_EQ(row[3], "Closed");
    EXPECT_EQ(row[4], "GET ");
    EXPECT_EQ(row[5], "/a.txt");
    EXPECT_EQ(row[6], "200");
    EXPECT_EQ(ts.server().ClientCount(), 0);
    EXPECT_TRUE(AllSlotsFree(ts.server()));
    auto panels = ts.server().monitor().GetPanels();
    EXPECT_EQ(panels[0], "Running at Port: " + std::to_string(ts.port()));
    EXPECT_EQ(panels[1], "Clients: 0 / 16");
    EXPECT_EQ(panels[2], "Host: 127.0.0.1");
    EXPECT_EQ(panels[3], "");
    EXPECT_EQ(panels[4], "Last ClientID: 1");
    // The visitor table knows the client.
    auto visitors = ts.server().visitors().Rows();
    ASSERT_EQ(visitors.size(), 1u);
    EXPECT_EQ(visitors[0].IP, "127.0.0.1");
    EXPECT_EQ(visitors[0].Timeout, 180);
}

// The app folder may be given without its closing "/": the pages and the plug-ins'
// working folder are found beneath it all the same.
TEST(Connection, AppFolderNamedWithoutItsSlashServesTheSame) {
    AppFolder dir;
    dir.Write("HTML/a.txt", "hello");
    dir.Write("plugins/p", "#!/bin/sh\npwd > \"$1\"\n", true);
    dir.Write("HTML/p.velk", "#RUN p\n");
    Server server(dir.path().string(), TestSettings());
    EXPECT_EQ(server.AppDir(), dir.AppDir());
    ASSERT_TRUE(server.Start());
    for (const auto& [target, body] : {std::pair<std::string, std::string>{"/a.txt", "hello"},
                                       {"/p.velk", dir.AppDir() + "output\r"}}) {
        RawClient client(server.Port());
        client.Send("GET " + target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(BodyOf(client.ReadAll()), body) << target;
    }
    server.Stop();
}

// A listen address that is no IPv4 address binds nothing and says so; no port is offered.
TEST(Connection, AListenAddressThatIsNoIPv4AddressIsTold) {
    AppFolder dir;
    Settings settings = TestSettings();
    settings.ListenAddress = "localhost";
    Server server(dir.AppDir(), settings);
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.BindError(), "Port 0 not available: \"localhost\" is not an IPv4 address");
    EXPECT_EQ(server.monitor().GetPanelText(0), server.BindError());
    EXPECT_EQ(server.FirstFreePort(8081), 0);
    server.Stop();
}

TEST(Connection, StartUpPanelsBeforeAnyConnection) {
    TestServer ts;
    auto panels = ts.server().monitor().GetPanels();
    EXPECT_EQ(panels[1], "Clients: 0 / 16");
    EXPECT_EQ(panels[2], "");
    EXPECT_EQ(panels[4], "");
    EXPECT_EQ(ts.server().monitor().LogRowEnd(), 0);
}

TEST(Connection, RowStartsAsSocketNumberAndDashes) {
    TestServer ts;
    RawClient idle(ts.port());
    // The client is counted in before its row is filled; showing the host is the set-up's
    // last step.
    ASSERT_TRUE(WaitFor([&] {
        return ts.server().ClientCount() == 1 && ts.server().monitor().GetPanelText(2) == "Host: 127.0.0.1";
    }));
    LogRowCells row = ts.LastRow();
    EXPECT_GT(std::stoi(row[0]), 0);
    // The client's own address and port, as its socket knows them.
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ASSERT_EQ(::getsockname(idle.fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);
    EXPECT_EQ(row[1], "127.0.0.1");
    EXPECT_EQ(row[2], std::to_string(ntohs(own.sin_port)));
    EXPECT_EQ(row[3], "Connecting");
    EXPECT_EQ(row[4], "---");
    EXPECT_EQ(row[5], "---");
    EXPECT_EQ(row[6], "---");
    EXPECT_EQ(ts.server().monitor().GetPanelText(1), "Clients: 1 / 16");
    // One slot in use and the next one reserved; the reserved one is not counted.
    EXPECT_TRUE(WaitFor([&] { return BusySlots(ts.server()) == 2; }));
}

TEST(Connection, SlotIsChosenBeforeAcceptWaits) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", "x");
    auto lastId = [&] { return ts.server().monitor().GetPanelText(4); };
    RawClient first(ts.port());
    ASSERT_TRUE(WaitFor([&] { return lastId() == "Last ClientID: 1"; }));
    RawClient second(ts.port());
    ASSERT_TRUE(WaitFor([&] { return lastId() == "Last ClientID: 2"; }));
    // Slot 3 is now reserved. Client 1 finishes; the next client still gets 3.
    ASSERT_TRUE(WaitFor([&] { return BusySlots(ts.server()) == 3; }));
    first.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    first.ReadAll();
    // Finished means its slot is released too, the last step of its end.
    ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == 1 && !ts.server().Slots()[0].Busy; }));
    RawClient third(ts.port());
    ASSERT_TRUE(WaitFor([&] { return lastId() == "Last ClientID: 3"; }));
    RawClient fourth(ts.port());
    ASSERT_TRUE(WaitFor([&] { return lastId() == "Last ClientID: 1"; }));
}

TEST(Connection, SeventeenthClientWaitsForAFreeSlot) {
    Settings settings = TestSettings();
    settings.ReadTimeoutMs = 20000;  // the idle clients hold their slots throughout
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "x");
    std::vector<std::unique_ptr<RawClient>> clients;
    // One at a time: the listen queue is short and a burst would wait for SYN retries.
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<RawClient>(ts.port()));
        ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == i + 1; }));
    }
    RawClient late(ts.port());
    late.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ts.server().monitor().LogRowEnd(), 16);
    EXPECT_EQ(ts.server().monitor().GetPanelText(1), "Clients: 16 / 16");

    // Which slot client 5 holds: the slots are filled in order 1..16.
    clients[4]->Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_NE(clients[4]->ReadAll(), "");
    std::string response = late.ReadAll();
    EXPECT_EQ(BodyOf(response), "x");
    EXPECT_EQ(ts.server().monitor().GetPanelText(4), "Last ClientID: 5");
    clients.clear();
    ts.WaitIdle();
    EXPECT_EQ(ts.server().ClientCount(), 0);
    EXPECT_TRUE(AllSlotsFree(ts.server()));
}

TEST(Connection, SilentClientIsAbortedAfterTheReadTimeout) {
    Settings settings = TestSettings();
    settings.ReadTimeoutMs = 50;
    TestServer ts(settings);
    RawClient silent(ts.port());
    EXPECT_EQ(silent.ReadAll(), "");
    ts.WaitIdle(1);
    LogRowCells row = ts.LastRow();
    EXPECT_EQ(row[3], "aborted");
    EXPECT_EQ(row[6], "aborted");
    EXPECT_EQ(ts.server().ClientCount(), 0);
    EXPECT_TRUE(AllSlotsFree(ts.server()));
}

TEST(Connection, EndingsWithoutAnAnswer) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", "x");
    int64_t rows = 0;
    for (const cases::UnansweredCase& c : cases::kUnanswered) {
        SCOPED_TRACE(c.name);
        {
            RawClient client(ts.port());
            client.Send(c.bytes);
            if (c.reset) {
                ASSERT_TRUE(WaitFor([&] { return ts.server().monitor().GetLogCell(ts.server().monitor().LogRowEnd() - 1,
                                                                                  LogColumn::Status) != "---"; }));
                client.Reset();
            } else {
                if (c.bytes.empty()) client.Close();
                else EXPECT_EQ(client.ReadAll(), "");
            }
        }
        ts.WaitIdle(++rows);
        LogRowCells row = ts.LastRow();
        if (c.status) {
            EXPECT_EQ(row[3], c.status);
        }
        EXPECT_EQ(row[6], c.http);
        EXPECT_EQ(ts.server().ClientCount(), 0);
    }
    EXPECT_TRUE(AllSlotsFree(ts.server()));
}

// A refusal is answered with its status and an empty body; the row shows what was sent.
TEST(Connection, RefusalsAreAnsweredWithTheirStatus) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", "x");
    std::string head = "GET /a.txt HTTP/1.1\r\n";
    while (head.size() < 70 * 1024) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::string status;
        std::string http;
    };
    std::vector<Case> cases;
    for (const cases::RefusedCase& c : cases::kRefused) cases.push_back({c.name, std::string(c.bytes), c.status, c.http});
    // The client may still be sending when the answer goes out: the close lingers, so
    // the answer is not lost to a reset.
    cases.push_back({"head over 64 KiB", head, "431 Request Header Fields Too Large", "431"});
    cases.push_back({"line without LF", std::string(70 * 1024, 'a'), "431 Request Header Fields Too Large", "431"});
    int64_t rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(ts.port());
        client.Send(c.bytes);
        EXPECT_EQ(WithoutDate(client.ReadAll()), RefusalAnswer(c.status));
        ts.WaitIdle(++rows);
        LogRowCells row = ts.LastRow();
        EXPECT_EQ(row[int(LogColumn::Status)], "aborted");
        EXPECT_EQ(row[int(LogColumn::HTTP)], c.http);
        EXPECT_EQ(WithoutDate(ts.server().history().responses.Slots()[0]), HeadOf(RefusalAnswer(c.status)));
    }
    EXPECT_TRUE(AllSlotsFree(ts.server()));
}

TEST(Connection, HeadReadQuirks) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", "A");
    ts.dir().Write("HTML/b.txt", "B");
    // A bare LF does not end a line: the request line and the next header are one line.
    EXPECT_EQ(BodyOf(ts.Request("GET /a.txt HTTP/1.1\nHost: x\r\n\r\n")), "A");
    ts.WaitIdle();
    EXPECT_EQ(ts.LastRow()[5], "/a.txt");
    // NUL bytes that arrive with other bytes stay in the data.
    EXPECT_EQ(BodyOf(ts.Request(Bytes("GET /b.txt HTTP/1.1\r\nX: a\0b\r\n\r\n"))), "B");
}

TEST(Connection, HeadSentByteByByteIsReadWhole) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", "slow");
    RawClient client(ts.port());
    std::string request = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char c : request) {
        client.Send(std::string_view(&c, 1));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(BodyOf(client.ReadAll()), "slow");
    ts.WaitIdle();
    EXPECT_EQ(ts.LastRow()[3], "Closed");
    EXPECT_EQ(ts.server().history().requests.Slots()[0], "GET /a.txt HTTP/1.1\r\nHost: x\r\n");
}

// The answer's last bytes go out with the FIN. Bytes the server never read make its
// close a reset, which must not cost the client the answer.
TEST(Connection, WholeAnswerArrivesThoughTheClientSentBytesNeverRead) {
    struct Case {
        const char* name;
        std::string target;
        std::string expected;
    };
    const std::string file(2500, 'z');
    const std::vector<Case> cases = {
        {"static file", "/a.txt",
         "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\nContent-Length: 2500\r\n"
         "Connection: close\r\nContent-Type: text/plain\r\n\r\n" + file},
        {"error page of #END", "/end.velk", PageHead("404 Not Found", 8) + "missing\r"},
        {"error page after a small head", "/head.velk",
         "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\n\r\nmissing\r"},
    };
    TestServer ts;
    ts.dir().Write("HTML/a.txt", file);
    ts.dir().Write("HTML/end.velk", "text\n#END 404");
    ts.dir().Write("HTML/head.velk", "#SENDSMALLHEAD\n#END 404");
    ts.dir().Write("system/404.velk", "missing");
    for (const Case& c : cases) {
        // The head reader takes at most 1024 bytes at once: the rest is never read.
        RawClient client(ts.port());
        client.Send("GET " + c.target + " HTTP/1.1\r\n\r\n" + std::string(8000, 'j'));
        EXPECT_EQ(WithoutDate(client.ReadAll()), c.expected) << c.name;
    }
}

// A row stands for its own connection: cutting it never reaches a later connection that
// got the same socket number, and does nothing once its connection has ended.
TEST(Connection, CutConnectionActsOnTheRowsOwnConnectionOnly) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", "a");
    MonitorModel& monitor = ts.server().monitor();
    // An ended connection, and a live one with the same socket number: the system hands
    // out the lowest free descriptor, so the next accept reuses the one just closed. The
    // clients' sockets are all made before, so they take none of the server's numbers.
    int64_t ended = -1;
    std::unique_ptr<RawClient> live;
    std::vector<std::unique_ptr<RawClient>> gone;
    for (int attempt = 0; attempt < 5 && !live; ++attempt) {
        int prepared = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A client that ends its side before it asks: the server closes at once,
        // sending nothing, and the client's own socket stays open.
        gone.push_back(std::make_unique<RawClient>(ts.port()));
        ::shutdown(gone.back()->fd(), SHUT_WR);
        EXPECT_EQ(gone.back()->ReadAll(), "");
        ts.WaitIdle(monitor.LogRowEnd());
        ended = monitor.LogRowEnd() - 1;
        auto next = std::make_unique<RawClient>(ts.port(), prepared);
        next->Send("GET /a.txt HTTP/1.1\r\n");
        ASSERT_TRUE(WaitFor([&] { return ts.LastRow()[6] == "working"; }));
        if (ts.LastRow()[0] == monitor.GetLogCell(ended, LogColumn::ID)) live = std::move(next);
    }
    ASSERT_TRUE(live) << "no socket number was reused";
    const int64_t liveRow = monitor.LogRowEnd() - 1;
    const LogRowInfo endedInfo = monitor.GetLogRowInfo(ended);
    const LogRowInfo liveInfo = monitor.GetLogRowInfo(liveRow);
    EXPECT_FALSE(endedInfo.Open);
    EXPECT_TRUE(liveInfo.Open);
    EXPECT_NE(endedInfo.Connection, liveInfo.Connection);

    EXPECT_FALSE(ts.server().CutConnection(endedInfo.Connection));
    EXPECT_FALSE(ts.server().CutConnection(ConnectionId::None));
    EXPECT_EQ(ts.LastRow()[6], "working");
    EXPECT_EQ(ts.server().ClientCount(), 1);

    EXPECT_TRUE(ts.server().CutConnection(liveInfo.Connection));
    EXPECT_EQ(live->ReadAll(), "");
    ts.WaitIdle();
    EXPECT_EQ(ts.LastRow()[3], "aborted");
    EXPECT_EQ(ts.LastRow()[6], "aborted");
    // Ended now: its identity reaches nothing, whoever takes the socket number next.
    RawClient after(ts.port());
    after.Send("GET /a.txt HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return ts.LastRow()[6] == "working"; }));
    EXPECT_FALSE(ts.server().CutConnection(liveInfo.Connection));
    after.Send("\r\n");
    EXPECT_EQ(HeadOf(after.ReadAll()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// A row knows when its connection started and ended, and the bytes it sent.
TEST(Connection, RowRecordsItsTimesAndBytesSent) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", std::string(3000, 'a'));
    const auto before = std::chrono::system_clock::now();
    RawClient slow(ts.port());
    slow.Send("GET /a.txt HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return ts.LastRow()[6] == "working"; }));
    MonitorModel& monitor = ts.server().monitor();
    LogRowInfo open = monitor.GetLogRowInfo(0);
    EXPECT_TRUE(open.Open);
    EXPECT_EQ(open.BytesSent, 0u);
    EXPECT_GE(open.Started, before - std::chrono::seconds(1));
    slow.Send("\r\n");
    const std::string response = slow.ReadAll();
    slow.Close();
    ts.WaitIdle();
    const auto after = std::chrono::system_clock::now();
    LogRowInfo ended = monitor.GetLogRowInfo(0);
    EXPECT_FALSE(ended.Open);
    EXPECT_EQ(ended.Connection, open.Connection);
    EXPECT_EQ(ended.BytesSent, response.size());
    EXPECT_GE(ended.Ended, ended.Started);
    EXPECT_LE(ended.Ended, after + std::chrono::seconds(1));
    EXPECT_GE(ended.Duration, std::chrono::nanoseconds(0));
    EXPECT_EQ(monitor.GetLogRowInfo(0).Duration, ended.Duration);  // stopped
}

TEST(Connection, TakenPortIsReportedNotRunning) {
    TestServer first;
    Settings settings = TestSettings();
    settings.ServerPort = first.port();
    TempAppDir dir;
    Server second(dir.AppDir(), settings);
    EXPECT_FALSE(second.Start());
    std::string expected = "Port " + std::to_string(first.port()) + " not available: Address already in use";
    EXPECT_EQ(second.BindError(), expected);
    EXPECT_EQ(second.monitor().GetPanelText(0), expected);
    EXPECT_EQ(second.monitor().GetPanelText(1), "Clients: 0 / 16");
}

// Sixteen clients at once, each asking again as soon as it is answered: every request
// is served, everything is released, and no slot ever gets a second worker thread.
TEST(Connection, SixteenConcurrentClientsAllServedAndReleased) {
    TestServer ts;
    ts.dir().Write("HTML/a.txt", std::string(5000, 'z'));
    int before = OpenDescriptorCount();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 6; ++k)
                if (BodyOf(ts.Get("/a.txt")) == std::string(5000, 'z')) ++good;
        });
    for (auto& t : threads) t.join();
    ts.WaitIdle();
    EXPECT_EQ(good, 96);
    EXPECT_GE(ts.server().ClientThreadsStarted(), 1u);
    EXPECT_LE(ts.server().ClientThreadsStarted(), 16u);
    EXPECT_EQ(ts.server().ClientCount(), 0);
    EXPECT_TRUE(AllSlotsFree(ts.server()));
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(ts.server().monitor().GetPanelText(1), "Clients: 0 / 16");
}

}  // namespace
}  // namespace velk::test
