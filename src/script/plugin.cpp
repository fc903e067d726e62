#include "script/plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/MonitorModel.h"
#include "monitor/ServerCounters.h"
#include "script/check.h"
#include "script/error_pages.h"
#include "script/interpreter.h"
#include "script/page.h"
#include "script/site.h"
#include "util/Settings.h"
#include "util/Processes.h"
#include "util/fd.h"
#include "util/text.h"

extern char** environ;

namespace velk {

namespace {

// A name that could leave the plugins folder, or name none at all, runs nothing.
// A NUL byte would cut the name short when handed to the system, so it is refused too.
bool PluginNameAllowed(std::string_view name) {
    return !name.empty() && name.find('\\') == std::string_view::npos && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && !HasNulByte(name);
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

class SpawnSetup {
public:
    // errors: the writing end of the pipe that takes the program's standard error, 3 or
    // above; -1 for none.
    SpawnSetup(const UniqueFd& workingFolder, int errors) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        // The folder first: its descriptor may have any number, 0 to 2 included.
        posix_spawn_file_actions_addfchdir_np(&actions_, workingFolder.Get());
        // No standard stream of the server: the program reads nothing, what it prints
        // goes nowhere, and what it tells on standard error comes to the server alone
        // (never into the page). The server's descriptors are close-on-exec already;
        // closing the rest also drops any that the process was started with.
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        if (errors >= 3)
            posix_spawn_file_actions_adddup2(&actions_, errors, 2);
        else
            posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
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
        // Neither can fail for this process's own threads; were both refused, both would
        // read -1 and nothing would change.
        int normal = getpriority(PRIO_PROCESS, id_t(::getpid()));
        own_ = getpriority(PRIO_PROCESS, 0);
        if (own_ >= normal) return;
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

// Holds a run's number and output name, and ends the run however it is left.
class RunReservation {
public:
    RunReservation(PluginRuns& runs, PluginRuns::Reservation reservation)
        : runs_(runs), reservation_(std::move(reservation)) {}
    ~RunReservation() { Finish(); }
    RunReservation(const RunReservation&) = delete;
    RunReservation& operator=(const RunReservation&) = delete;

    // Once the program is reaped and its output file taken: from here on, what the
    // program left behind is reaped on its own, and a late output file removed.
    void Finish() {
        if (finished_) return;
        finished_ = true;
        runs_.Finish(reservation_.id);
    }
    uint64_t id() const { return reservation_.id; }
    const std::string& outputName() const { return reservation_.outputName; }

private:
    PluginRuns& runs_;
    PluginRuns::Reservation reservation_;
    bool finished_ = false;
};

// How the wait for a program ended.
enum class RunEnd { Exited, ClientGone, TimeLimit, OutputLimit };

struct WaitBounds {
    int clientSocket = -1;  // -1: a connection without a socket, nobody to watch
    std::chrono::steady_clock::time_point deadline;
    int watchMs = 100;
    const UniqueFd& folder;
    const std::string& outputName;
    uint64_t outputLimit = 0;
};

// The size of the output file as it is written, 0 while there is none.
uint64_t OutputSize(const UniqueFd& folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return uint64_t(info.st_size);
}

// A started program, the leader of a process group of its own. Ended with its group
// however it is left, so no run outlives its call.
class PluginProcess {
public:
    // Starts the program without a shell. Started() is false when it could not be (no
    // such program, not executable, the server closing).
    PluginProcess(PluginRuns& runs, const RunReservation& run, const std::vector<std::string>& arguments,
                  const UniqueFd& workingFolder, std::chrono::milliseconds grace, std::size_t errorBytes)
        : grace_(grace), errorBytes_(errorBytes) {
        const std::string& program = arguments[0];
        if (!FileExists(program)) {
            startError_ = ENOENT;
            return;
        }
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        UniqueFd errorsWrite = OpenErrorPipe();
        SpawnSetup setup(workingFolder, errorsWrite.Get());
        if (!runs.BeginStart(run.id())) return;
        pid_t child = 0;
        int result;
        {
            NormalPriorityForSpawn priority;
            result = posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
        }
        if (result == 0)
            pid_ = child;
        else
            startError_ = result;
        runs.Started(run.id(), pid_);
        // Only the program holds the writing end now: the pipe ends when it (and what
        // it started) closes its standard error.
        errorsWrite.Reset();
        if (!Started()) errors_.Reset();
    }
    ~PluginProcess() {
        if (Started() && !reaped_) EndGroup();
    }
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // Why the program did not start (an errno value); 0 when it did, or when the server
    // is closing.
    int StartError() const { return startError_; }
    // The program's wait status, once it has been reaped.
    int Status() const { return status_; }
    // The start of what the program wrote on standard error, errorBytes at most.
    const std::string& Errors() const { return errorText_; }

    // Until the program ends, the client goes away (its socket reports the peer
    // closed), the time limit passes or the output file grows past its bound.
    RunEnd Wait(const WaitBounds& bounds) {
        UniqueFd ended(OpenProcessDescriptor(pid_));
        for (;;) {
            if (Reap(pid_, 0)) {
                // What it wrote before it ended; a child left running does not hold the run.
                ReadErrors();
                errors_.Reset();
                return RunEnd::Exited;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= bounds.deadline) return RunEnd::TimeLimit;
            if (OutputSize(bounds.folder, bounds.outputName) > bounds.outputLimit) return RunEnd::OutputLimit;
            pollfd fds[3] = {};
            nfds_t count = 0;
            if (ended.Valid()) fds[count++] = pollfd{ended.Get(), POLLIN, 0};
            const nfds_t errors = count;
            // Read as it comes, so a program that writes much there never waits on a full pipe.
            if (errors_.Valid()) fds[count++] = pollfd{errors_.Get(), POLLIN, 0};
            const nfds_t client = count;
            if (bounds.clientSocket >= 0) fds[count++] = pollfd{bounds.clientSocket, POLLRDHUP, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bounds.deadline - now).count() + 1;
            int timeout = int(std::min<long long>(left, bounds.watchMs));
            if (::poll(fds, count, timeout) <= 0) continue;
            if (errors < client && fds[errors].revents != 0) ReadErrors();
            if (client < count && (fds[client].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 && !Reap(pid_, 0))
                return RunEnd::ClientGone;
        }
    }

    // SIGTERM to the program's whole process group, SIGKILL after the grace; the
    // program and the group's members that are the server's children are reaped.
    // Only for a program that started.
    void EndGroup() {
        constexpr auto kPoll = std::chrono::milliseconds(5);
        ::kill(-pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + grace_;
        bool killed = false;
        for (;;) {
            Reap(-pid_, WNOHANG);
            if (::kill(-pid_, 0) != 0 && errno == ESRCH) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                if (killed) break;
                ::kill(-pid_, SIGKILL);
                killed = true;
                // What SIGKILL leaves are zombies: those that come to the server are
                // reaped here, so none outlives the run; the program itself is reaped below.
                deadline = std::chrono::steady_clock::now() + grace_;
            }
            if (killed && reaped_ && !GroupHasMembersToReap()) break;
            std::this_thread::sleep_for(kPoll);
        }
        if (!reaped_) {
            // The program may have left its group, out of reach of the group's signals;
            // unreaped, its pid is still its own.
            ::kill(pid_, SIGKILL);
            Reap(pid_, 0, true);
        }
    }

private:
    // The pipe for the program's standard error: the reading end kept (non-blocking),
    // the writing end returned. Both above 2, so the standard streams set up for the
    // program cannot land on them. None when the system refuses one.
    UniqueFd OpenErrorPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
        UniqueFd read(ends[0]), write(ends[1]);
        UniqueFd highRead(::fcntl(read.Get(), F_DUPFD_CLOEXEC, 3));
        UniqueFd highWrite(::fcntl(write.Get(), F_DUPFD_CLOEXEC, 3));
        if (!highRead.Valid() || !highWrite.Valid()) return UniqueFd();
        ::fcntl(highRead.Get(), F_SETFL, O_NONBLOCK);
        errors_ = std::move(highRead);
        return highWrite;
    }

    // Takes what the pipe holds: the first errorBytes kept, the rest dropped; at its end
    // the pipe is closed.
    void ReadErrors() {
        char piece[4096];
        while (errors_.Valid()) {
            ssize_t n = ::read(errors_.Get(), piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;  // nothing more for now
            if (n == 0) {
                errors_.Reset();
                return;
            }
            std::size_t room = errorBytes_ - std::min(errorBytes_, errorText_.size());
            errorText_.append(piece, std::min(room, std::size_t(n)));
        }
    }

    // Whether a member of the program's group still runs (a killed one may not have ended
    // yet, nor come to the server when its parent ended) or waits for the server to reap it.
    // Zombies of another parent outside the group are that parent's.
    bool GroupHasMembersToReap() const {
        const pid_t self = ::getpid();
        for (const ProcessInfo& process : ListProcesses())
            if (process.group == pid_ && (!process.Ended() || process.parent == self)) return true;
        return false;
    }

    // Reaps what of which (the program, or -group) has ended; true once the program is reaped.
    bool Reap(pid_t which, int flags, bool block = false) {
        // The group's other members are reaped after the program too.
        if (reaped_ && which > 0) return true;
        for (;;) {
            int status = 0;
            pid_t got = ::waitpid(which, &status, block ? 0 : WNOHANG | flags);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (got == pid_) {
                status_ = status;
                reaped_ = true;
            }
            if (which > 0) break;
        }
        return reaped_;
    }

    std::chrono::milliseconds grace_;
    std::size_t errorBytes_;
    pid_t pid_ = 0;
    bool reaped_ = false;
    int status_ = 0;
    int startError_ = 0;
    UniqueFd errors_;
    std::string errorText_;
};

// Splits bytes into lines piece by piece as SplitTextLines does: CR, LF or CR LF end a
// line, and a last line without an end counts.
class LineSplitter {
public:
    template <typename Line>
    void Feed(std::string_view bytes, Line&& line) {
        while (!bytes.empty()) {
            if (afterCr_ && bytes.front() == '\n') bytes.remove_prefix(1);
            afterCr_ = false;
            std::size_t end = bytes.find_first_of("\r\n");
            if (end == std::string_view::npos) {
                pending_.append(bytes);
                return;
            }
            pending_.append(bytes.substr(0, end));
            afterCr_ = bytes[end] == '\r';
            bytes.remove_prefix(end + 1);
            std::string text = std::move(pending_);
            pending_.clear();
            line(text);
        }
    }
    template <typename Line>
    void Finish(Line&& line) {
        if (!pending_.empty()) line(pending_);
        pending_.clear();
    }

private:
    std::string pending_;
    bool afterCr_ = false;
};

// Runs the lines of the output file as they are read, up to the first that ends the
// page: its step, or GoOn. withinLimit is false when the file held more than limit
// bytes; the lines before that have run.
ScriptStep RunOutputLines(PageRun& page, const UniqueFd& output, const std::string& name, uint64_t limit,
                          bool& withinLimit) {
    withinLimit = true;
    LineSplitter splitter;
    ScriptStep end = ScriptStep::GoOn();
    auto run = [&page, &end](const std::string& line) {
        if (end.GoesOn()) end = EndOfPage(page, RunScriptLine(page, line));
    };
    std::vector<char> piece(64 * 1024);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(output.Get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError("cannot read output/" + name);
        if (n == 0) break;
        total += uint64_t(n);
        if (total > limit) {
            withinLimit = false;
            return end;
        }
        splitter.Feed(std::string_view(piece.data(), std::size_t(n)), run);
        if (!end.GoesOn()) return end;
    }
    splitter.Finish(run);
    return end;
}

// The run was ended by the server: the client hears of it as a server error when nothing
// was sent yet, and the operator from one system-log line.
ScriptStep EndRunWithServerError(PageRun& page, const std::string& why) {
    page.site.monitor().AddSystemLogLine(why);
    return ScriptStep::Refuse(500);
}

// The working folder, opened without following a link in its own name: a link there is
// refused, once a run, in the system log.
UniqueFd OpenWorkingFolder(PageRun& page) {
    std::string path = page.site.AppDir() + "output";
    OwnFolder folder = OpenOwnFolder(path);
    if (folder.link) page.site.monitor().AddSystemLogLine(path + " is a link: not followed");
    return std::move(folder.fd);
}

// The output file the program wrote, taken from its folder at once, so a late write
// makes a new file that nobody reads. An invalid descriptor when there is none (or it
// is no regular file: a link is refused in the system log).
UniqueFd TakeOutputFile(PageRun& page, const UniqueFd& folder, const std::string& name) {
    UniqueFd file(::openat(folder.Get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    const int error = errno;
    struct stat info {};
    bool regular = file.Valid() && ::fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode);
    bool there = file.Valid() || error != ENOENT;
    if (there) ::unlinkat(folder.Get(), name.c_str(), 0);
    if (!file.Valid() && error == ELOOP)
        page.site.monitor().AddSystemLogLine("output/" + name + " is a link: not followed");
    else if (file.Valid() && !regular)
        return UniqueFd();
    else if (!file.Valid() && there)
        throw FileError("cannot open output/" + name);
    return file;
}

// The place of the page line whose #RUN this is (a nested run's too), as the notes to
// the page author name it.
std::string RunPlace(const PageRun& page, const std::string& name) {
    const ScriptState& script = page.Script;
    if (script.LineNumber == 0) return "#RUN " + name;
    return script.FileName + ":" + std::to_string(script.LineNumber);
}

void NoteNotStarted(PageRun& page, const std::string& name, int error) {
    std::optional<std::string> why = PluginProgramProblem(page.site.AppDir() + "plugins/", name);
    page.site.NoteForAuthor(RunPlace(page, name),
                                  "#RUN " + name + ": " +
                                      why.value_or("plugins/" + name + " cannot be started: " + std::strerror(error)));
}

// The first line of what the program wrote on standard error, control bytes shown.
std::string FirstErrorLine(std::string_view errors) {
    std::string_view line = errors.substr(0, errors.find_first_of("\r\n"));
    std::string shown;
    for (char c : line) shown += static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c;
    return shown;
}

// A program that failed (exit status, signal) or handed nothing back is told: what it
// wrote on standard error goes here, never into the page.
void NoteHowItEnded(PageRun& page, const std::string& name, const PluginProcess& process, bool wroteOutput) {
    const int status = process.Status();
    const std::string program = "plugins/" + name;
    std::string what;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        what = program + " exited with status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        what = program + " was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               ::sigabbrev_np(WTERMSIG(status)) + ")";
    if (what.empty()) {
        if (wroteOutput) return;
        page.site.NoteForAuthor(RunPlace(page, name),
                                      "#RUN " + name + ": " + program +
                                          " wrote nothing to its output file; write the page's lines into the file "
                                          "its first argument names (\"$1\"): what it prints is lost");
        return;
    }
    std::string first = FirstErrorLine(process.Errors());
    what += first.empty() ? " and wrote nothing on standard error" : ": " + first;
    if (!wroteOutput) what += " (no output file)";
    page.site.NoteForAuthor(RunPlace(page, name), "#RUN " + name + ": " + what);
}

// One cycle: start the program, wait for it, run what it handed back, up to a line
// that ends the page: its step, or GoOn. started is false when no program started.
ScriptStep RunCycle(PageRun& page, RunReservation& run, const std::string& name, const std::vector<std::string>& argv,
                    bool& started) {
    started = false;
    const Settings& settings = page.site.settings();
    PluginRuns& runs = page.site.plugins();
    UniqueFd folder = OpenWorkingFolder(page);
    if (!folder.Valid()) return ScriptStep::GoOn();
    const std::string& outputName = run.outputName();
    // A file of that name can only be left from an earlier start of the server.
    ::unlinkat(folder.Get(), outputName.c_str(), 0);
    PluginProcess process(runs, run, argv, folder, std::chrono::milliseconds(settings.PluginEndGraceMs),
                          settings.PluginErrorCaptureBytes);
    ServerCounters& counters = page.site.counters();
    if (!process.Started()) {
        if (process.StartError() != 0) {
            counters.PluginRan();
            counters.PluginFailed();
            NoteNotStarted(page, name, process.StartError());
        }
        return ScriptStep::GoOn();
    }
    started = true;
    counters.PluginRan();
    const WaitBounds bounds{page.Socket,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.PluginTimeLimitMs),
                            settings.PluginWatchMs,
                            folder,
                            outputName,
                            settings.PluginOutputLimitBytes};
    const RunEnd end = process.Wait(bounds);
    // A run that shut-down ended leaves no page to finish: without the plug-in's part it
    // would look complete, so the connection ends unanswered.
    const bool endedByShutDown = runs.Closing();
    if (end != RunEnd::Exited || endedByShutDown) {
        process.EndGroup();
        ::unlinkat(folder.Get(), outputName.c_str(), 0);
        run.Finish();
        if (end == RunEnd::ClientGone || endedByShutDown) return ScriptStep::Ended(0);
        counters.PluginFailed();
        if (end == RunEnd::TimeLimit)
            return EndRunWithServerError(page, "Plug-in " + name + " ran past " +
                                                   std::to_string(settings.PluginTimeLimitMs) + " ms: ended");
        return EndRunWithServerError(page, "Plug-in " + name + " wrote more than " +
                                               std::to_string(settings.PluginOutputLimitBytes) + " bytes: ended");
    }
    UniqueFd output = TakeOutputFile(page, folder, outputName);
    run.Finish();
    if (!WIFEXITED(process.Status()) || WEXITSTATUS(process.Status()) != 0) counters.PluginFailed();
    NoteHowItEnded(page, name, process, output.Valid());
    if (!output.Valid()) return ScriptStep::GoOn();
    ScriptState& script = page.Script;
    script.ScriptMode = true;
    bool keptInCondition = script.InCondition;
    script.InCondition = false;
    bool withinLimit = true;
    const ScriptStep step = RunOutputLines(page, output, outputName, settings.PluginOutputLimitBytes, withinLimit);
    if (!step.GoesOn()) return step;
    if (!withinLimit) {
        counters.PluginFailed();
        return EndRunWithServerError(page, "Plug-in " + name + " wrote more than " +
                                               std::to_string(settings.PluginOutputLimitBytes) + " bytes: ended");
    }
    script.InCondition = keptInCondition;
    return ScriptStep::GoOn();
}

}  // namespace

std::string PluginOutputName(const std::string& base, uint64_t run) {
    return base + "-" + std::to_string(run) + ".velk";
}

ScriptStep RunPlugin(PageRun& page, const std::string& name, const std::string& arguments) {
    if (!PluginNameAllowed(name)) return ScriptStep::GoOn();
    // Handed to the program, a NUL would cut the arguments short.
    if (HasNulByte(arguments)) return ScriptStep::GoOn();
    // A plug-in whose output runs itself would otherwise nest until the stack runs out.
    ScriptState& script = page.Script;
    if (script.PluginDepth >= page.site.settings().MaxPluginDepth) return ScriptStep::GoOn();
    DepthGuard depth(script.PluginDepth);

    PluginRuns& runs = page.site.plugins();
    const std::string& appDir = page.site.AppDir();
    const std::string base = name + std::to_string(page.ClientID);
    // The output name, argument 1, is the run's own.
    std::vector<std::string> argv{ToPlatformPath(appDir + "plugins\\" + name), std::string()};
    for (std::string& piece : SplitArguments(arguments)) argv.push_back(std::move(piece));

    for (;;) {
        std::optional<PluginRuns::Reservation> reservation = runs.Reserve(base);
        // Shut-down has begun: the page cannot be made whole.
        if (!reservation) return ScriptStep::Ended(0);
        RunReservation run(runs, std::move(*reservation));
        argv[1] = run.outputName();
        bool started = false;
        const ScriptStep step = RunCycle(page, run, name, argv, started);
        if (!step.GoesOn()) return step;
        // Nothing ran and nothing came back: repeating would only spin.
        if (!started) return ScriptStep::GoOn();
        if (!script.RealtimeMode) return ScriptStep::GoOn();
    }
}

PluginRuns::PluginRuns(std::string outputFolder) : outputFolder_(std::move(outputFolder)) { BecomeChildSubreaper(); }

std::optional<PluginRuns::Reservation> PluginRuns::Reserve(const std::string& base) {
    std::lock_guard lock(mutex_);
    if (closing_) return std::nullopt;
    uint64_t id = nextId_++;
    std::string name = PluginOutputName(base, id);
    runs_[id] = Run{name, 0, false};
    return Reservation{id, std::move(name)};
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

bool PluginRuns::Closing() {
    std::lock_guard lock(mutex_);
    return closing_;
}

void PluginRuns::Finish(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    if (it->second.group > 1 && ::kill(-it->second.group, 0) == 0)
        left_.push_back(LeftGroup{it->second.group, it->second.outputName});
    runs_.erase(it);
    // Only the groups: looking for ended sessions waits for the timer.
    for (const LeftGroup& left : left_)
        while (::waitpid(-left.group, nullptr, WNOHANG) > 0) {
        }
}

bool PluginRuns::ActiveMainLocked(pid_t pid) const {
    for (const auto& [id, run] : runs_)
        if (run.group == pid) return true;
    return false;
}

void PluginRuns::ReapOrphans() {
    std::lock_guard lock(mutex_);
    ReapLocked();
}

void PluginRuns::ReapLocked() {
    for (auto left = left_.begin(); left != left_.end();) {
        while (::waitpid(-left->group, nullptr, WNOHANG) > 0) {
        }
        if (::kill(-left->group, 0) != 0 && errno == ESRCH) {
            // A late output file of the run is nobody's now.
            OwnFolder folder = OpenOwnFolder(outputFolder_);
            if (folder.fd.Valid()) ::unlinkat(folder.fd.Get(), left->outputName.c_str(), 0);
            left = left_.erase(left);
        } else {
            ++left;
        }
    }
    // A program just started may end before its worker knows its pid: no reaping by pid then.
    for (const auto& [id, run] : runs_)
        if (run.starting) return;
    // Children in groups of their own (a plug-in's "setsid" child, come to the server when
    // its parent ended). Those in the server's own group are not the plug-ins' and a
    // running run's program is its worker's to reap.
    const pid_t self = ::getpid();
    const pid_t ownGroup = ::getpgrp();
    for (int round = 0; round < 1000; ++round) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        std::optional<ProcessInfo> ended = ReadProcessInfo(info.si_pid);
        if (ended && ended->group != ownGroup && !ActiveMainLocked(info.si_pid)) {
            ::waitpid(info.si_pid, nullptr, WNOHANG);
            continue;
        }
        // The first waiting child is not ours to reap: the others are found in /proc.
        for (const ProcessInfo& process : ListProcesses())
            if (process.parent == self && process.Ended() && process.group != ownGroup &&
                !ActiveMainLocked(process.pid))
                ::waitpid(process.pid, nullptr, WNOHANG);
        return;
    }
}

void PluginRuns::EndAll(std::chrono::milliseconds grace) {
    constexpr auto kPoll = std::chrono::milliseconds(5);
    auto deadline = std::chrono::steady_clock::now() + grace;
    std::set<pid_t> groupsSignalled;
    std::set<std::pair<pid_t, uint64_t>> signalled;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // Taken again on every round: a program may have been starting when the server began
    // to close, and what still runs may start more.
    bool killing = false;
    for (;;) {
        const int signal = killing ? SIGKILL : SIGTERM;
        std::vector<pid_t> groups;
        std::size_t programs = 0;  // the first groups: those of running runs, led by their programs
        bool starting = false;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, run] : runs_) {
                if (run.group > 1) groups.push_back(run.group);
                starting = starting || run.starting;
            }
            programs = groups.size();
            for (const LeftGroup& left : left_) groups.push_back(left.group);
        }
        for (pid_t group : groups)
            if (groupsSignalled.insert(group).second || killing) ::kill(-group, signal);
        std::vector<ProcessInfo> processes = PluginDescendants();
        // A program may have left its group for the server's own, where the descendants
        // are not looked for: until its worker reaps it, it is this process's child.
        for (std::size_t i = 0; i < programs; ++i)
            if (std::optional<ProcessInfo> program = ReadProcessInfo(groups[i]); program && program->parent == ::getpid())
                processes.push_back(*program);
        bool alive = starting;
        for (const ProcessInfo& process : processes) {
            if (process.Ended()) continue;
            alive = true;
            if (signalled.insert({process.pid, process.startTime}).second || killing) SignalProcess(process, signal);
        }
        {
            std::lock_guard lock(mutex_);
            ReapLocked();
        }
        if (!alive) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            // SIGKILL cannot be refused: one more grace is only for the last to go.
            if (killing) return;
            killing = true;
            deadline = std::chrono::steady_clock::now() + grace;
            continue;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace velk
