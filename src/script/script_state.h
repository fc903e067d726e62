#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk {

// The interpreter's part of a page run: the lines of the script file that runs
// and the flags that steer its lines. All off when a connection starts.
struct ScriptState {
    std::vector<std::string> ScriptLines;
    bool ScriptMode = false;
    bool InCondition = false;
    bool ConditionMet = false;
    bool RealtimeMode = false;
    // Set while an error page runs: an abort with a code then runs no error page again.
    bool InErrorPage = false;
    // Nesting depth of #RUN.
    int PluginDepth = 0;
    // Where the script file's line that runs stands, for the notes to the page author:
    // the file as the system log names it ("\\docs\\page.velk", "system\\404.velk"), the
    // line counted from 1 (0 outside a file), and the line that opened the condition.
    std::string FileName;
    std::size_t LineNumber = 0;
    std::size_t ConditionLine = 0;
};

// What a script step leaves to its driver: go on with the next line; an "#END" with its
// code, whose error page is still to run; the end of the page with a code, its error
// page run (0: unanswered, below 0: closed with its row as it stands); or a refusal of
// the request with a status.
struct ScriptStep {
    enum class Kind { GoOn, Abort, Ended, Refuse };
    Kind kind = Kind::GoOn;
    int32_t code = 0;

    static ScriptStep GoOn() { return {}; }
    static ScriptStep Abort(int32_t code) { return {Kind::Abort, code}; }
    static ScriptStep Ended(int32_t code) { return {Kind::Ended, code}; }
    static ScriptStep Refuse(int32_t status) { return {Kind::Refuse, status}; }
    bool GoesOn() const { return kind == Kind::GoOn; }
    bool operator==(const ScriptStep&) const = default;
};

}  // namespace velk
