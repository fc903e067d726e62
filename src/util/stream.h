#pragma once

// The bytes of a connection, away from where they come from: the steps that read a
// request and write an answer work on a ByteStream, which is the connection's socket in
// the server and a test double in tests and fuzz targets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

struct Settings;

enum class WaitResult { Ready, TimedOut, Failed };

class ByteStream {
public:
    // What Send gives when not one byte could go without waiting.
    static constexpr long kWouldBlock = -2;

    virtual ~ByteStream() = default;

    virtual WaitResult WaitReadable(int32_t timeoutMs) = 0;
    virtual WaitResult WaitWritable(int32_t timeoutMs) = 0;
    // Up to count bytes into into; 0 when the peer has closed, -1 when the receive failed.
    virtual long Receive(char* into, std::size_t count) = 0;
    // Bytes that a receive would give at once.
    virtual std::size_t BytesAvailable() = 0;
    // Up to count of the bytes waiting, never waiting for any: as Receive, or kWouldBlock
    // when none are there yet.
    virtual long ReceiveNow(char* into, std::size_t count) {
        std::size_t waiting = BytesAvailable();
        if (waiting == 0) return kWouldBlock;
        return Receive(into, std::min(count, waiting));
    }
    // Some of the bytes, never waiting: how many went, kWouldBlock, or -1 on failure.
    // moreFollows lets them wait for what is sent next, so small pieces leave together.
    virtual long Send(const char* bytes, std::size_t count, bool moreFollows) = 0;
    // The dotted address and port of one end; "0.0.0.0" and 0 when unknown.
    virtual std::string Address(bool peer, int& port) const = 0;
};

// Bytes received and not yet taken as lines. Taking from the front is cheap.
class ReceiveBuffer {
public:
    bool Empty() const { return start_ == data_.size(); }
    std::size_t Size() const { return data_.size() - start_; }
    // start_ never passes the end: Consume clears what it takes whole.
    std::string_view View() const { return std::string_view(data_.data() + start_, data_.size() - start_); }
    void Consume(std::size_t count);
    void Append(const char* bytes, std::size_t count) { data_.append(bytes, count); }
    void Clear() { data_.clear(); start_ = 0; }

private:
    std::string data_;
    std::size_t start_ = 0;
};

// Why the last read of a connection failed.
enum class SocketFailure : int8_t { None, ReceiveFailed, TimedOut };

// The reading end of a connection: its stream, what came and is not taken yet, and why
// the last read failed.
struct ByteSource {
    ByteStream& stream;
    velk::ReceiveBuffer& buffer;
    SocketFailure& failure;
    std::vector<char>& scratch;  // one per connection, grown to the largest receive asked for
    uint64_t& received;          // bytes received on the connection so far
};

// One byte, waited for timeoutMs at most. False when the connection must end: the wait
// failed or timed out, or the receive failed. delivered is false (byte 0) when the
// peer has closed.
bool ReceiveByte(ByteSource& source, int32_t timeoutMs, char& byte, bool& delivered);

// What a take of the waiting bytes gave.
enum class TakeStep {
    Piece,      // two bytes or more went into the buffer
    ByteAlone,  // one byte came on its own (the client sends slowly): in byte, not yet in the buffer
    Nothing,    // no byte waits yet
    Closed,     // the peer has closed
    Failed,     // the receive failed
};

// Takes what waits on the stream, up to most bytes, in one receive and never waiting.
TakeStep TakeWaiting(ByteSource& source, std::size_t most, char& byte);

enum class LineStep {
    Line,       // the line is whole, with its CR LF
    ByteAlone,  // one byte came on its own (the client sends slowly); call again
    Failed,     // the connection ends: nothing more came
    TooLong,    // the line passed its limit: the request is refused
};

// Reads on towards one line of the head into line (empty at the start of each line). A
// line (with what is already held) longer than limit bytes is TooLong, so a head cannot
// grow without end.
LineStep ReadLineStep(ByteSource& source, const Settings& settings, std::string& line, std::size_t limit);

}  // namespace velk
