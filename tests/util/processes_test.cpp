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
    // The signals sent to the process and not taken yet, from /proc.
    std::string Pending() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("ShdPnd:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
        return "?";
    }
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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        pthread_t thread;
        ::pthread_create(&thread, nullptr, [](void*) -> void* {
            for (;;) ::pause();
        }, nullptr);
        ::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    pid_t thread = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        if (pid_t id = pid_t(std::stol(entry.path().filename().string())); id != pid) thread = id;
    std::optional<ProcessInfo> info = thread > 0 ? ReadProcessInfo(thread) : std::nullopt;
    auto pending = [pid] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("ShdPnd:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
        return std::string("?");
    };
    if (info) {
        EXPECT_EQ(OpenProcessDescriptor(thread), -1);
        ProcessInfo other = *info;
        other.startTime += 1;
        SignalProcess(other, SIGTERM);
        EXPECT_EQ(pending(), "0000000000000000");
        SignalProcess(*info, SIGTERM);
        EXPECT_EQ(pending(), "0000000000004000");  // SIGTERM, to the whole process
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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t plugin = ::fork();
    if (plugin == 0) {
        ::setpgid(0, 0);
        if (::fork() > 0) ::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ASSERT_GT(plugin, 0);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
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
