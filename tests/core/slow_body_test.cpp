// A body that comes slowly: each byte that comes on its own shows in the connection's
// Status cell (a text line as received, a file's content turning over), and the body is
// read whole in the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

TEST(SlowBody, EachByteThatComesAloneShowsInTheStatusCell) {
    struct Case {
        const char* name;
        std::string head;
        std::string first;               // sent with the head
        std::string alone;               // sent byte by byte, each once the server waits
        std::vector<std::string> words;  // the Status cell after each of them
        std::string rest;
    };
    const std::string file = "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\nab";
    const std::string fileEnd = "\r\n--XYZ--\r\n";
    const std::vector<Case> cases{
        {"a text line", "POST /p.velk HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n", "na", "me",
         {"Recv ...", "Recv ..."}, "=ann\r\n"},
        {"a file's content",
         "POST /p.velk HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: " +
             std::to_string(file.size() + 3 + fileEnd.size()) + "\r\n\r\n",
         file, "cde", {"Recv File ...", "Recv File ", "Recv File ..."}, fileEnd},
        {"a form's fields", "POST /p.velk HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 8\r\n\r\n",
         "a=", "bc", {"Recv File ...", "Recv File "}, "&d=e"},
    };
    Settings settings = TestSettings();
    settings.ReclaimIdleMs = 0;  // a connection waiting on its client counts as reclaimable at once
    settings.ReadTimeoutMs = 600000;
    TestServer ts(settings);
    ts.dir().Write("HTML/p.velk", "#SCRIPT\ndone\n");
    Server& server = ts.server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(ts.port());
        client.Send(c.head + c.first);
        const auto waitingWith = [&](const std::string& word) {
            return WaitFor([&] {
                return server.ReclaimableSlots() == 1 && ts.LastRow()[int(LogColumn::Status)] == word;
            });
        };
        // Waiting on the client with the request line known: the bytes sent with the head
        // have been taken, so the next byte comes on its own. (The wait for the head's
        // first byte counts too until its thread has run again.)
        ASSERT_TRUE(WaitFor([&] {
            return server.ReclaimableSlots() == 1 && ts.LastRow()[int(LogColumn::Parameter)] == "/p.velk";
        }));
        EXPECT_NE(ts.LastRow()[int(LogColumn::Status)], c.words.front());
        ASSERT_EQ(c.alone.size(), c.words.size());
        for (std::size_t i = 0; i < c.alone.size(); ++i) {
            client.Send(c.alone.substr(i, 1));
            EXPECT_TRUE(waitingWith(c.words[i])) << ts.LastRow()[int(LogColumn::Status)];
        }
        client.Send(c.rest);
        EXPECT_EQ(WithoutDate(client.ReadAll()), PageHead("200 OK", 5) + "done\r");
        ts.WaitIdle();
    }
}

}  // namespace
}  // namespace velk::test
