// Lines of a request head read from what arrives, however the receives cut it, and the
// buffer they are taken from.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/socket_stream.h"
#include "support/StringStream.h"
#include "support/SystemLimits.h"
#include "util/Settings.h"
#include "util/stream.h"

namespace velk::test {
namespace {

// What a line is read from: a stream, with the buffer and the counts of its connection.
struct LineSource {
    explicit LineSource(ByteStream& stream) : source{stream, buffer, failure, scratch, received} {}
    LineSource(const LineSource&) = delete;  // the source points into this one
    ReceiveBuffer buffer;
    SocketFailure failure = SocketFailure::None;
    std::vector<char> scratch;
    uint64_t received = 0;
    ByteSource source;
};

TEST(Stream, ALineEndsOnlyAtCarriageReturnAndLineFeedWhereverReceivesEnd) {
    struct Case {
        int line;
        std::string input;
        std::size_t receive;  // the largest single receive
        std::string first;    // the first line read
        std::size_t held;     // what is left in the buffer after it
    };
    const std::vector<Case> cases{
        // A receive that ends after a carriage return and one more byte.
        {__LINE__, "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", 8, "GET /a\rb HTTP/1.1\r\n", 5},
        // A receive that ends at the carriage return; the line feed comes in the next.
        {__LINE__, "GET /a\r\nHost: x\r\n\r\n", 7, "GET /a\r\n", 6},
        // A line feed alone ends no line.
        {__LINE__, "GET /a\nb HTTP/1.1\r\n\r\n", 64, "GET /a\nb HTTP/1.1\r\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        Settings settings;
        settings.HeadReceiveMax = c.receive;
        StringStream stream(c.input);
        LineSource in(stream);
        std::string line;
        EXPECT_EQ(ReadLineStep(in.source, settings, line, 1024), LineStep::Line);
        EXPECT_EQ(line, c.first);
        EXPECT_EQ(in.buffer.View(), c.input.substr(c.first.size(), c.held));
        EXPECT_EQ(in.failure, SocketFailure::None);
    }
}

// A wait for the client's next byte that runs out is told as a time-out; one that the
// system refuses (here poll, watching more descriptors than the process may hold) ends
// the read at once, neither as a time-out nor as a failed receive.
TEST(Stream, AWaitTheSystemRefusesEndsTheLineAtOnce) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    SocketStream stream(ends[0]);
    LineSource in(stream);
    std::string line;
    // The time-out comes first: the sanitizers' first check of each call on the stream
    // needs a descriptor, so it is made before none is left.
    Settings settings;
    settings.ReadTimeoutMs = 0;
    EXPECT_EQ(ReadLineStep(in.source, settings, line, 1024), LineStep::Failed);
    EXPECT_EQ(in.failure, SocketFailure::TimedOut);

    in.failure = SocketFailure::None;
    settings.ReadTimeoutMs = Settings{}.ReadTimeoutMs;
    LineStep step = LineStep::Line;
    {
        ResourceLimit noDescriptors(RLIMIT_NOFILE, 0);
        ASSERT_TRUE(noDescriptors.Held());
        step = ReadLineStep(in.source, settings, line, 1024);
    }
    EXPECT_EQ(step, LineStep::Failed);
    EXPECT_EQ(in.failure, SocketFailure::None);
    EXPECT_EQ(line, "");
    EXPECT_EQ(in.received, 0u);
    ::close(ends[0]);
    ::close(ends[1]);
}

// Whatever the buffer does with the bytes taken from its front, the rest stays in order.
TEST(Stream, BytesTakenFromTheFrontLeaveTheRestInOrder) {
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes.push_back(char('a' + i % 26));
    ReceiveBuffer buffer;
    buffer.Append(bytes.data(), bytes.size());
    std::size_t taken = 0;
    for (std::size_t step : {4000u, 1000u, 100u, 1000u, 3899u}) {
        buffer.Consume(step);
        taken += step;
        SCOPED_TRACE("taken " + std::to_string(taken));
        EXPECT_EQ(buffer.Size(), bytes.size() - taken);
        EXPECT_EQ(buffer.View(), std::string_view(bytes).substr(taken));
    }
    buffer.Append("xyz", 3);
    EXPECT_EQ(buffer.View(), bytes.substr(taken) + "xyz");
    buffer.Consume(4);
    EXPECT_TRUE(buffer.Empty());
    EXPECT_EQ(buffer.View(), "");
}

}  // namespace
}  // namespace velk::test
