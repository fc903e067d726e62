// What /proc tells of a process, read right whatever its name holds, and a signal that
// never reaches a later process of the same pid.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestServer.h"
#include "util/Processes.h"

namespace velk::test {
namespace {

// The signals sent to process pid and not taken yet, from /proc.
std::string PendingSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
    return "?";
}

// Forks a child that runs body, which writes a byte to the descriptor it is given once
// the child is ready and never returns; returns the child's pid once that byte came, or
// -1 (with no child left).
pid_t ForkUntilReady(void (*body)(int ready)) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        body(ready[1]);
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool came = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (came) return pid;
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

// A child that names itself and waits to be ended.
class NamedChild {
public:
    explicit NamedChild(const char* name) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // SIGTERM waits, pending, where a test can see whether it was sent.
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &term, nullptr);
            ::prctl(PR_SET_NAME, name);
            for (;;) ::pause();
        }
    }
    ~NamedChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }
    pid_t pid() const { return pid_; }
    std::string Comm() const {
        std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
        std::string text;
        std::getline(comm, text);
        return text;
    }
    std::string Pending() const { return PendingSignals(pid_); }
    int Reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(Processes, FieldsAreCountedFromTheLastParenthesisOfTheName) {
    const char* name = "x) Z 1 1 (y)";
    NamedChild child(name);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(WaitFor([&] { return child.Comm() == name; }));
    std::optional<ProcessInfo> info = ReadProcessInfo(child.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, child.pid());
    EXPECT_EQ(info->parent, ::getpid());
    EXPECT_EQ(info->group, ::getpgrp());
    EXPECT_FALSE(info->Ended());
    EXPECT_GT(info->startTime, 0u);
    std::optional<ProcessInfo> self = ReadProcessInfo(::getpid());
    ASSERT_TRUE(self);
    EXPECT_GE(info->startTime, self->startTime);
    EXPECT_EQ(self->state, 'R');

    // Ended and not reaped yet.
    ::kill(child.pid(), SIGKILL);
    ASSERT_TRUE(WaitFor([&] {
        std::optional<ProcessInfo> now = ReadProcessInfo(child.pid());
        return now && now->Ended();
    }));
    child.Reap();
    EXPECT_FALSE(ReadProcessInfo(child.pid()));
}

TEST(Processes, ASignalGoesOnlyToTheProcessThatWasRead) {
    const char* name = "velk-target";
    NamedChild child(name);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(WaitFor([&] { return child.Comm() == name; }));
    std::optional<ProcessInfo> info = ReadProcessInfo(child.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(child.Pending(), "0000000000000000");
    // A process of that pid started at another time is another process.
    ProcessInfo other = *info;
    other.startTime += 1;
    SignalProcess(other, SIGTERM);
    EXPECT_EQ(child.Pending(), "0000000000000000");
    SignalProcess(*info, SIGTERM);
    EXPECT_EQ(child.Pending(), "0000000000004000");  // SIGTERM
}

// The system gives no process descriptor for a thread that does not lead its process:
// the signal then goes by pid, still only when the start time read matches.
TEST(Processes, WithoutAProcessDescriptorTheStartTimeStillDecides) {
    const pid_t pid = ForkUntilReady([](int ready) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        pthread_t thread;
        ::pthread_create(&thread, nullptr, [](void*) -> void* {
            for (;;) ::pause();
        }, nullptr);
        ::write(ready, "x", 1);
        for (;;) ::pause();
    });
    ASSERT_GT(pid, 0);
    pid_t thread = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        if (pid_t id = pid_t(std::stol(entry.path().filename().string())); id != pid) thread = id;
    std::optional<ProcessInfo> info = thread > 0 ? ReadProcessInfo(thread) : std::nullopt;
    if (info) {
        EXPECT_EQ(OpenProcessDescriptor(thread), -1);
        ProcessInfo other = *info;
        other.startTime += 1;
        SignalProcess(other, SIGTERM);
        EXPECT_EQ(PendingSignals(pid), "0000000000000000");
        SignalProcess(*info, SIGTERM);
        EXPECT_EQ(PendingSignals(pid), "0000000000004000");  // SIGTERM, to the whole process
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(info);
}

// Only children that run in a group of their own count as plug-ins', with all below
// them; a child in this process's own group is left out.
TEST(Processes, PluginDescendantsAreThoseBelowAChildOfAnotherGroup) {
    NamedChild own("velk-own-group");
    ASSERT_GT(own.pid(), 0);
    const pid_t plugin = ForkUntilReady([](int ready) {
        ::setpgid(0, 0);
        if (::fork() > 0) ::write(ready, "x", 1);
        for (;;) ::pause();
    });
    ASSERT_GT(plugin, 0);
    std::vector<ProcessInfo> found;
    // The grandchild is forked; its group is the plug-in's once it runs.
    EXPECT_TRUE(WaitFor([&] {
        found = PluginDescendants();
        return found.size() == 2;
    }));
    ::kill(-plugin, SIGKILL);
    ::waitpid(plugin, nullptr, 0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].pid, plugin);
    EXPECT_EQ(found[1].parent, plugin);
    EXPECT_EQ(found[1].group, plugin);
}

TEST(Processes, AnEnvironmentVariableIsSetOnlyWithAText) {
    const char* name = "VELK_TEST_ENVIRONMENT_SET";
    ::unsetenv(name);
    EXPECT_FALSE(EnvironmentSet(name));
    ::setenv(name, "", 1);
    EXPECT_FALSE(EnvironmentSet(name));
    ::setenv(name, "0", 1);
    EXPECT_TRUE(EnvironmentSet(name));
    ::unsetenv(name);
}

}  // namespace
}  // namespace velk::test
