#pragma once

// A peer that sent its input whole and then closed: every byte is waiting at once. What
// is sent is collected. The steps that read a request and write an answer run over it in
// tests and fuzz targets as they run over a socket in the server.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/stream.h"

namespace velk {

class StringStream final : public ByteStream {
public:
    explicit StringStream(std::string_view input = {}) : input_(input) {}

    // Every byte arrives on its own, as from a client that sends slowly.
    void SetTrickle(bool trickle) { trickle_ = trickle; }
    const std::string& Sent() const { return sent_; }

    WaitResult WaitReadable(int32_t) override { return WaitResult::Ready; }
    WaitResult WaitWritable(int32_t) override { return WaitResult::Ready; }
    long Receive(char* into, std::size_t count) override {
        std::size_t n = std::min(count, BytesAvailable());
        if (n > 0) std::memcpy(into, input_.data() + read_, n);
        read_ += n;
        return long(n);
    }
    std::size_t BytesAvailable() override {
        std::size_t left = input_.size() - read_;
        return trickle_ ? std::min<std::size_t>(1, left) : left;
    }
    long Send(const char* bytes, std::size_t count, bool) override {
        sent_.append(bytes, count);
        return long(count);
    }
    // Neither end has an address: both read as unknown ones do.
    std::string Address(bool, int& port) const override {
        port = 0;
        return "0.0.0.0";
    }

private:
    std::string_view input_;
    std::size_t read_ = 0;
    std::string sent_;
    bool trickle_ = false;
};

}  // namespace velk
