// The status listener over real sockets: its three documents against a server at work,
// its answers while every client slot is held, and its own bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "support/TestServer.h"

namespace velk::test {
namespace {

Settings StatusSettings() {
    Settings settings = TestSettings();
    settings.StatusAddress = "127.0.0.1";
    settings.StatusPort = 0;
    return settings;
}

std::string Ask(int port, std::string_view request) {
    RawClient client(port);
    client.Send(request);
    return client.ReadAll();
}

std::string AskStatus(TestServer& ts, const std::string& path) {
    return Ask(ts.statusPort(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

std::size_t Count(const std::string& text, const std::regex& pattern) {
    return std::size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

// The value of one sample line of /metrics ("name{labels} value").
std::string Sample(const std::string& metrics, const std::string& series) {
    std::size_t at = metrics.find("\n" + series + " ");
    if (at == std::string::npos) return "missing";
    std::size_t from = at + series.size() + 2;
    return metrics.substr(from, metrics.find('\n', from) - from);
}

// Three connections hold slots with a request line read, clients hammer the server
// meanwhile: every document shows the held rows as live, the variable, the visitor
// and the heads; once the load has stopped the counters equal what the clients moved.
TEST(StatusListener, ShowsTheServerAtWork) {
    Settings settings = StatusSettings();
    settings.ReadTimeoutMs = 60000;  // the held connections wait throughout
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "served under load");
    ts.dir().Write("HTML/set.velk", "#SCRIPT\n#SET colour=#P1\nset\n");
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<int> served{0};
    const auto request = [&](const std::string& bytes) {
        std::string answer = ts.Request(bytes);
        bytesReceived += bytes.size();
        bytesSent += answer.size();
        return answer;
    };
    ASSERT_EQ(BodyOf(request("GET /set.velk?colour=blue<b> HTTP/1.1\r\n\r\n")), "set\r");
    ++served;
    EXPECT_EQ(WithoutDate(request("PUT /a.txt HTTP/1.1\r\n\r\n")), RefusalAnswer("501 Not Implemented"));

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(ts.port()));
        held.back()->Send("GET /held HTTP/1.1\r\n");
    }
    ASSERT_TRUE(WaitFor([&] {
        int working = 0;
        for (const LogRowCells& row : ts.server().monitor().GetLogRows(0, 100))
            working += row[std::size_t(LogColumn::Parameter)] == "/held" && row[std::size_t(LogColumn::HTTP)] == "working";
        return working == 3;
    }));

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i)
        load.emplace_back([&] {
            while (!stop) {
                if (BodyOf(request("GET /a.txt HTTP/1.1\r\n\r\n")) == "served under load") ++served;
            }
        });
    const std::regex heldLive(R"(\{"row":[0-9]+,"live":true,"id":"[0-9]+","from":"127\.0\.0\.1","port":"[0-9]+",)"
                              R"("status":"[^"]*","command":"GET ","parameter":"/held","http":"working",)"
                              R"("started":"[^"]+","took_ms":[0-9]+\.[0-9]{3},"bytes_sent":0,"times":"[^"]+"\})");
    ASSERT_TRUE(WaitFor([&] { return served > 10; }));
    for (int round = 0; round < 3; ++round) {
        std::string page = AskStatus(ts, "/");
        EXPECT_EQ(page.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_NE(HeadOf(page).find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(page.find("<li>Running at Port: " + std::to_string(ts.port()) + "</li>"), std::string::npos);
        EXPECT_EQ(Count(page, std::regex(R"(<tr class="live" title="Started: [^"]+, still open after [0-9.]+ ms, )"
                                         R"(bytes sent: 0">(<td class="(wrap)?">[^<]*</td>){5})"
                                         R"(<td class="wrap">/held</td><td class="">working</td></tr>)")),
                  3u);
        EXPECT_NE(page.find("<td class=\"wrap\">colour</td><td class=\"wrap\">blue&lt;b&gt;</td><td>127.0.0.1</td>"),
                  std::string::npos);
        EXPECT_EQ(page.find("blue<b>"), std::string::npos);
        // The newest heads are the load's.
        EXPECT_NE(page.find("<pre>GET /a.txt HTTP/1.1\n</pre>"), std::string::npos);
        EXPECT_NE(page.find("<pre>HTTP/1.1 200 OK\nDate: "), std::string::npos);

        std::string json = AskStatus(ts, "/status.json");
        EXPECT_NE(HeadOf(json).find("Content-Type: application/json\r\n"), std::string::npos);
        EXPECT_EQ(Count(json, heldLive), 3u) << BodyOf(json).substr(0, 2000);
        EXPECT_NE(json.find(R"("variables":[{"name":"colour","value":"blue\u003Cb>","ip":"127.0.0.1"}])"),
                  std::string::npos);
        EXPECT_TRUE(std::regex_search(json, std::regex(R"("visitors":\[\{"ip":"127\.0\.0\.1","timeout":180\}\])")));
        EXPECT_TRUE(std::regex_search(json, std::regex(R"("system_log":\{"ever":[0-9]+,"lines":\["\\\\a\.txt")")));

        std::string metrics = AskStatus(ts, "/metrics");
        EXPECT_NE(HeadOf(metrics).find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                  std::string::npos);
        EXPECT_EQ(Sample(metrics, "velk_connections_total{outcome=\"unknown_method\"}"), "1");
        EXPECT_EQ(Sample(metrics, "velk_slots"), "16");
    }
    stop = true;
    for (std::thread& thread : load) thread.join();

    // Each connection is counted as it ends, which is just after its client has read
    // the answer's end.
    ServerCounters& counters = ts.server().counters();
    ASSERT_TRUE(WaitFor([&] { return counters.Connections(ConnectionOutcome::Served) == uint64_t(served.load()); }));
    ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == 3; }));
    std::string metrics = BodyOf(AskStatus(ts, "/metrics"));
    EXPECT_EQ(Sample(metrics, "velk_connections_total{outcome=\"served\"}"), std::to_string(served.load()));
    EXPECT_EQ(Sample(metrics, "velk_requests_total{code=\"200\"}"), std::to_string(served.load()));
    EXPECT_EQ(Sample(metrics, "velk_requests_total{code=\"501\"}"), "1");  // the status sent, not the row's "???"
    EXPECT_EQ(Sample(metrics, "velk_connections_total{outcome=\"aborted\"}"), "0");
    EXPECT_EQ(Sample(metrics, "velk_sent_bytes_total"), std::to_string(bytesSent.load()));
    EXPECT_EQ(Sample(metrics, "velk_received_bytes_total"), std::to_string(bytesReceived.load()));
    EXPECT_EQ(Sample(metrics, "velk_clients"), "3");
    EXPECT_EQ(Sample(metrics, "velk_visitors"), "1");
    EXPECT_EQ(Sample(metrics, "velk_variables"), "1");
    EXPECT_EQ(Sample(metrics, "velk_variable_bytes"), std::to_string(std::string("colour").size() + 7));

    // The held connections end as aborted once their clients go.
    held.clear();
    ts.WaitIdle();
    EXPECT_EQ(counters.Connections(ConnectionOutcome::Aborted), 3u);
    std::string json = AskStatus(ts, "/status.json");
    EXPECT_EQ(json.find("\"live\":true"), std::string::npos);
    EXPECT_TRUE(std::regex_search(json, std::regex(R"("connections":\{"served":[0-9]+,"aborted":3,)")));
}

TEST(StatusListener, AnswersWhileEverySlotIsHeld) {
    Settings settings = StatusSettings();
    settings.ReadTimeoutMs = 60000;  // the silent clients hold their slots throughout
    TestServer ts(settings);
    std::vector<std::unique_ptr<RawClient>> clients;
    // One at a time: the listen queue is short and a burst would wait for SYN retries.
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<RawClient>(ts.port()));
        ASSERT_TRUE(WaitFor([&] { return ts.server().ClientCount() == i + 1; }));
    }
    for (const char* path : {"/", "/status.json", "/metrics"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(AskStatus(ts, path).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
    std::string json = AskStatus(ts, "/status.json");
    EXPECT_NE(json.find(R"("clients":{"count":16,"max":16,"slots_busy":16})"), std::string::npos);
    EXPECT_EQ(Count(json, std::regex("\"live\":true")), 16u);
    EXPECT_EQ(Sample(AskStatus(ts, "/metrics"), "velk_slots_busy"), "16");
    clients.clear();
    ts.WaitIdle(16);
}

// What it answers besides its three documents, and its bounds: a request head at most
// MaxStatusRequestBytes, eight connections at once (one more is told 503), each closed
// once its StatusAnswerMs have passed.
TEST(StatusListener, AnswersEveryRequestAndHoldsItsBounds) {
    Settings settings = StatusSettings();
    settings.StatusAnswerMs = 300;
    TestServer ts(settings);
    struct Case {
        int line;
        std::string request;
        std::string head;  // the answer's start
        bool body;         // whether a body follows the head
    };
    const std::vector<Case> cases{
        {__LINE__, "GET /status.json?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", true},
        {__LINE__, "GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4", true},
        {__LINE__, "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4", false},
        {__LINE__, "GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", true},
        {__LINE__, "GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", true},
        {__LINE__, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", true},
        {__LINE__, "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
        {__LINE__, "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
        {__LINE__, "GET / FTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
        {__LINE__, "\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
        {__LINE__, "\n\n", "HTTP/1.1 400 Bad Request\r\n", true},
        {__LINE__, "GET / HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string answer = Ask(ts.statusPort(), c.request);
        EXPECT_EQ(answer.substr(0, c.head.size()), c.head);
        std::smatch length;
        ASSERT_TRUE(std::regex_search(answer, length, std::regex("Content-Length: ([0-9]+)\r\n")));
        EXPECT_GT(std::stoul(length[1].str()), 0u);
        EXPECT_EQ(BodyOf(answer).size(), c.body ? std::stoul(length[1].str()) : 0u);
    }
    {
        // A request that comes a byte at a time is answered as well.
        RawClient slow(ts.statusPort());
        for (char c : std::string("GET /metrics HTTP/1.1\r\n\r\n")) slow.Send(std::string_view(&c, 1));
        EXPECT_EQ(slow.ReadAll().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }

    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawClient>(ts.statusPort()));
    // The ninth, once the eight are in: told, not left waiting.
    std::string refused;
    ASSERT_TRUE(WaitFor([&] {
        refused = Ask(ts.statusPort(), "GET / HTTP/1.1\r\n\r\n");
        return refused.substr(0, 9) != "HTTP/1.1 200";
    }));
    EXPECT_EQ(refused.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos);
    // The silent ones are closed when their time is up; then all is answered again.
    for (auto& client : idle) EXPECT_EQ(client->ReadAll(), "");
    EXPECT_EQ(AskStatus(ts, "/").substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// What clients send reaches the documents as text: markup as entities, control bytes
// as \xHH, bytes that are not UTF-8 as their Latin-1 characters; the JSON escapes
// control bytes and "<".
// A live connection older than the newest rows the page keeps is still shown, after
// them; cells and system log lines longer than the page's room are cut with a mark.
TEST(StatusListener, ShowsLiveRowsOlderThanTheNewestAndCutsLongCells) {
    Settings settings = StatusSettings();
    settings.ReadTimeoutMs = 60000;  // the held connection waits throughout
    settings.StatusLogRows = 2;
    settings.StatusCellBytes = 20;
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "a");
    RawClient held(ts.port());
    held.Send("GET /held HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return ts.server().monitor().GetLogCell(0, LogColumn::Parameter) == "/held"; }));
    const std::string target = "/a.txt?" + std::string(40, 'q');
    for (int i = 0; i < 3; ++i) EXPECT_EQ(BodyOf(ts.Get(target)), "a");
    ts.server().monitor().AddSystemLogLine(std::string(30, 's'));
    // The three served connections have ended (their rows, not only their count).
    ASSERT_TRUE(WaitFor([&] {
        for (int64_t row = 1; row <= 3; ++row)
            if (ts.server().monitor().GetLogRowInfo(row).Open) return false;
        return true;
    }));

    const std::string json = BodyOf(AskStatus(ts, "/status.json"));
    const std::regex rowStart("\\{\"row\":(\\d+),\"live\":(true|false)");
    std::vector<std::string> rows;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), rowStart); it != std::sregex_iterator(); ++it)
        rows.push_back((*it)[1].str() + ((*it)[2] == "true" ? " live" : ""));
    EXPECT_EQ(rows, (std::vector<std::string>{"3", "2", "0 live"})) << json;
    EXPECT_EQ(Count(json, std::regex("\"parameter\":\"" + std::string("/a.txt\\?") + std::string(10, 'q') +
                                     "\\.\\.\\.\"")),
              2u)
        << json;
    EXPECT_NE(json.find("\"" + std::string(17, 's') + "...\""), std::string::npos) << json;
    held.Send("\r\n");
    held.ReadAll();
    ts.WaitIdle();
}

// What a status client sends after its request, while its answer goes out or after it,
// is read and dropped: the answer arrives whole, and the connection ends when the client
// has closed its side.
TEST(StatusListener, BytesAfterTheRequestAreDroppedAndTheAnswerArrivesWhole) {
    TestServer ts(StatusSettings());
    RawClient client(ts.statusPort());
    client.Send("GET /metrics HTTP/1.1\r\n\r\nextra bytes while it is answered");
    std::string answer;
    std::smatch length;
    const auto whole = [&] {
        return std::regex_search(answer, length, std::regex("Content-Length: ([0-9]+)\r\n")) &&
               answer.find("\r\n\r\n") != std::string::npos && BodyOf(answer).size() >= std::stoul(length[1].str());
    };
    while (!whole()) {
        std::string piece = client.ReadAtLeast(1);
        ASSERT_FALSE(piece.empty()) << answer;
        answer += piece;
    }
    // The whole answer is there; more bytes from the client change nothing.
    client.Send(std::string(10000, 'x'));
    ::shutdown(client.fd(), SHUT_WR);
    answer += client.ReadAll();
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(BodyOf(answer).size(), std::stoul(length[1].str()));
    EXPECT_NE(BodyOf(answer).find("velk_uptime_seconds"), std::string::npos);
}

// An answer larger than the socket's buffers goes out in pieces as a reader with a
// small receive buffer takes it; what the client sends meanwhile is read and dropped.
TEST(StatusListener, ALargeAnswerReachesASlowReaderWholeWhileItKeepsSending) {
    Settings settings = StatusSettings();
    settings.StatusCellBytes = 4096;
    settings.StatusSystemLogLines = 2500;  // some 10 MB: more than a socket's send buffer can grow to
    settings.StatusAnswerMs = 60000;       // the reader is slow, not stopped
    TestServer ts(settings);
    for (int i = 0; i < 2500; ++i) ts.server().monitor().AddSystemLogLine(std::to_string(i) + std::string(4000, 'l'));
    RawClient client(ts.statusPort(), SmallReceiveBufferSocket());
    client.Send("GET /status.json HTTP/1.1\r\n\r\n");
    std::string answer = client.ReadAtLeast(1);
    ASSERT_FALSE(answer.empty());
    // The answer has begun and most of it is still to come.
    client.Send(std::string(2000, 'x'));
    answer += client.ReadAll();
    std::smatch length;
    ASSERT_TRUE(std::regex_search(answer, length, std::regex("Content-Length: ([0-9]+)\r\n")));
    EXPECT_GT(std::stoul(length[1].str()), 10000000u);
    EXPECT_EQ(BodyOf(answer).size(), std::stoul(length[1].str()));
    EXPECT_NE(answer.find("\"2499" + std::string(4000, 'l') + "\""), std::string::npos);
    EXPECT_EQ(answer.substr(answer.size() - 2), "}\n");
}

TEST(StatusListener, ShowsClientBytesAsText) {
    TestServer ts(StatusSettings());
    const std::string answer = ts.Request("GET /<script>\x01\xff\xc3\xa9\"& HTTP/1.1\r\n\r\n");
    ts.WaitIdle(1);
    std::string page = AskStatus(ts, "/");
    EXPECT_NE(page.find("<td class=\"wrap\">/&lt;script&gt;\\x01\xc3\xbf\xc3\xa9&quot;&amp;</td>"), std::string::npos);
    EXPECT_EQ(page.find("/<script>"), std::string::npos);
    std::string json = AskStatus(ts, "/status.json");
    EXPECT_NE(json.find("\"parameter\":\"/\\u003Cscript>\\u0001\xc3\xbf\xc3\xa9\\\"&\""), std::string::npos)
        << BodyOf(json);
    // With the times and bytes the window's tooltip tells.
    EXPECT_TRUE(std::regex_search(json, std::regex(R"("http":"404","started":"[0-9T:.+-]+","ended":"[0-9T:.+-]+",)"
                                                   R"("took_ms":[0-9]+\.[0-9]{3},"bytes_sent":)" +
                                                   std::to_string(answer.size()) + ",")))
        << BodyOf(json);
}

// A client whose connection comes from the given loopback address.
std::string RequestFrom(int port, const char* from, std::string_view request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &address.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    RawClient client(port, fd);
    client.Send(request);
    return client.ReadAll();
}

// Variables are listed by name and then by visitor, visitors by address, whatever the
// order they came in.
TEST(StatusListener, ListsVariablesByNameThenVisitorAndVisitorsByAddress) {
    TestServer ts(StatusSettings());
    ts.dir().Write("HTML/a.velk", "#SCRIPT\n#SET a=#P1\nset\n");
    ts.dir().Write("HTML/b.velk", "#SCRIPT\n#SET b=#P1\nset\n");
    const auto set = [&](const char* from, const std::string& target) {
        EXPECT_EQ(BodyOf(RequestFrom(ts.port(), from, "GET " + target + " HTTP/1.1\r\n\r\n")), "set\r");
    };
    set("127.0.0.2", "/b.velk?v=two");
    set("127.0.0.2", "/a.velk?v=first");
    set("127.0.0.1", "/b.velk?v=one");
    ts.WaitIdle();
    const std::string json = BodyOf(AskStatus(ts, "/status.json"));
    EXPECT_NE(json.find(R"("variables":[{"name":"a","value":"first","ip":"127.0.0.2"},)"
                        R"({"name":"b","value":"one","ip":"127.0.0.1"},)"
                        R"({"name":"b","value":"two","ip":"127.0.0.2"}])"),
              std::string::npos)
        << json;
    EXPECT_TRUE(std::regex_search(
        json, std::regex(R"("visitors":\[\{"ip":"127\.0\.0\.1","timeout":[0-9]+\},\{"ip":"127\.0\.0\.2","timeout":[0-9]+\}\])")))
        << json;
}

}  // namespace
}  // namespace velk::test
