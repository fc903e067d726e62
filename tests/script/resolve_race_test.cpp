// Entries under HTML swapped with links out of it while clients ask for them: whatever
// a request meets, nothing outside HTML is read or run.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ScriptFixture.h"
#include "support/SystemLimits.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// How long the swapping goes on. A race, not a timing: longer only finds more.
constexpr auto kRaceDuration = std::chrono::seconds(10);
constexpr int kClients = 8;
constexpr char kSecret[] = "OUTSIDE-SECRET";

class ResolveRace : public ScriptFixture {
protected:
    void Race();
};

TEST_F(ResolveRace, SwappedLinksNeverReachOutside) { Race(); }

TEST_F(ResolveRace, SwappedLinksNeverReachOutsideWithoutOpenat2) {
    if (!WithoutOpenat2()) GTEST_SKIP() << "no system call filter here";
    Race();
}

void ResolveRace::Race() {
    const fs::path app = dir().path();
    const std::string leak = std::string(kSecret) + "\n#SET leaked=yes\n";
    dir().Write("outside/page.htm", kSecret);
    dir().Write("outside/s.velk", leak);
    dir().Write("outside/d/index.velk", leak);
    dir().Write("outside/d/_get.velk", leak);
    dir().Write("outside/d/a.htm", kSecret);
    dir().Write("outside/f/_dir.velk", leak);
    dir().Write("outside/404.velk", leak);
    Page("page.htm", "PAGE");
    Page("s.velk", "SCRIPT");
    Page("d/index.velk", "INDEX");
    Page("d/_get.velk", "#SET folder=in");
    Page("d/a.htm", "A");
    Page("f/_dir.velk", "FALLBACK");
    // Each entry has a twin beside it that leads out; the two trade places without end.
    // The error page's twin leads out of the system folder.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"HTML/page.htm", "../outside/page.htm"}, {"HTML/s.velk", "../outside/s.velk"},
        {"HTML/d", "../outside/d"},                {"HTML/f", "../outside/f"},
        {"HTML/d/_get.velk", "../../outside/d/_get.velk"}, {"HTML/f/_dir.velk", "../../outside/f/_dir.velk"},
        {"system/404.velk", "../outside/404.velk"},
    };
    for (const auto& [entry, out] : pairs) fs::create_symlink(out, app / (entry + ".out"));

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            for (const auto& [entry, out] : pairs) {
                const std::string name = (app / entry).string();
                const std::string twin = name + ".out";
                ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, twin.c_str(), RENAME_EXCHANGE);
            }
        }
    });

    const std::vector<std::string> targets = {"/page.htm", "/s.velk", "/d/", "/d/a.htm", "/f/", "/d/missing.htm", "/nothing.htm"};
    std::atomic<int> secretSeen{0}, requests{0};
    std::vector<std::thread> clients;
    const auto deadline = std::chrono::steady_clock::now() + kRaceDuration;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (std::size_t i = std::size_t(c); std::chrono::steady_clock::now() < deadline; ++i) {
                if (server().Get(targets[i % targets.size()]).find(kSecret) != std::string::npos) ++secretSeen;
                ++requests;
            }
        });
    for (std::thread& client : clients) client.join();
    stop = true;
    swapper.join();
    server().WaitIdle();

    RecordProperty("requests", requests.load());
    EXPECT_GT(requests.load(), 0);
    EXPECT_EQ(secretSeen.load(), 0) << "of " << requests.load() << " requests";
    EXPECT_EQ(server().server().variables().GetVariable("leaked", "127.0.0.1"), "");
}

}  // namespace
}  // namespace velk::test
