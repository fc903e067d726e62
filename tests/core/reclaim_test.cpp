// Slots taken back under pressure: with every slot busy and a newcomer waiting, the
// connection that waits on its client longest without moving a byte (or far too slowly)
// gives up its slot; nothing is taken back while a slot is free or nobody waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/activity.h"
#include "core/connection.h"
#include "support/TestServer.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
using Clock = ClientActivity::Clock;

const ClientActivity::Rule kRule{2000, 500, 10000};

TEST(ClientActivity, JudgesOnlyTheTimeSpentWaitingOnTheClient) {
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    struct Case {
        int line;
        const char* name;
        std::function<void(ClientActivity&)> run;
        int judgedAtMs;
        bool reclaimable;
        bool slow;
    };
    const std::vector<Case> cases = {
        {__LINE__, "silent from the start", [&](ClientActivity& a) { a.BeginWait(at(0)); }, 2000, true, false},
        {__LINE__, "silent, not long enough", [&](ClientActivity& a) { a.BeginWait(at(0)); }, 1999, false, false},
        {__LINE__, "not waiting (a script line, #SLEEP, a plug-in)",
         [&](ClientActivity& a) {
             a.BeginWait(at(0));
             a.EndWait(at(5000));
         },
         60000, false, false},
        {__LINE__, "a long pause outside the waits does not count",
         [&](ClientActivity& a) {
             a.BeginWait(at(0));
             a.EndWait(at(100));
             a.Moved(1000);
             a.BeginWait(at(60000));  // after a minute of script
         },
         61000, false, false},
        {__LINE__, "a byte a second is a trickle",
         [&](ClientActivity& a) {
             for (int s = 0; s < 5; ++s) {
                 a.BeginWait(at(s * 1000));
                 a.EndWait(at(s * 1000 + 1000));
                 a.Moved(1);
             }
             a.BeginWait(at(5000));
         },
         5500, true, true},
        {__LINE__, "a steady 1000 bytes a second is not",
         [&](ClientActivity& a) {
             for (int s = 0; s < 20; ++s) {
                 a.BeginWait(at(s * 1000));
                 a.EndWait(at(s * 1000 + 1000));
                 a.Moved(1000);
             }
             a.BeginWait(at(20000));
         },
         20500, false, false},
        {__LINE__, "a fast start long ago does not hide a trickle now",
         [&](ClientActivity& a) {
             a.BeginWait(at(0));
             a.EndWait(at(10));
             a.Moved(1 << 20);
             for (int s = 0; s < 15; ++s) {
                 a.BeginWait(at(10 + s * 1000));
                 a.EndWait(at(10 + s * 1000 + 1000));
                 a.Moved(10);
             }
             a.BeginWait(at(15010));
         },
         15500, true, true},
    };
    for (const Case& c : cases) {
        ClientActivity activity;
        c.run(activity);
        ClientActivity::Judgement judgement = activity.Judge(at(c.judgedAtMs), kRule);
        EXPECT_EQ(judgement.reclaimable, c.reclaimable) << c.name << " (line " << c.line << ")";
        EXPECT_EQ(judgement.slow, c.slow) << c.name << " (line " << c.line << ")";
    }
    ClientActivity taken;
    taken.BeginWait(at(0));
    EXPECT_TRUE(taken.MarkReclaimed());
    EXPECT_FALSE(taken.MarkReclaimed());
    EXPECT_FALSE(taken.Judge(at(9000), kRule).reclaimable);
}

int LocalPort(const RawClient& client) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Reads until the text has come; what came.
std::string ReadUntil(RawClient& client, const std::string& text) {
    std::string received;
    while (received.find(text) == std::string::npos) {
        std::string piece = client.ReadAtLeast(1);
        if (piece.empty()) break;
        received += piece;
    }
    return received;
}

std::vector<std::string> SystemLog(Server& server) {
    MonitorModel& monitor = server.monitor();
    return monitor.GetSystemLogLines(monitor.SystemLogBase(),
                                     std::size_t(monitor.SystemLogEnd() - monitor.SystemLogBase()));
}

std::vector<std::string> ReclaimLines(Server& server) {
    std::vector<std::string> lines;
    for (const std::string& line : SystemLog(server))
        if (line.find(" reclaimed ") != std::string::npos) lines.push_back(line);
    return lines;
}

Settings PressureSettings() {
    Settings settings = TestSettings();
    settings.ReadTimeoutMs = 60000;  // what a client may hold while the server has room
    settings.SendTimeoutMs = 60000;
    settings.ReclaimIdleMs = 200;
    settings.LingerSilenceMs = 50;  // WaitIdle need not wait for the clients to close
    return settings;
}

const std::string kStreamPage = "#SENDSMALLHEAD\nfirst\n#SENDBUFFER\n#SLEEP 1500\nlast\n";

TEST(Reclaim, TheIdlestClientGivesItsSlotToTheWaitingOneAndBusyOnesKeepTheirs) {
    TestServer ts(PressureSettings());
    ts.dir().Write("HTML/a.txt", "x");
    ts.dir().Write("HTML/stream.velk", kStreamPage);
    ts.dir().Write("HTML/huge.bin", "");
    std::filesystem::resize_file(ts.dir().path() / "HTML/huge.bin", uint64_t(16) << 30);

    // A downloader that takes what comes as fast as it comes.
    RawClient downloader(ts.port());
    ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == 1; }));
    downloader.Send("GET /huge.bin HTTP/1.1\r\n\r\n");
    std::atomic<bool> stopReading{false};
    std::atomic<uint64_t> downloaded{0};
    std::thread reader([&] {
        while (!stopReading) {
            std::string piece = downloader.ReadAtLeast(1, 5s);
            if (piece.empty()) break;
            downloaded += piece.size();
        }
    });
    ASSERT_TRUE(WaitFor([&] { return downloaded > 1000000; }));

    // A streaming page asleep in #SLEEP after its first line.
    RawClient sleeper(ts.port());
    ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == 2; }));
    sleeper.Send("GET /stream.velk HTTP/1.1\r\n\r\n");
    ASSERT_NE(ReadUntil(sleeper, "first").find("first"), std::string::npos);

    // Fourteen that connect and send only part of a head, the first of them longest ago.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 14; ++i) {
        idle.push_back(std::make_unique<RawClient>(ts.port()));
        idle.back()->Send("GET /a.txt HTTP/1.1\r\n");
        ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == 3 + i; }));
    }
    ASSERT_TRUE(WaitFor([&] { return ts.server().ReclaimableSlots() == 14; }));
    EXPECT_EQ(ReclaimLines(ts.server()).size(), 0u);

    // The newcomer is served in the slot the first idle client held.
    RawClient newcomer(ts.port());
    newcomer.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(newcomer.ReadAll()), "x");
    EXPECT_EQ(idle.front()->ReadAll(), "");
    std::vector<std::string> lines = ReclaimLines(ts.server());
    ASSERT_EQ(lines.size(), 1u);
    const std::string address = "(127.0.0.1:" + std::to_string(LocalPort(*idle.front())) + ")";
    EXPECT_EQ(lines[0].rfind("Slot 3 " + address + " reclaimed after ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" s without a byte while 1 client waited"), std::string::npos) << lines[0];
    EXPECT_TRUE(WaitFor([&] { return ts.server().counters().Connections(ConnectionOutcome::Reclaimed) == 1; }));

    // The downloader still downloads, the sleeper wakes and finishes, the other idle
    // clients are still served.
    uint64_t before = downloaded;
    ASSERT_TRUE(WaitFor([&] { return downloaded > before + 1000000; }));
    std::string streamed = sleeper.ReadAll();
    EXPECT_NE(streamed.find("last"), std::string::npos) << streamed;
    for (std::size_t i = 1; i < idle.size(); ++i) {
        idle[i]->Send("\r\n");
        EXPECT_EQ(BodyOf(idle[i]->ReadAll()), "x") << i;
    }
    stopReading = true;
    reader.join();
    downloader.Reset();
    ts.WaitIdle();
    EXPECT_EQ(ReclaimLines(ts.server()).size(), 1u);
    // The one taken back ended as a read time-out ends.
    int aborted = 0;
    MonitorModel& monitor = ts.server().monitor();
    for (const LogRowCells& row : monitor.GetLogRows(monitor.LogRowBase(), std::size_t(monitor.LogRowEnd() - monitor.LogRowBase())))
        if (row[int(LogColumn::From)] == "127.0.0.1" &&
            row[int(LogColumn::Port)] == std::to_string(LocalPort(*idle.front()))) {
            EXPECT_EQ(row[int(LogColumn::Status)], "aborted");
            EXPECT_EQ(row[int(LogColumn::HTTP)], "aborted");
            ++aborted;
        }
    EXPECT_EQ(aborted, 1);
}

TEST(Reclaim, NothingIsTakenBackWhileASlotIsFreeOrNobodyWaits) {
    Settings settings = PressureSettings();
    settings.MaxClients = 2;
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "x");

    // A slot free: a client silent far past the rule is still served, while others come
    // and go beside it.
    RawClient slow(ts.port());
    slow.Send("GET /a.txt HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return ts.server().ReclaimableSlots() == 1; }));
    // The listener may find the other slot freed between its scan and its look for the
    // idlest: with a slot free (here the one it keeps for the next client), a waiting
    // newcomer takes that one and nothing is taken back.
    EXPECT_FALSE(ts.server().ReclaimIdlest(1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(BodyOf(ts.Get("/a.txt")), "x");
    EXPECT_EQ(ReclaimLines(ts.server()).size(), 0u);

    // Every slot busy, nobody in the queue: the listener passes many full pauses and
    // takes nothing back.
    RawClient second(ts.port());
    second.Send("GET /a.txt HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return ts.server().ReclaimableSlots() == 2; }));
    uint64_t pauses = ts.server().PausesWhileFull();
    ASSERT_TRUE(WaitFor([&] { return ts.server().PausesWhileFull() > pauses + 50; }));
    EXPECT_EQ(ReclaimLines(ts.server()).size(), 0u);
    slow.Send("\r\n");
    second.Send("\r\n");
    EXPECT_EQ(BodyOf(slow.ReadAll()), "x");
    EXPECT_EQ(BodyOf(second.ReadAll()), "x");
    ts.WaitIdle();
}

TEST(Reclaim, ATrickleBelowTheRateCountsAsIdle) {
    Settings settings = PressureSettings();
    settings.MaxClients = 2;
    settings.ReclaimIdleMs = 400;  // the trickle below is never silent this long
    settings.ReclaimRateWindowMs = 1000;
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "x");
    ts.dir().Write("HTML/sleep.velk", kStreamPage);

    // The other slot sleeps in #SLEEP: never taken back.
    RawClient sleeper(ts.port());
    sleeper.Send("GET /sleep.velk HTTP/1.1\r\n\r\n");
    ASSERT_NE(ReadUntil(sleeper, "first").find("first"), std::string::npos);

    // A head that comes one byte every 20 ms: 50 bytes a second.
    RawClient trickle(ts.port());
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::string head = "GET /a.txt HTTP/1.1\r\nX-Pad: " + std::string(100000, 'p');
        for (char c : head) {
            if (stop || !trickle.Send(std::string(1, c))) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(WaitFor([&] { return ts.server().ReclaimableSlots() == 1; }));
    RawClient newcomer(ts.port());
    newcomer.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(newcomer.ReadAll()), "x");
    stop = true;
    sender.join();
    EXPECT_EQ(trickle.ReadAll(), "");
    std::vector<std::string> lines = ReclaimLines(ts.server());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" reclaimed at "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" bytes/s over "), std::string::npos) << lines[0];
    EXPECT_NE(sleeper.ReadAll().find("last"), std::string::npos);
    ts.WaitIdle();
}

// A silence beats a trickle: with both past the rule, the silent client gives up its
// slot and the trickling one is still served.
TEST(Reclaim, ASilentClientIsTakenBeforeATrickle) {
    Settings settings = PressureSettings();
    settings.MaxClients = 2;
    settings.ReclaimIdleMs = 400;  // the trickle below is never silent this long
    settings.ReclaimRateWindowMs = 1000;
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "x");

    // First in, so the trickle is the first candidate met: one byte every 20 ms.
    RawClient trickle(ts.port());
    ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == 1; }));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::string head = "GET /a.txt HTTP/1.1\r\nX-Pad: " + std::string(100000, 'p');
        for (char c : head) {
            if (stop || !trickle.Send(std::string(1, c))) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    RawClient silent(ts.port());
    silent.Send("GET /a.txt HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return ts.server().ReclaimableSlots() == 2; }));
    RawClient newcomer(ts.port());
    newcomer.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(newcomer.ReadAll()), "x");
    EXPECT_EQ(silent.ReadAll(), "");
    std::vector<std::string> lines = ReclaimLines(ts.server());
    ASSERT_EQ(lines.size(), 1u);
    const std::string address = "(127.0.0.1:" + std::to_string(LocalPort(silent)) + ")";
    EXPECT_EQ(lines[0].rfind("Slot 2 " + address + " reclaimed after ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" s without a byte while 1 client waited"), std::string::npos) << lines[0];
    stop = true;
    sender.join();
    trickle.Send("\r\n\r\n");
    EXPECT_EQ(BodyOf(trickle.ReadAll()), "x");
    ts.WaitIdle();
}

}  // namespace
}  // namespace velk::test
