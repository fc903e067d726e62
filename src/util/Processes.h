#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace velk {

// Whether the environment variable is set to a text that is not empty.
bool EnvironmentSet(const char* name);

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it starts from then
// on, so that only the program's own wait for them takes them. Returns the two.
sigset_t BlockStopSignals();

// What /proc tells of one process.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    uint64_t startTime = 0;  // clock ticks after boot: tells a process from a later one of its pid
    bool Ended() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcessInfo> ReadProcessInfo(pid_t pid);
std::vector<ProcessInfo> ListProcesses();

// The descendants of this process that the server's own plug-ins started: below each
// child of this process that runs in a process group other than this process's own (a
// plug-in's program, or what one left behind: orphans and sessions of their own become
// this process's children, as it is the child subreaper). Children in its own group (a
// test harness's programs) are left out with everything below them. Ended ones too.
std::vector<ProcessInfo> PluginDescendants();

// Sends the signal to the process, unless its pid has gone to another one since info was read.
void SignalProcess(const ProcessInfo& info, int signal);

// A descriptor that becomes readable when the child ends (-1 when the system has none).
int OpenProcessDescriptor(pid_t pid);

// Makes this process the child subreaper of all that it starts.
void BecomeChildSubreaper();

}  // namespace velk
