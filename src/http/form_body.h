#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/Settings.h"
#include "util/fd.h"

namespace velk {

// The request body's part of the connection record.
struct FormBody {
    // Body bytes taken so far; 32 bits wide like ContentLength.
    int32_t BodyReceived = 0;
    // The open file of the current file part, made by CreateUploadFile.
    UniqueFd UploadFile;
    // What the upload may still write before the file system is asked for its free space
    // again: what it had above the thresholds then, yet at most one upload piece.
    uint64_t UploadRoom = 0;
    // File parts begun in this body.
    uint32_t UploadParts = 0;
    // Why the body cannot go on, as the status of the answer; 0 when no step said.
    int32_t Refusal = 0;
};

// What a decoder made of the bytes it was given.
enum class FormStep {
    NeedMore,  // every byte given is taken; the body goes on
    Done,      // the body is decoded; bytes after the point it ended are left
    Abort,     // the request ends: refused with the decoder's RefusalStatus(), or unanswered when 0
};

// What the reader of a connection does beside feeding, gathered since it last looked.
struct FormEvents {
    bool lineBegun = false;     // a body line has begun: the Status cell shows "Recv File"
    bool touchVisitor = false;  // a long body arrives: the client's visitor entry lives on
};

// The query text a body builds. It has a ceiling, whatever the body holds.
class FormQuery {
public:
    explicit FormQuery(std::size_t limit) : limit_(limit) {}
    // Appends "&", name, "=" and the value (encoded when encode); false, appending
    // nothing, when the pair would pass the ceiling.
    bool Append(std::string_view name, std::string_view value, bool encode);
    const std::string& Text() const { return text_; }
    std::string& Text() { return text_; }

private:
    std::size_t limit_;
    std::string text_;
};

// Cuts the body into lines as they arrive. A line ends in CR LF (a bare LF does not end
// it) or when it is maxLength bytes long; that length is compared for equality, so a line
// that grows past it in one take waits for its CR LF.
class BodyLineReader {
public:
    BodyLineReader(int32_t maxLength, const FormBody& body, FormEvents& events)
        : maxLength_(maxLength), body_(body), events_(events) {}

    struct Take {
        std::size_t size = 0;
        bool lineEnded = false;
        bool endsWithCrLf = false;
    };
    // A new line begins.
    void Begin();
    // The next take of the line from the front of input (not empty): up to and with its
    // first LF, at most room bytes.
    Take Next(std::string_view input, std::size_t room);

private:
    int32_t maxLength_;
    const FormBody& body_;
    FormEvents& events_;
    uint64_t length_ = 0;
    char lastByte_ = 0;
    int32_t receivedAtStart_ = 0;
    int64_t mark_ = 0;
};

// The receiving end of file parts: a connection's upload files, or memory.
class UploadSink {
public:
    virtual ~UploadSink() = default;
    // A file part begins: the field's name and the file name the client sent (empty when
    // it sent none). Returns the part's UploadValue, or nothing when the upload cannot
    // go on.
    virtual std::optional<std::string> BeginFile(std::string_view fieldName, std::string_view clientName) = 0;
    // Appends content; false when the upload cannot go on.
    virtual bool Write(std::string_view bytes) = 0;
    // Takes back everything after the part's first size bytes.
    virtual bool TakeBack(uint64_t size) = 0;
    // The part ends; the file is complete.
    virtual bool EndFile() = 0;
    // What is gathered goes out now: the reader is about to wait, or the body ends.
    virtual bool Flush() { return true; }
};

// The status a decoder refuses its body with: the first one said stands, 0 while none.
class BodyRefusal {
public:
    void Say(int32_t status) {
        if (status_ == 0) status_ = status;
    }
    // The same once what the upload gathered is in its file: what arrived stays.
    void SayFlushed(UploadSink& sink, int32_t status) {
        sink.Flush();
        Say(status);
    }
    int32_t Status() const { return status_; }

private:
    int32_t status_ = 0;
};

// The multipart state machine: fed the body in pieces of any size, it writes fields into
// its query text and file parts into the sink.
class MultipartDecoder {
public:
    enum class State {
        Start = 0,
        PartHead = 1,
        AfterDisposition = 2,
        FileHead = 3,
        FieldValue = 4,
        FileContent = 5,
        FieldDone = 10,
    };

    // body.BodyReceived counts from where it stands; contentLength ends the body.
    MultipartDecoder(const Settings& settings, std::string boundary, int32_t contentLength, FormBody& body,
                     UploadSink& sink, FormEvents& events);

    // Takes bytes from the front of input; used tells how many.
    FormStep Feed(std::string_view input, std::size_t& used);
    const FormQuery& Query() const { return query_; }
    std::string& QueryText() { return query_.Text(); }
    State state() const { return state_; }
    // After Abort: 413 for a line, value or query past its ceiling, 507 when the upload
    // could not be stored.
    int32_t RefusalStatus() const { return refusal_.Status(); }

private:
    enum class Turn { GoOn, Done, Abort };
    enum class PieceKind { LineGoesOn, EndsLine, EndsLineWithCrLf };

    void BeginLine();
    Turn EndOfLine();
    Turn Counted(std::size_t length);
    Turn FeedWholeLine(std::string_view input, std::size_t& used);
    Turn FeedContent(std::string_view input, std::size_t& used);
    Turn ContentPiece(std::string_view piece, bool lineEnded, bool endsWithCrLf);
    bool WriteContent(std::string_view piece, bool heldCr, PieceKind kind);
    bool Write(std::string_view bytes);
    Turn FeedLine(std::string_view line);
    Turn EndPart();
    bool ParseDisposition(std::string_view line);
    Turn AbortFlushed(int32_t status);
    Turn Refuse(int32_t status);

    const Settings& settings_;
    BodyRefusal refusal_;
    std::string boundary_;
    int32_t contentLength_;
    FormBody& body_;
    UploadSink& sink_;
    BodyLineReader reader_;
    FormQuery query_;
    State state_ = State::Start;
    std::string line_;  // a line held whole, outside file content
    std::string fieldName_;
    std::string fieldValue_;
    std::string uploadValue_;
    bool namesFile_ = false;  // the disposition names a file: an "OrgName" pair follows
    std::string clientName_;
    std::string encodedClientName_;
    // File content: what the part has written, where the current line began, and what a
    // line carries from piece to piece.
    uint64_t partSize_ = 0;
    uint64_t lineStart_ = 0;
    bool heldBreak_ = false;
    bool heldCr_ = false;
    bool boundaryLine_ = false;
    std::string seam_;   // the line's last bytes so far, for a boundary across two pieces
    std::string joint_;
};

// The whole body decoder: chooses the encoding from the content type and decodes text
// lines, one URL-encoded line or a multipart body, fed in pieces of any size.
class FormBodyDecoder {
public:
    enum class Encoding { None, PlainText, UrlEncoded, Multipart };

    // Sets body.BodyReceived to 0. contentType is as HandleRequest prepared it.
    FormBodyDecoder(const Settings& settings, const std::string& contentType, const std::string& boundary,
                    int32_t contentLength, FormBody& body, UploadSink& sink);

    Encoding encoding() const { return encoding_; }
    // Done at once when the body is empty or no encoding matches: no byte is read then.
    FormStep Step() const { return step_; }
    // Takes bytes from the front of input; used tells how many. Plain text lines come
    // whole from the head line reader, yet any split works.
    FormStep Feed(std::string_view input, std::size_t& used);
    // The events since the last call.
    FormEvents TakeEvents();
    // The query text so far; the whole of it once Done.
    std::string& QueryText();
    // After Abort, the status the request is refused with (as MultipartDecoder's).
    int32_t RefusalStatus() const;

private:
    FormStep FeedPlain(std::string_view input, std::size_t& used);
    FormStep FeedUrlEncoded(std::string_view input, std::size_t& used);
    FormStep AbortFlushed(int32_t status);
    FormStep Refuse(int32_t status);

    const Settings& settings_;
    BodyRefusal refusal_;
    int32_t contentLength_;
    FormBody& body_;
    UploadSink& sink_;
    FormEvents events_;
    Encoding encoding_ = Encoding::None;
    FormStep step_ = FormStep::Done;
    FormQuery query_;
    BodyLineReader reader_;
    std::string line_;
    std::optional<MultipartDecoder> multipart_;
};

// Digits and ASCII letters stay, a blank becomes "+", every other byte "%XX".
std::string EncodeFormValue(std::string_view text);
// The same, appended to result; and the size it takes.
void AppendEncoded(std::string& result, std::string_view text);
std::size_t EncodedSize(std::string_view text);

}  // namespace velk
