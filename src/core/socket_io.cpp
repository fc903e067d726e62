#include <algorithm>

#include "core/Server.h"
#include "core/connection.h"
#include "http/status.h"

namespace velk {

bool Connection::WaitWritable(int32_t timeoutMs) { return WaitReady(stream_->WaitWritable(timeoutMs)); }

bool Connection::WaitReady(WaitResult result) {
    if (result == WaitResult::Failed) AbortConnection(0);
    return result == WaitResult::Ready;
}

char Connection::ReadByte(int32_t timeoutMs, bool& delivered) {
    ByteSource source = Source();
    char byte = 0;
    if (!ReceiveByte(source, timeoutMs, byte, delivered)) AbortConnection(0);
    return byte;
}

std::size_t Connection::BytesAvailable() { return stream_->BytesAvailable(); }

void Connection::CheckSocketResult(long result) {
    if (result == -1) {
        LastSocketFailure = SocketFailure::ReceiveFailed;
        AbortConnection(0);
    }
    LastSocketFailure = SocketFailure::None;
}

long Connection::ReceiveInto(std::size_t count) {
    ByteSource source = Source();
    long result = velk::ReceiveInto(source, count);
    if (result < 0) AbortConnection(0);
    return result;
}

std::string Connection::ReadHeadLine(std::size_t limit) {
    ByteSource source = Source();
    std::string line;
    for (;;) {
        LineStep step = ReadLineStep(source, server_.settings(), line, limit);
        if (step == LineStep::Line) return line;
        if (step == LineStep::Failed) AbortConnection(0);
        if (step == LineStep::TooLong) RefuseRequest(Status::ContentTooLarge);
        SetStatus(StatusWord::Receiving);
    }
}

void Connection::SendData(const char* bytes, std::size_t count, bool moreFollows) {
    // A send that can make no progress within the time-out fails like a broken socket.
    while (count > 0) {
        long sent = stream_->Send(bytes, count, moreFollows);
        if (sent == ByteStream::kWouldBlock) {
            if (!WaitWritable(server_.settings().SendTimeoutMs)) {
                LastSocketFailure = SocketFailure::TimedOut;
                AbortConnection(0);
            }
            continue;
        }
        CheckSocketResult(sent);
        if (sent <= 0) AbortConnection(0);
        sentAny_ = true;
        bytesSent_ += uint64_t(sent);
        bytes += sent;
        count -= std::size_t(sent);
    }
}

void Connection::SendHead() {
    if (ResponseHead.empty()) return;
    headSent_ = true;
    SendData(ResponseHead.data(), ResponseHead.size());
    ReportBytesSent();
}

void Connection::SendBody() {
    SendBodyPieces(false);
    ReportBytesSent();
}

// Once per part of an answer sent early, not per piece: the last part is told when
// the connection ends.
void Connection::ReportBytesSent() {
    if (LogRow >= 0) server_.monitor().SetLogBytesSent(LogRow, bytesSent_);
}

void Connection::SendResponse() {
    if (ResponseHead.empty() && ResponseBody.Size() == 0) return;
    // The connection ends right after this: FinishConnection shuts the sending side,
    // which pushes out what is held here together with the FIN.
    if (!ResponseHead.empty()) SendData(ResponseHead.data(), ResponseHead.size(), true);
    SendBodyPieces(true);
}

// Every piece but the last waits for the next one, so the pieces leave in full
// segments; the last waits too only when lastHeld.
void Connection::SendBodyPieces(bool lastHeld) {
    const std::size_t piece = std::max<std::size_t>(server_.settings().SendPieceSize, 1);
    const uint64_t fileSize = ResponseBody.FileSize();
    const std::string& memory = ResponseBody.Memory();
    // The file is read in large pieces and sent from them in small ones.
    const std::size_t chunkBytes =
        std::size_t(std::min<uint64_t>(std::max(piece, server_.settings().FileReadBytes), fileSize));
    if (fileChunk_.size() < chunkBytes) fileChunk_.resize(chunkBytes);
    for (uint64_t offset = 0; offset < fileSize;) {
        std::size_t chunk = std::size_t(std::min<uint64_t>(chunkBytes, fileSize - offset));
        ResponseBody.ReadFile(offset, fileChunk_.data(), chunk);
        for (std::size_t at = 0; at < chunk;) {
            std::size_t count = std::min(piece, chunk - at);
            const char* from = fileChunk_.data() + at;
            at += count;
            offset += count;
            SendData(from, count, lastHeld || offset < fileSize || !memory.empty());
        }
    }
    for (std::size_t offset = 0; offset < memory.size();) {
        std::size_t count = std::min(piece, memory.size() - offset);
        SendData(memory.data() + offset, count, lastHeld || offset + count < memory.size());
        offset += count;
    }
}

}  // namespace velk
