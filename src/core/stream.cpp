#include "core/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/Settings.h"
#include "core/activity.h"

namespace velk {

namespace {

// Ready also covers a hang-up or a socket error, since poll reports those as events too; the
// receive or send that follows brings out which it was.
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
    // WaitReady returns on failure and time-out as well, so each BeginWait gets its EndWait.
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

// 0 does not tell a quiet client from a closed one, or from a failed ioctl; only a receive does.
std::size_t SocketStream::BytesAvailable() {
    int waiting = 0;
    if (::ioctl(socket_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return std::size_t(waiting);
}

// May send fewer bytes than given, so the caller goes on from the returned count. MSG_NOSIGNAL
// turns a write to a closed peer into -1 instead of a SIGPIPE that would end the process.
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

long SocketStream::ReceiveNow(char* into, std::size_t count) {
    for (;;) {
        ssize_t result = ::recv(socket_, into, count, MSG_DONTWAIT);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
        if (result > 0 && activity_) activity_->Moved(std::size_t(result));
        return long(result);
    }
}

// The addresses are copied, so known may go away afterwards; activity is kept as a pointer and
// must outlive the stream.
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
    // The address lies in network order, so its bytes read from first to last are the dotted parts
    // on any host.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
    std::string text;
    text.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        unsigned value = bytes[i];
        if (value >= 100) text += char('0' + value / 100);
        // Tests the whole value, not the digit, so an inner zero stays: 105 gives 1, then 10 % 10
        // = 0, then 5.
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
    // A length of 0 makes DottedAddress answer as for an unknown end, so a failed call needs no
    // path of its own.
    if (result != 0) length = 0;
    return DottedAddress(address, length, port);
}

// Views taken from the buffer before this call no longer hold after it.
void ReceiveBuffer::Consume(std::size_t count) {
    start_ += count;
    if (start_ >= data_.size()) {
        data_.clear();
        start_ = 0;
    } else if (start_ > 4096 && start_ * 2 > data_.size()) {
        // Moving the rest forward only when over half is used up keeps the cost below the bytes
        // already taken: with 10000 held, 5000 taken moves nothing, while 5001 taken moves 4999.
        data_.erase(0, start_);
        start_ = 0;
    }
}

namespace {

// A failed receive ends the connection; any other result clears the last failure.
bool CheckResult(ByteSource& source, long result) {
    if (result == -1) {
        source.failure = SocketFailure::ReceiveFailed;
        return false;
    }
    source.failure = SocketFailure::None;
    return true;
}

}  // namespace

bool ReceiveByte(ByteSource& source, int32_t timeoutMs, char& byte, bool& delivered) {
    delivered = false;
    byte = 0;
    WaitResult ready = source.stream.WaitReadable(timeoutMs);
    if (ready == WaitResult::Failed) return false;
    if (ready == WaitResult::TimedOut) {
        source.failure = SocketFailure::TimedOut;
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
            // What is waiting, up to a receive's worth, without asking first how much.
            const std::size_t most = std::max<std::size_t>(settings.HeadReceiveMax, 1);
            if (source.scratch.size() < most) source.scratch.resize(most);
            long got = source.stream.ReceiveNow(source.scratch.data(), most);
            if (got == ByteStream::kWouldBlock || got == 1) {
                // Fewer than two bytes were there: the client sends slowly, so one byte is
                // waited for (or was just taken) on its own.
                bool delivered = got == 1;
                char byte = source.scratch[0];
                if (got == 1) {
                    source.failure = SocketFailure::None;
                    ++source.received;
                } else if (!ReceiveByte(source, settings.ReadTimeoutMs, byte, delivered)) {
                    return LineStep::Failed;
                }
                // A NUL that comes on its own ends the connection as a closed peer does.
                if (!delivered || byte == 0) return LineStep::Failed;
                buffer.Append(&byte, 1);
                return LineStep::ByteAlone;
            }
            if (!CheckResult(source, got) || got == 0) return LineStep::Failed;
            source.received += uint64_t(got);
            buffer.Append(source.scratch.data(), std::size_t(got));
        }
        std::string_view waiting = buffer.View();
        std::size_t lf = waiting.find('\n');
        std::size_t take = lf == std::string_view::npos ? waiting.size() : lf + 1;
        line.append(waiting.substr(0, take));
        buffer.Consume(take);
        if (line.size() > limit) return LineStep::TooLong;
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') return LineStep::Line;
    }
}

}  // namespace velk
