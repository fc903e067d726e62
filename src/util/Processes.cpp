#include "util/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "util/fd.h"

namespace velk {

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

std::optional<ProcessInfo> ReadProcessInfo(pid_t pid) {
    UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    char text[1024];
    ssize_t n;
    do {
        n = ::read(fd.Get(), text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itrealvalue starttime ...": the name
    // may hold anything, so the fields are counted from its last ')'.
    std::string_view line(text, std::size_t(n));
    std::size_t close = line.rfind(')');
    if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.state = line[close + 2];
    const char* at = text + close + 3;
    char* end = nullptr;
    uint64_t fields[19] = {};  // ppid (4th field) to starttime (22nd)
    for (uint64_t& field : fields) {
        field = std::strtoull(at, &end, 10);
        if (end == at) return std::nullopt;
        at = end;
    }
    info.parent = pid_t(fields[0]);
    info.group = pid_t(fields[1]);
    info.startTime = fields[18];
    return info;
}

std::vector<ProcessInfo> ListProcesses() {
    std::vector<ProcessInfo> processes;
    DIR* proc = ::opendir("/proc");
    if (!proc) return processes;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (std::optional<ProcessInfo> info = ReadProcessInfo(pid_t(pid))) processes.push_back(*info);
    }
    ::closedir(proc);
    return processes;
}

std::vector<ProcessInfo> PluginDescendants() {
    const pid_t self = ::getpid();
    const pid_t ownGroup = ::getpgrp();
    std::multimap<pid_t, ProcessInfo> byParent;
    for (const ProcessInfo& info : ListProcesses()) byParent.emplace(info.parent, info);
    std::vector<ProcessInfo> found;
    std::vector<pid_t> parents;
    auto [first, last] = byParent.equal_range(self);
    for (auto it = first; it != last; ++it)
        if (it->second.group != ownGroup) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    // A tree read from /proc in one pass has no cycles, but a bound keeps a torn read harmless.
    while (!parents.empty() && found.size() < byParent.size()) {
        pid_t parent = parents.back();
        parents.pop_back();
        auto [from, to] = byParent.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void SignalProcess(const ProcessInfo& info, int signal) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    UniqueFd process(OpenProcessDescriptor(info.pid));
    if (process.Valid()) {
        // Held open, the descriptor pins this process: the pid cannot change hands
        // between the check and the signal.
        std::optional<ProcessInfo> now = ReadProcessInfo(info.pid);
        if (now && now->startTime == info.startTime)
            ::syscall(SYS_pidfd_send_signal, process.Get(), signal, nullptr, 0);
        return;
    }
#endif
    std::optional<ProcessInfo> now = ReadProcessInfo(info.pid);
    if (now && now->startTime == info.startTime) ::kill(info.pid, signal);
}

void BecomeChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

}  // namespace velk
