#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// What the script language takes, and what a page author most often writes instead:
// read by `velk-server --check` before a page runs and by the interpreter while it runs,
// so both tell a mistake in the same words.

// A directive word, in upper case ("#IF", "#RUN", ...).
bool IsDirectiveWord(std::string_view upperWord);
// Whether the line begins with a placeholder ("#ID", "#P1", "#VAR:x#", ...): such a line
// is a text line, whatever the placeholder's value.
bool BeginsWithPlaceholder(std::string_view line);
// "#ENDIF: no directive; did you mean #IFEND?", for a first word that is no directive.
std::string UnknownDirectiveNote(std::string_view word);
// For the HTML or system folder of the app folder when it is not there.
std::string MissingFolderNote(std::string_view folder);
// For the "#IF" or "#IFNOT" line that a file leaves open.
std::string UnclosedConditionNote(std::string_view ifLine);

// Why the program "#RUN name" would not start, or what it would not do, read without
// running it: nothing when nothing is wrong with it. pluginsFolder ends in "/".
std::optional<std::string> PluginProgramProblem(const std::string& pluginsFolder, const std::string& name);

struct CheckFinding {
    std::size_t line = 0;  // counted from 1
    std::string text;      // what is wrong, and what to write instead
    bool hint = false;     // fine as the language defines it, but seldom what was meant
};

// The findings of one script file's text, in line order. pluginsFolder (ending in "/")
// is where its "#RUN" programs are looked for; empty to look for none.
std::vector<CheckFinding> CheckScriptText(std::string_view text, const std::string& pluginsFolder);

// `velk-server --check [--hints] [PATH...]`: checks every .velk file below the paths (by
// default the HTML and system folders of appDir), one line per finding on out, then a
// summary line. Returns the exit status: 0 when nothing was found, 1 when something
// was, 2 for an argument it does not take (told on err). Runs no plug-in, writes no file.
int RunCheckCommand(const std::vector<std::string>& arguments, const std::string& appDir, std::ostream& out,
                    std::ostream& err);

}  // namespace velk
