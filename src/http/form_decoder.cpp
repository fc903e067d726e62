#include "http/form_body.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "http/status.h"
#include "util/text.h"

namespace velk {

namespace {

constexpr std::size_t kWholeLine = std::numeric_limits<std::size_t>::max();

// The count is 32 bits wide like ContentLength, so a body that outgrows it can never
// reach its length: it ends rather than let the count wrap.
bool CountReceived(FormBody& body, std::size_t length) {
    if (int64_t(body.BodyReceived) + int64_t(length) > std::numeric_limits<int32_t>::max()) return false;
    body.BodyReceived += int32_t(length);
    return true;
}

// Appends a take to a line held whole. It grows in doublings that stop near its ceiling
// (the library's own would pass it twofold), and keeps a byte to spare, so the query can
// take its "&" in place.
void AppendToLine(std::string& line, std::string_view take, std::size_t maxHeld) {
    ReserveCapped(line, line.size() + take.size() + 1, maxHeld + 2);
    line.append(take);
}

bool EndsInCrLf(const std::string& line) {
    return line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n';
}

}  // namespace

bool FormQuery::Append(std::string_view name, std::string_view value, bool encode) {
    std::size_t valueSize = encode ? EncodedSize(value) : value.size();
    std::size_t needed = text_.size() + 2 + name.size() + valueSize;
    if (needed > limit_) return false;
    // Grown in steps as usual, yet never beyond the ceiling.
    ReserveCapped(text_, needed, limit_);
    text_ += '&';
    text_ += name;
    text_ += '=';
    if (encode)
        AppendEncoded(text_, value);
    else
        text_ += value;
    return true;
}

void BodyLineReader::Begin() {
    length_ = 0;
    lastByte_ = 0;
    receivedAtStart_ = body_.BodyReceived;
    events_.lineBegun = true;
}

BodyLineReader::Take BodyLineReader::Next(std::string_view input, std::size_t room) {
    // Only the room is searched: a long line in small pieces is not searched again and again.
    if (input.size() > room) input = input.substr(0, room);
    std::size_t lf = input.find('\n');
    Take take;
    take.size = lf == std::string_view::npos ? input.size() : lf + 1;
    const uint64_t before = length_;
    length_ += take.size;
    // Keeps the visitor alive while a long body arrives.
    int64_t mark = int64_t(length_ / take.size) + receivedAtStart_;
    if (before == 0 || mark != mark_) events_.touchVisitor = true;
    mark_ = mark;
    char previous = take.size >= 2 ? input[take.size - 2] : lastByte_;
    lastByte_ = input[take.size - 1];
    if (length_ >= 2 && previous == '\r' && lastByte_ == '\n') {
        take.lineEnded = take.endsWithCrLf = true;
    } else if (int64_t(length_) == int64_t(maxLength_)) {
        take.lineEnded = true;
    }
    return take;
}

MultipartDecoder::MultipartDecoder(const Settings& settings, std::string boundary, int32_t contentLength,
                                   FormBody& body, UploadSink& sink, FormEvents& events)
    : settings_(settings),
      boundary_(std::move(boundary)),
      contentLength_(contentLength),
      body_(body),
      sink_(sink),
      reader_(contentLength, body, events),
      query_(settings.MaxFormQueryBytes) {
    BeginLine();
}

void MultipartDecoder::BeginLine() {
    reader_.Begin();
    lineStart_ = partSize_;
    heldCr_ = false;
    boundaryLine_ = false;
    seam_.clear();
}

// The first refusal is the one that counts: the steps that pass an Abort on add none.
MultipartDecoder::Turn MultipartDecoder::Refuse(int32_t status) {
    refusal_.Say(status);
    return Turn::Abort;
}

MultipartDecoder::Turn MultipartDecoder::AbortFlushed(int32_t status) {
    refusal_.SayFlushed(sink_, status);
    return Turn::Abort;
}

MultipartDecoder::Turn MultipartDecoder::Counted(std::size_t length) {
    return CountReceived(body_, length) ? Turn::GoOn : AbortFlushed(Status::ContentTooLarge);
}

MultipartDecoder::Turn MultipartDecoder::EndOfLine() {
    if (body_.BodyReceived == contentLength_) return sink_.Flush() ? Turn::Done : Refuse(Status::InsufficientStorage);
    BeginLine();
    return Turn::GoOn;
}

FormStep MultipartDecoder::Feed(std::string_view input, std::size_t& used) {
    used = 0;
    while (used < input.size()) {
        std::size_t taken = 0;
        Turn turn = state_ == State::FileContent ? FeedContent(input.substr(used), taken)
                                                 : FeedWholeLine(input.substr(used), taken);
        used += taken;
        if (turn == Turn::Done) return FormStep::Done;
        if (turn == Turn::Abort) return FormStep::Abort;
    }
    return FormStep::NeedMore;
}

MultipartDecoder::Turn MultipartDecoder::FeedWholeLine(std::string_view input, std::size_t& used) {
    BodyLineReader::Take take = reader_.Next(input, kWholeLine);
    used = take.size;
    std::string_view line = input.substr(0, take.size);
    // A line that came in one piece is taken where it lies; one in several is gathered.
    if (!line_.empty() || !take.lineEnded) {
        AppendToLine(line_, line, settings_.MaxBodyLineBytes);
        line = line_;
    }
    // A line held whole in memory has a ceiling, whatever the client sends.
    if (line.size() > settings_.MaxBodyLineBytes) return Refuse(Status::ContentTooLarge);
    if (!take.lineEnded) return Turn::GoOn;
    if (Counted(line.size()) == Turn::Abort) return Turn::Abort;
    Turn turn = FeedLine(line);
    line_.clear();
    return turn == Turn::Abort ? turn : EndOfLine();
}

// A line in FileContent can be of any length: it goes to the file piece by piece as it
// comes, a piece being what arrived together, yet no more than an upload piece.
MultipartDecoder::Turn MultipartDecoder::FeedContent(std::string_view input, std::size_t& used) {
    const std::size_t pieceLimit = settings_.UploadPieceBytes;
    std::size_t size = 0;
    BodyLineReader::Take take;
    while (size < input.size()) {
        take = reader_.Next(input.substr(size), pieceLimit - size);
        size += take.size;
        if (take.lineEnded || size >= pieceLimit) break;
    }
    used = size;
    return ContentPiece(input.substr(0, size), take.lineEnded, take.endsWithCrLf);
}

// Should the boundary turn up later in a long line, the line is a boundary line after
// all, and what was written of it is taken back.
MultipartDecoder::Turn MultipartDecoder::ContentPiece(std::string_view piece, bool lineEnded, bool endsWithCrLf) {
    if (Counted(piece.size()) == Turn::Abort) return Turn::Abort;
    const std::size_t seamLength = boundary_.size() - 1;
    if (!boundaryLine_) {
        bool found = Contains(piece, boundary_);
        if (!found && !seam_.empty()) {
            joint_.assign(seam_).append(piece.substr(0, seamLength));
            found = Contains(joint_, boundary_);
        }
        if (found) {
            boundaryLine_ = true;
            if (!sink_.TakeBack(lineStart_)) return Refuse(Status::InsufficientStorage);
            partSize_ = lineStart_;
        }
    }
    if (lineEnded) {
        if (boundaryLine_) {
            if (EndPart() == Turn::Abort) return Turn::Abort;
        } else if (!WriteContent(piece, heldCr_, endsWithCrLf ? PieceKind::EndsLineWithCrLf : PieceKind::EndsLine)) {
            return Refuse(Status::InsufficientStorage);
        }
        return EndOfLine();
    }
    if (!boundaryLine_) {
        if (!WriteContent(piece, heldCr_, PieceKind::LineGoesOn)) return Refuse(Status::InsufficientStorage);
        if (!piece.empty()) heldCr_ = piece.back() == '\r';
    }
    if (piece.size() >= seamLength) {
        seam_.assign(piece.substr(piece.size() - seamLength));
    } else {
        seam_.append(piece);
        if (seam_.size() > seamLength) seam_.erase(0, seam_.size() - seamLength);
    }
    return Turn::GoOn;
}

bool MultipartDecoder::Write(std::string_view bytes) {
    partSize_ += bytes.size();
    return sink_.Write(bytes);
}

// Writes a piece of a content line. First go the line break held back from the line
// before and a CR held back from the piece before. A line's closing CR LF is held back in
// turn, since it belongs to a boundary line that may follow; so is a CR that ends a piece
// in the middle of a line, since its LF may be the next piece.
bool MultipartDecoder::WriteContent(std::string_view piece, bool heldCr, PieceKind kind) {
    if (piece.empty()) return true;
    if (heldBreak_ && !Write("\r\n")) return false;
    heldBreak_ = false;
    if (kind == PieceKind::EndsLineWithCrLf) {
        heldBreak_ = true;
        if (heldCr && piece.size() == 1) return true;  // the held CR was the line's own
        if (heldCr && !Write("\r")) return false;
        return Write(piece.substr(0, piece.size() - 2));
    }
    if (heldCr && !Write("\r")) return false;
    if (kind == PieceKind::LineGoesOn && piece.back() == '\r') piece.remove_suffix(1);
    return Write(piece);
}

MultipartDecoder::Turn MultipartDecoder::EndPart() {
    switch (state_) {
    case State::FileContent:
        heldBreak_ = false;
        if (!sink_.EndFile()) return Refuse(Status::InsufficientStorage);
        partSize_ = 0;
        if (!query_.Append(fieldName_, uploadValue_, false)) return AbortFlushed(Status::ContentTooLarge);
        if (namesFile_ && !query_.Append("OrgName", encodedClientName_, false)) return AbortFlushed(Status::ContentTooLarge);
        break;
    case State::FieldDone:
        if (!query_.Append(fieldName_, fieldValue_, false)) return AbortFlushed(Status::ContentTooLarge);
        break;
    default:
        break;
    }
    state_ = State::PartHead;
    return Turn::GoOn;
}

bool MultipartDecoder::ParseDisposition(std::string_view line) {
    constexpr std::string_view nameQuote = "name=\"";
    std::size_t at = line.find(nameQuote);
    std::string r(at == std::string_view::npos ? line.substr(std::min<std::size_t>(5, line.size()))
                                               : line.substr(at + nameQuote.size()));
    std::size_t quote = r.find('"');
    fieldName_ = quote == std::string::npos ? std::string() : r.substr(0, quote);
    if (quote != std::string::npos) r.erase(0, quote + 1);
    namesFile_ = false;
    clientName_.clear();
    if (Contains(r, "filename=\"")) {
        namesFile_ = true;
        r.erase(0, r.find('"') + 1);
        std::size_t end = r.find('"');
        clientName_ = end == std::string::npos ? std::string() : r.substr(0, end);
        if (EncodedSize(clientName_) > settings_.MaxFormQueryBytes) return false;
        encodedClientName_ = EncodeFormValue(clientName_);
    }
    return true;
}

MultipartDecoder::Turn MultipartDecoder::FeedLine(std::string_view line) {
    if (Contains(line, boundary_)) return EndPart();
    switch (state_) {
    case State::Start:
        break;
    case State::PartHead:
        if (Contains(line, "name=")) {
            if (!ParseDisposition(line)) return Refuse(Status::ContentTooLarge);
            state_ = State::AfterDisposition;
        }
        break;
    case State::AfterDisposition:
        state_ = line == "\r\n" ? State::FieldValue : State::FileHead;
        break;
    case State::FieldValue: {
        std::string_view value = line.substr(0, line.size() >= 2 ? line.size() - 2 : 0);
        // A value that alone passes the query's ceiling never fits into it.
        if (EncodedSize(value) > settings_.MaxFormQueryBytes) return Refuse(Status::ContentTooLarge);
        fieldValue_ = EncodeFormValue(value);
        state_ = State::FieldDone;
        break;
    }
    case State::FileHead:
        if (line == "\r\n") {
            std::optional<std::string> value = sink_.BeginFile(fieldName_, namesFile_ ? clientName_ : "");
            if (!value) return Refuse(Status::InsufficientStorage);
            uploadValue_ = std::move(*value);
            partSize_ = 0;
            heldBreak_ = false;
            state_ = State::FileContent;
        }
        break;
    case State::FileContent:
    case State::FieldDone:
        break;
    }
    return Turn::GoOn;
}

FormBodyDecoder::FormBodyDecoder(const Settings& settings, const std::string& contentType,
                                 const std::string& boundary, int32_t contentLength, FormBody& body,
                                 UploadSink& sink)
    : settings_(settings),
      contentLength_(contentLength),
      body_(body),
      sink_(sink),
      query_(settings.MaxFormQueryBytes),
      reader_(contentLength, body, events_) {
    body_.BodyReceived = 0;
    // An empty body (a browser's form without a named field) holds no field: reading
    // one would only wait for the time-out.
    if (contentLength == 0) return;
    const std::string lower = AsciiLowerCase(contentType);
    if (lower == "text/plain" && boundary.empty()) {
        encoding_ = Encoding::PlainText;
    } else if (lower == "application/x-www-form-urlencoded" && boundary.empty()) {
        encoding_ = Encoding::UrlEncoded;
        reader_.Begin();
    } else if (Contains(contentType, "multipart/form-data") && !boundary.empty()) {
        encoding_ = Encoding::Multipart;
        multipart_.emplace(settings, boundary, contentLength, body, sink, events_);
    } else {
        return;
    }
    step_ = FormStep::NeedMore;
}

FormEvents FormBodyDecoder::TakeEvents() { return std::exchange(events_, FormEvents{}); }

std::string& FormBodyDecoder::QueryText() {
    return encoding_ == Encoding::Multipart ? multipart_->QueryText() : query_.Text();
}

FormStep FormBodyDecoder::Feed(std::string_view input, std::size_t& used) {
    used = 0;
    if (step_ != FormStep::NeedMore) return step_;
    switch (encoding_) {
    case Encoding::PlainText:
        step_ = FeedPlain(input, used);
        break;
    case Encoding::UrlEncoded:
        step_ = FeedUrlEncoded(input, used);
        break;
    case Encoding::Multipart:
        step_ = multipart_->Feed(input, used);
        break;
    case Encoding::None:
        break;
    }
    return step_;
}

// Text lines end in CR LF, as head lines do; each gives a pair with an encoded value.
FormStep FormBodyDecoder::FeedPlain(std::string_view input, std::size_t& used) {
    const std::size_t limit = settings_.MaxBodyLineBytes;
    while (used < input.size()) {
        std::string_view rest = input.substr(used);
        std::size_t lf = rest.find('\n');
        std::size_t take = lf == std::string_view::npos ? rest.size() : lf + 1;
        line_.append(rest.substr(0, take));
        used += take;
        if (line_.size() > limit) return Refuse(Status::ContentTooLarge);
        if (!EndsInCrLf(line_)) continue;
        if (!CountReceived(body_, line_.size())) return AbortFlushed(Status::ContentTooLarge);
        std::size_t equals = line_.find('=');
        std::string_view whole = line_;
        std::string_view name = equals == std::string::npos ? std::string_view() : whole.substr(0, equals);
        std::string_view value = equals == std::string::npos ? whole : whole.substr(equals + 1);
        value.remove_suffix(std::min<std::size_t>(2, value.size()));
        if (!query_.Append(name, value, true)) return AbortFlushed(Status::ContentTooLarge);
        line_.clear();
        if (body_.BodyReceived == contentLength_) return sink_.Flush() ? FormStep::Done : Refuse(Status::InsufficientStorage);
    }
    return FormStep::NeedMore;
}

FormStep FormBodyDecoder::Refuse(int32_t status) {
    refusal_.Say(status);
    return FormStep::Abort;
}

int32_t FormBodyDecoder::RefusalStatus() const {
    return encoding_ == Encoding::Multipart ? multipart_->RefusalStatus() : refusal_.Status();
}

FormStep FormBodyDecoder::AbortFlushed(int32_t status) {
    refusal_.SayFlushed(sink_, status);
    return FormStep::Abort;
}

// A URL-encoded body is one line, taken as the client encoded it.
FormStep FormBodyDecoder::FeedUrlEncoded(std::string_view input, std::size_t& used) {
    const std::size_t maxHeld = settings_.MaxBodyLineBytes;
    while (used < input.size()) {
        BodyLineReader::Take take = reader_.Next(input.substr(used), kWholeLine);
        AppendToLine(line_, input.substr(used, take.size), maxHeld);
        used += take.size;
        if (line_.size() > maxHeld) return Refuse(Status::ContentTooLarge);
        if (!take.lineEnded) continue;
        if (!CountReceived(body_, line_.size())) return AbortFlushed(Status::ContentTooLarge);
        line_.insert(line_.begin(), '&');
        query_.Text() = std::move(line_);
        return FormStep::Done;
    }
    return FormStep::NeedMore;
}

namespace {

// The size each byte takes encoded: 1 for digits, ASCII letters and the blank, else 3.
// A table, since every byte of every field passes here.
constexpr std::array<uint8_t, 256> kEncodedWidth = [] {
    std::array<uint8_t, 256> width{};
    for (int byte = 0; byte < 256; ++byte) {
        bool kept = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
        width[std::size_t(byte)] = kept || byte == ' ' ? 1 : 3;
    }
    return width;
}();

// Writes the encoded text at out, which has room for EncodedSize(text) bytes.
void EncodeInto(char* out, std::string_view text) {
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (kEncodedWidth[byte] == 1) {
            *out++ = c == ' ' ? '+' : c;
        } else {
            out[0] = '%';
            out[1] = HexDigit(byte >> 4);
            out[2] = HexDigit(byte);
            out += 3;
        }
    }
}

}  // namespace

std::size_t EncodedSize(std::string_view text) {
    std::size_t size = 0;
    for (char c : text) size += kEncodedWidth[static_cast<unsigned char>(c)];
    return size;
}

std::string EncodeFormValue(std::string_view text) {
    std::string result;
    AppendEncoded(result, text);
    return result;
}

void AppendEncoded(std::string& result, std::string_view text) {
    const std::size_t at = result.size();
    result.resize(at + EncodedSize(text));
    EncodeInto(result.data() + at, text);
}

}  // namespace velk
