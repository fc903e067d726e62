/*
 * Runs small script pages through the server and compares what comes back byte for byte, with the
 * Date value masked. The fixture tests store each script as t.velk and fetch it, taking their
 * expectations from shared case tables or a local one. The last test starts its own server,
 * because it needs a short send time-out, and judges the page by its log row and the variables it
 * left.
 */
#include <sys/socket.h>

#include <string>
#include <vector>

#include "ScriptFixture.h"
#include "support/RawClient.h"
#include "support/cases/script.h"

namespace velk::test {
namespace {

class InterpreterTest : public ScriptFixture {};

TEST_F(InterpreterTest, LinesModesAndConditions) {
    for (const cases::ScriptCase& c : cases::kScriptLines) EXPECT_EQ(RunScript(c.script), c.body) << c.name;
}

TEST_F(InterpreterTest, EndCodesAndTheirLogWords) {
    for (const cases::EndCase& c : cases::kEndCodes) {
        // The argument is joined straight to #END, so a blank between them has to be part of the
        // argument.
        Page("t.velk", "before\n#END" + std::string(c.argument) + "\nafter");
        std::string expected;
        // An empty status line means that the client must receive nothing at all, not even a head.
        if (!c.statusLine.empty()) {
            expected = "HTTP/1.1 " + std::string(c.statusLine) + "\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\n";
            if (c.withLength) expected += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
            expected += "Connection: close\r\nContent-Type: text/html\r\n\r\n" + std::string(c.body);
        }
        EXPECT_EQ(WithoutDate(Get("/t.velk")), expected) << "#END" << c.argument;
        // The answer can arrive before the worker has finished, so the log row is read only once
        // the server is idle.
        server().WaitIdle();
        LogRowCells row = server().LastRow();
        EXPECT_EQ(row[int(LogColumn::Status)], c.status) << "#END" << c.argument;
        EXPECT_EQ(row[int(LogColumn::HTTP)], c.http) << "#END" << c.argument;
    }
}

// Once the small head is out no second head follows: the rest of the body comes and the
// close ends it.
TEST_F(InterpreterTest, EarlySendsGoOutBeforeTheFinalHead) {
    struct Case {
        const char* name;
        std::string script;
        std::string response;
    };
    const std::string small(kSmallHead);
    // A final head counts only what is still unsent: after "a\r" has gone out, "b\r" gives length
    // 2. An #END page replaces unsent text, but cannot take back what was flushed.
    const std::vector<Case> cases = {
        {"second flush sends nothing", "a\n#SENDBUFFER\n#SENDBUFFER\nb", "a\r" + FinalHead(2) + "b\r"},
        {"small head, flush, the rest", "#SENDSMALLHEAD\na\n#SENDBUFFER\nb", small + "a\rb\r"},
        {"small head, the whole body", "#SENDSMALLHEAD\na\nb", small + "a\rb\r"},
        {"a second small head sends none", "#SENDSMALLHEAD\na\n#SENDSMALLHEAD\nb", small + "a\rb\r"},
        {"end after the small head sends no head again", "#SENDSMALLHEAD\na\n#END 404", small + "NF t.velk\r"},
        {"end 204 after the small head", "#SENDSMALLHEAD\na\n#SENDBUFFER\n#END 204", small + "a\r"},
        {"end 0 after the small head", "#SENDSMALLHEAD\na\n#END 0", small},
        {"flush without a small head, then end", "a\n#SENDBUFFER\n#END 403",
         "a\r" + PageHead("403 Forbidden", 10) + "FORBIDDEN\r"},
    };
    for (const Case& c : cases) {
        Page("t.velk", c.script);
        EXPECT_EQ(WithoutDate(Get("/t.velk")), c.response) << c.name;
    }
}

// An early send that cannot go out (the client reads nothing, and the send time-out
// passes) ends the page there: the lines after it do not run.
TEST(Interpreter, AnEarlySendThatFailsEndsThePage) {
    Settings settings = TestSettings();
    settings.SendTimeoutMs = 200;
    TestServer server(settings);
    // Far more than the socket buffers of both ends hold.
    server.dir().Write("HTML/t.velk", std::string(8 << 20, 'x') + "\n#SET before=1\n#SENDBUFFER\n#SET after=1\n");
    RawClient client(server.port(), SmallReceiveBufferSocket());
    client.Send("GET /t.velk HTTP/1.1\r\n\r\n");
    server.WaitIdle(1);
    EXPECT_EQ(server.LastRow()[int(LogColumn::Status)], "aborted");
    VariableStore& variables = server.server().variables();
    // Shows that the page did reach the flush; without this, the empty "after" below would also
    // pass for a page that never ran.
    EXPECT_EQ(variables.GetVariable("before", "127.0.0.1"), "1");
    EXPECT_EQ(variables.GetVariable("after", "127.0.0.1"), "");
}

}  // namespace
}  // namespace velk::test
