#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/Server.h"
#include "core/client.h"

namespace velk {

bool AClientThread::WaitReadable(int32_t timeoutMs) { return WaitReady(POLLIN, timeoutMs); }

bool AClientThread::WaitWritable(int32_t timeoutMs) { return WaitReady(POLLOUT, timeoutMs); }

bool AClientThread::WaitReady(short events, int32_t timeoutMs) {
    pollfd watch{Socket, events, 0};
    for (;;) {
        int result = ::poll(&watch, 1, timeoutMs);
        if (result > 0) return true;
        if (result == 0) return false;
        if (errno != EINTR) AbortConnection(0);
    }
}

char AClientThread::ReadByte(int32_t timeoutMs, bool& delivered) {
    delivered = false;
    if (!WaitReadable(timeoutMs)) {
        SocketError = 10060;
        AbortConnection(0);
    }
    char byte = 0;
    ssize_t result;
    do {
        result = ::recv(Socket, &byte, 1, 0);
    } while (result < 0 && errno == EINTR);
    CheckSocketResult(result);
    delivered = result == 1;
    return byte;
}

std::size_t AClientThread::BytesAvailable() {
    int waiting = 0;
    if (::ioctl(Socket, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return std::size_t(waiting);
}

void AClientThread::CheckSocketResult(long result) {
    if (result == -1) {
        SocketError = -1;
        AbortConnection(0);
    }
    SocketError = 0;
}

long AClientThread::ReceiveInto(std::size_t count) {
    // One scratch buffer per connection, grown to the largest receive asked for.
    if (receiveScratch_.size() < count) receiveScratch_.resize(count);
    ssize_t result;
    do {
        result = ::recv(Socket, receiveScratch_.data(), count, 0);
    } while (result < 0 && errno == EINTR);
    CheckSocketResult(result);
    if (result > 0) ReceiveBuffer.Append(receiveScratch_.data(), std::size_t(result));
    return result;
}

std::string AClientThread::ReadHeadLine(std::size_t limit) {
    const Settings& settings = server_.settings();
    std::string line;
    for (;;) {
        if (ReceiveBuffer.Empty()) {
            std::size_t n = BytesAvailable();
            if (n == 0) n = 1;
            if (n > settings.HeadReceiveMax) n = settings.HeadReceiveMax;
            if (n == 1) {
                bool delivered = false;
                char byte = ReadByte(settings.ReadTimeoutMs, delivered);
                if (byte == 0) AbortConnection(0);
                SetStatus(StatusWord::Receiving);
                ReceiveBuffer.Append(&byte, 1);
            } else {
                ReceiveInto(n);
            }
        }
        std::string_view waiting = ReceiveBuffer.View();
        std::size_t lf = waiting.find('\n');
        std::size_t take = lf == std::string_view::npos ? waiting.size() : lf + 1;
        line.append(waiting.substr(0, take));
        ReceiveBuffer.Consume(take);
        if (line.size() > limit) AbortConnection(0);
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') return line;
    }
}

void AClientThread::SendData(const char* bytes, std::size_t count, bool moreFollows) {
    // Never blocking in send itself: a client that stops reading would hold the slot
    // for as long as it likes. A send that can make no progress within the time-out
    // fails like a broken socket.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (moreFollows ? MSG_MORE : 0);
    while (count > 0) {
        ssize_t sent = ::send(Socket, bytes, count, flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(server_.settings().SendTimeoutMs)) {
                SocketError = 10060;
                AbortConnection(0);
            }
            continue;
        }
        CheckSocketResult(sent);
        if (sent <= 0) AbortConnection(0);
        sentAny_ = true;
        bytes += sent;
        count -= std::size_t(sent);
    }
}

void AClientThread::SendHead() {
    if (!ResponseHead.empty()) SendData(ResponseHead.data(), ResponseHead.size());
}

void AClientThread::SendBody() { SendBodyPieces(false); }

void AClientThread::SendResponse() {
    if (ResponseHead.empty() && ResponseBody.Size() == 0) return;
    // The connection ends right after this: FinishConnection shuts the sending side,
    // which pushes out what is held here together with the FIN.
    if (!ResponseHead.empty()) SendData(ResponseHead.data(), ResponseHead.size(), true);
    SendBodyPieces(true);
}

// Every piece but the last waits for the next one, so the pieces leave in full
// segments; the last waits too only when lastHeld.
void AClientThread::SendBodyPieces(bool lastHeld) {
    const std::size_t piece = sendPiece_.size();
    const uint64_t fileSize = ResponseBody.FileSize();
    const std::string& memory = ResponseBody.Memory();
    for (uint64_t offset = 0; offset < fileSize;) {
        std::size_t count = std::size_t(std::min<uint64_t>(piece, fileSize - offset));
        ResponseBody.ReadFile(offset, sendPiece_.data(), count);
        offset += count;
        SendData(sendPiece_.data(), count, lastHeld || offset < fileSize || !memory.empty());
    }
    for (std::size_t offset = 0; offset < memory.size();) {
        std::size_t count = std::min(piece, memory.size() - offset);
        SendData(memory.data() + offset, count, lastHeld || offset + count < memory.size());
        offset += count;
    }
}

}  // namespace velk
