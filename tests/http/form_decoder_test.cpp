// The body decoder on its own, fed from memory: the query text and the file parts each
// body gives, and that the same comes out however the body is cut into pieces.

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

#include "form_fixture.h"
#include "support/FormDecoding.h"
#include "util/text.h"

namespace velk::test {
namespace {

using namespace std::string_literals;

struct FilePart {
    std::string fieldName;
    std::string clientName;
    std::string content;
    bool operator==(const FilePart&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FilePart& f) {
    return out << "[" << f.fieldName << "|" << f.clientName << "|" << f.content << "]";
}

// The content type and boundary as HandleRequest hands them on.
struct Body {
    std::string type;
    std::string boundary;
    std::string text;
    int32_t contentLength;
};

DecodedBody Decode(const Settings& settings, const Body& body, const std::vector<std::size_t>& cuts) {
    DecodedBody decoded = DecodeForm(settings, body.type, body.boundary, body.text, body.contentLength, cuts);
    // The query names a part by the value the sink gave it, never by a name of the client's.
    for (const MemoryUploadSink::File& f : decoded.files)
        if (f.ended) {
            EXPECT_TRUE(Contains(decoded.query, "=" + f.uploadValue + (f.clientName.empty() ? "" : "&OrgName=")));
        }
    return decoded;
}

// Every cut of a short body, and every byte on its own; with large and with tiny upload
// pieces. A body longer than its length can end differently with the cut, as it can on a
// socket (the length is met only when a piece stops right there), so it is fed whole only.
void ExpectSameForEveryCut(const Body& body, const DecodedBody& whole) {
    Settings tiny;
    tiny.UploadPieceBytes = 3;
    std::vector<std::size_t> eachByte(body.text.size());
    std::iota(eachByte.begin(), eachByte.end(), std::size_t(1));
    EXPECT_EQ(Decode(tiny, body, {}), whole) << "upload pieces of 3";
    if (body.text.size() > std::size_t(std::max(body.contentLength, 0))) return;
    for (const Settings& settings : {Settings(), tiny}) {
        EXPECT_EQ(Decode(settings, body, eachByte), whole) << "byte by byte";
        if (body.text.size() > 400) continue;
        for (std::size_t cut = 1; cut < body.text.size(); ++cut)
            ASSERT_EQ(Decode(settings, body, {cut}), whole) << "cut at " << cut;
    }
}

const std::string kUrl = "application/x-www-form-urlencoded";
const std::string kMp = "multipart/form-data;";

struct Row {
    int line;
    std::string type;
    std::string boundary;
    std::string text;
    int32_t lengthOver;  // Content-Length minus the text's length
    FormStep step;
    std::string query;
    std::vector<FilePart> files = {};
};

constexpr FormStep kDone = FormStep::Done;
constexpr FormStep kMore = FormStep::NeedMore;

std::vector<Row> Rows() {
    const std::string b = kBoundary;
    const std::string v1 = "\\POST-1-1";
    const std::string v2 = "\\POST-1-2";
    const std::string fileHead = "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n\"\r\n"
                                 "Content-Type: text/plain\r\n\r\n";
    return {
        // URL-encoded: one line, as the client encoded it.
        {__LINE__, kUrl, "", "a=1&b=x+y", 0, kDone, "&a=1&b=x+y"},
        {__LINE__, "Application/X-WWW-Form-URLencoded", "", "q=%41", 0, kDone, "&q=%41"},
        {__LINE__, kUrl, "", "a=1\r\nb=2", 0, kDone, "&a=1\r\n"},
        {__LINE__, kUrl, "", "a\nb", 0, kDone, "&a\nb"},
        {__LINE__, kUrl, "", "", 0, kDone, ""},
        {__LINE__, kUrl, "", "a=1", 7, kMore, ""},
        {__LINE__, kUrl, "", "a=12", -1, kMore, ""},  // past its length in one piece
        {__LINE__, kUrl + ";", "", "a=1", 0, kDone, ""},
        {__LINE__, kUrl, "x", "a=1", 0, kDone, ""},
        // Plain text: lines ending in CR LF, values encoded.
        {__LINE__, "text/plain", "", "a=hello world\r\nb=x=y\r\n", 0, kDone, "&a=hello+world&b=x%3Dy"},
        {__LINE__, "TEXT/PLAIN", "", "a=hello world\r\n", 0, kDone, "&a=hello+world"},
        {__LINE__, "text/plain", "", "hello\r\n", 0, kDone, "&=hello"},
        {__LINE__, "text/plain", "", "a=1\nb=2\r\n", 0, kDone, "&a=1%0Ab%3D2"},
        {__LINE__, "text/plain", "", "a=x\r\r\n", 0, kDone, "&a=x%0D"},
        {__LINE__, "text/plain", "", "v=a&b.c~_-\xE4\t\r\n", 0, kDone, "&v=a%26b%2Ec%7E%5F%2D%E4%09"},
        {__LINE__, "text/plain", "", "a=1\r\nb", 0, kMore, "&a=1"},
        {__LINE__, "text/plain", "", "a=1\r\n", -2, kMore, "&a=1"},
        {__LINE__, "text/plain;", "", "a=1\r\n", 0, kDone, ""},
        {__LINE__, "text/plain", "x", "a=1\r\n", 0, kDone, ""},
        {__LINE__, "application/json", "", "{}", 0, kDone, ""},
        // Multipart fields.
        {__LINE__, kMp, b, Multipart().Field("a", "x y").Field("b", "").Body(), 0, kDone, "&a=x+y&b="},
        {__LINE__, kMp, b, Multipart().Field("a", "first\r\nsecond").Body(), 0, kDone, "&a=first"},
        {__LINE__, kMp, b, Multipart().Field("a b&c", "x&y=z.\xE4").Body(), 0, kDone, "&a b&c=x%26y%3Dz%2E%E4"},
        {__LINE__, kMp, b, "pre name=\"p\"\r\n" + Multipart().Field("a", "1").Body() + "epi\r\n", 0, kDone, "&a=1"},
        {__LINE__, kMp, b, "pre name=\"p\"\r\n" + Multipart().Field("a", "1").Body(), 0, kDone, "&a=1"},
        {__LINE__, kMp, b, Multipart().Raw("--" + b + "\r\nContent-Disposition: form-data; name=abc\r\n\r\nv\r\n").Body(),
         0, kDone, "&=v"},
        {__LINE__, kMp, b, Multipart().Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n").Body(), 0,
         kDone, ""},
        {__LINE__, kMp, b, Multipart().Field("a", "1").Open(), 10, kMore, ""},
        {__LINE__, kMp, b, Multipart().Field("a", "1").Body(), -1, kMore, "&a=1"},
        {__LINE__, "Multipart/Form-Data;", b, Multipart().Field("a", "1").Body(), 0, kDone, ""},
        {__LINE__, kMp, "", Multipart().Field("a", "1").Body(), 0, kDone, ""},
        {__LINE__, kMp, "\"" + b + "\"", Multipart().Field("a", "1").Body(), 0, kDone, ""},
        // Multipart files: the stored bytes are the part's content exactly.
        {__LINE__, kMp, b, Multipart().Field("a", "x y").File("f", "C:\\tmp\\r 1.txt", "data").Body(), 0, kDone,
         "&a=x+y&f=" + v1 + "&OrgName=C%3A%5Ctmp%5Cr+1%2Etxt", {{"f", "C:\\tmp\\r 1.txt", "data"}}},
        {__LINE__, kMp, b, Multipart().File("f", "", "").Body(), 0, kDone, "&f=" + v1 + "&OrgName=", {{"f", "", ""}}},
        {__LINE__, kMp, b, Multipart().File("f", "a", "one").File("g", "b", "\r\n\r\ntwo\r").Body(), 0, kDone,
         "&f=" + v1 + "&OrgName=a&g=" + v2 + "&OrgName=b", {{"f", "a", "one"}, {"g", "b", "\r\n\r\ntwo\r"}}},
        {__LINE__, kMp, b, Multipart().File("f", "n", "line1\r\nline2\r\n").Body(), 0, kDone,
         "&f=" + v1 + "&OrgName=n", {{"f", "n", "line1\r\nline2\r\n"}}},
        {__LINE__, kMp, b, Multipart().File("f", "n", "CR\rin\r\rx\nLF\n\0"s).Body(), 0, kDone,
         "&f=" + v1 + "&OrgName=n", {{"f", "n", "CR\rin\r\rx\nLF\n\0"s}}},
        {__LINE__, kMp, b, Multipart().File("f", "n", "--" + b.substr(0, 10) + "\r\n--").Body(), 0, kDone,
         "&f=" + v1 + "&OrgName=n", {{"f", "n", "--" + b.substr(0, 10) + "\r\n--"}}},
        {__LINE__, kMp, b,
         Multipart().Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"g\"\r\nContent-Type: a\r\n\r\nx\r\n").Body(),
         0, kDone, "&g=" + v1, {{"g", "", "x"}}},
        {__LINE__, kMp, b,
         Multipart().Raw(fileHead.substr(0, fileHead.size() - 2) + "X-Other: 1\r\n\r\nx\r\n").Body(), 0, kDone,
         "&f=" + v1 + "&OrgName=n", {{"f", "n", "x"}}},
        {__LINE__, kMp, b,
         Multipart().Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"h\"; filename=\"x\"\r\n\r\nd\r\n").Body(),
         0, kDone, "&h=d"},
        // The boundary late in a long content line: the line is a boundary line after all.
        {__LINE__, kMp, b,
         Multipart().File("f", "n", "keep\r\n" + std::string(300, 'y') + "--" + b + "tail").Field("z", "zv").Body(), 0,
         kDone, "&f=" + v1 + "&OrgName=n&z=zv", {{"f", "n", "keep"}}},
        // A body that stops inside a file leaves in it what arrived; a line break at its
        // end waits for what follows.
        {__LINE__, kMp, b, fileHead + "abc\r\nde", 5, kMore, "", {{"f", "n", "abc\r\nde"}}},
        {__LINE__, kMp, b, fileHead + "abc\r\n", 0, kDone, "", {{"f", "n", "abc"}}},
    };
}

TEST(FormDecoder, QueryTextAndFilesForEveryCut) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        Body body{row.type, row.boundary, row.text, int32_t(row.text.size()) + row.lengthOver};
        DecodedBody whole = Decode(Settings(), body, {});
        EXPECT_EQ(whole.step, row.step);
        EXPECT_EQ(whole.query, row.query);
        std::vector<FilePart> files;
        for (const MemoryUploadSink::File& f : whole.files) files.push_back({f.fieldName, f.clientName, f.content});
        EXPECT_EQ(files, row.files);
        // Every byte taken is counted.
        EXPECT_EQ(whole.received, int32_t(whole.used));
        ExpectSameForEveryCut(body, whole);
    }
}

// Where a done body stops taking bytes: at the end of the line that completed it.
TEST(FormDecoder, DoneLeavesTheBytesAfterTheBody) {
    const std::string form = Multipart().Field("a", "1").Body();
    DecodedBody multipart = Decode(Settings(), {kMp, kBoundary, form + "next", int32_t(form.size())}, {});
    EXPECT_EQ(multipart.step, kDone);
    EXPECT_EQ(multipart.used, form.size());
    DecodedBody plain = Decode(Settings(), {"text/plain", "", "a=1\r\nb=2\r\n", 5}, {});
    EXPECT_EQ(plain.used, 5u);
    EXPECT_EQ(plain.query, "&a=1");
}

// What a body may make the server hold has ceilings; a body that reaches one aborts.
TEST(FormDecoder, CeilingsAbort) {
    Settings small;
    small.MaxBodyLineBytes = 100;
    small.MaxFormQueryBytes = 40;
    const std::string b = kBoundary;
    struct Case {
        const char* name;
        Body body;
        FormStep step;
    };
    const std::string longField = Multipart().Field("a", std::string(101, 'v')).Body();
    const std::string manyFields = Multipart().Field("a", std::string(20, 'v')).Field("b", std::string(20, 'v')).Body();
    const std::string longName = Multipart().File("f", std::string(14, '.'), "x").Body();
    const std::string bigFile = Multipart().File("f", "n", std::string(5000, 'c')).Body();
    const std::string plain = std::string(99, 'p') + "\r\n";
    const std::vector<Case> cases = {
        {"url-encoded line at the ceiling", {kUrl, "", std::string(100, 'u'), 100}, kDone},
        {"url-encoded line over the ceiling", {kUrl, "", std::string(101, 'u'), 101}, FormStep::Abort},
        {"plain line over the ceiling", {"text/plain", "", plain, int32_t(plain.size())}, FormStep::Abort},
        {"multipart field line over the ceiling", {kMp, b, longField, int32_t(longField.size())}, FormStep::Abort},
        {"query over its ceiling", {kMp, b, manyFields, int32_t(manyFields.size())}, FormStep::Abort},
        {"encoded file name over the query's ceiling", {kMp, b, longName, int32_t(longName.size())}, FormStep::Abort},
        {"file content far over the line ceiling", {kMp, b, bigFile, int32_t(bigFile.size())}, kDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(small, c.body, {}).step, c.step);
        std::vector<std::size_t> halves{c.body.text.size() / 2};
        EXPECT_EQ(Decode(small, c.body, halves).step, c.step);
    }
}

// The query text is held within its ceiling, in memory as in length: growing it never
// takes more room than the ceiling allows, however the pairs fall against it.
TEST(FormDecoder, QueryRoomStaysWithinItsCeiling) {
    for (std::size_t limit : {64u, 1000u, 4096u}) {
        for (std::size_t valueBytes : {1u, 7u, 35u}) {
            SCOPED_TRACE("ceiling " + std::to_string(limit) + ", values of " + std::to_string(valueBytes));
            FormQuery query(limit);
            while (query.Append("n", std::string(valueBytes, 'v'), false)) {
            }
            EXPECT_GT(query.Text().size(), limit - valueBytes - 4);
            EXPECT_LE(query.Text().capacity(), limit);
        }
    }
}

// The multipart machine alone, fed line by line, walks the states of a part.
TEST(FormDecoder, MultipartStates) {
    using State = MultipartDecoder::State;
    const std::string b = kBoundary;
    FormBody record;
    MemoryUploadSink sink;
    FormEvents events;
    const std::string form = Multipart().Field("a", "1").File("f", "n", "x").Body();
    const Settings settings;
    MultipartDecoder decoder(settings, b, int32_t(form.size()), record, sink, events);
    EXPECT_TRUE(events.lineBegun);
    const std::vector<std::pair<std::string, State>> steps = {
        {"--" + b + "\r\n", State::PartHead},
        {"Content-Disposition: form-data; name=\"a\"\r\n", State::AfterDisposition},
        {"\r\n", State::FieldValue},
        {"1\r\n", State::FieldDone},
        {"--" + b + "\r\n", State::PartHead},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"n\"\r\n", State::AfterDisposition},
        {"Content-Type: application/octet-stream\r\n", State::FileHead},
        {"\r\n", State::FileContent},
        {"x\r\n", State::FileContent},
    };
    std::size_t fed = 0;
    for (const auto& [line, state] : steps) {
        SCOPED_TRACE(line);
        std::size_t used = 0;
        EXPECT_EQ(decoder.Feed(line, used), kMore);
        EXPECT_EQ(used, line.size());
        EXPECT_EQ(decoder.state(), state);
        fed += used;
        EXPECT_EQ(record.BodyReceived, int32_t(fed));
    }
    std::size_t used = 0;
    EXPECT_EQ(decoder.Feed("--" + b + "--\r\n", used), kDone);
    EXPECT_EQ(decoder.Query().Text(), "&a=1&f=\\POST-1-1&OrgName=n");
    ASSERT_EQ(sink.Files().size(), 1u);
    EXPECT_EQ(sink.Files()[0].content, "x");
    EXPECT_TRUE(sink.Files()[0].ended);
}

// The count of received bytes is as wide as a Content-Length: a body that would take it
// past its largest value (a client sending more than its length says, for long enough)
// ends 413 rather than let it wrap, whether the bytes are a line held whole or file
// content. The count is started near its end here, as such a body would leave it.
TEST(FormDecoder, ACountPastItsWidthIs413) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const std::string b = kBoundary;
    const std::string fileHead = "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n\"\r\n"
                                 "Content-Type: text/plain\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
        int32_t roomLeft;   // in the count when the body begins
        int32_t roomAtEnd;  // when the line that does not fit comes
        std::size_t files;  // begun
    };
    const std::vector<Case> cases = {
        {"a boundary line", "--" + b + "\r\n", 4, 4, 0},
        {"file content", fileHead + "content\r\n", int32_t(fileHead.size()) + 6, 6, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormBody record;
        record.BodyReceived = kMax - c.roomLeft;
        MemoryUploadSink sink;
        FormEvents events;
        const Settings settings;
        MultipartDecoder decoder(settings, b, kMax, record, sink, events);
        std::size_t used = 0;
        EXPECT_EQ(FeedCut(decoder, c.body, {}, used), FormStep::Abort);
        EXPECT_EQ(decoder.RefusalStatus(), 413);
        EXPECT_EQ(record.BodyReceived, kMax - c.roomAtEnd);
        EXPECT_EQ(sink.Files().size(), c.files);
        for (const MemoryUploadSink::File& file : sink.Files()) EXPECT_EQ(file.content, "");
    }
}

}  // namespace
}  // namespace velk::test
