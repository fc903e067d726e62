#include "script/interpreter.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "http/response.h"
#include "http/status.h"
#include "script/check.h"
#include "script/error_pages.h"
#include "script/page.h"
#include "script/placeholders.h"
#include "script/plugin.h"
#include "script/site.h"
#include "state/variables.h"
#include "state/visitors.h"
#include "util/Settings.h"
#include "util/fd.h"
#include "util/text.h"

namespace velk {

namespace {

constexpr int32_t kDefaultEndCode = 404;
constexpr int32_t kDefaultSleepMs = 1000;

void AppendTextLine(PageRun& page, std::string_view line) {
    page.response.Body.Append(line);
    page.response.Body.Append("\r");
}

void Sleep(int32_t milliseconds, int32_t limit) {
    // Zero and negative pauses do not pause at all.
    milliseconds = std::min(milliseconds, limit);
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The first word in upper case when it could be a directive word; a longer one never is.
std::string DirectiveWord(std::string_view first) {
    constexpr std::size_t kLongestDirective = 14;  // "#SENDSMALLHEAD"
    return first.size() > kLongestDirective ? std::string() : AsciiUpperCase(first);
}

// The place of the file's line that runs, as a note names it.
std::string NotePlace(const ScriptState& state, std::size_t line) {
    return state.FileName + ":" + std::to_string(line);
}

// A word that is no directive is dropped, as the language says; the author hears of it,
// unless a placeholder made the line begin with "#" or the line came from a plug-in.
void NoteUnknownDirective(PageRun& page, std::string_view word) {
    const ScriptState& state = page.Script;
    if (state.PluginDepth > 0 || state.LineNumber == 0 || state.LineNumber > state.ScriptLines.size()) return;
    if (BeginsWithPlaceholder(state.ScriptLines[state.LineNumber - 1])) return;
    page.site.NoteForAuthor(NotePlace(state, state.LineNumber), UnknownDirectiveNote(word));
}

void OpenCondition(ScriptState& state) {
    if (!state.InCondition && state.PluginDepth == 0) state.ConditionLine = state.LineNumber;
    state.InCondition = true;
}

ScriptStep RunDirective(PageRun& page, const std::string& word, const LineWords& words) {
    ScriptState& state = page.Script;
    VariableStore& variables = page.site.variables();
    if (word == "#RUN") {
        return RunPlugin(page, std::string(words.argument), std::string(words.rest));
    } else if (word == "#END") {
        return ScriptStep::Abort(ParseInt32(words.argument).value_or(kDefaultEndCode));
    } else if (word == "#SENDBUFFER") {
        if (!page.output.SendBody()) return ScriptStep::Ended(0);
        page.response.Body.Clear();
    } else if (word == "#REALTIME") {
        state.RealtimeMode = true;
    } else if (word == "#NOREALTIME") {
        state.RealtimeMode = false;
    } else if (word == "#SENDSMALLHEAD") {
        // One head per answer: a second "#SENDSMALLHEAD" sends none.
        if (!page.output.HeadSent()) {
            page.response.Head = ResponseHeadFor(Status::Ok);
            if (!page.output.SendHead()) return ScriptStep::Ended(0);
        }
    } else if (word == "#SLEEP") {
        Sleep(ParseInt32(words.argument).value_or(kDefaultSleepMs), page.site.settings().SleepLimitMs);
    } else if (word == "#SET") {
        // A visitor's variables have a ceiling: past it the request is refused.
        if (!page.site.visitors().SetVariable(words.assignment, page.PeerIP))
            return ScriptStep::Refuse(Status::InsufficientStorage);
    } else if (word == "#IF") {
        OpenCondition(state);
        state.ConditionMet = variables.TestVariable(words.argument, page.PeerIP);
    } else if (word == "#IFNOT") {
        OpenCondition(state);
        state.ConditionMet = !variables.TestVariable(words.argument, page.PeerIP);
    } else if (word != "#IFEND") {
        NoteUnknownDirective(page, words.first);
    }
    // Any other word, "#IFEND" included, has no further effect.
    return ScriptStep::GoOn();
}

}  // namespace

LineWords SplitLineWords(std::string_view line) {
    LineWords words;
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) {
        words.first = words.argument = words.rest = words.assignment = line;
        return words;
    }
    std::string_view after = line.substr(first + 1);
    words.first = line.substr(0, first);
    words.assignment = after;
    std::size_t second = after.find(' ');
    words.argument = after.substr(0, second);
    words.rest = second == std::string_view::npos ? after : after.substr(second + 1);
    return words;
}

LineRoute RouteLine(ScriptState& state, std::string_view line, std::string_view directiveWord) {
    if (line.empty()) return LineRoute::Drop;
    if (line.size() >= 2 && line[0] == '/' && line[1] == '/') return LineRoute::Drop;
    if (directiveWord == "#SCRIPT") {
        state.ScriptMode = true;
        return LineRoute::Drop;
    }
    if (directiveWord == "#NOSCRIPT") {
        state.ScriptMode = false;
        return LineRoute::Drop;
    }
    if (!state.ScriptMode) return LineRoute::Text;
    if (directiveWord == "#IFEND") state.InCondition = false;
    if (state.InCondition && !state.ConditionMet) return LineRoute::Drop;
    return line[0] == '#' ? LineRoute::Directive : LineRoute::Text;
}

ScriptStep InterpretLine(PageRun& page, const std::string& line) {
    const LineWords words = SplitLineWords(line);
    const std::string word = DirectiveWord(words.first);
    switch (RouteLine(page.Script, line, word)) {
        case LineRoute::Drop:
            return ScriptStep::GoOn();
        case LineRoute::Text:
            AppendTextLine(page, line);
            return ScriptStep::GoOn();
        case LineRoute::Directive:
            break;
    }
    return RunDirective(page, word, words);
}

ScriptStep RunScriptLine(PageRun& page, std::string_view line) {
    if (!page.Script.ScriptMode) return InterpretLine(page, std::string(line));
    std::optional<std::string> substituted =
        SubstitutePlaceholders(page, line, page.site.settings().MaxLineBytes);
    // A line that would grow past the line ceiling: the server cannot make the page.
    if (!substituted) return ScriptStep::Refuse(Status::InternalError);
    return InterpretLine(page, *substituted);
}

namespace {

// numbered: the lines are a script file's, and each one's number is kept while it runs.
ScriptStep StepLines(PageRun& page, const std::vector<std::string>& lines, bool numbered) {
    const std::size_t count = lines.size();
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        if (numbered) page.Script.LineNumber = i + 1;
        const ScriptStep step = RunScriptLine(page, lines[i]);
        if (!step.GoesOn()) return step;
    }
    return ScriptStep::GoOn();
}

// The file as the system log names it: beneath HTML as the request names it, else
// beneath the app folder.
std::string ShownFileName(const PageRun& page, const std::string& fileName) {
    const std::string& root = page.DocumentRoot;
    if (!root.empty() && fileName.starts_with(root)) return fileName.substr(root.size());
    const std::string& appDir = page.site.AppDir();
    if (fileName.starts_with(appDir)) return fileName.substr(appDir.size());
    return fileName;
}

}  // namespace

ScriptStep StepScriptLines(PageRun& page, const std::vector<std::string>& lines) {
    return StepLines(page, lines, false);
}

void StartScriptFile(ScriptState& state, std::vector<std::string> lines, bool clearRealtime) {
    state.ScriptLines = std::move(lines);
    state.ScriptMode = true;
    state.InCondition = false;
    state.ConditionLine = 0;
    if (clearRealtime) state.RealtimeMode = false;
}

ScriptStep RunScriptFile(PageRun& page, const UniqueFd& file, const std::string& fileName, bool clearRealtime) {
    ScriptState& state = page.Script;
    StartScriptFile(state, SplitTextLines(ReadWholeFile(file, fileName)), clearRealtime);
    state.FileName = ShownFileName(page, fileName);
    const ScriptStep step = StepLines(page, state.ScriptLines, true);
    state.LineNumber = 0;
    if (!step.GoesOn()) return EndOfPage(page, step);
    // A condition left open at the end hides the rest of the file when it failed.
    if (state.InCondition && state.ConditionLine > 0 && state.ConditionLine <= state.ScriptLines.size())
        page.site.NoteForAuthor(NotePlace(state, state.ConditionLine),
                                      UnclosedConditionNote(state.ScriptLines[state.ConditionLine - 1]));
    return ScriptStep::GoOn();
}

}  // namespace velk
