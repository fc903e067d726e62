#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "script/script_state.h"

namespace velk {

struct PageRun;
class UniqueFd;

// Loads the file into ScriptLines, resets the script state and runs every line up to
// the first that ends the page; returns how the page goes on (GoOn, Ended once an
// "#END" has had its error page, or Refuse).
// The file is read from the descriptor it was opened as; fileName only names it in errors.
ScriptStep RunScriptFile(PageRun& page, const UniqueFd& file, const std::string& fileName, bool clearRealtime);
// The lines up to the first that ends the page, and its step (GoOn when every line ran);
// an "#END" comes back as it is (Abort), its error page not run.
ScriptStep StepScriptLines(PageRun& page, const std::vector<std::string>& lines);
// One line of a script as StepScriptLines takes it: substituted while ScriptMode is on,
// then interpreted. An "#END" comes back as Abort.
ScriptStep RunScriptLine(PageRun& page, std::string_view line);
// Carries out one line, already substituted when ScriptMode is on.
ScriptStep InterpretLine(PageRun& page, const std::string& line);

// Where a line goes, decided on the script state alone, which the mode switches, the end
// of a condition and the start of a script file change.
enum class LineRoute { Drop, Text, Directive };
LineRoute RouteLine(ScriptState& state, std::string_view line, std::string_view directiveWord);
// The state a script file starts in, its lines loaded.
void StartScriptFile(ScriptState& state, std::vector<std::string> lines, bool clearRealtime);

// The words of a line: the only separator is the blank. They point into the line.
struct LineWords {
    std::string_view first;       // before the first blank; the whole line without blank
    std::string_view argument;    // after the first blank up to the next
    std::string_view rest;        // after the second blank (or the first)
    std::string_view assignment;  // everything after the first blank
};
LineWords SplitLineWords(std::string_view line);

}  // namespace velk
