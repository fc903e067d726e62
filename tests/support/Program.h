#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/TestServer.h"
#include "util/fd.h"

namespace velk::test {

// A loopback port that was free a moment ago, outside the range the system hands out
// for port 0, so no other test is given it meanwhile.
int FreePort();

// velk-server started from a copy in a temporary app folder, with the test's own
// environment less DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM and every VELK_ variable,
// plus the settings given ("VELK_PORT=...") and the command-line arguments. Standard output and error go to files in
// the app folder. Killed and reaped if the test leaves it running.
class Program {
public:
    // Where standard output goes: the file stdout.txt, or a pipe the test reads (or not).
    enum class Stdout { File, Pipe };

    Program(const TempAppDir& dir, const std::vector<std::string>& settings,
            std::vector<std::string> arguments = {}, Stdout output = Stdout::File);
    Program(const TempAppDir& dir, const std::vector<std::string>& settings, Stdout output)
        : Program(dir, settings, {}, output) {}
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signal) const;
    // The exit status once the program has ended, or nothing when it did not in time.
    std::optional<int> WaitForExit();
    // True once the port answers; false when the program ended first or time ran out.
    bool WaitUntilListening(int port) const;
    std::string Errors() const { return dir_.Read("stderr.txt"); }
    std::string Output() const { return dir_.Read("stdout.txt"); }
    // The reading end of standard output with Stdout::Pipe (non-blocking), else -1.
    int OutputPipe() const { return pipe_.Get(); }
    // Closes the reading end: the program's writes to standard output then fail.
    void CloseOutputPipe() { pipe_.Reset(); }

private:
    const TempAppDir& dir_;
    pid_t pid_ = -1;
    UniqueFd pipe_;
};

}  // namespace velk::test
