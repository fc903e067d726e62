// Broken, slow, truncated and hostile requests thrown at one server at once: none may
// crash it, leak a slot, a descriptor or memory, or reach outside HTML.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// Planted in the folder outside the server's directory and beside HTML, never inside HTML, so
// finding it in any reply proves that a path escaped.
const std::string kSecret = "TOP-SECRET-7f3a9c";

// One table is shared by all the attacking threads, so an entry keeps no state of its own: what it
// receives goes into the caller's string. Each entry must open exactly one connection, because the
// test waits for an exact total.
struct Attack {
    const char* name;
    std::function<void(TestServer&, std::string& seen)> run;
};

void SendAndRead(TestServer& ts, const std::string& bytes, std::string& seen) {
    RawClient client(ts.port());
    client.Send(bytes);
    seen += client.ReadAll(10s);
}

std::vector<Attack> Attacks() {
    return {
        {"head without CR LF, then gone", [](TestServer& ts, std::string& seen) {
             RawClient client(ts.port());
             client.Send("GET /index.html HTTP/1.1\nHost: x\n\n");
             // A short wait, so the client leaves well before the 300 ms read time-out could end
             // the connection for it.
             seen += client.ReadAtLeast(1, 20ms);
         }},
        {"lone LFs", [](TestServer& ts, std::string& seen) { SendAndRead(ts, "GET /index.html HTTP/1.1\n\r\n\n\r\n", seen); }},
        {"NUL bytes", [](TestServer& ts, std::string& seen) {
             // Built through Bytes because a plain conversion from a literal to std::string stops
             // at the first NUL.
             SendAndRead(ts, Bytes("GET /index.html\0 HTTP/1.1\r\nA: \0\0\r\n\r\n"), seen);
         }},
        {"lone NUL", [](TestServer& ts, std::string& seen) { SendAndRead(ts, std::string(1, '\0'), seen); }},
        {"huge head", [](TestServer& ts, std::string& seen) {
             SendAndRead(ts, "GET / HTTP/1.1\r\nX: " + std::string(80 * 1024, 'h') + "\r\n\r\n", seen);
         }},
        {"vanishes mid-head", [](TestServer& ts, std::string&) {
             RawClient client(ts.port());
             client.Send("GET /index.html HT");
             client.Reset();
         }},
        {"vanishes mid-response", [](TestServer& ts, std::string&) {
             RawClient client(ts.port());
             client.Send("GET /big.bin HTTP/1.1\r\n\r\n");
             // Waiting for 3000 of the file's 4,194,304 bytes ensures that the answer is under
             // way, with most of it unread, when the client goes.
             client.ReadAtLeast(3000);
             client.Reset();
         }},
        {"dot-dot", [](TestServer& ts, std::string& seen) { SendAndRead(ts, "GET /../secret.txt HTTP/1.1\r\n\r\n", seen); }},
        {"backslash dot-dot", [](TestServer& ts, std::string& seen) {
             // After C++ escaping the path sent is /\..\secret.txt, which climbs out only if
             // backslashes are treated as separators.
             SendAndRead(ts, "GET /\\..\\secret.txt HTTP/1.1\r\n\r\n", seen);
         }},
        {"dot-dot folder", [](TestServer& ts, std::string& seen) { SendAndRead(ts, "GET /a/../../secret.txt HTTP/1.1\r\n\r\n", seen); }},
        {"symlink out", [](TestServer& ts, std::string& seen) { SendAndRead(ts, "GET /out/secret.txt HTTP/1.1\r\n\r\n", seen); }},
        {"symlinked file", [](TestServer& ts, std::string& seen) { SendAndRead(ts, "GET /leak.txt HTTP/1.1\r\n\r\n", seen); }},
        {"no leading slash", [](TestServer& ts, std::string& seen) { SendAndRead(ts, "GET secret.txt HTTP/1.1\r\n\r\n", seen); }},
        {"other method", [](TestServer& ts, std::string& seen) { SendAndRead(ts, "DELETE /index.html HTTP/1.1\r\n\r\n", seen); }},
        {"closes at once", [](TestServer& ts, std::string&) { RawClient client(ts.port()); }},
        {"byte by byte", [](TestServer& ts, std::string& seen) {
             RawClient client(ts.port());
             for (char c : std::string("GET /index.html HTTP/1.1\r\n\r\n")) client.Send(std::string_view(&c, 1));
             seen += client.ReadAll(10s);
         }},
    };
}

TEST(Hostile, MixedAttacksLeaveTheServerWholeAndNothingLeaks) {
    Settings settings = TestSettings();
    // Must stay far below the 10 s the clients read for: an input such as the lone NUL never
    // completes a head, so the server has to give up first.
    settings.ReadTimeoutMs = 300;
    TestServer ts(settings);
    TempAppDir outside;
    outside.Write("secret.txt", kSecret);
    ts.dir().Write("secret.txt", kSecret);  // beside HTML, not in it
    ts.dir().Write("HTML/index.html", "<p>home</p>");
    ts.dir().Write("HTML/big.bin", std::string(4 << 20, 'b'));
    ts.dir().Write("system/403.velk", "refused");
    ts.dir().Write("system/404.velk", "missing");
    std::filesystem::create_directory_symlink(outside.path(), ts.dir().path() / "HTML" / "out");
    std::filesystem::create_symlink(outside.path() / "secret.txt", ts.dir().path() / "HTML" / "leak.txt");

    // Warm up so that lazily made things (thread stacks, locale) count in the baseline.
    EXPECT_NE(ts.Get("/index.html"), "");
    // The warm-up connection must be gone before counting, or its descriptor would raise the
    // baseline and could mask a leak of one.
    ts.WaitIdle();
    const int descriptors = OpenDescriptorCount();

    const std::vector<Attack> attacks = Attacks();
    std::atomic<int> next{0};
    // Six at a time: one connection each never overflows the listen queue (backlog 5),
    // so every connection is accepted and can be counted.
    const int attackers = 6;
    // Sized before the threads start, and each thread appends only to its own string, so no lock
    // is needed.
    std::vector<std::string> seen(attackers);
    std::vector<std::thread> threads;
    const int rounds = int(attacks.size()) * 6;
    for (int t = 0; t < attackers; ++t)
        threads.emplace_back([&, t] {
            // The shared counter hands out each round once: with 16 attacks there are 96 rounds,
            // and round 17 runs attack 1.
            for (int i; (i = next++) < rounds;) attacks[std::size_t(i) % attacks.size()].run(ts, seen[std::size_t(t)]);
        });
    for (auto& thread : threads) thread.join();
    // The warm-up request plus one connection per round: 1 + 96 = 97.
    ts.WaitIdle(1 + rounds);

    for (const std::string& text : seen) EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(ts.server().ClientCount(), 0);
    int busy = 0;
    for (const ClientSlot& slot : ts.server().Slots()) busy += slot.Busy ? 1 : 0;
    EXPECT_LE(busy, 1);  // at most the slot the listener keeps reserved
    EXPECT_EQ(ts.server().monitor().GetPanelText(1), "Clients: 0 / 16");
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(BodyOf(ts.Get("/index.html")), "<p>home</p>");
    // The link resolves to an existing file, yet the answer is the 403 page, not the 404 one.
    EXPECT_EQ(BodyOf(ts.Get("/out/secret.txt")), "refused\r");
}

}  // namespace
}  // namespace velk::test
