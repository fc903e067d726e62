#include "http/form_body.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/Server.h"
#include "core/client.h"
#include "http/upload.h"
#include "util/WinFunc.h"

namespace velk {

namespace {

constexpr std::size_t kWholeLine = std::numeric_limits<std::size_t>::max();

// File content on its way to the upload file. Content lines of a typical file are a few
// hundred bytes; gathering them saves a write per line. Whatever is gathered goes to the
// file before the reader waits for the client again, so an upload that breaks off keeps
// every line that arrived.
class UploadWriter {
public:
    explicit UploadWriter(AClientThread& client) : client_(client) {}

    void Write(std::string_view bytes) {
        pending_.append(bytes);
        if (pending_.size() >= client_.server().settings().UploadPieceBytes) Flush();
    }
    void Flush() {
        if (pending_.empty()) return;
        WriteUploadChunk(client_, pending_);
        flushed_ += pending_.size();
        pending_.clear();
    }
    // Bytes written so far, gathered ones included.
    uint64_t Size() const { return flushed_ + pending_.size(); }
    // Takes back everything after size bytes.
    void TruncateTo(uint64_t size) {
        if (size >= flushed_) {
            pending_.resize(std::size_t(size - flushed_));
            return;
        }
        pending_.clear();
        // The file is the connection's own, made by CreateUploadFile.
        if (::ftruncate(client_.UploadFile.Get(), off_t(size)) != 0) client_.AbortConnection(0);
        flushed_ = size;
    }
    void Restart() {
        pending_.clear();
        flushed_ = 0;
    }

private:
    AClientThread& client_;
    std::string pending_;
    uint64_t flushed_ = 0;
};

// What one call of the body line reader carries from piece to piece of a line.
struct BodyReader {
    explicit BodyReader(AClientThread& c) : client(c) {}

    AClientThread& client;
    UploadWriter* writer = nullptr;  // flushed before every wait for the client
    // The line in progress: bytes handed out so far and its last byte.
    bool lineOpen = false;
    uint64_t lineLength = 0;
    char lastByte = 0;
    int32_t receivedAtLineStart = 0;
    int64_t mark = 0;
    // The Status text this reader wrote last; the decoder alone writes that cell while
    // the body is read, so equal texts need not be written again.
    std::string status;
    bool statusKnown = false;
};

struct PieceEnd {
    bool lineEnded = false;
    bool endsWithCrLf = false;  // the whole line, not only this piece
};

void ShowStatus(BodyReader& reader, const char* text) {
    if (reader.statusKnown && reader.status == text) return;
    reader.client.SetStatus(text);
    reader.status = text;
    reader.statusKnown = true;
}

void TouchPeer(BodyReader& reader) { reader.client.server().visitors().TouchVisitor(reader.client.PeerIP); }

// Fills the empty ReceiveBuffer, given the count of waiting bytes.
void RefillBody(BodyReader& reader, std::size_t n) {
    AClientThread& client = reader.client;
    const Settings& settings = client.server().settings();
    if (n == 0) {
        // About to wait for the client: what it sent so far goes to the file first.
        if (reader.writer) reader.writer->Flush();
        n = 1;
    }
    // One receive takes what is waiting, yet no more than a piece, so the buffer stays small.
    if (n > settings.UploadPieceBytes) n = settings.UploadPieceBytes;
    if (n == 1) {
        bool delivered = false;
        char byte = client.ReadByte(settings.ReadTimeoutMs, delivered);
        if (!delivered) client.AbortConnection(0);
        if (!reader.statusKnown) {
            reader.status = client.GetLogCell(LogColumn::Status);
            reader.statusKnown = true;
        }
        ShowStatus(reader, reader.status == StatusWord::ReceivingFileTick ? StatusWord::ReceivingFileTock
                                                                          : StatusWord::ReceivingFileTick);
        client.ReceiveBuffer.Append(&byte, 1);
        return;
    }
    if (client.ReceiveInto(n) == 0) client.AbortConnection(0);
}

// The next piece of a body line into bytes: the rest of the line, or, with a piece limit,
// at most that many bytes of it while the line has not ended. A line ends in CR LF (a bare
// LF does not end it) or when it is maxLength bytes long.
PieceEnd ReadBodyPiece(BodyReader& reader, int32_t maxLength, std::size_t pieceLimit, std::string& bytes) {
    AClientThread& client = reader.client;
    if (!reader.lineOpen) {
        ShowStatus(reader, StatusWord::ReceivingFile);
        reader.lineOpen = true;
        reader.lineLength = 0;
        reader.lastByte = 0;
        reader.receivedAtLineStart = client.BodyReceived;
    }
    const std::size_t maxHeld = client.server().settings().MaxBodyLineBytes;
    PieceEnd piece;
    bytes.clear();
    bool firstTake = true;
    for (;;) {
        if (client.ReceiveBuffer.Empty()) {
            std::size_t waiting = client.BytesAvailable();
            // File content in hand goes out before the reader waits, so the file has
            // everything that arrived should the client never send more.
            if (pieceLimit != kWholeLine && waiting == 0 && !bytes.empty()) break;
            RefillBody(reader, waiting);
        }
        std::string_view waiting = client.ReceiveBuffer.View();
        std::size_t lf = waiting.find('\n');
        std::size_t take = lf == std::string_view::npos ? waiting.size() : lf + 1;
        if (pieceLimit != kWholeLine && take > pieceLimit - bytes.size())
            take = pieceLimit - bytes.size();
        if (pieceLimit == kWholeLine && bytes.size() + take + 1 > bytes.capacity()) {
            // A whole line grows in doublings that stop near its ceiling (the library's
            // own would pass it twofold), and keeps a byte to spare, so the query can
            // take its "&" in place.
            std::string grown;
            grown.reserve(std::max(bytes.size() + take + 1, std::min(2 * bytes.capacity(), maxHeld + 2)));
            grown.append(bytes);
            bytes.swap(grown);
        }
        bytes.append(waiting.substr(0, take));
        client.ReceiveBuffer.Consume(take);

        // Keeps the visitor alive while a long body arrives.
        uint64_t length = reader.lineLength + bytes.size();
        int64_t mark = int64_t(length / take) + reader.receivedAtLineStart;
        if (firstTake && reader.lineLength == 0) {
            TouchPeer(reader);
        } else if (mark != reader.mark) {
            TouchPeer(reader);
        }
        reader.mark = mark;
        firstTake = false;

        // A line held whole in memory has a ceiling, whatever the client sends.
        if (pieceLimit == kWholeLine && bytes.size() > maxHeld) client.AbortConnection(0);
        char before = bytes.size() >= 2 ? bytes[bytes.size() - 2] : reader.lastByte;
        if (length >= 2 && before == '\r' && bytes.back() == '\n') {
            piece.lineEnded = piece.endsWithCrLf = true;
            break;
        }
        if (int64_t(length) == int64_t(maxLength)) {
            piece.lineEnded = true;
            break;
        }
        if (pieceLimit != kWholeLine && bytes.size() >= pieceLimit) break;
    }
    reader.lineLength += bytes.size();
    if (!bytes.empty()) reader.lastByte = bytes.back();
    if (piece.lineEnded) reader.lineOpen = false;
    return piece;
}

std::string ReadWholeBodyLine(BodyReader& reader, int32_t maxLength) {
    std::string line;
    ReadBodyPiece(reader, maxLength, kWholeLine, line);
    return line;
}

enum class MultipartState {
    Start = 0,
    PartHead = 1,
    AfterDisposition = 2,
    FileHead = 3,
    FieldValue = 4,
    FileContent = 5,
    FieldDone = 10,
};

class FormDecoder {
public:
    explicit FormDecoder(AClientThread& client) : client_(client), reader_(client), writer_(client) {
        reader_.writer = &writer_;
    }

    std::string Decode(const std::string& contentType);

private:
    void CountReceived(std::size_t length);
    void AppendPair(std::string_view name, std::string_view value, bool encode);
    void DecodePlainLine();
    void FeedMultipartLine(const std::string& line);
    void ReadFileContentLine();
    enum class PieceKind { LineGoesOn, EndsLine, EndsLineWithCrLf };
    void WriteContent(std::string_view piece, bool heldCr, PieceKind kind);
    void EndPart();
    void ParseDisposition(const std::string& line);

    AClientThread& client_;
    BodyReader reader_;
    UploadWriter writer_;
    std::string query_;
    MultipartState state_ = MultipartState::Start;
    std::string fieldName_;
    std::string fieldValue_;
    std::string uploadValue_;
    std::string fileNameMarker_;
    std::string encodedClientName_;
    bool heldBreak_ = false;
    // Buffers of ReadFileContentLine, kept from line to line.
    std::string piece_;
    std::string seam_;
    std::string joint_;
};

void FormDecoder::CountReceived(std::size_t length) {
    // The count is 32 bits wide like ContentLength, so a body that outgrows it can never
    // reach its length: end it rather than let the count wrap.
    if (int64_t(client_.BodyReceived) + int64_t(length) > std::numeric_limits<int32_t>::max()) {
        writer_.Flush();
        client_.AbortConnection(0);
    }
    client_.BodyReceived += int32_t(length);
}

// The query text has a ceiling, whatever the body holds: a pair that would pass it ends
// the connection before it is built.
void FormDecoder::AppendPair(std::string_view name, std::string_view value, bool encode) {
    const std::size_t limit = client_.server().settings().MaxFormQueryBytes;
    std::size_t valueSize = encode ? EncodedSize(value) : value.size();
    std::size_t needed = query_.size() + 2 + name.size() + valueSize;
    if (needed > limit) {
        writer_.Flush();
        client_.AbortConnection(0);
    }
    // Grown in steps as usual, yet never beyond the ceiling.
    if (needed > query_.capacity()) query_.reserve(std::min(limit, std::max(needed, 2 * query_.capacity())));
    query_ += '&';
    query_ += name;
    query_ += '=';
    if (encode)
        AppendEncoded(query_, value);
    else
        query_ += value;
}

void FormDecoder::DecodePlainLine() {
    std::string line = client_.ReadHeadLine(client_.server().settings().MaxBodyLineBytes);
    CountReceived(line.size());
    std::size_t equals = line.find('=');
    std::string_view whole = line;
    std::string_view name = equals == std::string::npos ? std::string_view() : whole.substr(0, equals);
    std::string_view rest = equals == std::string::npos ? whole : whole.substr(equals + 1);
    rest.remove_suffix(std::min<std::size_t>(2, rest.size()));
    AppendPair(name, rest, true);
}

std::string FormDecoder::Decode(const std::string& contentType) {
    client_.BodyReceived = 0;
    // An empty body (a browser's form without a named field) holds no field: reading
    // one would only wait for the time-out.
    if (client_.ContentLength == 0) return query_;
    const std::string lower = AsciiLowerCase(contentType);
    const bool noBoundary = client_.Boundary.empty();
    for (;;) {
        bool lineRead = false;
        if (lower == "text/plain" && noBoundary) {
            lineRead = true;
            DecodePlainLine();
        }
        if (lower == "application/x-www-form-urlencoded" && noBoundary) {
            std::string line = ReadWholeBodyLine(reader_, client_.ContentLength);
            CountReceived(line.size());
            line.insert(line.begin(), '&');
            return line;
        }
        if (Contains(contentType, "multipart/form-data") && !noBoundary) {
            lineRead = true;
            if (state_ == MultipartState::FileContent) {
                ReadFileContentLine();
            } else {
                std::string line = ReadWholeBodyLine(reader_, client_.ContentLength);
                CountReceived(line.size());
                FeedMultipartLine(line);
            }
        }
        if (!lineRead || client_.BodyReceived == client_.ContentLength) {
            writer_.Flush();
            return query_;
        }
    }
}

// A line in FileContent can be of any length: it is read piece by piece and its content
// written as it comes. Should the boundary turn up later in a long line, the line is a
// boundary line after all, and what was written of it is taken back.
void FormDecoder::ReadFileContentLine() {
    const std::string& boundary = client_.Boundary;
    const std::size_t seamLength = boundary.size() - 1;
    const std::size_t pieceLimit = client_.server().settings().UploadPieceBytes;
    const uint64_t lineStart = writer_.Size();
    seam_.clear();  // the line's last bytes so far, for a boundary across two pieces
    bool boundaryLine = false;
    bool heldCr = false;
    for (;;) {
        PieceEnd end = ReadBodyPiece(reader_, client_.ContentLength, pieceLimit, piece_);
        CountReceived(piece_.size());
        if (!boundaryLine) {
            bool found = Contains(piece_, boundary);
            if (!found && !seam_.empty()) {
                joint_.assign(seam_).append(piece_, 0, seamLength);
                found = Contains(joint_, boundary);
            }
            if (found) {
                boundaryLine = true;
                writer_.TruncateTo(lineStart);
            }
        }
        if (end.lineEnded) {
            if (!boundaryLine)
                WriteContent(piece_, heldCr, end.endsWithCrLf ? PieceKind::EndsLineWithCrLf : PieceKind::EndsLine);
            break;
        }
        if (!boundaryLine) {
            WriteContent(piece_, heldCr, PieceKind::LineGoesOn);
            if (!piece_.empty()) heldCr = piece_.back() == '\r';
        }
        if (piece_.size() >= seamLength) {
            seam_.assign(piece_, piece_.size() - seamLength, seamLength);
        } else {
            seam_ += piece_;
            if (seam_.size() > seamLength) seam_.erase(0, seam_.size() - seamLength);
        }
    }
    if (boundaryLine) EndPart();
}

// Writes a piece of a content line. First go the line break held back from the line
// before and a CR held back from the piece before. A line's closing CR LF is held back in
// turn, since it belongs to a boundary line that may follow; so is a CR that ends a piece
// in the middle of a line, since its LF may be the next piece.
void FormDecoder::WriteContent(std::string_view piece, bool heldCr, PieceKind kind) {
    if (piece.empty()) return;
    if (heldBreak_) writer_.Write("\r\n");
    heldBreak_ = false;
    if (kind == PieceKind::EndsLineWithCrLf) {
        heldBreak_ = true;
        if (heldCr && piece.size() == 1) return;  // the held CR was the line's own
        if (heldCr) writer_.Write("\r");
        writer_.Write(piece.substr(0, piece.size() - 2));
        return;
    }
    if (heldCr) writer_.Write("\r");
    if (kind == PieceKind::LineGoesOn && piece.back() == '\r') piece.remove_suffix(1);
    writer_.Write(piece);
}

void FormDecoder::EndPart() {
    switch (state_) {
    case MultipartState::FileContent:
        heldBreak_ = false;
        writer_.Flush();
        CloseUploadFile(client_);
        writer_.Restart();
        AppendPair(fieldName_, uploadValue_, false);
        if (fileNameMarker_ == "OrgName") AppendPair("OrgName", encodedClientName_, false);
        break;
    case MultipartState::FieldDone:
        AppendPair(fieldName_, fieldValue_, false);
        break;
    default:
        break;
    }
    state_ = MultipartState::PartHead;
}

void FormDecoder::ParseDisposition(const std::string& line) {
    const std::string nameQuote = "name=\"";
    std::size_t at = line.find(nameQuote);
    std::string r = at == std::string::npos ? line.substr(std::min<std::size_t>(5, line.size()))
                                            : line.substr(at + nameQuote.size());
    std::size_t quote = r.find('"');
    fieldName_ = quote == std::string::npos ? std::string() : r.substr(0, quote);
    if (quote != std::string::npos) r.erase(0, quote + 1);
    fileNameMarker_.clear();
    if (Contains(r, "filename=\"")) {
        fileNameMarker_ = "OrgName";
        r.erase(0, r.find('"') + 1);
        std::size_t end = r.find('"');
        std::string clientName = end == std::string::npos ? std::string() : r.substr(0, end);
        if (EncodedSize(clientName) > client_.server().settings().MaxFormQueryBytes) client_.AbortConnection(0);
        encodedClientName_ = EncodeFormValue(clientName);
    }
}

void FormDecoder::FeedMultipartLine(const std::string& line) {
    if (Contains(line, client_.Boundary)) {
        EndPart();
        return;
    }
    switch (state_) {
    case MultipartState::Start:
        break;
    case MultipartState::PartHead:
        if (Contains(line, "name=")) {
            ParseDisposition(line);
            state_ = MultipartState::AfterDisposition;
        }
        break;
    case MultipartState::AfterDisposition:
        state_ = line == "\r\n" ? MultipartState::FieldValue : MultipartState::FileHead;
        break;
    case MultipartState::FieldValue: {
        std::string_view value = std::string_view(line).substr(0, line.size() >= 2 ? line.size() - 2 : 0);
        // A value that alone passes the query's ceiling never fits into it.
        if (EncodedSize(value) > client_.server().settings().MaxFormQueryBytes) client_.AbortConnection(0);
        fieldValue_ = EncodeFormValue(value);
        state_ = MultipartState::FieldDone;
        break;
    }
    case MultipartState::FileHead:
        if (line == "\r\n") {
            uploadValue_ = CreateUploadFile(client_);
            writer_.Restart();
            heldBreak_ = false;
            state_ = MultipartState::FileContent;
        }
        break;
    case MultipartState::FileContent:
    case MultipartState::FieldDone:
        break;
    }
}

}  // namespace

std::string DecodeFormBody(AClientThread& client, const std::string& contentType) {
    FormDecoder decoder(client);
    return decoder.Decode(contentType);
}

namespace {

bool KeptAsIs(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

}  // namespace

std::size_t EncodedSize(std::string_view text) {
    std::size_t size = 0;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        size += KeptAsIs(byte) || byte == ' ' ? 1 : 3;
    }
    return size;
}

std::string EncodeFormValue(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    AppendEncoded(result, text);
    return result;
}

void AppendEncoded(std::string& result, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (KeptAsIs(byte)) {
            result += c;
        } else if (byte == ' ') {
            result += '+';
        } else {
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 15];
        }
    }
}

}  // namespace velk
