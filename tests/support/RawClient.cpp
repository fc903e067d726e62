/*
 * A blocking TCP client for tests that need control over the exact bytes and over how the
 * connection ends. Both constructors end in a connected socket or an exception. From then on fd_
 * is owned here, and -1 marks it closed, so Close and Reset can be repeated and the destructor can
 * follow either.
 */
#include "support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velk::test {

RawClient::RawClient(int port) : RawClient(port, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

// Takes ownership of fd even when it throws, so the caller must not close it.
RawClient::RawClient(int port, int fd) {
    fd_ = fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close();  // no destructor runs for a constructor that throws
        throw std::runtime_error("cannot connect to the test server");
    }
}

RawClient::~RawClient() { Close(); }

int SmallReceiveBufferSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    // Set before connecting, because the window offered in the handshake depends on it.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return fd;
}

bool RawClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

std::string RawClient::ReadAtLeast(std::size_t count, std::chrono::milliseconds limit) {
    std::string received;
    // One deadline for the whole read: bytes that trickle in do not extend it. The result may be
    // longer than count, or shorter after a close, an error or the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (received.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watch{fd_, POLLIN, 0};
        if (::poll(&watch, 1, int(left.count())) <= 0) break;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, std::size_t(n));
    }
    return received;
}

std::string RawClient::ReadAll(std::chrono::milliseconds limit) { return ReadAtLeast(std::string::npos, limit); }

void RawClient::Reset() {
    if (fd_ < 0) return;
    // Lingering on with zero seconds makes close discard unsent data and send a reset instead of
    // an orderly end.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void RawClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace velk::test
