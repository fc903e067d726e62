/*
 * Runs a server inside the test process and gives tests what they need to talk to it and judge its
 * answers. A TestServer listens once constructed; Request sends bytes over a fresh connection, and
 * WaitIdle lets the server settle before its log is read. The text helpers split an answer and
 * blank its date, so that it can be compared with the expected heads built here. The rest polls
 * for conditions and looks at descriptors and processes through /proc.
 */
#include "support/TestServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velk::test {

namespace fs = std::filesystem;

// dir_ is used to build server_, so it has to be declared before it.
TestServer::TestServer(Settings settings) : server_(std::make_unique<Server>(dir_.AppDir(), settings)) { Open(); }

TestServer::TestServer(Settings settings, FileSystem& files)
    : server_(std::make_unique<Server>(dir_.AppDir(), settings, files)) {
    Open();
}

void TestServer::Open() {
    if (!server_->Start()) throw std::runtime_error("test server could not listen: " + server_->BindError());
    std::string reason = server_->OpenStatusListener();
    if (!reason.empty()) throw std::runtime_error("test server's status listener could not listen: " + reason);
}

// Ends the server explicitly, while the temporary folder and the other members still exist.
TestServer::~TestServer() { server_.reset(); }

// Reading ends when the server closes, so a request that keeps the connection open costs the whole
// read limit. Send's result is ignored: a server may answer and close before it has taken
// everything.
std::string TestServer::Request(std::string_view bytes) {
    RawClient client(port());
    client.Send(bytes);
    return client.ReadAll();
}

void TestServer::WaitIdle(int64_t rows) {
    // A server that has not yet accepted the connections also counts as idle, so the rows are
    // awaited first. With rows at 2, the wait lasts until LogRowEnd is at least 2; a negative
    // value skips it.
    if (rows >= 0) {
        EXPECT_TRUE(WaitFor([&] { return server_->monitor().LogRowEnd() >= rows; })) << "connections not accepted";
    }
    EXPECT_TRUE(server_->WaitUntilIdle(std::chrono::seconds(30))) << "connections still running";
}

LogRowCells TestServer::LastRow() {
    MonitorModel& monitor = server_->monitor();
    // The end is one past the last row: 5 means row 4. At least one row must exist.
    return monitor.GetLogRow(monitor.LogRowEnd() - 1);
}

std::string BodyOf(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Keeps the blank line, so HeadOf and BodyOf joined give the response again; without a blank line
// all of it is head.
std::string HeadOf(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(0, end + 4);
}

std::string WithoutDate(const std::string& response) {
    std::string result = response;
    // The search resumes past the line break just matched; from the same place it would find the
    // replaced header forever. Both line breaks stay: for "\r\nDate: Mon\r\n" only the nine
    // characters between them are replaced. Matching lines in a body change too.
    for (std::size_t at = result.find("\r\nDate: "); at != std::string::npos; at = result.find("\r\nDate: ", at + 2)) {
        std::size_t end = result.find("\r\n", at + 2);
        if (end == std::string::npos) break;
        result.replace(at + 2, end - at - 2, "Date: *");
    }
    return result;
}

// Matches an answer only after WithoutDate, byte for byte, header order included. The status holds
// code and reason, such as "404 Not Found".
std::string RefusalAnswer(const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n";
}

std::string PageHead(const std::string& status, std::size_t length, const std::string& type) {
    return "HTTP/1.1 " + status + "\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\nContent-Type: " + type + "\r\n\r\n";
}

int OpenDescriptorCount() {
    int count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        // The descriptor that reads the folder is listed in it too, and must not count.
        const int own = ::dirfd(folder);
        while (dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd == own) continue;
            struct stat info {};
            if (::fstat(fd, &info) != 0) continue;  // closed since the folder was read
            // The undefined-behaviour checker probes memory through a pipe it opens
            // without close-on-exec and closes at once, in whichever thread checks a
            // dynamic type: a count taken meanwhile would hold it. Every pipe the
            // server makes is close-on-exec, so none of its own is passed over.
            const int flags = ::fcntl(fd, F_GETFD);
            if (S_ISFIFO(info.st_mode) && flags >= 0 && !(flags & FD_CLOEXEC)) continue;
            ++count;
        }
        ::closedir(folder);
    }
    return count;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once, and not again after it
    // has returned true; WaitForExit relies on that when it reaps.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ProcessGone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process that ended but was not reaped still accepts signal 0, so its state is read as
    // well.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    // The name in parentheses may itself hold spaces or a ")", so the last one counts: in "12 (a)
    // b) Z 1" it is at 8 and the state at 10.
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::pair<pid_t, pid_t> WaitForPluginPids(const TempAppDir& dir) {
    // Both stay 0 if the file does not appear in time. Check before signalling: kill with 0
    // reaches the caller's own process group.
    pid_t plugin = 0, child = 0;
    if (WaitFor([&] { return dir.Exists("pids.txt"); })) std::istringstream(dir.Read("pids.txt")) >> plugin >> child;
    return {plugin, child};
}

}  // namespace velk::test
