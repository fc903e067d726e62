// The request head reader on its own, over heads held in a string: what it parses from
// each head and how each ends. The same heads over a socket are in tests/core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Settings.h"
#include "util/stream.h"
#include "support/StringStream.h"
#include "http/request.h"

namespace velk::test {
namespace {

using namespace std::string_literals;

constexpr std::size_t kMaxHead = 256;

struct HeadRead {
    HeadStep end = HeadStep::Abort;
    RequestHead head;
    int firstLines = 0;
    int bytesAlone = 0;
    SocketFailure failure = SocketFailure::None;
    std::size_t unread = 0;  // bytes of the input the reader never took
    std::size_t held = 0;    // of those, the ones received and left in the buffer
};

HeadRead ReadWholeHead(std::string_view input, bool trickle = false) {
    Settings settings;
    settings.MaxHeadBytes = kMaxHead;
    StringStream stream(input);
    stream.SetTrickle(trickle);
    ReceiveBuffer buffer;
    std::vector<char> scratch;
    uint64_t received = 0;
    HeadRead read;
    ByteSource source{stream, buffer, read.failure, scratch, received};
    for (;;) {
        read.end = ReadHead(source, settings, read.head);
        if (read.end == HeadStep::FirstLine) {
            ++read.firstLines;
            // The request line is parsed by the time it is told.
            EXPECT_EQ(read.head.HeadText.find("\r\n") + 2, read.head.HeadText.size());
        } else if (read.end == HeadStep::ByteAlone) {
            ++read.bytesAlone;
        } else {
            break;
        }
    }
    stream.SetTrickle(false);
    read.held = buffer.Size();
    read.unread = read.held + stream.BytesAvailable();
    return read;
}

// A head of exactly size bytes (its empty last line not counted).
std::string HeadOfSize(std::size_t size) {
    std::string head = "GET /a HTTP/1.1\r\nX: ";
    head += std::string(size - head.size() - 2, 'f');
    return head + "\r\n";
}

struct Row {
    int line;
    std::string input;
    HeadStep end;
    const char* method;
    const char* path;
    const char* type;
    int32_t length;
};

TEST(HeadReader, ParsesEachHeadAndEndsAsTheSocketTestsSee) {
    using enum HeadStep;
    const std::string typeOf98 = std::string(98, 't');
    const Row rows[] = {
        {__LINE__, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", GoOn, "GET ", "/a.txt", "", 0},
        {__LINE__, "GET /f.velk?u=a/b HTTP/1.1\r\n\r\n", GoOn, "GET ", "/f.velk?u=a/b", "", 0},
        {__LINE__, "POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nbody",
         GoOn, "POST ", "/f", "text/plain", 12},
        // A bare LF does not end a line: the request line and the next one are one.
        {__LINE__, "GET /a.txt HTTP/1.1\nHost: x\r\n\r\n", GoOn, "GET ", "/a.txt", "", 0},
        // NUL bytes that arrive with others stay in the data.
        {__LINE__, "GET /b.txt HTTP/1.1\r\nX: a\0b\r\n\r\n"s, GoOn, "GET ", "/b.txt", "", 0},
        {__LINE__, "HEAD /a.txt HTTP/1.1\r\n\r\n", GoOn, "HEAD ", "/a.txt", "", 0},
        {__LINE__, "get /a.txt HTTP/1.1\r\n\r\n", GoOn, "get ", "/a.txt", "", 0},
        // Names in any case; the value starts one character after the colon.
        {__LINE__, "GET / H\r\ncontent-length:  7\r\nCONTENT-TYPE: a/b c\r\n\r\n", GoOn, "GET ", "/", "a/b c", 7},
        {__LINE__, "GET / H\r\nContent-Length:12\r\n\r\n", GoOn, "GET ", "/", "", 2},
        {__LINE__, "GET / H\r\nContent-Length: 1x\r\n\r\n", GoOn, "GET ", "/", "", 0},
        {__LINE__, "GET / H\r\nContent-Length: 99999999999\r\n\r\n", GoOn, "GET ", "/", "", 0},
        {__LINE__, "GET / H\r\nContent-Length: -5\r\n\r\n", GoOn, "GET ", "/", "", -5},
        {__LINE__, "GET / H\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", GoOn, "GET ", "/", "", 6},
        // Blanks alone read as 0, as anything that is no number does.
        {__LINE__, "GET / H\r\nContent-Length: 5\r\nContent-Length:   \r\n\r\n", GoOn, "GET ", "/", "", 0},
        // A value is looked for in its first 100 characters only.
        {__LINE__, "GET / H\r\nContent-Type: " + typeOf98 + "\r\n\r\n", GoOn, "GET ", "/", typeOf98.c_str(), 0},
        {__LINE__, "GET / H\r\nContent-Type: " + typeOf98 + "t\r\n\r\n", GoOn, "GET ", "/", "", 0},
        // The head names no target.
        {__LINE__, "\r\n", Unanswered, "", "", "", 0},
        {__LINE__, "GET /a.txt\r\n\r\n", Unanswered, "GET ", "", "", 0},
        {__LINE__, "GET  /a.txt HTTP/1.1\r\n\r\n", Unanswered, "GET ", "", "", 0},
        {__LINE__, "GETALL\r\n\r\n", Unanswered, "", "", "", 0},
        {__LINE__, "Content-Length: 5\r\n\r\n", Unanswered, "Content-Length: ", "", "", 5},
        // The connection ends without a whole head.
        {__LINE__, "", Abort, "", "", "", 0},
        {__LINE__, "GET /a.txt HTTP/1.1\r\nHost:", Abort, "GET ", "/a.txt", "", 0},
        {__LINE__, "\0"s, Abort, "", "", "", 0},
        {__LINE__, "GET /a.txt HTTP/1.1\r\n", Abort, "GET ", "/a.txt", "", 0},
        // The size limit counts every line but the last, empty one.
        {__LINE__, HeadOfSize(kMaxHead - 1) + "\r\n", GoOn, "GET ", "/a", "", 0},
        {__LINE__, HeadOfSize(kMaxHead) + "\r\n", GoOn, "GET ", "/a", "", 0},
        {__LINE__, HeadOfSize(kMaxHead + 1) + "\r\n", TooLarge, "GET ", "/a", "", 0},
        {__LINE__, "GET /a HTTP/1.1\r\n" + std::string(kMaxHead, 'x'), TooLarge, "GET ", "/a", "", 0},
        {__LINE__, std::string(kMaxHead + 3, 'a') + "\r\n\r\n", TooLarge, "", "", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        HeadRead read = ReadWholeHead(row.input);
        EXPECT_EQ(read.end, row.end);
        EXPECT_EQ(read.head.MethodWord, row.method);
        EXPECT_EQ(read.head.RequestPath, row.path);
        EXPECT_EQ(read.head.RequestContentType, row.type);
        EXPECT_EQ(read.head.ContentLength, row.length);
        EXPECT_EQ(read.firstLines, read.head.HeadText.empty() ? 0 : 1);
        EXPECT_EQ(read.failure, SocketFailure::None);
        if (row.end != Abort && row.end != TooLarge) {
            // The head is the lines before the empty one; what follows stays unread.
            std::size_t end = row.input.rfind("\r\n", 0) == 0 ? 0 : row.input.find("\r\n\r\n") + 2;
            EXPECT_EQ(read.head.HeadText, row.input.substr(0, end));
            EXPECT_EQ(read.unread, row.input.size() - end - 2);
        }
    }
}

TEST(HeadReader, ByteByByteHeadReadsTheSameAndTellsEachByte) {
    const std::string input = "GET /a.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    HeadRead read = ReadWholeHead(input, true);
    EXPECT_EQ(read.end, HeadStep::GoOn);
    EXPECT_EQ(read.head.HeadText, "GET /a.txt HTTP/1.1\r\nContent-Length: 3\r\n");
    EXPECT_EQ(read.head.ContentLength, 3);
    EXPECT_EQ(read.firstLines, 1);
    EXPECT_EQ(read.bytesAlone, int(input.size() - 3));
    EXPECT_EQ(read.unread, 3u);
    // A NUL on its own ends the connection, as a closed peer does; with others it is data.
    read = ReadWholeHead("GET /a HTTP/1.1\r\nX: \0\r\n\r\n"s, true);
    EXPECT_EQ(read.end, HeadStep::Abort);
}

// The body is the body reader's: the head reader receives in pieces of HeadReceiveMax at
// most, so a long body after the head stays in the stream but for the rest of one piece.
TEST(HeadReader, LeavesALongBodyInTheStream) {
    const std::string head = "POST /f HTTP/1.1\r\nContent-Length: 5000\r\n\r\n";
    HeadRead read = ReadWholeHead(head + std::string(5000, 'x'));
    EXPECT_EQ(read.end, HeadStep::GoOn);
    EXPECT_EQ(read.unread, 5000u);
    EXPECT_EQ(read.held, Settings().HeadReceiveMax - head.size());
}

}  // namespace
}  // namespace velk::test
