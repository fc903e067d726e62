#include <string>
#include <vector>

#include "ScriptFixture.h"
#include "support/cases/script.h"

namespace velk::test {
namespace {

class InterpreterTest : public ScriptFixture {};

TEST_F(InterpreterTest, LinesModesAndConditions) {
    for (const cases::ScriptCase& c : cases::kScriptLines) EXPECT_EQ(RunScript(c.script), c.body) << c.name;
}

TEST_F(InterpreterTest, EndCodesAndTheirLogWords) {
    for (const cases::EndCase& c : cases::kEndCodes) {
        Page("t.velk", "before\n#END" + std::string(c.argument) + "\nafter");
        EXPECT_EQ(Get("/t.velk"), c.response) << "#END" << c.argument;
        server().WaitIdle();
        LogRowCells row = server().LastRow();
        EXPECT_EQ(row[int(LogColumn::Status)], c.status) << "#END" << c.argument;
        EXPECT_EQ(row[int(LogColumn::HTTP)], c.http) << "#END" << c.argument;
    }
}

TEST_F(InterpreterTest, EarlySendsGoOutBeforeTheFinalHead) {
    struct Case {
        const char* name;
        std::string script;
        std::string response;
    };
    const std::string small(kSmallHead);
    const std::vector<Case> cases = {
        {"second flush sends nothing", "a\n#SENDBUFFER\n#SENDBUFFER\nb", "a\r" + FinalHead(2) + "b\r"},
        {"small head, flush, final head", "#SENDSMALLHEAD\na\n#SENDBUFFER\nb", small + "a\r" + FinalHead(2) + "b\r"},
        {"end after the small head sends it again", "#SENDSMALLHEAD\na\n#END 404", small + small + "NF t.velk\r"},
        {"end 0 after the small head", "#SENDSMALLHEAD\na\n#END 0", small},
    };
    for (const Case& c : cases) {
        Page("t.velk", c.script);
        EXPECT_EQ(WithoutDate(Get("/t.velk")), c.response) << c.name;
    }
}

}  // namespace
}  // namespace velk::test
