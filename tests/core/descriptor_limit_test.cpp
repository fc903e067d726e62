// A server that meets the descriptor limit (RLIMIT_NOFILE, lowered inside the test's own
// process): what it cannot open it tells, what it cannot take it takes later, and nothing
// it holds is lost meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/closer.h"
#include "core/listener.h"
#include "support/SystemLimits.h"
#include "support/TestServer.h"
#include "util/fd.h"

namespace velk::test {
namespace {

// A thread of this process, watched through /proc without opening anything more once
// it is found (the descriptor limit may be down meanwhile).
class WatchedThread {
public:
    // The one thread blocked in one of the system calls given, or none (Valid false).
    explicit WatchedThread(const std::vector<long>& calls) {
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            const std::string task = entry.path().filename().string();
            std::string text = ReadAll(UniqueFd(::open((entry.path() / "syscall").c_str(), O_RDONLY | O_CLOEXEC)));
            char* end = nullptr;
            long number = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str()) continue;  // "running"
            for (long call : calls)
                if (number == call) found.push_back(pid_t(std::stol(task)));
        }
        if (found.size() != 1) return;
        status_.Reset(::open(("/proc/self/task/" + std::to_string(found[0]) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    }
    bool Valid() const { return status_.Valid(); }
    // How often it has gone to sleep of its own accord.
    long Sleeps() const {
        std::string text = ReadAll(status_);
        std::size_t at = text.find("\nvoluntary_ctxt_switches:");
        return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 25);
    }

private:
    static std::string ReadAll(const UniqueFd& fd) {
        char buffer[4096];
        ssize_t n = fd.Valid() ? ::pread(fd.Get(), buffer, sizeof buffer - 1, 0) : -1;
        return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
    }

    UniqueFd status_;
};

// The answer to a GET of target on a port of 127.0.0.1.
std::string Ask(int port, const std::string& target) {
    RawClient client(port);
    client.Send("GET " + target + " HTTP/1.1\r\n\r\n");
    return client.ReadAll();
}

// Both ends of a loopback connection: the client's and the accepted one.
std::pair<UniqueFd, UniqueFd> ConnectedPair() {
    UniqueFd listening;
    int port = 0;
    EXPECT_EQ(OpenListeningSocket(listening, "127.0.0.1", port, 1), "");
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    RawClient connecting(port, ::dup(client.Get()));
    UniqueFd accepted(::accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(client), std::move(accepted)};
}

Settings StatusSettings() {
    Settings settings = TestSettings();
    settings.StatusAddress = "127.0.0.1";
    return settings;
}

// Neither listener can open its socket, nor the status listener its wake-up: each tells
// why and holds nothing; once descriptors are back each opens as usual.
TEST(DescriptorLimit, ListenersThatCannotOpenTellWhyAndOpenLater) {
    AppFolder dir;
    dir.Write("HTML/a.txt", "hello");
    Server server(dir.AppDir(), StatusSettings());
    const int open = OpenDescriptorCount();
    for (int spare : {0, 1}) {
        SCOPED_TRACE(spare);
        DescriptorsLeft limit(spare);
        ASSERT_TRUE(limit.Held());
        // One spare descriptor is the status socket's; its wake-up then finds none.
        EXPECT_EQ(server.OpenStatusListener(), "Too many open files");
        EXPECT_EQ(server.StatusPort(), 0);
    }
    {
        DescriptorsLeft limit(0);
        ASSERT_TRUE(limit.Held());
        EXPECT_FALSE(server.Start());
        EXPECT_EQ(server.BindError(), "Port 0 not available: Too many open files");
        EXPECT_EQ(server.monitor().GetPanelText(0), "Port 0 not available: Too many open files");
        // Nor can a free port be found to offer instead.
        EXPECT_EQ(server.FirstFreePort(8081), 0);
    }
    EXPECT_EQ(OpenDescriptorCount(), open);

    ASSERT_EQ(server.OpenStatusListener(), "");
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(BodyOf(Ask(server.Port(), "/a.txt")), "hello");
    EXPECT_NE(Ask(server.StatusPort(), "/metrics").find("\nvelk_slots 16\n"), std::string::npos);
    EXPECT_TRUE(server.WaitUntilIdle(std::chrono::seconds(30)));
}

// A closer made without descriptors for its own work closes every socket it is given at
// once: the client sees the end instead of a socket held for nobody.
TEST(DescriptorLimit, CloserWithoutItsOwnDescriptorsClosesAtOnce) {
    for (int spare : {0, 1}) {
        SCOPED_TRACE(spare);
        std::unique_ptr<LingeringCloser> closer;
        {
            // None for its epoll set, or none for its wake-up.
            DescriptorsLeft limit(spare);
            ASSERT_TRUE(limit.Held());
            closer = std::make_unique<LingeringCloser>(60000, 60000, 4);
        }
        auto [client, accepted] = ConnectedPair();
        ASSERT_TRUE(accepted.Valid());
        // Its client has not closed: a working closer would hold it for a minute.
        closer->Take(accepted.Release());
        EXPECT_EQ(closer->Count(), 0u);
        pollfd watch{client.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&watch, 1, 30000), 1);
        char byte;
        EXPECT_EQ(::recv(client.Get(), &byte, 1, MSG_DONTWAIT), 0);
    }
}

// The one thread blocked in one of the system calls given, found once it is there.
std::unique_ptr<WatchedThread> ThreadIn(const std::vector<long>& calls) {
    std::unique_ptr<WatchedThread> thread;
    EXPECT_TRUE(WaitFor([&] {
        thread = std::make_unique<WatchedThread>(calls);
        return thread->Valid();
    }));
    return thread;
}

// The request that waits while the listener cannot accept it is answered once
// descriptors are back, and nothing of the failed accepts stays behind: with one slot, a
// slot they kept would leave none.
TEST(DescriptorLimit, AClientWaitingWhileAcceptFailsIsAnsweredLater) {
    Settings settings = TestSettings();
    settings.MaxClients = 1;
    TestServer ts(settings);
    ts.dir().Write("HTML/a.txt", "hello");
    Server& server = ts.server();
    std::unique_ptr<WatchedThread> listener = ThreadIn({SYS_accept4});
    ASSERT_TRUE(listener->Valid());
    // What the held client below makes the server do is done once before the limit: the
    // closer's thread starts, and the undefined-behaviour checker, which needs a
    // descriptor of its own the first time it checks a type, has seen every type.
    {
        RawClient once(ts.port());
        once.Send("PUT /a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(WithoutDate(once.ReadAtLeast(1)), RefusalAnswer("501 Not Implemented"));
        ASSERT_TRUE(WaitFor([&] { return server.LingeringSockets() == 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return server.LingeringSockets() == 0; }));
    // A blocked accept holds its descriptor number already, so the slot is busy while the
    // limit comes down: the held client announces a body it never sends, so its socket
    // lingers and frees no number either.
    RawClient held(ts.port());
    held.Send("PUT /a.txt HTTP/1.1\r\nContent-Length: 5\r\n");
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 1; }));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // taken before none is left
    std::unique_ptr<RawClient> waiting;
    {
        DescriptorsLeft limit(0);
        ASSERT_TRUE(limit.Held());
        waiting = std::make_unique<RawClient>(ts.port(), fd);
        waiting->Send("GET /a.txt HTTP/1.1\r\n\r\n");
        held.Send("\r\n");
        EXPECT_EQ(WithoutDate(held.ReadAtLeast(1)), RefusalAnswer("501 Not Implemented"));
        ASSERT_TRUE(WaitFor([&] { return !server.Slots()[0].Busy; }));
        // Two pauses after the slot came free: the listener took it and failed to accept.
        const long slept = listener->Sleeps();
        ASSERT_TRUE(WaitFor([&] { return listener->Sleeps() >= slept + 2; }));
        EXPECT_EQ(server.monitor().LogRowEnd(), 2);
    }
    EXPECT_EQ(WithoutDate(waiting->ReadAll()), PageHead("200 OK", 5, "text/plain") + "hello");
    EXPECT_EQ(server.monitor().LogRowEnd(), 3);
    held.Close();
    ts.WaitIdle();
}

// The status listener that cannot accept leaves the waiting client alone for a moment,
// then answers it once descriptors are back.
TEST(DescriptorLimit, AStatusClientWaitingWhileAcceptFailsIsAnsweredLater) {
    TestServer ts(StatusSettings());
    // The listener's thread has run before the limit: the undefined-behaviour checker
    // needs a descriptor of its own the first time it checks the type that thread starts
    // with.
    ASSERT_TRUE(ThreadIn({SYS_accept4})->Valid());
    std::vector<long> polls{SYS_ppoll};
#ifdef SYS_poll
    polls.push_back(SYS_poll);
#endif
    std::unique_ptr<WatchedThread> status = ThreadIn(polls);
    ASSERT_TRUE(status->Valid());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::unique_ptr<RawClient> client;
    {
        DescriptorsLeft limit(0);
        ASSERT_TRUE(limit.Held());
        const long slept = status->Sleeps();
        client = std::make_unique<RawClient>(ts.statusPort(), fd);
        client->Send("GET /nothing HTTP/1.1\r\n\r\n");
        // Woken by the client, it failed to accept and slept, and did so once more.
        ASSERT_TRUE(WaitFor([&] { return status->Sleeps() >= slept + 2; }));
    }
    const std::string body = "Not found. This listener serves /, /status.json and /metrics.\n";
    EXPECT_EQ(client->ReadAll(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(body.size()) +
                                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                                     "Connection: close\r\n\r\n" + body);
}

}  // namespace
}  // namespace velk::test
