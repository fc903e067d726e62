// What one connection may make the server hold, at small ceilings set for the test
// server: a request past a ceiling is refused with a status and an empty body; within
// them the answer is byte for byte what it always was, however it is kept meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connection.h"
#include "support/TestServer.h"
#include "support/cases/form.h"

namespace velk::test {
namespace {

Settings SmallCeilings() {
    Settings settings = TestSettings();
    settings.MaxLineBytes = 64 * 1024;
    settings.MaxBodyMemoryBytes = 4 * 1024;
    settings.MaxFormQueryBytes = 4 * 1024;
    settings.MaxVisitorVariableBytes = 1024;
    return settings;
}

std::string Post(const std::string& target, const std::string& type, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class BoundsTest : public ::testing::Test {
protected:
    BoundsTest() : ts_(SmallCeilings()) {
        ts_.dir().Write("system/404.velk", "<code>#PATH/#FILE</code>");
        ts_.dir().Write("HTML/echo.velk", "[#P1]");
        ts_.dir().Write("HTML/set.velk", "#SET who=#P1\n[#VAR:who#]");
    }

    // The whole response, then the connection's log row once it has ended.
    std::string Send(const std::string& bytes) {
        std::string response = ts_.Request(bytes);
        ts_.WaitIdle();
        return response;
    }
    void ExpectRefused(const std::string& response, const std::string& status, const char* what) {
        EXPECT_EQ(WithoutDate(response), RefusalAnswer(status)) << what;
        LogRowCells row = ts_.LastRow();
        EXPECT_EQ(row[int(LogColumn::Status)], "aborted") << what;
        EXPECT_EQ(row[int(LogColumn::HTTP)], status.substr(0, 3)) << what;
    }

    TestServer ts_;
};

// #PATH inserts the path with its "#FILE" texts, and the #FILE pass then fills each of
// them with the file name: a short request asks for a line of their product.
TEST_F(BoundsTest, AnAmplifiedErrorPageLineIsAnswered500) {
    std::string files;
    for (int i = 0; i < 200; ++i) files += "#FILE";
    std::string target = "/no-such-page/" + files + "/" + std::string(400, 'Y') + ".htm";
    ExpectRefused(Send("GET " + target + " HTTP/1.1\r\n\r\n"), "500 Internal Server Error", "GET");
    ExpectRefused(Send(Post(target, "application/x-www-form-urlencoded", "a=1")), "500 Internal Server Error", "POST");

    // Below the ceiling the same page answers in full.
    std::string small = "/no-such-page/#FILE#FILE/YY.htm";
    EXPECT_EQ(BodyOf(Send("GET " + small + " HTTP/1.1\r\n\r\n")),
              "<code>/no-such-page/YY.htmYY.htm/YY.htm</code>\r");
}

TEST_F(BoundsTest, AParameterThatWouldPassTheLineCeilingIsAnswered500) {
    std::string value(64 * 1024, 'v');
    ExpectRefused(Send(Post("/echo.velk", "application/x-www-form-urlencoded", "a=" + value)),
                  "500 Internal Server Error", "long value");
    // Each "#IP" grows nine-thirds in the later pass.
    std::string ips;
    for (int i = 0; i < 8 * 1024; ++i) ips += "#IP";
    ExpectRefused(Send(Post("/echo.velk", "application/x-www-form-urlencoded", "a=" + ips)),
                  "500 Internal Server Error", "#IP");

    std::string fits(60 * 1024, 'v');
    EXPECT_EQ(BodyOf(Send(Post("/echo.velk", "application/x-www-form-urlencoded", "a=" + fits))), "[" + fits + "]\r");
}

// The body leaves memory for a file past 4 KiB; the client sees the same bytes, the same
// Content-Length, and a body sent early is not sent again. After the small head no
// second head goes out: the rest of the body follows and the close ends it.
TEST_F(BoundsTest, ABodyPastItsMemoryArrivesWhole) {
    std::string script;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(std::size_t(i % 37), 'x');
        script += line + "\n";
        expected += line + "\r";
    }
    ts_.dir().Write("HTML/big.velk", script);
    std::string response = Send("GET /big.velk HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(response), expected);
    EXPECT_NE(HeadOf(response).find("Content-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);

    ts_.dir().Write("HTML/flush.velk", "#SENDSMALLHEAD\n" + script + "#SENDBUFFER\ntail");
    std::string flushed = Send("GET /flush.velk HTTP/1.1\r\n\r\n");
    std::string afterSmallHead = flushed.substr(HeadOf(flushed).size());
    ASSERT_GE(afterSmallHead.size(), expected.size());
    EXPECT_EQ(afterSmallHead.substr(0, expected.size()), expected);
    EXPECT_EQ(afterSmallHead.substr(expected.size()), "tail\r");

    // A static file is sent from its file as before.
    std::string bytes(20000, 's');
    for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = char('a' + i % 26);
    ts_.dir().Write("HTML/page.htm", bytes);
    EXPECT_EQ(BodyOf(Send("GET /page.htm HTTP/1.1\r\n\r\n")), bytes);
}

TEST_F(BoundsTest, ASetPastTheVisitorsCeilingIsAnswered507) {
    EXPECT_EQ(BodyOf(Send("GET /set.velk?a=first HTTP/1.1\r\n\r\n")), "[first]\r");
    ExpectRefused(Send("GET /set.velk?a=" + std::string(1000, 'v') + " HTTP/1.1\r\n\r\n"),
                  "507 Insufficient Storage", "#SET");
    // The setting that did not fit changed nothing.
    ts_.dir().Write("HTML/get.velk", "[#VAR:who#]");
    EXPECT_EQ(BodyOf(Send("GET /get.velk HTTP/1.1\r\n\r\n")), "[first]\r");
    // Many small variables count what each row costs beside its bytes.
    std::string many;
    for (int i = 0; i < 40; ++i) many += "#SET v" + std::to_string(i) + "=1\n";
    ts_.dir().Write("HTML/many.velk", many + "done");
    ExpectRefused(Send("GET /many.velk HTTP/1.1\r\n\r\n"), "507 Insufficient Storage", "many rows");
    // Once the small head is out, no status can be said: the connection ends unanswered.
    ts_.dir().Write("HTML/late.velk", "#SENDSMALLHEAD\nearly\n#SENDBUFFER\n" + many);
    EXPECT_EQ(WithoutDate(Send("GET /late.velk HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\n\r\nearly\r");
    EXPECT_EQ(ts_.LastRow()[int(LogColumn::HTTP)], "aborted");
}

TEST_F(BoundsTest, FormQueryTextPastItsCeilingIsAnswered413) {
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "f=v\r\n";  // 4 bytes of query each
    ExpectRefused(Send(Post("/echo.velk", "text/plain", lines)), "413 Content Too Large", "text/plain");

    const std::string boundary = "XyZ";
    std::string parts;
    for (int i = 0; i < 600; ++i)
        parts += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n";
    parts += "--" + boundary + "--\r\n";
    ExpectRefused(Send(Post("/echo.velk", "multipart/form-data; boundary=" + boundary, parts)),
                  "413 Content Too Large", "multipart");

    EXPECT_EQ(BodyOf(Send(Post("/echo.velk", "text/plain", "a=hello world\r\n"))), "[hello+world]\r");
}

// A form field whose value alone passes the query's ceiling (4 KiB here), as it comes or
// once encoded, is refused; a value that fits is answered. (A URL-encoded body is one
// line taken as it came: the body line's ceiling holds it instead.)
TEST_F(BoundsTest, AFormFieldOverTheQueryCeilingIsAnswered413) {
    const std::string over(5000, 'v');
    const std::string grows(1500, '%');  // 4500 bytes once encoded
    struct Case {
        int line;
        const char* name;
        std::string type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {__LINE__, "multipart value", cases::MultipartType(), cases::Multipart().Field("a", over).Body()},
        {__LINE__, "multipart value, once encoded", cases::MultipartType(), cases::Multipart().Field("a", grows).Body()},
        {__LINE__, "plain text value", "text/plain", "a=" + over + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        ExpectRefused(Send(Post("/echo.velk", c.type, c.body)), "413 Content Too Large", c.name);
    }
    const std::string fits(4000, 'v');
    EXPECT_EQ(BodyOf(Send(Post("/echo.velk", cases::MultipartType(), cases::Multipart().Field("a", fits).Body()))),
              "[" + fits + "]\r");
}

TEST(ResponseBodyOverflow, KeepsItsOrderAcrossFileOverflowAndMemory) {
    TempAppDir dir;
    dir.Write("page.bin", "PAGE");
    DiskFileSystem disk;
    ResponseBody body;
    body.SetOverflow(8, dir.AppDir(), disk);
    body.ReplaceWithFile(OpenForReading(dir.AppDir() + "page.bin"), 4);
    std::string expected = "PAGE";
    for (const char* piece : {"ab", "cdefgh", "ijklmnopqrst", "u", "vw"}) {
        body.Append(piece);
        expected += piece;
        EXPECT_LT(body.Memory().size(), 8u);
    }
    ASSERT_EQ(body.Size(), expected.size());
    auto read = [&] {
        std::string bytes(std::size_t(body.FileSize()), '\0');
        body.ReadFile(0, bytes.data(), bytes.size());
        return bytes + body.Memory();
    };
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(read(), expected);  // reading sends nothing away
    body.Clear();
    EXPECT_EQ(body.Size(), 0u);
    body.Append("x");
    EXPECT_EQ(read(), "x");
}

}  // namespace
}  // namespace velk::test
