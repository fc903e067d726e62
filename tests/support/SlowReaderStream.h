#pragma once

// A client that sent its request whole and reads the answer slowly. A send takes at most
// what is left of the reader's window; once the window is full, sends would block until
// the server waits for the socket to drain. Each such wait finds the next window open,
// until the reader has read the windows it reads: then the wait times out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/stream.h"
#include "support/StringStream.h"

namespace velk {

class SlowReaderStream final : public ByteStream {
public:
    SlowReaderStream(std::string_view input, std::size_t window, std::size_t windowsRead = SIZE_MAX)
        : input_(input), window_(window), room_(window), windowsLeft_(windowsRead) {}

    const std::string& Sent() const { return sent_; }
    // Sends that would have blocked.
    std::size_t Blocked() const { return blocked_; }

    WaitResult WaitReadable(int32_t timeoutMs) override { return input_.WaitReadable(timeoutMs); }
    WaitResult WaitWritable(int32_t) override {
        if (room_ > 0) return WaitResult::Ready;
        if (windowsLeft_ == 0) return WaitResult::TimedOut;
        --windowsLeft_;
        room_ = window_;
        return WaitResult::Ready;
    }
    long Receive(char* into, std::size_t count) override { return input_.Receive(into, count); }
    std::size_t BytesAvailable() override { return input_.BytesAvailable(); }
    long Send(const char* bytes, std::size_t count, bool) override {
        if (room_ == 0) {
            ++blocked_;
            return kWouldBlock;
        }
        const std::size_t taken = std::min(count, room_);
        sent_.append(bytes, taken);
        room_ -= taken;
        return long(taken);
    }
    std::string Address(bool peer, int& port) const override { return input_.Address(peer, port); }

private:
    StringStream input_;
    std::size_t window_;
    std::size_t room_;
    std::size_t windowsLeft_;
    std::size_t blocked_ = 0;
    std::string sent_;
};

}  // namespace velk
