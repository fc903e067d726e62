// Signals with a handler that does not restart system calls, sent to the server's
// threads throughout: every wait they cut short is waited again, so the listener keeps
// accepting and each answer arrives whole.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/TestServer.h"

namespace velk::test {
namespace {

std::atomic<int> handled{0};

void CountSignal(int) { handled.fetch_add(1, std::memory_order_relaxed); }

TEST(Signals, WaitsCutShortBySignalsAreWaitedAgain) {
    struct sigaction action {};
    action.sa_handler = CountSignal;  // no SA_RESTART: blocked calls fail with EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    {
        TestServer ts;
        const std::string file(1 << 20, 'f');
        ts.dir().Write("HTML/big.bin", file);
        ts.dir().Write("HTML/a.txt", "hello");
        // The server's threads, started before, take the signal; this one and the sender
        // do not.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigset_t before;
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
        // Sent to each thread of the process in turn: one sent to the process would go to
        // the same thread each time. Those that block it (this one, the sender, the
        // closer's and the status listener's) leave it pending.
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            const pid_t process = ::getpid();
            while (sending) {
                for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
                    ::syscall(SYS_tgkill, process, pid_t(std::stol(task.path().filename().string())), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        // The listener waits in accept and in its pauses, then the connection's thread
        // waits for each byte of a head sent byte by byte and for room to send into a
        // small receive buffer.
        ASSERT_TRUE(WaitFor([] { return handled > 20; }));
        RawClient trickle(ts.port());
        for (char byte : std::string("GET /a.txt HTTP/1.1\r\n\r\n")) {
            const int seen = handled;
            trickle.Send(std::string(1, byte));
            ASSERT_TRUE(WaitFor([&] { return handled > seen + 2; }));
        }
        EXPECT_EQ(WithoutDate(trickle.ReadAll()), PageHead("200 OK", 5, "text/plain") + "hello");
        RawClient slow(ts.port(), SmallReceiveBufferSocket());
        slow.Send("GET /big.bin HTTP/1.1\r\n\r\n");
        std::string answer;
        for (std::string piece; !(piece = slow.ReadAtLeast(1)).empty();) {
            answer += piece;
            const int seen = handled;
            ASSERT_TRUE(WaitFor([&] { return handled > seen; }));
        }
        sending = false;
        sender.join();
        EXPECT_EQ(WithoutDate(answer), PageHead("200 OK", file.size(), "application/octet-stream") + file);
        ts.WaitIdle();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace velk::test
