// The program as a user starts it: from its own folder, with VELK_PORT, headless.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/TestServer.h"

extern char** environ;

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The program copied into a temporary app folder and started there.
class Program {
public:
    Program(TempAppDir& dir, const std::string& port) {
        fs::copy_file(VELK_SERVER_BINARY, dir.path() / "velk-server");
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 10) != "VELK_PORT=") env.emplace_back(*e);
        env.push_back("VELK_PORT=" + port);
        env.push_back("VELK_HEADLESS=1");
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = (dir.path() / "velk-server").string();
        char* argv[] = {program.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        ::close(out_);
        ::close(err_);
    }
    // Reads a stream until it holds text or ends.
    std::string ReadUntil(bool fromStderr, const std::string& text, std::chrono::milliseconds limit = 20s) {
        std::string& buffer = fromStderr ? errText_ : outText_;
        int fd = fromStderr ? err_ : out_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (buffer.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd watch{fd, POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, std::size_t(n));
        }
        return buffer;
    }
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Signal(int signal) { ::kill(pid_, signal); }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outText_, errText_;
};

TEST(Program, InvalidPortIsRefusedWithStatus2) {
    for (const char* value : {"abc", "0", "70000", "81x", ""}) {
        SCOPED_TRACE(value);
        TempAppDir dir;
        Program program(dir, value);
        EXPECT_EQ(program.Wait(), 2);
        EXPECT_NE(program.ReadUntil(true, "VELK_PORT").find("VELK_PORT must be a port number"), std::string::npos);
    }
}

TEST(Program, TakenPortEndsWithStatus1) {
    TestServer holder;
    TempAppDir dir;
    Program program(dir, std::to_string(holder.port()));
    EXPECT_EQ(program.Wait(), 1);
    std::string expected = "Port " + std::to_string(holder.port()) + " not available: Address already in use";
    EXPECT_NE(program.ReadUntil(true, expected).find(expected), std::string::npos);
}

TEST(Program, ServesLogsEachConnectionTicksAndStopsOnSigterm) {
    TempAppDir dir;
    dir.Write("HTML/a.txt", "from the program");
    int port = FreePort();
    Program program(dir, std::to_string(port));
    program.ReadUntil(true, "Running at Port");
    RawClient client(port);
    client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(client.ReadAll()), "from the program");
    std::string out = program.ReadUntil(false, "\t200\n");
    std::size_t tab = out.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string rest = out.substr(tab);
    EXPECT_EQ(rest.substr(0, 11), "\t127.0.0.1\t");
    EXPECT_NE(rest.find("\tClosed\tGET \t/a.txt\t200\n"), std::string::npos) << rest;
    // A target holding control bytes stays on its one line.
    RawClient odd(port);
    odd.Send("GET /x\ny\x1b[2J HTTP/1.1\r\n\r\n");
    odd.ReadAll();
    out = program.ReadUntil(false, "[2J");
    EXPECT_NE(out.find("\t/x\\x0Ay\\x1B[2J\t200\n"), std::string::npos) << out;
    // The tick writes both history files.
    EXPECT_TRUE(WaitFor([&] { return dir.Exists("ResponsenLog.txt"); }));
    EXPECT_TRUE(WaitFor([&] {
        return dir.Read("RequestLog.txt") == "GET /a.txt HTTP/1.1\r\n\r\nGET /x\ny\x1b[2J HTTP/1.1\r\n\r\n";
    }));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
}  // namespace velk::test
