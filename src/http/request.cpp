#include "http/request.h"

#include <array>
#include <utility>

#include "http/status.h"
#include "util/Settings.h"
#include "util/stream.h"
#include "util/text.h"

namespace velk {

namespace {

// The two head lines the server reads, by their names in lower case.
constexpr std::string_view kContentLengthName = "content-length:";
constexpr std::string_view kContentTypeName = "content-type:";
// What a head line's value is read from at most.
constexpr std::size_t kHeaderValueBytes = 100;

// The value of a "name:" head line: from one character after the colon on, at most
// kHeaderValueBytes characters, cut before the first CR LF; empty when those hold no CR LF.
std::string HeaderValue(const std::string& line, std::size_t nameLength) {
    std::size_t from = nameLength + 1;
    if (from >= line.size()) return {};
    std::string_view value = std::string_view(line).substr(from, kHeaderValueBytes);
    std::size_t crlf = value.find("\r\n");
    if (crlf == std::string_view::npos) return {};
    return std::string(value.substr(0, crlf));
}

// A whole number after leading blanks; anything else gives 0.
int32_t ContentLengthValue(std::string_view text) {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    // The caller cannot tell a missing or rejected number from a real length of 0.
    return ParseInt32(text.substr(start)).value_or(0);
}

}  // namespace

// An empty HeadText is how ReadHead recognises the request line, so leftovers from an earlier
// request would make it treat the new one as a header line.
void RequestHead::ClearHead() {
    HeadText.clear();
    MethodWord.clear();
    RequestPath.clear();
    RequestContentType.clear();
    ContentLength = 0;
    PendingLine.clear();
    HeadEnded = false;
}

HeadStep ReadHead(ByteSource& source, const Settings& settings, RequestHead& head) {
    const std::size_t maxHead = settings.MaxHeadBytes;
    for (;;) {
        // The empty line that ends the head does not count against the limit.
        std::size_t held = head.HeadText.size();
        LineStep step = ReadLineStep(source, settings, head.PendingLine, maxHead - held + 2);
        if (step == LineStep::ByteAlone) return HeadStep::ByteAlone;
        if (step == LineStep::Failed) return HeadStep::Abort;
        if (step == LineStep::TooLong) return HeadStep::TooLarge;
        std::string line = std::move(head.PendingLine);
        head.PendingLine.clear();
        if (line == "\r\n") {
            head.HeadEnded = true;
            return head.RequestPath.empty() ? HeadStep::Unanswered : HeadStep::GoOn;
        }
        if (held + line.size() > maxHead) return HeadStep::TooLarge;
        if (StartsWithLowerCase(line, kContentLengthName))
            head.ContentLength = ContentLengthValue(HeaderValue(line, kContentLengthName.size()));
        if (StartsWithLowerCase(line, kContentTypeName))
            head.RequestContentType = HeaderValue(line, kContentTypeName.size());
        bool first = head.HeadText.empty();
        if (first) {
            std::string_view t = std::string_view(line).substr(0, line.size() - 2);
            std::size_t blank = t.find(' ');
            head.MethodWord = blank == std::string_view::npos ? std::string() : std::string(t.substr(0, blank + 1));
            std::string_view u = blank == std::string_view::npos ? t : t.substr(blank + 1);
            std::size_t end = u.find(' ');
            head.RequestPath = end == std::string_view::npos ? std::string() : std::string(u.substr(0, end));
        }
        head.HeadText += line;
        if (first) return HeadStep::FirstLine;
    }
}

// The cookies and credentials of other local services must not end up in the history.
std::string HeadForHistory(const std::string& head) {
    static constexpr std::array<std::string_view, 3> kSecret{"authorization:", "proxy-authorization:", "cookie:"};
    std::string result;
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find("\r\n", start);
        end = end == std::string::npos ? head.size() : end + 2;
        std::string_view line = std::string_view(head).substr(start, end - start);
        bool secret = false;
        for (std::string_view name : kSecret)
            if (StartsWithLowerCase(line, name)) {
                result.append(line.substr(0, name.size()));
                result += " ***";
                if (line.ends_with("\r\n")) result += "\r\n";
                secret = true;
                break;
            }
        if (!secret) result.append(line);
        start = end;
    }
    return result;
}

}  // namespace velk
