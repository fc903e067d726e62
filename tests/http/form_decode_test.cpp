// How each POST body becomes query text behind the request path, seen in the connection
// log's Parameter cell (the path as the page is then served).

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "form_fixture.h"
#include "http/form_body.h"

namespace velk::test {
namespace {

using namespace std::string_literals;

struct DecodeCase {
    const char* name;
    std::string target;
    std::optional<std::string> type;  // the Content-Type value; none: no such line
    std::string body;
    std::string parameter;  // the path with the query, upload names masked
};

const std::string kUrl = "application/x-www-form-urlencoded";

std::vector<DecodeCase> DecodeCases() {
    const std::string mp = MultipartType();
    const std::string b = kBoundary;
    return {
        {"url-encoded body taken as it is", "/f.html", kUrl, "a=1&b=x+y", "/f.html?a=1&b=x+y"},
        {"url-encoded pairs follow a query", "/f.html?z=0", kUrl, "a=1&b=x+y", "/f.html?z=0&a=1&b=x+y"},
        {"no content type means url-encoded", "/f.html", std::nullopt, "a=1&b=x+y", "/f.html?a=1&b=x+y"},
        {"url-encoded type in any case", "/f.html", "Application/X-WWW-Form-URLencoded", "q=%41", "/f.html?q=%41"},
        {"url-encoded with a charset is not decoded", "/f.html", kUrl + "; charset=UTF-8", "a=1", "/f.html"},
        // A form with no named field: the body is empty and the path is served at once.
        {"empty url-encoded body", "/f.html", kUrl, "", "/f.html"},
        {"empty body without a content type", "/f.html?z=0", std::nullopt, "", "/f.html?z=0"},
        {"empty plain text body", "/f.html", "text/plain", "", "/f.html"},
        {"empty multipart body", "/f.html", MultipartType(), "", "/f.html"},
        {"plain text lines", "/f.html", "text/plain", "a=hello world\r\nb=x=y\r\n", "/f.html?a=hello+world&b=x%3Dy"},
        {"plain text type in capitals", "/f.html", "TEXT/PLAIN", "a=hello world\r\nb=x=y\r\n",
         "/f.html?a=hello+world&b=x%3Dy"},
        {"plain text with a charset is not decoded", "/f.html", "text/plain; charset=UTF-8", "a=1\r\n", "/f.html"},
        {"plain text with a boundary is not decoded", "/f.html", "text/plain boundary=x", "a=1\r\n", "/f.html"},
        {"plain line without an equals sign has no name", "/f.html", "text/plain", "hello\r\n", "/f.html?=hello"},
        {"plain values are encoded byte by byte", "/f.html", "text/plain", "v=a&b.c~_-\xE4\t\r\n",
         "/f.html?v=a%26b%2Ec%7E%5F%2D%E4%09"},
        {"a bare LF does not end a plain line", "/f.html", "text/plain", "a=1\nb=2\r\n", "/f.html?a=1%0Ab%3D2"},
        {"an unknown type reads nothing", "/f.html", "application/json", "{}", "/f.html"},
        {"multipart type in capitals is not recognised", "/f.html", "Multipart/Form-Data; boundary=" + b,
         Multipart().Field("a", "1").Body(), "/f.html"},
        {"multipart without a boundary is not decoded", "/f.html", "multipart/form-data",
         Multipart().Field("a", "1").Body(), "/f.html"},
        {"text field and file with a folder in its name", "/f.html", mp,
         Multipart().Field("a", "x y").File("f", "C:\\tmp\\r 1.txt", "data").Body(),
         "/f.html?a=x+y&f=\\POST-*&OrgName=C%3A%5Ctmp%5Cr+1%2Etxt"},
        {"a field gives its first line only", "/f.html", mp, Multipart().Field("a", "first\r\nsecond").Body(),
         "/f.html?a=first"},
        {"an empty field value", "/f.html", mp, Multipart().Field("a", "").Field("b", "2").Body(), "/f.html?a=&b=2"},
        {"field values are encoded", "/f.html", mp, Multipart().Field("a", "x&y=z.\xE4").Body(),
         "/f.html?a=x%26y%3Dz%2E%E4"},
        {"field names stay as sent", "/f.html", mp, Multipart().Field("a b&c", "1").Body(), "/f.html?a b&c=1"},
        {"multipart pairs follow a query", "/f.html?z=0", mp, Multipart().Field("a", "1").Body(), "/f.html?z=0&a=1"},
        {"a quoted boundary keeps its quotes and never matches", "/f.html",
         "multipart/form-data; boundary=\"" + b + "\"", Multipart().Field("a", "1").Body(), "/f.html"},
        {"a body without its boundary gives nothing", "/f.html", "multipart/form-data; boundary=NotInTheBody",
         Multipart().Field("a", "1").Body(), "/f.html"},
        {"a part with a header line is a file even without a file name", "/f.html", mp,
         Multipart()
             .Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"g\"\r\nContent-Type: text/plain\r\n\r\nx\r\n")
             .Body(),
         "/f.html?g=\\POST-*"},
        {"a file name without a header line is a plain field", "/f.html", mp,
         Multipart()
             .Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"h\"; filename=\"x.txt\"\r\n\r\ndata\r\n")
             .Body(),
         "/f.html?h=data"},
        {"name= without a quote gives an empty name", "/f.html", mp,
         Multipart().Raw("--" + b + "\r\nContent-Disposition: form-data; name=abc\r\n\r\nv\r\n").Body(), "/f.html?=v"},
        {"a part that ends before its value leaves no pair", "/f.html", mp,
         Multipart().Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n").Field("b", "2").Body(),
         "/f.html?b=2"},
        {"preamble and epilogue are ignored", "/f.html", mp,
         "preamble name=\"p\"\r\n" + Multipart().Field("a", "1").Body() + "epilogue\r\n", "/f.html?a=1"},
        {"an empty file field", "/f.html", mp, Multipart().File("f", "", "").Body(), "/f.html?f=\\POST-*&OrgName="},
        {"two files give two pairs each", "/f.html", mp,
         Multipart().File("f", "a.txt", "one").File("g", "b.bin", "two").Body(),
         "/f.html?f=\\POST-*&OrgName=a%2Etxt&g=\\POST-*&OrgName=b%2Ebin"},
    };
}

TEST(FormDecode, QueryTextForEachEncoding) {
    TestServer server;
    server.dir().Write("HTML/f.html", "page");
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        server.Request(Post(c.target, c.type, c.body));
        server.WaitIdle();
        LogRowCells row = server.LastRow();
        EXPECT_EQ(MaskUploads(row[int(LogColumn::Parameter)]), c.parameter);
        EXPECT_EQ(row[int(LogColumn::Command)], "POST ");
        EXPECT_EQ(row[int(LogColumn::HTTP)], "200");
    }
}

// A page script reads posted fields with #P1, #P2, ... as it reads URL parameters.
TEST(FormDecode, PageScriptSeesTheFields) {
    TestServer server;
    server.dir().Write("HTML/show.velk", "[#P1] [#P2] [#P3] [#P4]\n");
    const std::string body = Multipart().Field("a", "x y").File("f", "r.txt", "data").Body();
    std::string page = BodyOf(server.Request(Post("/show.velk", MultipartType(), body)));
    server.WaitIdle();
    EXPECT_EQ(MaskUploads(page), "[x+y] [\\POST-*] [r%2Etxt] [#P4]\r");
    EXPECT_EQ(BodyOf(server.Request(Post("/show.velk?q=1", "text/plain", "a=b c\r\n"))), "[1] [b+c] [#P3] [#P4]\r");
}

TEST(FormDecode, EncodeFormValueTable) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all += char(byte);
    std::string encoded = EncodeFormValue(all);
    std::string expected;
    for (int byte = 0; byte < 256; ++byte) {
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            expected += char(byte);
        } else if (byte == ' ') {
            expected += '+';
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            expected += hex;
        }
    }
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(EncodeFormValue("\r\n"), "%0D%0A");
}

// A body that arrives one byte at a time: each byte read on its own turns the Status
// word over, and the line is still whole.
TEST(FormDecode, BodyArrivingByteByByte) {
    TestServer server;
    server.dir().Write("HTML/f.html", "page");
    const std::string body = "a=1&b=x+y";
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(PostHead("/f.html", kUrl, body.size())));
    auto status = [&] { return server.LastRow()[int(LogColumn::Status)]; };
    // The body reader has started once the head is taken; only then can a byte come alone.
    ASSERT_TRUE(Eventually([&] { return status() == "Recv File"; }));
    for (std::size_t i = 0; i + 1 < body.size(); ++i) {
        ASSERT_TRUE(client.Send(body.substr(i, 1)));
        const char* expected = i % 2 == 0 ? "Recv File ..." : "Recv File ";
        ASSERT_TRUE(Eventually([&] { return status() == expected; })) << "byte " << i << ": " << status();
    }
    ASSERT_TRUE(client.Send(body.substr(body.size() - 1)));
    client.ReadAll();
    server.WaitIdle();
    EXPECT_EQ(LastParameter(server), "/f.html?a=1&b=x+y");
    EXPECT_EQ(server.LastRow()[int(LogColumn::Status)], "Closed");
}

// Every body line gives the client's visitor entry its full lifetime back, so a long
// upload does not outlive its sender's variables.
TEST(FormDecode, BodyLinesKeepTheVisitorAlive) {
    TestServer server;
    auto lifetime = [&] {
        for (const VisitorRow& row : server.server().visitors().Rows())
            if (row.IP == "127.0.0.1") return row.Timeout;
        return -1;
    };
    const int full = server.server().settings().VisitorLifetime;
    const std::string open = Multipart().File("f", "n", "").Open();
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(PostHead("/f.html", MultipartType(), 100000) + open));
    ASSERT_TRUE(Eventually([&] { return !InputFiles(server.dir()).empty(); }));
    for (int tick = 0; tick < 3; ++tick) server.server().Tick();
    EXPECT_EQ(lifetime(), full - 3);
    ASSERT_TRUE(client.Send("more content\r\n"));
    EXPECT_TRUE(Eventually([&] { return lifetime() == full; })) << lifetime();
    client.Close();
    server.WaitIdle();
}

// A multipart form sent one byte per packet decodes exactly as one sent whole.
TEST(FormDecode, MultipartSentBytePerPacket) {
    TestServer server;
    server.dir().Write("HTML/f.html", "page");
    const std::string content = "x\r\ny\r\n\0z\r"s;
    const std::string body = Multipart().Field("a", "1 2").File("f", "n.bin", content).Field("b", "3").Body();
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(PostHead("/f.html", MultipartType(), body.size())));
    for (char c : body) ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
    client.ReadAll();
    server.WaitIdle();
    EXPECT_EQ(MaskUploads(LastParameter(server)), "/f.html?a=1+2&f=\\POST-*&OrgName=n%2Ebin&b=3");
    auto files = InputFiles(server.dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, content);
}

// Bodies that never reach their length, or a client that leaves: the read times out or
// meets the closed end, the connection is aborted unanswered and its slot is free again.
TEST(FormDecode, BodiesThatNeverComplete) {
    Settings settings = TestSettings();
    settings.ReadTimeoutMs = 200;
    TestServer server(settings);
    server.dir().Write("HTML/f.html", "page");
    struct Case {
        const char* name;
        std::string request;
        bool closeAfterSending;
    };
    const std::string mpBody = Multipart().Field("a", "1").Body();
    const std::vector<Case> cases = {
        {"url-encoded body shorter than its length", PostHead("/f.html", kUrl, 10) + "a=1", false},
        {"url-encoded body longer than its length in one piece", PostHead("/f.html", kUrl, 3) + "a=12", false},
        {"plain text lines that overshoot the length", PostHead("/f.html", "text/plain", 3) + "a=1\r\n", false},
        {"multipart lines that do not add up", PostHead("/f.html", MultipartType(), mpBody.size() - 1) + mpBody, false},
        {"multipart last line without CR LF", PostHead("/f.html", MultipartType(), mpBody.size() - 2) +
                                                   mpBody.substr(0, mpBody.size() - 2), false},
        {"client closes in the middle of a field",
         PostHead("/f.html", MultipartType(), mpBody.size()) + mpBody.substr(0, 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.Send(c.request));
        if (c.closeAfterSending) ::shutdown(client.fd(), SHUT_WR);
        EXPECT_EQ(client.ReadAll(), "");
        server.WaitIdle();
        LogRowCells row = server.LastRow();
        EXPECT_EQ(row[int(LogColumn::Status)], "aborted");
        EXPECT_EQ(row[int(LogColumn::HTTP)], "aborted");
        EXPECT_EQ(server.server().ClientCount(), 0);
    }
    EXPECT_EQ(ConnectionSlots(server.server()), 0);
}

// A line held in memory has a ceiling; file content has none, as it goes to disk.
TEST(FormDecode, LinesHeldInMemoryAreBounded) {
    Settings settings = TestSettings();
    settings.MaxBodyLineBytes = 100;
    TestServer server(settings);
    server.dir().Write("HTML/f.html", "page");
    const std::string longText(101, 'v');
    struct Case {
        const char* name;
        std::optional<std::string> type;
        std::string body;
        bool served;
    };
    const std::vector<Case> cases = {
        {"url-encoded body at the ceiling", kUrl, "a=" + std::string(98, 'v'), true},
        {"url-encoded body over the ceiling", kUrl, "a=" + std::string(99, 'v'), false},
        {"plain text line over the ceiling", "text/plain", "a=" + longText + "\r\n", false},
        {"multipart field line over the ceiling", MultipartType(), Multipart().Field("a", longText).Body(), false},
        {"multipart header line over the ceiling", MultipartType(),
         Multipart().File("f", "n", "x", "text/" + longText).Body(), false},
        {"file content far over the ceiling", MultipartType(),
         Multipart().File("f", "n", std::string(5000, 'c')).Body(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string response = server.Request(Post("/f.html", c.type, c.body));
        server.WaitIdle();
        EXPECT_EQ(response.empty(), !c.served);
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], c.served ? "200" : "aborted");
    }
    // The part whose header line was too long never got its file.
    auto files = InputFiles(server.dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, std::string(5000, 'c'));
}

}  // namespace
}  // namespace velk::test
