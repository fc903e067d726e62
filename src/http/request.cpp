#include "http/request.h"

#include <array>
#include <utility>

#include "core/Server.h"
#include "core/connection.h"
#include "http/form_body.h"
#include "http/static_file.h"
#include "http/status.h"
#include "script/resolve.h"
#include "util/text.h"

namespace velk {

namespace {

// The two head lines the server reads, by their names in lower case.
constexpr std::string_view kContentLengthName = "content-length:";
constexpr std::string_view kContentTypeName = "content-type:";
// What a head line's value is read from at most.
constexpr std::size_t kHeaderValueBytes = 100;
// The multipart boundary follows this word in the content type, and is kept to this many bytes.
constexpr std::string_view kBoundaryWord = "boundary=";
constexpr std::size_t kBoundaryBytes = 50;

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
    return ParseInt32(text.substr(start)).value_or(0);
}

void DecodePost(Connection& client) {
    // One byte more than a cell keeps, so a long target is marked as cut.
    const std::size_t cellBytes = client.server().settings().MaxLogCellBytes;
    client.SentTarget = client.RequestPath.substr(0, cellBytes + 1);
    std::string& type = client.RequestContentType;
    if (type.empty()) type = "application/x-www-form-urlencoded";
    std::size_t boundary = type.find(kBoundaryWord);
    client.Boundary =
        boundary == std::string::npos ? std::string() : type.substr(boundary + kBoundaryWord.size(), kBoundaryBytes);
    std::size_t blank = type.find(' ');
    if (blank != std::string::npos) type.resize(blank);
    std::string query = DecodeFormBody(client, type);
    client.MethodWord = "GET ";
    if (!query.empty()) {
        if (!Contains(client.RequestPath, "?")) query[0] = '?';
        client.RequestPath += query;
    }
    // The log row keeps its cells for long after the connection: a long form shows its
    // start.
    client.SetLogCell(LogColumn::Parameter, client.RequestPath.substr(0, cellBytes + 1));
}

void AnswerGet(Connection& client) {
    for (char& c : client.RequestPath)
        if (c == '/') c = '\\';
    client.DocumentRoot = client.server().AppDir() + "HTML";
    client.SetStatus(StatusWord::Responding);
    client.ResponseBody.Clear();
    const int32_t status = ResolvePage(client, client.RequestPath);
    // An error page is HTML, whatever was asked for.
    client.ResponseContentType = status == Status::Ok ? ResponseContentTypeFor(client.RequestPath) : "text/html";
    client.SetAnswerHead(status, client.ResponseContentType);
    client.SetStatus(StatusWord::Sending);
    client.SendResponse();
    client.SetLogCell(LogColumn::HTTP, std::to_string(status));
    client.SetStatus(StatusWord::Closed);
}

}  // namespace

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
                if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") result += "\r\n";
                secret = true;
                break;
            }
        if (!secret) result.append(line);
        start = end;
    }
    return result;
}

void HandleRequest(Connection& client) {
    client.ClearHead();
    const Settings& settings = client.server().settings();
    ByteSource source = client.Source();
    for (;;) {
        HeadStep step = ReadHead(source, settings, client);
        if (step == HeadStep::GoOn || step == HeadStep::Unanswered) {
            client.server().history().RecordRequestHead(HeadForHistory(client.HeadText));
            if (step == HeadStep::GoOn) break;
            client.SetLogCell(LogColumn::HTTP, HttpWord::NoTarget);
            return;
        }
        if (step == HeadStep::Abort) client.AbortConnection(0);
        if (step == HeadStep::TooLarge) client.RefuseRequest(Status::HeadTooLarge);
        if (step == HeadStep::ByteAlone) client.SetStatus(StatusWord::Receiving);
        if (step == HeadStep::FirstLine) {
            client.SetLogCell(LogColumn::Command, client.MethodWord);
            client.SetLogCell(LogColumn::Parameter, client.RequestPath);
            client.SetLogCell(LogColumn::HTTP, HttpWord::Working);
            client.server().monitor().ShowLastLogRow();
        }
    }
    if (Contains(client.MethodWord, "POST")) DecodePost(client);
    if (Contains(client.MethodWord, "GET")) {
        AnswerGet(client);
        return;
    }
    client.RefuseRequest(Status::NotImplemented, HttpWord::OtherMethod);
}

}  // namespace velk
