#pragma once

// Free of any test framework, so the soak uses it too.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velk::test {

// A raw client socket on loopback.
class RawClient {
public:
    explicit RawClient(int port);
    // Connects the given socket (prepared by the test, e.g. SmallReceiveBufferSocket()).
    RawClient(int port, int fd);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Send(std::string_view bytes);
    // Reads until the peer closes (or the generous limit passes).
    std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Reads until at least count bytes arrived or the peer closed.
    std::string ReadAtLeast(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Closes with a reset (SO_LINGER 0), as a vanishing client would.
    void Reset();
    void Close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A socket for RawClient(port, fd) that takes in little at a time (a 4 KiB receive
// buffer), so that a large answer backs up in the server's sends.
int SmallReceiveBufferSocket();

}  // namespace velk::test
