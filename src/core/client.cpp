#include "core/client.h"

#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/Server.h"
#include "http/request.h"
#include "http/status.h"
#include "http/upload.h"
#include "script/error_pages.h"
#include "script/placeholders.h"

namespace velk {

void ResponseBody::SetOverflow(std::size_t memoryLimit, std::string folder, const Settings* floor) {
    memoryLimit_ = memoryLimit;
    overflowFolder_ = std::move(folder);
    floor_ = floor;
}

void ResponseBody::Clear() {
    file_.Reset();
    fileSize_ = 0;
    overflow_.Reset();
    overflowSize_ = 0;
    overflowRoom_ = 0;
    memory_.clear();
}

void ResponseBody::ReplaceWithFile(UniqueFd file, uint64_t size) {
    Clear();
    file_ = std::move(file);
    fileSize_ = size;
}

namespace {

// A file without a name: it goes when its descriptor closes, whatever ends the connection.
UniqueFd OpenNamelessFile(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.Valid()) return fd;
    // File systems without O_TMPFILE: a fresh name, gone at once.
    std::string name = folder + "velk-body-XXXXXX";
    fd.Reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.Valid()) ::unlink(name.c_str());
    return fd;
}

}  // namespace

void ResponseBody::Append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (memory_.size() + bytes.size() < memoryLimit_) {
        memory_.append(bytes);
        return;
    }
    // Memory holds the body's last bytes: they go first, so the order stays.
    Overflow(memory_);
    memory_.clear();
    Overflow(bytes);
}

void ResponseBody::Overflow(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!overflow_.Valid()) {
        overflow_ = OpenNamelessFile(overflowFolder_);
        if (!overflow_.Valid()) overflow_ = OpenNamelessFile("/tmp/");
        if (!overflow_.Valid()) throw FileError("cannot make a file for the response body");
        overflowRoom_ = 0;
    }
    // A long answer must not fill the disk any more than an upload may. The disk is asked
    // once a piece, not for every line.
    if (floor_ && bytes.size() > overflowRoom_) {
        std::optional<RoomAboveFloor> room = RoomAboveUploadFloor(overflow_.Get(), *floor_);
        if (room && (room->bytes < bytes.size() || (overflowSize_ == 0 && !room->inodes))) throw BodyPastDiskFloor();
        overflowRoom_ = room ? std::max<uint64_t>(bytes.size(), std::min<uint64_t>(room->bytes, floor_->UploadPieceBytes))
                             : bytes.size();
    }
    if (floor_) overflowRoom_ -= bytes.size();
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(overflow_.Get(), bytes.data(), bytes.size(), off_t(overflowSize_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileError("cannot write the response body");
        overflowSize_ += uint64_t(n);
        bytes.remove_prefix(std::size_t(n));
    }
}

std::size_t ResponseBody::ReadFile(uint64_t offset, char* into, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        uint64_t at = offset + done;
        bool page = at < fileSize_;
        int fd = page ? file_.Get() : overflow_.Get();
        uint64_t local = page ? at : at - fileSize_;
        std::size_t want = page ? std::size_t(std::min<uint64_t>(count - done, fileSize_ - at)) : count - done;
        ssize_t n = ::pread(fd, into + done, want, off_t(local));
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank while it was sent would break its Content-Length.
        if (n <= 0) throw FileError("cannot read the page file");
        done += std::size_t(n);
    }
    return done;
}

AClientThread::AClientThread(Server& server, int socket, int clientId)
    : Socket(socket),
      Connection(server.NewConnectionId()),
      ClientID(clientId),
      server_(server),
      socketStream_(std::make_unique<SocketStream>(socket, &activity_)),
      stream_(socketStream_.get()) {
    ResponseBody.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), &server.settings());
}

AClientThread::AClientThread(Server& server, int socket, int clientId, const KnownAddresses& known)
    : Socket(socket),
      Connection(server.NewConnectionId()),
      ClientID(clientId),
      server_(server),
      socketStream_(std::make_unique<SocketStream>(socket, known, &activity_)),
      stream_(socketStream_.get()) {
    ResponseBody.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), &server.settings());
}

AClientThread::AClientThread(Server& server, ByteStream& stream, int clientId)
    : Connection(server.NewConnectionId()), ClientID(clientId), server_(server), stream_(&stream) {
    ResponseBody.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), &server.settings());
}

RequestPathIndex& AClientThread::PathIndex() {
    if (!pathIndex_) pathIndex_ = std::make_unique<RequestPathIndex>();
    return *pathIndex_;
}

AClientThread::~AClientThread() {
    if (Socket >= 0) ::close(Socket);
}

void AClientThread::SetStatus(const std::string& text) { SetLogCell(LogColumn::Status, text); }

void AClientThread::SetLogCell(LogColumn column, const std::string& text) {
    server_.monitor().SetLogCell(LogRow, column, text);
}

std::string AClientThread::GetLogCell(LogColumn column) const {
    return server_.monitor().GetLogCell(LogRow, column);
}

void AClientThread::SetUp() {
    MonitorModel& monitor = server_.monitor();
    LogRow = monitor.AddLogRow(std::to_string(Socket), Connection);
    if (Socket >= 0) server_.SetSlotLogRow(ClientID, LogRow);
    Script.ScriptLines.clear();
    SocketError = 0;
    ReceiveBuffer.Clear();
    HeadText.clear();
    ResponseHead.clear();
    RequestPath.clear();
    monitor.SetPanelText(4, "Last ClientID: " + std::to_string(ClientID));
    DocumentRoot = server_.AppDir();
    int32_t count = server_.CountIn();
    monitor.ShowLogRow(LogRow);
    monitor.SetPanelText(1, server_.ClientsText(count));
    Closing = false;
    int localPort = 0;
    int peerPort = 0;
    LocalIP = stream_->Address(false, localPort);
    PeerIP = stream_->Address(true, peerPort);
    SetLogCell(LogColumn::From, PeerIP);
    SetLogCell(LogColumn::Port, std::to_string(peerPort));
    activity_.SetPeer(PeerIP + ":" + std::to_string(peerPort));
    SetStatus(StatusWord::Connecting);
    if (PeerIP != "0.0.0.0") server_.visitors().TouchVisitor(PeerIP);
    monitor.SetPanelText(2, "Host: " + LocalIP);
    ResponseBody.Clear();
}

void AClientThread::Execute() {
    int32_t status = Status::InternalError;
    std::string reason;
    try {
        SetUp();
        // A request served to its end returns here; every other end unwinds.
        HandleRequest(*this);
        EndConnection();
        return;
    } catch (const ConnectionFinished&) {
        return;
    } catch (const RequestRefused& refusal) {
        status = refusal.status;
        reason = refusal.what();
    } catch (const std::exception& error) {
        // An error that no step handles is answered 500, once this exception is done
        // with. The row shows only the code, so the reason goes to the system log.
        reason = error.what();
    } catch (...) {
    }
    try {
        if (!reason.empty()) {
            std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
            server_.monitor().AddSystemLogLine(reason);
        }
        RefuseRequest(status);
    } catch (const ConnectionFinished&) {
    }
}

void AClientThread::FinishConnection() {
    EndConnection();
    throw ConnectionFinished{};
}

bool AClientThread::ClientMaySend() {
    // A head not read to its end, a body not taken whole, bytes taken and not used, or
    // bytes waiting on the socket.
    if (!HeadEnded || !ReceiveBuffer.Empty()) return true;
    if (ContentLength > 0 && Body.BodyReceived < ContentLength) return true;
    return stream_->BytesAvailable() > 0;
}

void AClientThread::EndConnection() {
    if (finished_) return;
    finished_ = true;
    int32_t count = Closing ? server_.ClientCount() : server_.CountOut();
    server_.ClearSlotSocket(ClientID);
    if (Socket >= 0) {
        // The FIN follows the answer's last byte and pushes out what is held. A close
        // with request bytes unread, or with the client still sending, would send a
        // reset instead and lose answer bytes on their way: a socket that works is then
        // left to linger until the client closes. One that failed has nothing left to
        // deliver, and one whose request was read whole is closed at once.
        if (sentAny_ && SocketError == 0 && ClientMaySend()) {
            ::shutdown(Socket, SHUT_WR);
            server_.Linger(Socket);
        } else {
            ::close(Socket);
        }
        Socket = -1;
    }
    ResponseBody.Clear();
    server_.monitor().SetPanelText(1, server_.ClientsText(count));
    Script.ScriptLines.clear();
    CloseUploadFile(*this);
    Closing = true;
    if (LogRow >= 0) {
        Report(server_.monitor().EndLogRow(LogRow, bytesSent_));
    }
    server_.ReleaseSlot(ClientID);
}

void AClientThread::Report(LogRowCells row) {
    ConnectionReport report;
    report.row = std::move(row);
    report.outcome = OutcomeOfRow(report.row, report.statusCode);
    // A reclaimed connection's row reads as a time-out; the counters tell it apart.
    if (activity_.Reclaimed()) report.outcome = ConnectionOutcome::Reclaimed;
    // The row may keep a word or the script's own code; the counters count what was sent.
    if (statusSent_ != 0) report.statusCode = statusSent_;
    report.sentTarget = SentTarget.empty() ? std::string_view(report.row[std::size_t(LogColumn::Parameter)])
                                           : std::string_view(SentTarget);
    report.accepted = acceptedAt_;
    report.took = std::chrono::steady_clock::now() - acceptedSteady_;
    report.bytesReceived = bytesReceived_;
    report.bytesSent = bytesSent_;
    server_.ConnectionEnded(report);
}

void AClientThread::SetAnswerHead(int32_t status, std::string_view contentType) {
    if (headSent_) {
        ResponseHead.clear();
        return;
    }
    std::string fields;
    if (StatusHasBody(status)) fields = "Content-Length: " + std::to_string(ResponseBody.Size()) + "\r\n";
    fields += "Connection: close\r\nContent-Type: ";
    fields += contentType;
    fields += "\r\n";
    ResponseHead = ResponseHeadFor(status, fields);
    statusSent_ = status;
    server_.history().RecordResponseHead(ResponseHead);
}

void AClientThread::RefuseRequest(int32_t status, const char* httpCell) {
    // Once answer bytes are out, a status line would only land inside them.
    if (sentAny_ || Closing) AbortConnection(0);
    status = SendableStatus(status);
    ResponseBody.Clear();
    ResponseHead = ResponseHeadFor(status, "Content-Length: 0\r\nConnection: close\r\n");
    statusSent_ = status;
    server_.history().RecordResponseHead(ResponseHead);
    SetStatus(StatusWord::Sending);
    SendResponse();
    SetStatus(StatusWord::Aborted);
    SetLogCell(LogColumn::HTTP, httpCell ? std::string(httpCell) : std::to_string(status));
    FinishConnection();
}

void AClientThread::AbortConnection(int32_t code) {
    if (code > 0) {
        // An error page that ends with a code of its own gets no second error page.
        if (Script.InErrorPage)
            ResponseBody.Clear();
        else
            RunErrorPage(*this, code);
        // The row keeps the script's code; the status line carries one it can carry.
        const int32_t status = SendableStatus(code);
        if (!StatusHasBody(status)) ResponseBody.Clear();
        SetAnswerHead(status, "text/html");
        SetStatus(StatusWord::Sending);
        SendResponse();
        SetStatus(StatusWord::Aborted);
        SetLogCell(LogColumn::HTTP, std::to_string(code));
    } else if (code == 0) {
        SetStatus(StatusWord::Aborted);
        SetLogCell(LogColumn::HTTP, HttpWord::Aborted);
    }
    FinishConnection();
}

}  // namespace velk
