#include "script/plugin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Server.h"
#include "core/client.h"
#include "script/interpreter.h"
#include "util/WinFunc.h"

extern char** environ;

namespace velk {

namespace {

// A name that could leave the plugins folder, or name none at all, runs nothing.
// A NUL byte would cut the name short when handed to the system, so it is refused too.
bool PluginNameAllowed(std::string_view name) {
    return !name.empty() && name.find('\\') == std::string_view::npos && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The argument text as the program's argument list: split at blanks, empty pieces dropped.
std::vector<std::string> SplitArguments(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t blank = text.find(' ', start);
        if (blank == std::string_view::npos) blank = text.size();
        if (blank > start) pieces.emplace_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    return pieces;
}

// Keeps the #RUN nesting depth right however the call is left.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

// Removes the output file when the cycle is left, also when one of its lines finished
// the connection, so no stale output waits for the next connection on this slot.
class OutputFileRemover {
public:
    explicit OutputFileRemover(const std::string& path) : path_(path) {}
    ~OutputFileRemover() { ::unlink(path_.c_str()); }
    OutputFileRemover(const OutputFileRemover&) = delete;
    OutputFileRemover& operator=(const OutputFileRemover&) = delete;

private:
    const std::string& path_;
};

class SpawnSetup {
public:
    explicit SpawnSetup(const std::string& workingFolder) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        // No standard stream of the server: the program reads nothing and its own
        // output goes nowhere. The server's descriptors are close-on-exec already;
        // closing the rest also drops any that the process was started with.
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        posix_spawn_file_actions_addchdir_np(&actions_, workingFolder.c_str());
        // The worker's blocked stop signals and ignored SIGPIPE are the server's
        // business: the program starts with a clean signal state.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        // A process group of its own, so that shut-down can end the program together
        // with whatever it started.
        posix_spawnattr_setpgroup(&attributes_, 0);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Workers may run at a raised priority; a plug-in gets the process's normal one, which
// the main thread keeps. Linux holds a nice value per thread and a child takes its
// parent thread's, so the worker steps down for the start and back up afterwards.
class NormalPriorityForSpawn {
public:
    NormalPriorityForSpawn() {
        errno = 0;
        int normal = getpriority(PRIO_PROCESS, id_t(::getpid()));
        if (errno != 0) return;
        errno = 0;
        own_ = getpriority(PRIO_PROCESS, 0);
        if (errno != 0 || own_ >= normal) return;
        changed_ = setpriority(PRIO_PROCESS, 0, normal) == 0;
    }
    ~NormalPriorityForSpawn() {
        if (changed_) setpriority(PRIO_PROCESS, 0, own_);
    }
    NormalPriorityForSpawn(const NormalPriorityForSpawn&) = delete;
    NormalPriorityForSpawn& operator=(const NormalPriorityForSpawn&) = delete;

private:
    int own_ = 0;
    bool changed_ = false;
};

// Holds an output name for one run and gives it back however the run is left.
class RunReservation {
public:
    RunReservation(PluginRuns& runs, PluginRuns::Reservation reservation)
        : runs_(runs), reservation_(std::move(reservation)) {}
    ~RunReservation() { runs_.Finish(reservation_.id); }
    RunReservation(const RunReservation&) = delete;
    RunReservation& operator=(const RunReservation&) = delete;

    uint64_t id() const { return reservation_.id; }
    const std::string& outputName() const { return reservation_.outputName; }

private:
    PluginRuns& runs_;
    PluginRuns::Reservation reservation_;
};

// Starts the program without a shell and waits for it, however long it takes. False
// when it could not be started (no such program, not executable, no working folder,
// the server closing). An output file already there is from no run of this program:
// it is moved aside before the start and removed once the program runs, or put back
// when it does not, so a program that starts always begins without one.
bool StartAndWait(PluginRuns& runs, const RunReservation& run, const std::vector<std::string>& arguments,
                  const std::string& workingFolder, const std::string& outputFile) {
    const std::string& program = arguments[0];
    if (!FileExists(program)) return false;
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup(workingFolder);
    if (!runs.BeginStart(run.id())) return false;
    const std::string aside = outputFile + ".earlier";
    const bool movedAside = ::rename(outputFile.c_str(), aside.c_str()) == 0;
    pid_t child = 0;
    int result;
    {
        NormalPriorityForSpawn priority;
        result = posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    }
    runs.Started(run.id(), result == 0 ? child : 0);
    if (movedAside) {
        if (result == 0)
            ::unlink(aside.c_str());
        else
            ::rename(aside.c_str(), outputFile.c_str());
    }
    if (result != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    runs.Started(run.id(), 0);
    return true;
}

}  // namespace

void RunPlugin(AClientThread& client, const std::string& name, const std::string& arguments) {
    if (!PluginNameAllowed(name)) return;
    // Handed to the program, a NUL would cut the arguments short.
    if (arguments.find('\0') != std::string::npos) return;
    // A plug-in whose output runs itself would otherwise nest until the stack runs out.
    ScriptState& script = client.Script;
    if (script.PluginDepth >= client.server().settings().MaxPluginDepth) return;
    DepthGuard depth(script.PluginDepth);

    PluginRuns& runs = client.server().plugins();
    std::optional<PluginRuns::Reservation> reservation =
        runs.Reserve(client.ClientID, name + std::to_string(client.ClientID));
    if (!reservation) return;
    const RunReservation run(runs, std::move(*reservation));

    const std::string& appDir = client.server().AppDir();
    const std::string& outputName = run.outputName();
    const std::string workingFolder = ToPlatformPath(appDir + "output\\");
    const std::string outputFile = workingFolder + outputName;
    std::vector<std::string> argv{ToPlatformPath(appDir + "plugins\\" + name), outputName};
    for (std::string& piece : SplitArguments(arguments)) argv.push_back(std::move(piece));

    for (;;) {
        bool started = StartAndWait(runs, run, argv, workingFolder, outputFile);
        if (FileExists(outputFile)) {
            OutputFileRemover remover(outputFile);
            script.ScriptMode = true;
            std::vector<std::string> lines = LoadTextLines(outputFile);
            bool keptInCondition = script.InCondition;
            script.InCondition = false;
            RunScriptLines(client, lines);
            script.InCondition = keptInCondition;
        } else if (!started) {
            // Nothing ran and nothing came back: repeating would only spin.
            return;
        }
        if (!script.RealtimeMode) return;
    }
}

std::optional<PluginRuns::Reservation> PluginRuns::Reserve(int clientId, const std::string& base) {
    std::lock_guard lock(mutex_);
    if (closing_) return std::nullopt;
    for (int suffix = 1;; ++suffix) {
        std::string candidate = base;
        if (suffix > 1) candidate.append("_").append(std::to_string(suffix));
        candidate.append(".velk");
        bool takenByOther = false;
        for (const auto& [id, run] : runs_)
            if (run.outputName == candidate && run.clientId != clientId) takenByOther = true;
        if (takenByOther) continue;
        uint64_t id = nextId_++;
        runs_[id] = Run{clientId, candidate, 0, false};
        return Reservation{id, std::move(candidate)};
    }
}

bool PluginRuns::BeginStart(uint64_t id) {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    runs_[id].starting = true;
    return true;
}

void PluginRuns::Started(uint64_t id, pid_t group) {
    std::lock_guard lock(mutex_);
    Run& run = runs_[id];
    run.starting = false;
    run.group = group;
}

void PluginRuns::Finish(uint64_t id) {
    std::lock_guard lock(mutex_);
    runs_.erase(id);
}

void PluginRuns::EndAll(std::chrono::milliseconds grace) {
    constexpr auto kPoll = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::set<pid_t> signalled;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // Groups are taken again on every round: a program may have been starting when the
    // server began to close.
    for (;;) {
        std::vector<pid_t> groups;
        bool starting = false;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, run] : runs_) {
                if (run.group > 1) groups.push_back(run.group);
                starting = starting || run.starting;
            }
        }
        for (pid_t group : groups)
            if (signalled.insert(group).second) ::kill(-group, SIGTERM);
        bool alive = starting;
        for (pid_t group : signalled) alive = alive || ::kill(-group, 0) == 0;
        if (!alive) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    for (pid_t group : signalled) ::kill(-group, SIGKILL);
}

}  // namespace velk
