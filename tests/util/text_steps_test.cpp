// The text steps of a request, one table each, called in the process: no server listens
// and no socket is made. Every row carries its own line number, so a failure names it.
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/request.h"
#include "script/interpreter.h"
#include "script/placeholders.h"
#include "support/OfflineClient.h"
#include "support/cases/substitute.h"
#include "util/text.h"

namespace velk::test {
namespace {

using namespace std::string_literals;

// Runs check on every row, each failure named by the row's line.
template <class Rows, class Check>
void ForEachRow(const Rows& rows, Check check) {
    for (const auto& row : rows) {
        // The trace lasts until the end of this loop body, so an expectation that fails inside
        // check, a lambda shared by the whole table, is reported with the line of the row that
        // broke it.
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        check(row);
    }
}

// The whole text must be a decimal number: one optional sign, then digits, with leading zeros
// allowed. Blanks on either side, trailing letters and a hex prefix give no value. A number
// outside the 32-bit range gives none either, instead of wrapping: 2147483647 is read, 2147483648
// is not.
TEST(TextSteps, ParseInt32) {
    struct Row {
        int line;
        std::string text;
        std::optional<int32_t> value;
    };
    const std::vector<Row> rows = {
        {__LINE__, "0", 0},
        {__LINE__, "404", 404},
        {__LINE__, "-3", -3},
        {__LINE__, "+7", 7},
        {__LINE__, "007", 7},
        {__LINE__, "2147483647", INT32_MAX},
        {__LINE__, "2147483648", std::nullopt},
        {__LINE__, "-2147483648", INT32_MIN},
        {__LINE__, "-2147483649", std::nullopt},
        {__LINE__, "99999999999999999999999", std::nullopt},
        {__LINE__, "", std::nullopt},
        {__LINE__, "-", std::nullopt},
        {__LINE__, "--1", std::nullopt},
        {__LINE__, " 5", std::nullopt},
        {__LINE__, "5 ", std::nullopt},
        {__LINE__, "12abc", std::nullopt},
        {__LINE__, "2s", std::nullopt},
        {__LINE__, "0x10", std::nullopt},
    };
    ForEachRow(rows, [&](const Row& row) { EXPECT_EQ(ParseInt32(row.text), row.value); });
}

// CR LF, CR alone and LF alone each end one line, and an end at the very end of the text opens no
// further line: "a\n" is one line, while "\n" is one empty line.
TEST(TextSteps, SplitTextLines) {
    struct Row {
        int line;
        std::string text;
        std::vector<std::string> lines;
    };
    // Only CR followed by LF counts as a pair. In "a\n\r" the LF ends "a" and the CR then ends an
    // empty line; in "a\r\r\nb" the first CR ends "a" and the pair after it ends an empty line.
    // The last row needs the s suffix, since a plain literal would be cut at its zero byte.
    const std::vector<Row> rows = {
        {__LINE__, "", {}},
        {__LINE__, "a", {"a"}},
        {__LINE__, "a\r\nb", {"a", "b"}},
        {__LINE__, "a\nb", {"a", "b"}},
        {__LINE__, "a\rb", {"a", "b"}},
        {__LINE__, "a\r\n", {"a"}},
        {__LINE__, "a\n", {"a"}},
        {__LINE__, "\n", {""}},
        {__LINE__, "a\n\nb", {"a", "", "b"}},
        {__LINE__, "a\r\n\r\nb", {"a", "", "b"}},
        {__LINE__, "a\n\r", {"a", ""}},
        {__LINE__, "a\r\r\nb", {"a", "", "b"}},
        {__LINE__, " a \t", {" a \t"}},
        {__LINE__, "x\0y\n"s, {"x\0y"s}},
    };
    ForEachRow(rows, [&](const Row& row) { EXPECT_EQ(SplitTextLines(row.text), row.lines); });
}

// Words are cut at single spaces, not at runs of blanks or at tabs. The assignment is all that
// follows the first space, the argument runs from there to the second space, and the rest is what
// follows the second. Where a space is missing, the text after the last one found stands in: "#END
// 500" gives "500" three times, and "#END" alone gives itself for every part.
TEST(TextSteps, SplitLineWords) {
    struct Row {
        int line;
        std::string text;
        std::string first, argument, rest, assignment;
    };
    const std::vector<Row> rows = {
        {__LINE__, "", "", "", "", ""},
        {__LINE__, "#END", "#END", "#END", "#END", "#END"},
        {__LINE__, "#END 500", "#END", "500", "500", "500"},
        {__LINE__, "#IF name=a b", "#IF", "name=a", "b", "name=a b"},
        {__LINE__, "#RUN prog a b c", "#RUN", "prog", "a b c", "prog a b c"},
        {__LINE__, " #IF x=1", "", "#IF", "x=1", "#IF x=1"},
        {__LINE__, "#SET  x=1", "#SET", "", "x=1", " x=1"},
        {__LINE__, "#END ", "#END", "", "", ""},
        {__LINE__, "#IF\tx=1", "#IF\tx=1", "#IF\tx=1", "#IF\tx=1", "#IF\tx=1"},
    };
    ForEachRow(rows, [&](const Row& row) {
        const LineWords words = SplitLineWords(row.text);
        EXPECT_EQ(words.first, row.first);
        EXPECT_EQ(words.argument, row.argument);
        EXPECT_EQ(words.rest, row.rest);
        EXPECT_EQ(words.assignment, row.assignment);
    });
}

// Where a line goes, on the script state alone: the condition is tested after the mode,
// and only the mode switches and "#IFEND" act inside a failed block.
TEST(TextSteps, RouteLine) {
    struct Row {
        int line;
        bool scriptMode, inCondition, conditionMet;
        std::string text;
        LineRoute route;
        // RouteLine changes the state besides returning a route, so both are checked: "#NOSCRIPT"
        // in a failed block is dropped, yet it leaves the script mode off.
        bool scriptModeAfter, inConditionAfter;
    };
    using enum LineRoute;
    // Pairs of rows differ in one thing. "#ifend" closes a failed block in script mode, but with
    // the mode off "#IFEND" is plain text and the block stays open. An "#IF" inside a failed block
    // is dropped, so it opens no block of its own. A leading space turns "#SET" into text, and a
    // single "/" is no comment.
    const std::vector<Row> rows = {
        {__LINE__, true, false, false, "", Drop, true, false},
        {__LINE__, true, false, false, "// #END", Drop, true, false},
        {__LINE__, true, false, false, "/", Text, true, false},
        {__LINE__, true, false, false, "text", Text, true, false},
        {__LINE__, true, false, false, "#SET x=1", Directive, true, false},
        {__LINE__, true, false, false, " #SET x=1", Text, true, false},
        {__LINE__, true, true, false, "text", Drop, true, true},
        {__LINE__, true, true, false, "#IF x=1", Drop, true, true},
        {__LINE__, true, true, false, "#ifend", Directive, true, false},
        {__LINE__, true, true, true, "text", Text, true, true},
        {__LINE__, true, true, false, "#NOSCRIPT", Drop, false, true},
        {__LINE__, false, true, false, "#IFEND", Text, false, true},
        {__LINE__, false, true, false, "#SCRIPT", Drop, true, true},
        {__LINE__, false, false, false, "#menu { color: red }", Text, false, false},
    };
    ForEachRow(rows, [&](const Row& row) {
        ScriptState state;
        state.ScriptMode = row.scriptMode;
        state.InCondition = row.inCondition;
        state.ConditionMet = row.conditionMet;
        // The word is passed in upper case and the line as written, so the "#ifend" row reaches
        // RouteLine with the word "#IFEND".
        const std::string word = AsciiUpperCase(SplitLineWords(row.text).first);
        EXPECT_EQ(RouteLine(state, row.text, word), row.route);
        EXPECT_EQ(state.ScriptMode, row.scriptModeAfter);
        EXPECT_EQ(state.InCondition, row.inConditionAfter);
    });
}

// The values of Cookie, Authorization and Proxy-Authorization must not reach the history. The
// names match in any case but only as a whole, so "X-Cookie" and "Cookies" keep their values. The
// name stays as it was sent, ": ***" replaces the rest even where no space followed the colon, and
// a last line without CR LF is masked too, with no line end added.
TEST(TextSteps, HeadForHistory) {
    struct Row {
        int line;
        std::string head;
        std::string kept;
    };
    const std::vector<Row> rows = {
        {__LINE__, "", ""},
        {__LINE__, "GET /a HTTP/1.1\r\nHost: x\r\n", "GET /a HTTP/1.1\r\nHost: x\r\n"},
        {__LINE__, "Cookie: s=1\r\n", "Cookie: ***\r\n"},
        {__LINE__, "COOKIE:s=1\r\n", "COOKIE: ***\r\n"},
        {__LINE__, "authorization: Basic eA==\r\n", "authorization: ***\r\n"},
        {__LINE__, "Proxy-Authorization: Bearer t\r\n", "Proxy-Authorization: ***\r\n"},
        {__LINE__, "X-Cookie: v\r\nCookies: v\r\n", "X-Cookie: v\r\nCookies: v\r\n"},
        {__LINE__, "Cookie: a\r\nHost: h\r\n", "Cookie: ***\r\nHost: h\r\n"},
        {__LINE__, "Host: h\r\nCookie: s=1", "Host: h\r\nCookie: ***"},
        // A bare LF does not end a head line: the masked line runs on to the CR LF.
        {__LINE__, "Cookie: a\nHost: h\r\nX: y\r\n", "Cookie: ***\r\nX: y\r\n"},
    };
    ForEachRow(rows, [&](const Row& row) { EXPECT_EQ(HeadForHistory(row.head), row.kept); });
}

// GoogleTest builds a new fixture for each test, so both tests start from the same variables, and
// a path that one of them edits never reaches the other.
class Placeholders : public ::testing::Test, protected OfflineClient {
protected:
    Placeholders() {
        for (const char* assignment : cases::kSubstituteVariables) Set(assignment);
    }
};

TEST_F(Placeholders, SubstitutePlaceholders) {
    ForEachRow(cases::kSubstituteRows, [&](const cases::SubstituteRow& row) {
        client.Page.Target = row.requestPath;
        // A row without a result expects nullopt, which differs from an empty string; the string
        // is built only where the row has one.
        const std::optional<std::string> result = row.result ? std::optional<std::string>(row.result) : std::nullopt;
        EXPECT_EQ(SubstitutePlaceholders(client.Page, row.text, row.limit), result);
    });
}

// A long path edited where it stands, at the same size, is read afresh: a change at its
// start, at its end, or at a byte in between.
TEST_F(Placeholders, LongPathEditedInPlaceIsReadAgain) {
    std::string& target = client.Page.Target;
    // The sizes add up to 5000: 10 bytes up to "a=", 4958 of x, 3 for "&t=" and 29 of z. The value
    // of t therefore starts at byte 4971.
    target = "\\p.velk?a=" + std::string(5000 - 10 - 32, 'x') + "&t=" + std::string(29, 'z');
    ASSERT_EQ(target.size(), 5000u);
    const char* const data = target.data();
    const std::string z29(29, 'z');
    EXPECT_EQ(SubstitutePlaceholders(client.Page, "[#P2|#P3]", SIZE_MAX), "[" + z29 + "|#P3]");
    // Overwrites three bytes instead of inserting them, so the size stays 5000 while the value
    // around them is split and every later parameter moves up by one number.
    auto insertParameter = [&](std::size_t at, char name) {
        target[at] = '&';
        target[at + 1] = name;
        target[at + 2] = '=';
    };
    // 5000 / 65 is 76, inside the run of x: a is split in two and t moves from #P2 to #P3. A
    // result kept from the call before would still show it as #P2.
    insertParameter(5000 / 65, 'q');  // a byte between the ends
    EXPECT_EQ(SubstitutePlaceholders(client.Page, "[#P3|#P4]", SIZE_MAX), "[" + z29 + "|#P4]");
    insertParameter(20, 'r');  // the start
    EXPECT_EQ(SubstitutePlaceholders(client.Page, "[#P4|#P5]", SIZE_MAX), "[" + z29 + "|#P5]");
    // Byte 4990 lies 19 bytes into the value of t, so t keeps 19 of its z; "&s=" takes three, and
    // the last 7 become the value of #P5.
    insertParameter(5000 - 10, 's');  // the end
    EXPECT_EQ(SubstitutePlaceholders(client.Page, "[#P4|#P5]", SIZE_MAX), "[" + std::string(19, 'z') + "|zzzzzzz]");
    // Unchanged, the path is read as it was last.
    EXPECT_EQ(SubstitutePlaceholders(client.Page, "[#P5]", SIZE_MAX), "[zzzzzzz]");
    // The same address as at the start shows that the edits stayed in one buffer, so neither a new
    // address nor a new size could have given the changes away.
    EXPECT_EQ(target.data(), data);
}

// A script's lines in the process: what they leave in the body, and the step that ends
// them, which ends no connection by itself.
TEST(TextSteps, StepScriptLines) {
    Settings settings;
    // Small limits, so that short scripts reach them.
    settings.MaxLineBytes = 64;
    settings.MaxVisitorVariableBytes = 256;
    struct Row {
        int line;
        std::string script;
        std::string body;
        ScriptStep step;
    };
    const std::string long40(40, 'v');
    // "#END" without a number aborts with 404, while an explicit 0 is passed on as 0. In the first
    // refused row the lines as written fit in 64 bytes, but the third expands to 1 + 40 + 40 + 1 =
    // 82 and is refused with 500; the output of the line before it stays in the body. The last row
    // stores three 40-byte values and ends with 507.
    const std::vector<Row> rows = {
        {__LINE__, "a\n#END 500\nb", "a\r", ScriptStep::Abort(500)},
        {__LINE__, "#END\nb", "", ScriptStep::Abort(404)},
        {__LINE__, "#END 0\nb", "", ScriptStep::Abort(0)},
        {__LINE__, "#IF x=2\n#END 500\n#IFEND\nok", "ok\r", ScriptStep::GoOn()},
        {__LINE__, "#NOSCRIPT\n#END 500", "#END 500\r", ScriptStep::GoOn()},
        {__LINE__, "#SET v=" + long40 + "\n#VAR:v#\n[#VAR:v##VAR:v#]\nb", long40 + "\r", ScriptStep::Refuse(500)},
        {__LINE__, "#SET a=" + long40 + "\n#SET b=" + long40 + "\n#SET c=" + long40 + "\nb", "", ScriptStep::Refuse(507)},
    };
    ForEachRow(rows, [&](const Row& row) {
        // A new client for each row, so that no variable, body or script state carries over from
        // the row before.
        OfflineClient offline(settings);
        Connection& client = offline.client;
        StartScriptFile(client.Page.Script, SplitTextLines(row.script), true);
        EXPECT_EQ(StepScriptLines(client.Page, client.Page.Script.ScriptLines), row.step);
        EXPECT_EQ(client.Response.Body.Memory(), row.body);
    });
}

}  // namespace
}  // namespace velk::test
