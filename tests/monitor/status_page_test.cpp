// The status documents built from a snapshot: client bytes always come out as valid UTF-8,
// and the uptime reads in the largest units that fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/StatusPage.h"
#include "support/TestServer.h"

namespace velk::test {
namespace {

TEST(StatusPage, JsonStringKeepsUtf8AndShowsEveryOtherByteAsItsLatin1Character) {
    struct Case {
        int line;
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases{
        {__LINE__, "plain", "\"plain\""},
        {__LINE__, "q\"b\\n\nr\rt\t", "\"q\\\"b\\\\n\\nr\\rt\\t\""},
        {__LINE__, Bytes("\x01\x1f\x7f<"), "\"\\u0001\\u001F\\u007F\\u003C\""},
        {__LINE__, Bytes("\0"), "\"\\u0000\""},
        // Whole sequences of two, three and four bytes stay as they are.
        {__LINE__, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        // A lone continuation byte, a lead byte that never starts a sequence, a lead
        // byte past the last one.
        {__LINE__, "\x80", "\"\xC2\x80\""},
        {__LINE__, "\xC0\xAF", "\"\xC3\x80\xC2\xAF\""},
        {__LINE__, "\xF5", "\"\xC3\xB5\""},
        // A sequence cut by the end of the text, or by a byte that does not continue it.
        {__LINE__, "\xE2\x82", "\"\xC3\xA2\xC2\x82\""},
        {__LINE__, "\xE2\x41\x41", "\"\xC3\xA2" "AA\""},
        // Overlong forms, a surrogate, a code point beyond Unicode.
        {__LINE__, "\xE0\x80\x80", "\"\xC3\xA0\xC2\x80\xC2\x80\""},
        {__LINE__, "\xF0\x80\x80\x80", "\"\xC3\xB0\xC2\x80\xC2\x80\xC2\x80\""},
        {__LINE__, "\xED\xA0\x80", "\"\xC3\xAD\xC2\xA0\xC2\x80\""},
        {__LINE__, "\xF4\x90\x80\x80", "\"\xC3\xB4\xC2\x90\xC2\x80\xC2\x80\""},
        // The highest code point and the last one below the surrogates are kept.
        {__LINE__, "\xF4\x8F\xBF\xBF\xED\x9F\xBF", "\"\xF4\x8F\xBF\xBF\xED\x9F\xBF\""},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << "line " << c.line;
}

TEST(StatusPage, UptimeInTheLargestUnitsThatFit) {
    struct Case {
        int line;
        double seconds;
        std::string text;
        std::string exact;
    };
    const std::vector<Case> cases{
        {__LINE__, 0, "0 s", "0.000"},
        {__LINE__, 59.9996, "59 s", "60.000"},
        {__LINE__, 61.25, "1 min 1 s", "61.250"},
        {__LINE__, 3 * 3600 + 7 * 60 + 5, "3 h 7 min", "11225.000"},
        {__LINE__, 2 * 86400 + 5 * 3600 + 59, "2 d 5 h", "190859.000"},
    };
    for (const Case& c : cases) {
        StatusSnapshot snapshot;
        snapshot.uptimeSeconds = c.seconds;
        std::string json = StatusJson(snapshot);
        EXPECT_NE(json.find("\"uptime_seconds\":" + c.exact + ",\"uptime_text\":\"" + c.text + "\""),
                  std::string::npos)
            << "line " << c.line << "\n" << json;
        EXPECT_NE(StatusHtml(snapshot, 1000).find(", up " + c.text), std::string::npos) << "line " << c.line;
    }
}

TEST(StatusPage, ListsAreSeparatedAndRowsWithoutAConnectionHaveNoTimes) {
    StatusSnapshot snapshot;
    snapshot.visitors = {{"10.0.0.1", 3}, {"10.0.0.2", 180}};
    StatusSnapshot::Row row;
    row.index = 7;
    row.cells[0] = "5";
    snapshot.rows.push_back(row);
    std::string json = StatusJson(snapshot);
    EXPECT_NE(json.find("\"visitors\":[{\"ip\":\"10.0.0.1\",\"timeout\":3},{\"ip\":\"10.0.0.2\",\"timeout\":180}]"),
              std::string::npos)
        << json;
    std::size_t at = json.find("{\"row\":7,\"live\":false,");
    ASSERT_NE(at, std::string::npos) << json;
    std::string entry = json.substr(at, json.find('}', at) - at);
    EXPECT_EQ(entry.find("\"started\""), std::string::npos) << entry;
    EXPECT_EQ(entry.find("\"times\""), std::string::npos) << entry;
}

// The page shows client bytes as text: markup as entities, control bytes as \xHH; a
// head keeps its tabs and line ends; a row without a connection has no times to tell.
TEST(StatusPage, HtmlShowsClientBytesAsTextAndHeadsKeepTheirLayout) {
    StatusSnapshot snapshot;
    StatusSnapshot::Row row;
    row.cells[0] = Bytes("it's <b>&\"\x7f\x01");
    snapshot.rows.push_back(row);
    snapshot.requests = {"GET / HTTP/1.1\r\nHost:\tx\r\n\x7f\r\n"};
    const std::string html = StatusHtml(snapshot, 1000);
    EXPECT_NE(html.find("<tr class=\"\"><td class=\"\">it&#39;s &lt;b&gt;&amp;&quot;\\x7F\\x01</td>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<pre>GET / HTTP/1.1\nHost:\tx\n\\x7F\n</pre>"), std::string::npos) << html;
}

}  // namespace
}  // namespace velk::test
