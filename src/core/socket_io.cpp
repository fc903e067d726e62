#include <algorithm>

#include "core/Server.h"
#include "core/connection.h"
#include "http/status.h"

namespace velk {

bool Connection::SendData(const char* bytes, std::size_t count, bool moreFollows) {
    // A send that can make no progress within the time-out fails like a broken socket.
    while (count > 0) {
        long sent = stream_->Send(bytes, count, moreFollows);
        if (sent == ByteStream::kWouldBlock) {
            WaitResult ready = stream_->WaitWritable(server_.settings().SendTimeoutMs);
            if (ready == WaitResult::Failed) return false;
            if (ready == WaitResult::TimedOut) {
                LastSocketFailure = SocketFailure::TimedOut;
                return false;
            }
            continue;
        }
        if (sent == -1) {
            LastSocketFailure = SocketFailure::ReceiveFailed;
            return false;
        }
        LastSocketFailure = SocketFailure::None;
        if (sent <= 0) return false;
        sentAny_ = true;
        bytesSent_ += uint64_t(sent);
        bytes += sent;
        count -= std::size_t(sent);
    }
    return true;
}

bool Connection::SendHead() {
    if (Response.Head.empty()) return true;
    headSent_ = true;
    if (!SendData(Response.Head.data(), Response.Head.size())) return false;
    ReportBytesSent();
    return true;
}

bool Connection::SendBody() {
    if (!SendBodyPieces(false)) return false;
    ReportBytesSent();
    return true;
}

// Once per part of an answer sent early, not per piece: the last part is told when
// the connection ends.
void Connection::ReportBytesSent() {
    server_.BytesSent(Ticket, bytesSent_);
}

bool Connection::SendResponse() {
    const std::string& head = Response.Head;
    if (head.empty() && Response.Body.Size() == 0) return true;
    // The connection ends right after this: EndConnection shuts the sending side, which
    // pushes out what is held here together with the FIN.
    if (!head.empty() && !SendData(head.data(), head.size(), true)) return false;
    return SendBodyPieces(true);
}

// Every piece but the last waits for the next one, so the pieces leave in full
// segments; the last waits too only when lastHeld.
bool Connection::SendBodyPieces(bool lastHeld) {
    const ResponseBody& body = Response.Body;
    const std::size_t piece = std::max<std::size_t>(server_.settings().SendPieceSize, 1);
    const uint64_t fileSize = body.FileSize();
    const std::string& memory = body.Memory();
    // The file is read in large pieces and sent from them in small ones.
    const std::size_t chunkBytes =
        std::size_t(std::min<uint64_t>(std::max(piece, server_.settings().FileReadBytes), fileSize));
    if (fileChunk_.size() < chunkBytes) fileChunk_.resize(chunkBytes);
    for (uint64_t offset = 0; offset < fileSize;) {
        std::size_t chunk = std::size_t(std::min<uint64_t>(chunkBytes, fileSize - offset));
        body.ReadFile(offset, fileChunk_.data(), chunk);
        for (std::size_t at = 0; at < chunk;) {
            std::size_t count = std::min(piece, chunk - at);
            const char* from = fileChunk_.data() + at;
            at += count;
            offset += count;
            if (!SendData(from, count, lastHeld || offset < fileSize || !memory.empty())) return false;
        }
    }
    for (std::size_t offset = 0; offset < memory.size();) {
        std::size_t count = std::min(piece, memory.size() - offset);
        if (!SendData(memory.data() + offset, count, lastHeld || offset + count < memory.size())) return false;
        offset += count;
    }
    return true;
}

}  // namespace velk
