#include "core/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Settings.h"
#include "core/activity.h"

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
    for (;;) {
        ssize_t sent = ::send(socket_, bytes, count, flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
        if (sent > 0 && activity_) activity_->Moved(std::size_t(sent));
        return long(sent);
    }
}

std::string SocketStream::Address(bool peer, int& port) const {
    sockaddr_in address{};
    socklen_t length = 16;
    int result = peer ? ::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port = 0;
    if (result != 0 || address.sin_family != AF_INET) return "0.0.0.0";
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return "0.0.0.0";
    port = ntohs(address.sin_port);
    return text;
}

long StringStream::Receive(char* into, std::size_t count) {
    std::size_t n = std::min(count, BytesAvailable());
    if (n > 0) std::memcpy(into, input_.data() + read_, n);
    read_ += n;
    return long(n);
}

std::string StringStream::Address(bool, int& port) const {
    // Neither end has an address: both read as unknown ones do.
    port = 0;
    return "0.0.0.0";
}

void ReceiveBuffer::Consume(std::size_t count) {
    start_ += count;
    if (start_ >= data_.size()) {
        data_.clear();
        start_ = 0;
    } else if (start_ > 4096 && start_ * 2 > data_.size()) {
        data_.erase(0, start_);
        start_ = 0;
    }
}

namespace {

// A failed receive ends the connection; any other result clears the last failure.
bool CheckResult(ByteSource& source, long result) {
    if (result == -1) {
        source.socketError = -1;
        return false;
    }
    source.socketError = 0;
    return true;
}

}  // namespace

bool ReceiveByte(ByteSource& source, int32_t timeoutMs, char& byte, bool& delivered) {
    delivered = false;
    byte = 0;
    WaitResult ready = source.stream.WaitReadable(timeoutMs);
    if (ready == WaitResult::Failed) return false;
    if (ready == WaitResult::TimedOut) {
        source.socketError = 10060;
        return false;
    }
    long result = source.stream.Receive(&byte, 1);
    if (!CheckResult(source, result)) return false;
    delivered = result == 1;
    if (delivered) ++source.received;
    return true;
}

long ReceiveInto(ByteSource& source, std::size_t count) {
    if (source.scratch.size() < count) source.scratch.resize(count);
    long result = source.stream.Receive(source.scratch.data(), count);
    if (!CheckResult(source, result)) return -1;
    if (result > 0) {
        source.buffer.Append(source.scratch.data(), std::size_t(result));
        source.received += uint64_t(result);
    }
    return result;
}

LineStep ReadLineStep(ByteSource& source, const Settings& settings, std::string& line, std::size_t limit) {
    ReceiveBuffer& buffer = source.buffer;
    for (;;) {
        if (buffer.Empty()) {
            std::size_t n = source.stream.BytesAvailable();
            if (n == 0) n = 1;
            if (n > settings.HeadReceiveMax) n = settings.HeadReceiveMax;
            if (n == 1) {
                bool delivered = false;
                char byte = 0;
                // A NUL that comes on its own ends the connection as a closed peer does.
                if (!ReceiveByte(source, settings.ReadTimeoutMs, byte, delivered) || byte == 0)
                    return LineStep::Failed;
                buffer.Append(&byte, 1);
                return LineStep::ByteAlone;
            }
            if (ReceiveInto(source, n) < 0) return LineStep::Failed;
        }
        std::string_view waiting = buffer.View();
        std::size_t lf = waiting.find('\n');
        std::size_t take = lf == std::string_view::npos ? waiting.size() : lf + 1;
        line.append(waiting.substr(0, take));
        buffer.Consume(take);
        if (line.size() > limit) return LineStep::Failed;
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') return LineStep::Line;
    }
}

}  // namespace velk
