#include "core/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/activity.h"
#include "util/fd.h"

namespace velk {

namespace {

WaitResult WaitReady(int socket, short events, int32_t timeoutMs) {
    pollfd watch{socket, events, 0};
    for (;;) {
        int result = ::poll(&watch, 1, timeoutMs);
        if (result > 0) return WaitResult::Ready;
        if (result == 0) return WaitResult::TimedOut;
        if (errno != EINTR) return WaitResult::Failed;
    }
}

}  // namespace

WaitResult SocketStream::Wait(short events, int32_t timeoutMs) {
    if (!activity_) return WaitReady(socket_, events, timeoutMs);
    activity_->BeginWait();
    WaitResult result = WaitReady(socket_, events, timeoutMs);
    activity_->EndWait();
    return result;
}

WaitResult SocketStream::WaitReadable(int32_t timeoutMs) { return Wait(POLLIN, timeoutMs); }

WaitResult SocketStream::WaitWritable(int32_t timeoutMs) { return Wait(POLLOUT, timeoutMs); }

long SocketStream::Receive(char* into, std::size_t count) {
    ssize_t result;
    do {
        result = ::recv(socket_, into, count, 0);
    } while (result < 0 && errno == EINTR);
    if (result > 0 && activity_) activity_->Moved(std::size_t(result));
    return long(result);
}

std::size_t SocketStream::BytesAvailable() {
    int waiting = 0;
    if (::ioctl(socket_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return std::size_t(waiting);
}

long SocketStream::Send(const char* bytes, std::size_t count, bool moreFollows) {
    // Never blocking in send itself: a client that stops reading would hold the slot
    // for as long as it likes.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (moreFollows ? MSG_MORE : 0);
    // Neither call waits, so neither is cut short by a signal.
    return Moved(::send(socket_, bytes, count, flags));
}

long SocketStream::ReceiveNow(char* into, std::size_t count) {
    return Moved(::recv(socket_, into, count, MSG_DONTWAIT));
}

long SocketStream::Moved(ssize_t result) {
    if (result < 0 && errno == EAGAIN) return kWouldBlock;
    if (result > 0 && activity_) activity_->Moved(std::size_t(result));
    return long(result);
}

SocketStream::SocketStream(int socket, const KnownAddresses& known, ClientActivity* activity)
    : socket_(socket),
      activity_(activity),
      peer_(known.peer),
      peerLength_(known.peerLength),
      local_(known.local),
      localLength_(known.localLength) {}

namespace {

// An IPv4 address record as dotted decimal and its port; "0.0.0.0" and 0 for anything else.
std::string DottedAddress(const sockaddr_storage& storage, socklen_t length, int& port) {
    port = 0;
    if (length < socklen_t(sizeof(sockaddr_in)) || storage.ss_family != AF_INET) return "0.0.0.0";
    const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
    std::string text;
    text.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        unsigned value = bytes[i];
        if (value >= 100) text += char('0' + value / 100);
        if (value >= 10) text += char('0' + value / 10 % 10);
        text += char('0' + value % 10);
    }
    port = ntohs(address.sin_port);
    return text;
}

}  // namespace

std::string SocketStream::Address(bool peer, int& port) const {
    if (peer && peerLength_ > 0) return DottedAddress(peer_, peerLength_, port);
    if (!peer && localLength_ > 0) return DottedAddress(local_, localLength_, port);
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_in);
    int result = peer ? ::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0) length = 0;
    return DottedAddress(address, length, port);
}

}  // namespace velk
