#include "script/interpreter.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/Server.h"
#include "core/client.h"
#include "http/request.h"
#include "script/placeholders.h"
#include "script/plugin.h"
#include "util/WinFunc.h"

namespace velk {

namespace {

constexpr int32_t kDefaultEndCode = 404;
constexpr int32_t kDefaultSleepMs = 1000;

void AppendTextLine(AClientThread& client, const std::string& line) {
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

void RunDirective(AClientThread& client, const std::string& word, const LineWords& words) {
    VariableStore& variables = client.server().variables();
    if (word == "#RUN") {
        RunPlugin(client, std::string(words.argument), std::string(words.rest));
    } else if (word == "#END") {
        client.AbortConnection(ParseInt32(words.argument).value_or(kDefaultEndCode));
    } else if (word == "#SENDBUFFER") {
        client.SendBody();
        client.ResponseBody.Clear();
    } else if (word == "#REALTIME") {
        client.RealtimeMode = true;
    } else if (word == "#NOREALTIME") {
        client.RealtimeMode = false;
    } else if (word == "#SENDSMALLHEAD") {
        client.ResponseHead = OkResponseHead();
        client.SendHead();
    } else if (word == "#SLEEP") {
        Sleep(ParseInt32(words.argument).value_or(kDefaultSleepMs), client.server().settings().SleepLimitMs);
    } else if (word == "#SET") {
        // A visitor's variables have a ceiling, like a line: past it the connection ends.
        if (!variables.SetVariable(words.assignment, client.PeerIP)) client.AbortConnection(0);
    } else if (word == "#IF") {
        client.InCondition = true;
        client.ConditionMet = variables.TestVariable(words.argument, client.PeerIP);
    } else if (word == "#IFNOT") {
        client.InCondition = true;
        client.ConditionMet = !variables.TestVariable(words.argument, client.PeerIP);
    }
    // Any other word, "#IFEND" included, has no further effect.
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

void InterpretLine(AClientThread& client, const std::string& line) {
    if (line.empty()) return;
    if (line.size() >= 2 && line[0] == '/' && line[1] == '/') return;

    LineWords words = SplitLineWords(line);
    const std::string word = DirectiveWord(words.first);

    if (word == "#SCRIPT") {
        client.ScriptMode = true;
        return;
    }
    if (word == "#NOSCRIPT") {
        client.ScriptMode = false;
        return;
    }
    if (!client.ScriptMode) {
        AppendTextLine(client, line);
        return;
    }
    if (word == "#IFEND") client.InCondition = false;
    if (client.InCondition && !client.ConditionMet) return;
    if (line[0] != '#') {
        AppendTextLine(client, line);
        return;
    }
    RunDirective(client, word, words);
}

void RunScriptLines(AClientThread& client, const std::vector<std::string>& lines) {
    const std::size_t count = lines.size();
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        std::string line = client.ScriptMode ? SubstituteLine(client, lines[i]) : lines[i];
        InterpretLine(client, line);
    }
}

void RunScriptFile(AClientThread& client, const UniqueFd& file, const std::string& fileName, bool clearRealtime) {
    client.ScriptLines = SplitTextLines(ReadWholeFile(file, fileName));
    client.ScriptMode = true;
    client.InCondition = false;
    if (clearRealtime) client.RealtimeMode = false;
    RunScriptLines(client, client.ScriptLines);
}

}  // namespace velk
