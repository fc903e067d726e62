#include "core/read_body.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/Server.h"
#include "core/connection.h"
#include "http/status.h"
#include "http/upload.h"

namespace velk {

namespace {

// The Status cell while the body is read; the decoder's reader alone writes it then, so
// equal texts need not be written again.
class BodyStatus {
public:
    explicit BodyStatus(Connection& client) : client_(client) {}
    void Show(const char* text) {
        if (known_ && text_ == text) return;
        client_.SetStatus(text);
        text_ = text;
        known_ = true;
    }
    // A byte read on its own turns the word over.
    void TurnOver() {
        if (!known_) {
            text_ = client_.LastStep();
            known_ = true;
        }
        Show(text_ == StatusWord::ReceivingFileTick ? StatusWord::ReceivingFileTock : StatusWord::ReceivingFileTick);
    }

private:
    Connection& client_;
    std::string text_;
    bool known_ = false;
};

// Fills the empty ReceiveBuffer for the body line reader: all that waits, yet no more
// than a piece, so the buffer stays small. Nothing when bytes came, else how the
// request ends.
std::optional<RequestOutcome> RefillBody(Connection& client, UploadSink& sink, BodyStatus& status) {
    const Settings& settings = client.server().settings();
    ByteSource source = client.Source();
    char byte = 0;
    TakeStep step = TakeWaiting(source, std::max<std::size_t>(settings.UploadPieceBytes, 1), byte);
    if (step != TakeStep::Piece && step != TakeStep::ByteAlone) {
        // About to wait for the client, or it has gone: what it sent so far goes to the
        // file first, so the file has everything that arrived should it never send more.
        if (!sink.Flush()) return RequestOutcome::Refused(Status::InsufficientStorage);
        bool delivered = false;
        if (step != TakeStep::Nothing || !ReceiveByte(source, settings.ReadTimeoutMs, byte, delivered) || !delivered)
            return RequestOutcome::Aborted(0);
        step = TakeStep::ByteAlone;
    }
    if (step == TakeStep::ByteAlone) {
        status.TurnOver();
        source.buffer.Append(&byte, 1);
    }
    return std::nullopt;
}

// One line of a text body, with its CR LF, read as head lines are; nothing when it came,
// else how the request ends (a line longer than limit bytes is refused with 413).
std::optional<RequestOutcome> ReadBodyLine(Connection& client, std::size_t limit, std::string& line) {
    ByteSource source = client.Source();
    line.clear();
    for (;;) {
        LineStep step = ReadLineStep(source, client.server().settings(), line, limit);
        if (step == LineStep::Line) return std::nullopt;
        if (step == LineStep::Failed) return RequestOutcome::Aborted(0);
        if (step == LineStep::TooLong) return RequestOutcome::Refused(Status::ContentTooLarge);
        client.SetStatus(StatusWord::Receiving);
    }
}

// The body cannot go on: refused with the status a step gave, else unanswered. The
// upload's own reason (its count of parts or files) comes first: the decoder saw only
// that the upload could not go on.
RequestOutcome EndBody(const FormBody& body, const FormBodyDecoder& decoder) {
    const int32_t status = body.Refusal != 0 ? body.Refusal : decoder.RefusalStatus();
    if (status != 0) return RequestOutcome::Refused(status);
    return RequestOutcome::Aborted(0);
}

}  // namespace

std::optional<RequestOutcome> DecodeFormBody(Connection& client, const std::string& contentType, std::string& query) {
    Server& server = client.server();
    const Settings& settings = server.settings();
    Request& request = client.Request;
    const UploadPlace place{settings,           server.AppDir(), server.inputFiles(), server.files(),
                            client.Ticket.Slot, request.Head.ContentLength, server, client.Ticket};
    UploadFileSink sink(request.Body, place);
    FormBodyDecoder decoder(settings, contentType, request.Boundary, request.Head.ContentLength, request.Body, sink);
    BodyStatus status(client);
    FormStep step = decoder.Step();
    std::string line;
    for (;;) {
        FormEvents events = decoder.TakeEvents();
        if (events.lineBegun) status.Show(StatusWord::ReceivingFile);
        if (events.touchVisitor) server.visitors().TouchVisitor(client.PeerIP);
        if (step == FormStep::Done) {
            query = std::move(decoder.QueryText());
            return std::nullopt;
        }
        if (step == FormStep::Abort) return EndBody(request.Body, decoder);
        std::size_t used = 0;
        if (decoder.encoding() == FormBodyDecoder::Encoding::PlainText) {
            // Text lines are read like head lines.
            if (std::optional<RequestOutcome> end = ReadBodyLine(client, settings.MaxBodyLineBytes, line)) return end;
            step = decoder.Feed(line, used);
            continue;
        }
        if (client.ReceiveBuffer.Empty()) {
            if (std::optional<RequestOutcome> end = RefillBody(client, sink, status)) return end;
        }
        step = decoder.Feed(client.ReceiveBuffer.View(), used);
        client.ReceiveBuffer.Consume(used);
    }
}

}  // namespace velk
