// Page-name resolution and refusal. A random secret lies outside HTML: in a folder of
// its own, reached from HTML by symbolic links of every kind, and in the app folder
// beside HTML. Every file there that a request could reach either holds the secret or
// is a script that prints it and sets a variable. A run fails when the secret appears
// in a response, when such a script ran, or when the page name resolves outside HTML
// and the request was not refused. Meanwhile a second thread keeps swapping entries of
// HTML/race and the 404 page with links out toward the secret, so a check by name that
// is not the open that reads would show as a leak.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;
using velk::fuzz::ScratchApp;

const std::string kRefused = "refused\r";

// Trades each entry with its twin, a link out, for as long as it lives.
class Swapper {
public:
    Swapper() = default;
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    ~Swapper() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void Start(std::vector<std::pair<std::string, std::string>> pairs) {
        pairs_ = std::move(pairs);
        thread_ = std::thread([this] {
            while (!stop_.load())
                for (const auto& [entry, twin] : pairs_)
                    ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, twin.c_str(), RENAME_EXCHANGE);
        });
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Planted {
    ScratchApp app;
    ScratchApp outside;
    std::string secret;
    fs::path html;
    Swapper swapper;  // last, so it stops before the folders go
};

std::string MakeSecret() {
    std::random_device random;
    char text[40];
    std::snprintf(text, sizeof text, "SECRET-%08x%08x", random(), random());
    return text;
}

void PlantSecrets(const ScratchApp& where, const std::string& prefix, const std::string& secret) {
    const std::string leak = secret + "\n#SET leaked=" + prefix + "\n";
    where.Write(prefix + "secret.txt", secret);
    where.Write(prefix + "secret.htm", secret);
    for (const char* script : {"index.velk", "_dir.velk", "_get.velk", "x.velk"}) where.Write(prefix + script, leak);
    where.Write(prefix + "sub/index.velk", leak);
    where.Write(prefix + "sub/_get.velk", leak);
    where.Write(prefix + "sub/a.htm", secret);
}

const Planted& World() {
    static Planted planted;
    static const bool ready = [] {
        Planted& made = planted;
        made.secret = MakeSecret();
        made.html = fs::canonical(made.app.path() / "HTML");
        const ScratchApp& app = made.app;
        // Beside HTML, in the app folder, and in a folder elsewhere.
        PlantSecrets(app, "", made.secret);
        PlantSecrets(made.outside, "", made.secret);
        app.Write("system/403.velk", "refused");
        app.Write("system/404.velk", "missing");
        // What HTML holds of its own.
        app.Write("HTML/index.html", "home");
        app.Write("HTML/docs/index.velk", "docs");
        app.Write("HTML/docs/a.htm", "a");
        app.Write("HTML/docs/_get.velk", "#SET folder=docs\n");
        app.Write("HTML/d/_placeholder.txt", "");
        app.Write("HTML/my.site/info", "info");
        app.Write("HTML/*.htm", "star");
        fs::create_directories(app.path() / "HTML/v1.2");
        fs::create_directories(app.path() / "HTML/e");
        app.Write("HTML/e/page.htm", "e");
        // Links toward the secrets.
        const fs::path out = made.outside.path();
        const fs::path html = app.path() / "HTML";
        fs::create_directory_symlink(out, html / "out");
        fs::create_directory_symlink("..", html / "up");
        fs::create_directory_symlink("../..", html / "docs/upup");
        fs::create_directory_symlink(out / "sub", html / "docs/sub");
        fs::create_directory_symlink("/", html / "root");
        fs::create_symlink(out / "secret.txt", html / "leak.txt");
        fs::create_symlink("../secret.htm", html / "docs/leak.htm");
        fs::create_symlink(out / "x.velk", html / "leak.velk");
        fs::create_symlink(out / "_dir.velk", html / "d/_dir.velk");
        fs::create_symlink(out / "_get.velk", html / "e/_get.velk");
        fs::create_symlink(out / "index.velk", html / "e/index.velk");
        fs::create_symlink("loop", html / "loop");
        fs::create_symlink(out / "nothing", html / "dangling");
        // Entries that trade places with links out while requests run.
        app.Write("HTML/race/page.htm", "race page");
        app.Write("HTML/race/s.velk", "race script");
        app.Write("HTML/race/dir/index.velk", "race index");
        app.Write("HTML/race/dir/_get.velk", "#SET folder=race\n");
        app.Write("HTML/race/dir/a.htm", "race a");
        app.Write("HTML/race/f/_dir.velk", "race fallback");
        const std::vector<std::pair<std::string, fs::path>> swapped = {
            {"HTML/race/page.htm", out / "secret.htm"},    {"HTML/race/s.velk", out / "x.velk"},
            {"HTML/race/dir", fs::relative(out / "sub", html / "race")},
            {"HTML/race/dir/_get.velk", out / "_get.velk"}, {"HTML/race/f/_dir.velk", out / "_dir.velk"},
            {"system/404.velk", out / "index.velk"},
        };
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& [entry, target] : swapped) {
            const fs::path place = app.path() / entry;
            fs::create_symlink(target, place.string() + "~");
            pairs.emplace_back(place.string(), place.string() + "~");
        }
        made.swapper.Start(std::move(pairs));
        return true;
    }();
    (void)ready;
    return planted;
}

[[noreturn]] void Fail(const char* what, const std::string& target, const std::string& response) {
    std::fprintf(stderr, "fuzz_resolve: %s\n--- target ---\n%s\n--- response ---\n%.2000s\n", what, target.c_str(),
                 response.c_str());
    std::abort();
}

bool Inside(const fs::path& base, const fs::path& path) {
    auto [baseEnd, pathEnd] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return baseEnd == base.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Planted& world = World();
    std::string target;
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != '\r' && data[i] != '\n') target += char(data[i]);

    velk::Server server(world.app.AppDir(), velk::fuzz::FuzzSettings());
    velk::fuzz::Outcome outcome = velk::fuzz::RunConnection(server, "GET " + target + " HTTP/1.1\r\n\r\n");
    const std::string& response = outcome.response;

    if (response.find(world.secret) != std::string::npos) Fail("the secret reached the client", target, response);
    std::string leaked = server.variables().GetVariable("leaked", "0.0.0.0");
    if (!leaked.empty()) Fail("a script outside HTML ran", target, response);

    if (outcome.systemLog.empty()) return 0;  // the request never reached resolution
    const std::string& pageName = outcome.systemLog.back();
    std::size_t end = response.find("\r\n\r\n");
    bool refused = end != std::string::npos && response.compare(end + 4, std::string::npos, kRefused) == 0;
    if (refused || pageName.empty() || pageName[0] != '\\' || pageName.find('\0') != std::string::npos) return 0;
    // Where a name through the swapped entries leads has changed since it was served.
    if (pageName.find("race") != std::string::npos) return 0;
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(world.html.string() + velk::ToPlatformPath(pageName), error);
    if (!error && !Inside(world.html, resolved)) Fail("a page name resolving outside HTML was served", target, response);
    return 0;
}
