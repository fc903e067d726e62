#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/Server.h"
#include "support/AppFolder.h"
#include "support/RawClient.h"
#include "support/TestSettings.h"

namespace velk::test {

using TempAppDir = AppFolder;

// A real server on 127.0.0.1 and an ephemeral port, in its own temporary app folder;
// with a status listener too when the settings name its address.
class TestServer {
public:
    explicit TestServer(Settings settings = TestSettings());
    // Its requests' file work done through files, which must outlive it.
    TestServer(Settings settings, FileSystem& files);
    ~TestServer();

    TempAppDir& dir() { return dir_; }
    Server& server() { return *server_; }
    int port() const { return server_->Port(); }
    int statusPort() const { return server_->StatusPort(); }

    // Sends the bytes, half-closes nothing, and reads until the server closes.
    std::string Request(std::string_view bytes);
    std::string Get(const std::string& target) { return Request("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"); }
    // Waits (generously) until every connection has ended; fails the test otherwise.
    // With rows given, first until that many connections have been accepted, so a
    // connection still in the listen queue is not missed.
    void WaitIdle(int64_t rows = -1);
    // The cells of the newest connection log row.
    LogRowCells LastRow();

private:
    void Open();

    TempAppDir dir_;
    std::unique_ptr<Server> server_;
};

// A string literal with every byte, NUL included, up to its terminator.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// The body of a response: the bytes after the first CR LF CR LF.
std::string BodyOf(const std::string& response);
// The head of a response, up to and including the first CR LF CR LF.
std::string HeadOf(const std::string& response);
// The head with its Date line replaced by "Date: *", for exact comparisons.
std::string WithoutDate(const std::string& response);
// The whole answer to a refused request, its Date line as WithoutDate leaves it:
// status ("413 Content Too Large"), Date, Server, an empty body.
std::string RefusalAnswer(const std::string& status);
// The head the server builds for a page's answer, its Date line as WithoutDate leaves it.
std::string PageHead(const std::string& status, std::size_t length, const std::string& type = "text/html");
// Open descriptors of this process, less the pipes that a sanitizer opens for a moment.
int OpenDescriptorCount();
// Polls until the condition holds; false when the generous limit passed first.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Whether a process has ended: gone, or a zombie that nobody reaps.
bool ProcessGone(pid_t pid);
// The plug-in and its child, from the "pids.txt" a test plug-in writes once both run.
std::pair<pid_t, pid_t> WaitForPluginPids(const TempAppDir& dir);


}  // namespace velk::test
