#include "http/form_body.h"

#include <string>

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
            text_ = client_.GetLogCell(LogColumn::Status);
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
// than a piece, so the buffer stays small.
void RefillBody(Connection& client, UploadSink& sink, BodyStatus& status) {
    const Settings& settings = client.server().settings();
    std::size_t n = client.BytesAvailable();
    if (n == 0) {
        // About to wait for the client: what it sent so far goes to the file first, so
        // the file has everything that arrived should the client never send more.
        if (!sink.Flush()) client.RefuseRequest(Status::InsufficientStorage);
        n = 1;
    }
    if (n > settings.UploadPieceBytes) n = settings.UploadPieceBytes;
    if (n == 1) {
        bool delivered = false;
        char byte = client.ReadByte(settings.ReadTimeoutMs, delivered);
        if (!delivered) client.AbortConnection(0);
        status.TurnOver();
        client.ReceiveBuffer.Append(&byte, 1);
        return;
    }
    if (client.ReceiveInto(n) == 0) client.AbortConnection(0);
}

// The body cannot go on: refused with the status a step gave, else unanswered. The
// upload's own reason (its count of parts or files) comes first: the decoder saw only
// that the upload could not go on.
[[noreturn]] void EndBody(Connection& client, const FormBodyDecoder& decoder) {
    const int32_t status = client.Body.Refusal != 0 ? client.Body.Refusal : decoder.RefusalStatus();
    if (status != 0) client.RefuseRequest(status);
    client.AbortConnection(0);
}

}  // namespace

std::string DecodeFormBody(Connection& client, const std::string& contentType) {
    const Settings& settings = client.server().settings();
    UploadFileSink sink(client);
    FormBodyDecoder decoder(settings, contentType, client.Boundary, client.ContentLength, client.Body, sink);
    BodyStatus status(client);
    FormStep step = decoder.Step();
    for (;;) {
        FormEvents events = decoder.TakeEvents();
        if (events.lineBegun) status.Show(StatusWord::ReceivingFile);
        if (events.touchVisitor) client.server().visitors().TouchVisitor(client.PeerIP);
        if (step == FormStep::Done) return std::move(decoder.QueryText());
        if (step == FormStep::Abort) EndBody(client, decoder);
        std::size_t used = 0;
        if (decoder.encoding() == FormBodyDecoder::Encoding::PlainText) {
            // Text lines are read like head lines.
            step = decoder.Feed(client.ReadHeadLine(settings.MaxBodyLineBytes), used);
            continue;
        }
        if (client.ReceiveBuffer.Empty()) RefillBody(client, sink, status);
        step = decoder.Feed(client.ReceiveBuffer.View(), used);
        client.ReceiveBuffer.Consume(used);
    }
}

}  // namespace velk
