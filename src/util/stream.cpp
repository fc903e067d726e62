/*
 * Turns the bytes of a connection into head lines that end in CR LF. ReadLineStep works off the
 * buffer first and asks TakeWaiting for more only when it is empty; if nothing waits there,
 * ReceiveByte waits for a single byte with a timeout. They share one ByteSource, whose failure and
 * received fields are updated along the way.
 */
#include "util/stream.h"

#include <algorithm>
#include <cstring>

#include "util/Settings.h"

namespace velk {

// Taken bytes are only skipped until they pass 4096 and make up more than half of the data, so an
// erase moves fewer bytes than it drops. With 5000 of 9000 taken, the other 4000 move to the
// front; with 5000 of 12000, nothing moves.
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

TakeStep TakeWaiting(ByteSource& source, std::size_t most, char& byte) {
    if (source.scratch.size() < most) source.scratch.resize(most);
    long got = source.stream.ReceiveNow(source.scratch.data(), most);
    if (got == ByteStream::kWouldBlock) return TakeStep::Nothing;
    if (!CheckResult(source, got)) return TakeStep::Failed;
    if (got == 0) return TakeStep::Closed;
    source.received += uint64_t(got);
    // A lone byte stays out of the buffer so that ReadLineStep can check it for NUL first.
    if (got == 1) {
        byte = source.scratch[0];
        return TakeStep::ByteAlone;
    }
    source.buffer.Append(source.scratch.data(), std::size_t(got));
    return TakeStep::Piece;
}

LineStep ReadLineStep(ByteSource& source, const Settings& settings, std::string& line, std::size_t limit) {
    ReceiveBuffer& buffer = source.buffer;
    for (;;) {
        if (buffer.Empty()) {
            // What is waiting, up to a receive's worth, without asking first how much.
            char byte = 0;
            // At least 1 is asked for: a receive of no bytes could give 0, which reads as a closed
            // peer.
            TakeStep step = TakeWaiting(source, std::max<std::size_t>(settings.HeadReceiveMax, 1), byte);
            if (step == TakeStep::Nothing) {
                // The client sends slowly: one byte is waited for on its own.
                bool delivered = false;
                if (!ReceiveByte(source, settings.ReadTimeoutMs, byte, delivered)) return LineStep::Failed;
                step = delivered ? TakeStep::ByteAlone : TakeStep::Closed;
            }
            if (step == TakeStep::ByteAlone) {
                // A NUL that comes on its own ends the connection as a closed peer does.
                if (byte == 0) return LineStep::Failed;
                buffer.Append(&byte, 1);
                // The byte is not in line yet; the next call finds it in the buffer and moves it
                // there.
                return LineStep::ByteAlone;
            }
            if (step != TakeStep::Piece) return LineStep::Failed;
        }
        std::string_view waiting = buffer.View();
        std::size_t lf = waiting.find('\n');
        std::size_t take = lf == std::string_view::npos ? waiting.size() : lf + 1;
        line.append(waiting.substr(0, take));
        buffer.Consume(take);
        if (line.size() > limit) return LineStep::TooLong;
        // An LF without a CR before it does not end the line: "a", LF, "b", CR, LF takes two
        // passes and comes out as one line.
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') return LineStep::Line;
    }
}

}  // namespace velk
