#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "script/script_state.h"

namespace velk {

struct PageRun;

// "#RUN name arguments": starts AppDir + "plugins/" + name, waits for it, runs the lines
// of its output file in place of the line, and repeats while RealtimeMode is on. Returns
// GoOn, or the step that ends the page (a line of the output's, a run the server ended).
ScriptStep RunPlugin(PageRun& page, const std::string& name, const std::string& arguments);

// The output name of one run: base, "-", the run's number, ".velk" ("clock3-17.velk").
std::string PluginOutputName(const std::string& base, uint64_t run);

// The plug-in runs of one server: the number and output name of each, the process group
// its program runs in, and the processes that ended runs left behind. The process is
// made the child subreaper, so whatever a program starts stays the server's descendant
// and ends with it.
class PluginRuns {
public:
    // outputFolder: where the programs write their output (AppDir + "output").
    explicit PluginRuns(std::string outputFolder);

    struct Reservation {
        uint64_t id = 0;
        std::string outputName;
    };

    // A run with a number that no run of this server had before, and its output name.
    // Nothing once the server is closing.
    std::optional<Reservation> Reserve(const std::string& base);
    // Around the start of the program: BeginStart is false once the server is closing;
    // Started records the program's process group (0 when it did not start).
    bool BeginStart(uint64_t id);
    void Started(uint64_t id, pid_t group);
    // The run is over and its program reaped. What is left of its process group is
    // reaped as it ends, and a late output file is removed once the group is gone.
    void Finish(uint64_t id);
    bool Closing();

    // Reaps the processes that ended runs left behind (orphans now the server's own).
    void ReapOrphans();

    // Ends every descendant that a plug-in started, orphans and those in sessions of their
    // own included: SIGTERM, SIGKILL to those still there after grace. Runs reserved
    // afterwards start nothing.
    void EndAll(std::chrono::milliseconds grace);

private:
    struct Run {
        std::string outputName;
        pid_t group = 0;
        bool starting = false;
    };
    struct LeftGroup {
        pid_t group = 0;
        std::string outputName;
    };

    // With the lock held.
    void ReapLocked();
    bool ActiveMainLocked(pid_t pid) const;

    std::string outputFolder_;
    std::mutex mutex_;
    std::map<uint64_t, Run> runs_;
    std::vector<LeftGroup> left_;
    uint64_t nextId_ = 1;
    bool closing_ = false;
};

}  // namespace velk
