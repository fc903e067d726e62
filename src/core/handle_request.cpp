#include "core/handle_request.h"

#include <optional>
#include <string>
#include <utility>

#include "core/Server.h"
#include "core/connection.h"
#include "core/read_body.h"
#include "http/static_file.h"
#include "http/status.h"
#include "script/error_pages.h"
#include "script/resolve.h"
#include "util/text.h"

namespace velk {

namespace {

// The multipart boundary follows this word in the content type, and is kept to this many bytes.
constexpr std::string_view kBoundaryWord = "boundary=";
constexpr std::size_t kBoundaryBytes = 50;

// The target a POST's page sees: the fields join the path as its query (the first "&"
// becomes "?" when the path has none).
std::string TargetWithQuery(const std::string& path, std::string query) {
    if (query.empty()) return path;
    if (!Contains(path, "?")) query[0] = '?';
    return path + query;
}

// Decodes a POST's body into its fields (Request.Query); nothing when it was read, else
// how the request ended.
std::optional<RequestOutcome> DecodePost(Connection& client) {
    Request& request = client.Request;
    std::string type = request.Head.RequestContentType;
    if (type.empty()) type = "application/x-www-form-urlencoded";
    std::size_t boundary = type.find(kBoundaryWord);
    request.Boundary =
        boundary == std::string::npos ? std::string() : type.substr(boundary + kBoundaryWord.size(), kBoundaryBytes);
    std::size_t blank = type.find(' ');
    if (blank != std::string::npos) type.resize(blank);
    return DecodeFormBody(client, type, request.Query);
}

// Makes the page for target (the path as sent, a POST's fields joined) into Response.
RequestOutcome AnswerGet(Connection& client, std::string target) {
    PageRun& page = client.Page;
    for (char& c : target)
        if (c == '/') c = '\\';
    page.Target = std::move(target);
    page.DocumentRoot = client.server().AppDir() + "HTML";
    client.SetStatus(StatusWord::Responding);
    client.Response.Body.Clear();
    int32_t status = Status::Ok;
    const ScriptStep step = EndOfPage(page, ResolvePage(page, page.Target, status));
    if (step.kind == ScriptStep::Kind::Refuse) return RequestOutcome::Refused(step.code);
    if (!step.GoesOn()) return RequestOutcome::Aborted(step.code);
    // An error page is HTML, whatever was asked for.
    client.Response.ContentType = status == Status::Ok ? ResponseContentTypeFor(page.Target) : "text/html";
    return RequestOutcome::Answered(status);
}

}  // namespace

RequestOutcome HandleRequest(Connection& client) {
    RequestHead& head = client.Request.Head;
    head.ClearHead();
    const Settings& settings = client.server().settings();
    ByteSource source = client.Source();
    for (;;) {
        HeadStep step = ReadHead(source, settings, head);
        if (step == HeadStep::GoOn || step == HeadStep::Unanswered) {
            client.server().history().RecordRequestHead(HeadForHistory(head.HeadText));
            if (step == HeadStep::GoOn) break;
            client.server().Ended(client.Ticket, HttpWord::NoTarget);
            return RequestOutcome::Unanswered();
        }
        if (step == HeadStep::Abort) return RequestOutcome::Aborted(0);
        if (step == HeadStep::TooLarge) return RequestOutcome::Refused(Status::HeadTooLarge);
        if (step == HeadStep::ByteAlone) client.SetStatus(StatusWord::Receiving);
        if (step == HeadStep::FirstLine) client.server().RequestLineRead(client.Ticket, head.MethodWord, head.RequestPath);
    }
    if (Contains(head.MethodWord, "POST")) {
        if (std::optional<RequestOutcome> end = DecodePost(client)) return *end;
        std::string target = TargetWithQuery(head.RequestPath, client.Request.Query);
        // The log row keeps its cells for long after the connection: a long form shows
        // its start, one byte more than a cell keeps marking it as cut.
        client.server().TargetKnown(client.Ticket, target.substr(0, settings.MaxLogCellBytes + 1));
        return AnswerGet(client, std::move(target));
    }
    // The path as sent is not needed once the page has it.
    if (Contains(head.MethodWord, "GET")) return AnswerGet(client, std::move(head.RequestPath));
    return RequestOutcome::Refused(Status::NotImplemented, HttpWord::OtherMethod);
}

}  // namespace velk
