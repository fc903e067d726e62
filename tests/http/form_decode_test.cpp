// How each POST body becomes query text behind the request path, seen in the connection
// log's Parameter cell (the path as the page is then served).

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "form_fixture.h"
#include "support/cases/form.h"
#include "http/form_body.h"

namespace velk::test {
namespace {

using namespace std::string_literals;

using cases::DecodeCase;
using cases::DecodeCases;
using cases::kUrl;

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
        if (c.served)
            EXPECT_EQ(BodyOf(response), "page");
        else
            EXPECT_EQ(WithoutDate(response), RefusalAnswer("413 Content Too Large"));
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], c.served ? "200" : "413");
    }
    // The part whose header line was too long never got its file.
    auto files = InputFiles(server.dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, std::string(5000, 'c'));
}

// A file part takes its place in the query too: past the query's ceiling, whether with
// its stored name or with the client's name after it, the request is answered 413 and
// the file stays as it arrived.
TEST(FormDecode, FilePartsPastTheQueryCeilingAre413) {
    Settings settings = TestSettings();
    settings.MaxFormQueryBytes = 100;
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases = {
        // "&a=" and 90 bytes leave too little for "&f=" and the stored name.
        {"the stored name after a field", Multipart().Field("a", std::string(90, 'v')).File("f", "n", "kept").Body()},
        // The stored name fits alone, not with "&OrgName=" and 80 bytes after it.
        {"the client's name after the stored name", Multipart().File("f", std::string(80, 'n'), "kept").Body()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(settings);
        server.dir().Write("HTML/f.html", "page");
        EXPECT_EQ(WithoutDate(server.Request(Post("/f.html", MultipartType(), c.body))),
                  RefusalAnswer("413 Content Too Large"));
        server.WaitIdle();
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "413");
        auto files = InputFiles(server.dir());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->second, "kept");
    }
}

}  // namespace
}  // namespace velk::test
