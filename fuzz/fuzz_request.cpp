// The request head reader on its own: raw bytes as a client sends them, read by
// ReadHead from a string, no server needed. The same bytes read one at a time (a slow
// client) give the same head; a head that is read whole stays within the limit, is
// made of CR LF lines, and names the target its request line holds.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/Settings.h"
#include "util/stream.h"
#include "support/StringStream.h"
#include "harness.h"
#include "http/request.h"

namespace {

constexpr std::size_t kSlowBytes = 96;

// What one read of a head left. Kept from input to input, so that their buffers keep
// their room and an input costs few allocations.
struct Read {
    velk::HeadStep end = velk::HeadStep::Abort;
    velk::RequestHead head;
    std::size_t taken = 0;  // bytes of the input the reader took
    velk::ReceiveBuffer buffer;
    std::vector<char> scratch;
};

void ReadWhole(Read& read, const velk::Settings& settings, std::string_view input, bool trickle) {
    velk::StringStream stream(input);
    stream.SetTrickle(trickle);
    read.buffer.Clear();
    read.head.ClearHead();
    velk::SocketFailure failure = velk::SocketFailure::None;
    uint64_t received = 0;
    velk::ByteSource source{stream, read.buffer, failure, read.scratch, received};
    do read.end = velk::ReadHead(source, settings, read.head);
    while (read.end == velk::HeadStep::FirstLine || read.end == velk::HeadStep::ByteAlone);
    stream.SetTrickle(false);
    read.taken = input.size() - stream.BytesAvailable() - read.buffer.Size();
}

[[noreturn]] void Fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_request: %s\n--- input (%zu bytes) ---\n%.*s\n", what, input.size(),
                 int(std::min<std::size_t>(input.size(), 2000)), input.data());
    std::abort();
}

bool Same(const velk::RequestHead& a, const velk::RequestHead& b) {
    return a.HeadText == b.HeadText && a.MethodWord == b.MethodWord && a.RequestPath == b.RequestPath &&
           a.RequestContentType == b.RequestContentType && a.ContentLength == b.ContentLength;
}

// Bounds at a small size, so short inputs reach them, and receives that end inside lines.
velk::Settings HeadSettings() {
    velk::Settings settings = velk::fuzz::FuzzSettings();
    settings.MaxHeadBytes = 1024;
    settings.HeadReceiveMax = 256;
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const velk::Settings settings = HeadSettings();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static Read whole;
    ReadWhole(whole, settings, input, false);
    const velk::RequestHead& head = whole.head;
    const bool ended = whole.end == velk::HeadStep::GoOn || whole.end == velk::HeadStep::Unanswered;
    if (ended) {
        if (head.HeadText.size() > settings.MaxHeadBytes) Fail("the head passed its limit", input);
        if (input.substr(0, whole.taken) != head.HeadText + "\r\n") Fail("the head is not what was taken", input);
        if ((whole.end == velk::HeadStep::GoOn) == head.RequestPath.empty())
            Fail("the target and the end disagree", input);
        for (std::size_t at = 0; at < head.HeadText.size();) {
            std::size_t end = head.HeadText.find("\r\n", at);
            if (end == std::string::npos) Fail("a head line without CR LF", input);
            if (end == at) Fail("an empty line inside the head", input);
            at = end + 2;
        }
        std::string_view first = std::string_view(head.HeadText).substr(0, head.HeadText.find("\r\n"));
        if (first.substr(0, head.MethodWord.size()) != head.MethodWord) Fail("the method is not the line's", input);
        if (first.substr(head.MethodWord.size(), head.RequestPath.size()) != head.RequestPath)
            Fail("the target is not the line's", input);
    }
    if (!head.PendingLine.empty() && ended) Fail("a line was left half read", input);
    // One byte at a time the reader takes the same path, but a NUL that comes alone ends
    // the connection as a closed peer does. A byte at a time is slow: short inputs do.
    if (input.size() > kSlowBytes) return 0;
    static Read slow;
    ReadWhole(slow, settings, input, true);
    if (input.substr(0, ended ? whole.taken : input.size()).find('\0') != std::string_view::npos) {
        if (slow.end != velk::HeadStep::Abort && slow.end != whole.end) Fail("a lone NUL did not end the head", input);
    } else if (slow.end != whole.end || !Same(slow.head, head) || (ended && slow.taken != whole.taken)) {
        Fail("read one byte at a time, the head differs", input);
    }
    return 0;
}
