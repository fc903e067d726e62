#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velk {

class AClientThread;

// "#RUN name arguments": starts AppDir + "plugins/" + name, waits for it, runs the lines
// of its output file in place of the line, and repeats while RealtimeMode is on.
void RunPlugin(AClientThread& client, const std::string& name, const std::string& arguments);

// The plug-in runs in progress on one server: the output name each one uses and the
// process group its program runs in.
class PluginRuns {
public:
    struct Reservation {
        uint64_t id = 0;
        std::string outputName;
    };

    // An output name for a run of the connection: base + ".velk", unless another
    // connection's run holds that name; then base + "_2.velk", "_3.velk", ... Runs of one
    // connection (nested ones) share names. Nothing once the server is closing.
    std::optional<Reservation> Reserve(int clientId, const std::string& base);
    // Around the start of the program: BeginStart is false once the server is closing;
    // Started records the program's process group (0 when it did not start).
    bool BeginStart(uint64_t id);
    void Started(uint64_t id, pid_t group);
    void Finish(uint64_t id);

    // Ends the programs still running: SIGTERM to each process group, SIGKILL to the
    // groups still there after grace. Runs reserved afterwards start nothing.
    void EndAll(std::chrono::milliseconds grace);

private:
    struct Run {
        int clientId = 0;
        std::string outputName;
        pid_t group = 0;
        bool starting = false;
    };

    std::mutex mutex_;
    std::map<uint64_t, Run> runs_;
    uint64_t nextId_ = 1;
    bool closing_ = false;
};

}  // namespace velk
