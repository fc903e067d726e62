// A large answer to a client that reads more slowly than the server sends: every send
// that would block waits for the socket and goes on where it stopped, so the answer
// arrives whole and in order; a client that stops reading ends the connection at the
// send time-out with what it took.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Server.h"
#include "core/connection.h"
#include "support/AppFolder.h"
#include "support/SlowReaderStream.h"
#include "support/TestServer.h"

namespace velk::test {
namespace {

// Bytes that differ from their neighbours, so a piece sent twice or out of order shows.
std::string Numbered(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 251) & 0xff);
    return bytes;
}

TEST(SlowReader, LargeAnswerArrivesWholeAndInOrder) {
    AppFolder app;
    const std::string file = Numbered(1 << 20);
    app.Write("HTML/big.bin", file);
    std::string script;  // a page script whose answer is held in memory and an overflow file
    std::string output;
    for (int i = 0; i < 2000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(90, 'x');
        script += line + "\n";
        output += line + "\r";
    }
    app.Write("HTML/big.velk", script);
    Settings settings = TestSettings();
    settings.MaxBodyMemoryBytes = 64 << 10;
    Server server(app.AppDir(), settings);

    struct Case {
        int line;
        const char* target;
        std::string head;
        const std::string& body;
        std::size_t window;       // what the reader takes between two waits
        std::size_t windowsRead;  // how many it takes before it stops reading
        bool whole;
    };
    const std::string fileHead = PageHead("200 OK", file.size(), "application/octet-stream");
    const std::string scriptHead = PageHead("200 OK", output.size());
    const std::vector<Case> cases = {
        {__LINE__, "/big.bin", fileHead, file, 7000, SIZE_MAX, true},
        {__LINE__, "/big.bin", fileHead, file, 1, SIZE_MAX, true},  // a piece taken byte by byte
        {__LINE__, "/big.velk", scriptHead, output, 5000, SIZE_MAX, true},
        {__LINE__, "/big.bin", fileHead, file, 7000, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        // The stream reads the request where it lies: it must outlive the stream.
        const std::string request = "GET " + std::string(c.target) + " HTTP/1.1\r\n\r\n";
        SlowReaderStream reader(request, c.window, c.windowsRead);
        int clientId = server.ReserveSlot();
        ASSERT_GT(clientId, 0);
        {
            Connection client(server, reader, clientId);
            server.FillSlot(clientId, 0, &client);
            client.Execute();
        }
        const std::string sent = WithoutDate(reader.Sent());
        const std::string head = HeadOf(sent);
        const std::string body = BodyOf(sent);
        EXPECT_EQ(head, c.head);
        EXPECT_GT(reader.Blocked(), 0u);
        LogRowCells row = server.monitor().GetLogRow(server.monitor().LogRowEnd() - 1);
        if (c.whole) {
            EXPECT_EQ(body.size(), c.body.size());
            EXPECT_TRUE(body == c.body);
            EXPECT_EQ(row[int(LogColumn::Status)], "Closed");
            EXPECT_EQ(row[int(LogColumn::HTTP)], "200");
        } else {
            // The reader took its windows and nothing more: the head and the start of the body.
            EXPECT_EQ(reader.Sent().size(), 21 * c.window);
            EXPECT_TRUE(c.body.compare(0, body.size(), body) == 0);
            EXPECT_EQ(row[int(LogColumn::Status)], "aborted");
        }
        EXPECT_EQ(server.ClientCount(), 0);
    }
}

}  // namespace
}  // namespace velk::test
