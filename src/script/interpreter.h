#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk {

class AClientThread;
class UniqueFd;

// Loads the file into ScriptLines, resets the script state and runs every line.
// The file is read from the descriptor it was opened as; fileName only names it in errors.
void RunScriptFile(AClientThread& client, const UniqueFd& file, const std::string& fileName, bool clearRealtime);
void RunScriptLines(AClientThread& client, const std::vector<std::string>& lines);
void InterpretLine(AClientThread& client, const std::string& line);

// The words of a line: the only separator is the blank. They point into the line.
struct LineWords {
    std::string_view first;       // before the first blank; the whole line without blank
    std::string_view argument;    // after the first blank up to the next
    std::string_view rest;        // after the second blank (or the first)
    std::string_view assignment;  // everything after the first blank
};
LineWords SplitLineWords(std::string_view line);

}  // namespace velk
