#include "script/interpreter.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "core/Server.h"
#include "core/connection.h"
#include "http/status.h"
#include "script/check.h"
#include "script/placeholders.h"
#include "script/plugin.h"
#include "util/fd.h"
#include "util/text.h"

namespace velk {

namespace {

constexpr int32_t kDefaultEndCode = 404;
constexpr int32_t kDefaultSleepMs = 1000;

void AppendTextLine(Connection& client, std::string_view line) {
    client.AppendToBody(line);
    client.AppendToBody("\r");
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
void NoteUnknownDirective(Connection& client, std::string_view word) {
    const ScriptState& state = client.Script;
    if (state.PluginDepth > 0 || state.LineNumber == 0 || state.LineNumber > state.ScriptLines.size()) return;
    if (BeginsWithPlaceholder(state.ScriptLines[state.LineNumber - 1])) return;
    client.server().NoteForAuthor(NotePlace(state, state.LineNumber), UnknownDirectiveNote(word));
}

void OpenCondition(ScriptState& state) {
    if (!state.InCondition && state.PluginDepth == 0) state.ConditionLine = state.LineNumber;
    state.InCondition = true;
}

ScriptStep RunDirective(Connection& client, const std::string& word, const LineWords& words) {
    ScriptState& state = client.Script;
    VariableStore& variables = client.server().variables();
    if (word == "#RUN") {
        RunPlugin(client, std::string(words.argument), std::string(words.rest));
    } else if (word == "#END") {
        return ScriptStep::Abort(ParseInt32(words.argument).value_or(kDefaultEndCode));
    } else if (word == "#SENDBUFFER") {
        client.SendBody();
        client.ResponseBody.Clear();
    } else if (word == "#REALTIME") {
        state.RealtimeMode = true;
    } else if (word == "#NOREALTIME") {
        state.RealtimeMode = false;
    } else if (word == "#SENDSMALLHEAD") {
        // One head per answer: a second "#SENDSMALLHEAD" sends none.
        if (!client.HeadSent()) {
            client.ResponseHead = ResponseHeadFor(Status::Ok);
            client.SendHead();
        }
    } else if (word == "#SLEEP") {
        Sleep(ParseInt32(words.argument).value_or(kDefaultSleepMs), client.server().settings().SleepLimitMs);
    } else if (word == "#SET") {
        // A visitor's variables have a ceiling: past it the request is refused.
        if (!client.server().visitors().SetVariable(words.assignment, client.PeerIP))
            return ScriptStep::Refuse(Status::InsufficientStorage);
    } else if (word == "#IF") {
        OpenCondition(state);
        state.ConditionMet = variables.TestVariable(words.argument, client.PeerIP);
    } else if (word == "#IFNOT") {
        OpenCondition(state);
        state.ConditionMet = !variables.TestVariable(words.argument, client.PeerIP);
    } else if (word != "#IFEND") {
        NoteUnknownDirective(client, words.first);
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

ScriptStep InterpretLine(Connection& client, const std::string& line) {
    const LineWords words = SplitLineWords(line);
    const std::string word = DirectiveWord(words.first);
    switch (RouteLine(client.Script, line, word)) {
        case LineRoute::Drop:
            return ScriptStep::GoOn();
        case LineRoute::Text:
            AppendTextLine(client, line);
            return ScriptStep::GoOn();
        case LineRoute::Directive:
            break;
    }
    return RunDirective(client, word, words);
}

ScriptStep RunScriptLine(Connection& client, std::string_view line) {
    if (!client.Script.ScriptMode) return InterpretLine(client, std::string(line));
    std::optional<std::string> substituted =
        SubstitutePlaceholders(client, line, client.server().settings().MaxLineBytes);
    // A line that would grow past the line ceiling: the server cannot make the page.
    if (!substituted) return ScriptStep::Refuse(Status::InternalError);
    return InterpretLine(client, *substituted);
}

namespace {

// numbered: the lines are a script file's, and each one's number is kept while it runs.
ScriptStep StepLines(Connection& client, const std::vector<std::string>& lines, bool numbered) {
    const std::size_t count = lines.size();
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        if (numbered) client.Script.LineNumber = i + 1;
        const ScriptStep step = RunScriptLine(client, lines[i]);
        if (step.kind != ScriptStep::Kind::GoOn) return step;
    }
    return ScriptStep::GoOn();
}

// The file as the system log names it: beneath HTML as the request names it, else
// beneath the app folder.
std::string ShownFileName(const Connection& client, const std::string& fileName) {
    const std::string& root = client.DocumentRoot;
    if (!root.empty() && fileName.starts_with(root)) return fileName.substr(root.size());
    const std::string& appDir = client.server().AppDir();
    if (fileName.starts_with(appDir)) return fileName.substr(appDir.size());
    return fileName;
}

}  // namespace

ScriptStep StepScriptLines(Connection& client, const std::vector<std::string>& lines) {
    return StepLines(client, lines, false);
}

void RunScriptLines(Connection& client, const std::vector<std::string>& lines) {
    const ScriptStep step = StepScriptLines(client, lines);
    if (step.kind == ScriptStep::Kind::Abort) client.AbortConnection(step.code);
    if (step.kind == ScriptStep::Kind::Refuse) client.RefuseRequest(step.code);
}

void StartScriptFile(ScriptState& state, std::vector<std::string> lines, bool clearRealtime) {
    state.ScriptLines = std::move(lines);
    state.ScriptMode = true;
    state.InCondition = false;
    state.ConditionLine = 0;
    if (clearRealtime) state.RealtimeMode = false;
}

void RunScriptFile(Connection& client, const UniqueFd& file, const std::string& fileName, bool clearRealtime) {
    ScriptState& state = client.Script;
    StartScriptFile(state, SplitTextLines(ReadWholeFile(file, fileName)), clearRealtime);
    state.FileName = ShownFileName(client, fileName);
    const ScriptStep step = StepLines(client, state.ScriptLines, true);
    state.LineNumber = 0;
    if (step.kind == ScriptStep::Kind::Abort) client.AbortConnection(step.code);
    if (step.kind == ScriptStep::Kind::Refuse) client.RefuseRequest(step.code);
    // A condition left open at the end hides the rest of the file when it failed.
    if (state.InCondition && state.ConditionLine > 0 && state.ConditionLine <= state.ScriptLines.size())
        client.server().NoteForAuthor(NotePlace(state, state.ConditionLine),
                                      UnclosedConditionNote(state.ScriptLines[state.ConditionLine - 1]));
}

}  // namespace velk
