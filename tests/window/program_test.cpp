// The program itself: window or headless as its environment asks, and its end by a
// signal. Each case runs a copy of velk-server in its own app folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestServer.h"

extern char** environ;

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 30s;

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Listening(int port) {
    try {
        RawClient probe(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A started velk-server; killed and reaped if the test leaves it running.
class Program {
public:
    Program(const TempAppDir& dir, const std::vector<std::string>& settings) : dir_(dir) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            std::string name = text.substr(0, text.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" &&
                name.rfind("VELK_", 0) != 0)
                environment.push_back(text);
        }
        environment.insert(environment.end(), settings.begin(), settings.end());
        std::vector<char*> envp;
        for (std::string& text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);

        std::string program = (dir.path() / "velk-server").string();
        std::string out = (dir.path() / "stdout.txt").string();
        std::string err = (dir.path() / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid() const { return pid_; }
    // The exit status once the program has ended, or nothing when it did not in time.
    std::optional<int> WaitForExit() {
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    bool LoadedWindow() const {
        return ReadFile("/proc/" + std::to_string(pid_) + "/maps").find("velk-window.so") != std::string::npos;
    }
    std::string Errors() const { return dir_.Read("stderr.txt"); }
    std::string Output() const { return dir_.Read("stdout.txt"); }

private:
    const TempAppDir& dir_;
    pid_t pid_ = -1;
};

bool WaitUntilListening(int port, const Program& program) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Listening(port)) return true;
        if (::kill(program.pid(), 0) != 0) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Program, ShowsTheWindowWhereAsked_ServesHeadlessOtherwise_EndsOnSignals) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        bool withModule;
        int stopSignal;
        bool window;
        const char* says;  // on standard error
    };
    const std::vector<Case> cases{
        {"window, SIGTERM", {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen"}, true, SIGTERM, true, ""},
        {"window, SIGINT", {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen"}, true, SIGINT, true, ""},
        {"Wayland only", {"WAYLAND_DISPLAY=velk", "QT_QPA_PLATFORM=offscreen"}, true, SIGTERM, true, ""},
        {"VELK_HEADLESS=1", {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen", "VELK_HEADLESS=1"}, true, SIGTERM, false,
         "serving"},
        {"no desktop", {}, true, SIGINT, false, "serving"},
        {"module missing", {"DISPLAY=:velk", "QT_QPA_PLATFORM=offscreen"}, false, SIGTERM, false, "running headless"},
        {"display not answering", {"DISPLAY=:9876"}, true, SIGTERM, false, "no display answers, running headless"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir dir;
        dir.Write("HTML/index.html", "<p>hello</p>");
        fs::copy_file(VELK_SERVER_FILE, dir.path() / "velk-server");
        if (c.withModule) fs::copy_file(VELK_WINDOW_MODULE_FILE, dir.path() / "velk-window.so");
        const int port = FreePort();
        std::vector<std::string> environment = c.environment;
        environment.push_back("VELK_PORT=" + std::to_string(port));

        Program program(dir, environment);
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(WaitUntilListening(port, program)) << program.Errors();
        RawClient client(port);
        client.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(HeadOf(client.ReadAll()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(program.LoadedWindow(), c.window);

        ::kill(program.pid(), c.stopSignal);
        EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
        EXPECT_FALSE(Listening(port));
        EXPECT_NE(program.Errors().find(c.says), std::string::npos) << program.Errors();
        // Only the headless program writes the access log.
        EXPECT_EQ(program.Output().find("/index.html") != std::string::npos, !c.window) << program.Output();
    }
}

}  // namespace
}  // namespace velk::test
