/*
 * Runs the server binary as a child process for a test and picks a port for it. The constructor
 * prepares the environment, the output redirections and the arguments, then spawns; the other
 * methods act on the process it recorded. They share pid_: above 0 it names a child not yet
 * reaped, and -1 keeps Signal and the destructor from touching any process. Waiting is polling
 * through WaitFor, so it ends at a time limit.
 */
#include "support/Program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

extern char** environ;

namespace velk::test {

using namespace std::chrono_literals;

namespace {

// Whether a loopback socket may take the port now.
bool Bindable(int port) {
    // Closed on return, which frees the port again: the answer is a snapshot and reserves nothing.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd.Valid() && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

int FreePort() {
    // Below the range the system hands out for port 0 and for outgoing connections: a
    // port from there, free a moment ago, can go to another test's server (or client)
    // before the program binds it, and the test would talk to that one.
    int low = 32768, high = 60999;
    // If the file cannot be opened, the extraction leaves both defaults as they are.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    constexpr int kFirst = 10000;
    // With low at 32768 the pick is from 10000 to 32767. With low at 10500 only 500 ports would
    // remain, so the system chooses instead.
    if (low - kFirst >= 1000) {
        std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> port(kFirst, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt)
            if (int candidate = port(pick); Bindable(candidate)) return candidate;
    }
    // Port 0 in the zeroed address lets the kernel choose; getsockname then tells which port it
    // was.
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

Program::Program(const TempAppDir& dir, const std::vector<std::string>& settings, std::vector<std::string> arguments,
                 Stdout output)
    : dir_(dir) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // The prefix test looks at position 0 only: VELK_PORT is dropped, MY_VELK_PORT stays.
        std::string name = text.substr(0, text.find('='));
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name.rfind("VELK_", 0) != 0)
            environment.push_back(text);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    // These pointers lead into the strings of environment, so they are taken after its last
    // insertion; a later one could move the strings.
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string program = (dir.path() / "velk-server").string();
    std::string out = (dir.path() / "stdout.txt").string();
    std::string err = (dir.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    UniqueFd pipeWrite;
    if (output == Stdout::Pipe) {
        int ends[2];
        // Close-on-exec keeps both original ends out of the program; the dup2 action gives it
        // descriptor 1 without that flag. This process drops its writing end when the constructor
        // returns, so the reader can see end of file. If no pipe can be made, output goes to
        // stdout.txt.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            pipe_.Reset(ends[0]);
            pipeWrite.Reset(ends[1]);
            // The smallest pipe the system allows: it fills after a few lines.
            ::fcntl(pipeWrite.Get(), F_SETPIPE_SZ, 4096);
            ::fcntl(pipe_.Get(), F_SETFL, O_NONBLOCK);
        }
    }
    if (pipeWrite.Valid())
        posix_spawn_file_actions_adddup2(&actions, pipeWrite.Get(), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than -1, so anything but 0 is a failure.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void Program::Signal(int signal) const {
    // kill treats 0 and negative numbers as groups of processes, and -1 as every process it may
    // signal.
    if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> Program::WaitForExit() {
    std::optional<int> result;
    WaitFor([&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Once reaped, the number may be given to another process, so it is forgotten before the
        // destructor could kill it.
        pid_ = -1;
        // As a shell reports it: exit code 3 gives 3, death by SIGKILL (9) gives 137.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    });
    return result;
}

bool Program::WaitUntilListening(int port) const {
    bool listening = false;
    WaitFor([&] {
        try {
            // The constructor throws while nothing accepts on the port. A probe that connects is
            // closed at once, so the server sees one connection without a request.
            RawClient probe(port);
            listening = true;
            return true;
        } catch (const std::exception&) {
            return ::kill(pid_, 0) != 0;  // ended: stop waiting
        }
    });
    return listening;
}

}  // namespace velk::test
