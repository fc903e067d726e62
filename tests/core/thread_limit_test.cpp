// A server that cannot start a thread (RLIMIT_NPROC at 0 in a child process of the test,
// as an unprivileged user, since the limit binds no root process): the connection that
// would need one is closed and its slot freed, the closer closes what it would hold, and
// once threads can start again everything serves as before.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "support/SystemLimits.h"
#include "support/TestServer.h"

namespace velk::test {
namespace {

constexpr uid_t kNobody = 65534;

// Runs body in a child process and returns what it returned, or how the child ended. A
// root test runs the body as nobody, keeping root as its saved user to take back before
// the child ends, so that the child's end can write what a coverage build counts.
std::string InChild(const std::function<std::string()>& body) {
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        // A child that hangs ends by itself: the test waits for its pipe to close.
        ::alarm(120);
        const bool root = ::geteuid() == 0;
        std::string result = root && ::setresuid(kNobody, kNobody, 0) != 0 ? "cannot become nobody" : body();
        if (root) result += ::setresuid(0, 0, 0) == 0 ? "" : " (root not taken back)";
        ssize_t written = ::write(pipe[1], result.data(), result.size());
        std::exit(written == ssize_t(result.size()) ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) result.append(buffer, std::size_t(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child ended with status " + std::to_string(status) + ")";
    return result;
}

TEST(ThreadLimit, WithoutThreadsConnectionsAreClosedAndTheirSlotsFreed) {
    const std::string report = InChild([] {
        std::string seen;
        Settings settings = TestSettings();
        settings.MaxClients = 1;  // every connection takes slot 1
        settings.LingerSilenceMs = 600000;
        settings.LingerTotalMs = 600000;
        TestServer ts(settings);
        ts.dir().Write("HTML/a.txt", "hello");
        Server& server = ts.server();
        // An unprivileged server asks for no better priority than it has.
        seen += "nice " + std::to_string(server.NiceLevel() - ::getpriority(PRIO_PROCESS, 0)) + "; ";

        // The slot's first client needs its thread: it is closed unanswered, without a row.
        {
            ResourceLimit noThreads(RLIMIT_NPROC, 0);
            RawClient refused(ts.port());
            refused.Send("GET /a.txt HTTP/1.1\r\n\r\n");
            seen += "unthreaded [" + refused.ReadAll();
            seen += "] " + std::to_string(server.monitor().LogRowEnd()) + "; ";
        }
        seen += "again " + BodyOf(ts.Get("/a.txt"));
        seen += " " + std::to_string(server.ClientThreadsStarted()) + "; ";

        // The slot's thread serves a client that may still send; the closer cannot start
        // its thread, so the socket is closed at once rather than held by nobody.
        {
            ResourceLimit noThreads(RLIMIT_NPROC, 0);
            RawClient lingering(ts.port());
            lingering.Send("GET /a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
            seen += "unlingered " + BodyOf(lingering.ReadAll());
            // The row ends once the socket has been closed or handed over.
            MonitorModel& monitor = server.monitor();
            WaitFor([&] { return !monitor.GetLogRowInfo(monitor.LogRowEnd() - 1).Open; });
            seen += " " + std::to_string(server.LingeringSockets()) + "; ";
        }
        seen += "last " + BodyOf(ts.Get("/a.txt"));
        return seen;
    });
    EXPECT_EQ(report, "nice 0; unthreaded [] 0; again hello 1; unlingered hello 0; last hello");
}

// Neither listener starts when no thread can: each tells why, as a port it could not
// bind, and starts once threads can again.
TEST(ThreadLimit, ListenersThatStartNoThreadTellWhy) {
    const std::string report = InChild([] {
        std::string seen;
        Settings settings = TestSettings();
        settings.StatusAddress = "127.0.0.1";
        TempAppDir dir;
        Server server(dir.AppDir(), settings);
        {
            ResourceLimit noThreads(RLIMIT_NPROC, 0);
            seen += server.Start() ? "started" : server.BindError();
            seen += "; " + server.monitor().GetPanelText(0);
            seen += "; status " + server.OpenStatusListener() + "; ";
        }
        seen += server.Start() ? "started" : server.BindError();
        seen += "; status [" + server.OpenStatusListener() + "] ";
        seen += server.StatusPort() > 0 ? "listening" : "not";
        server.Stop();
        return seen;
    });
    const std::string refused = std::strerror(EAGAIN);
    EXPECT_EQ(report, "Port 0 not available: " + refused + "; Port 0 not available: " + refused + "; status " +
                          refused + "; started; status [] listening");
}

}  // namespace
}  // namespace velk::test
