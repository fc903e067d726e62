#include "core/connection.h"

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

Connection::Connection(Server& server, int socket, int clientId)
    : Socket(socket),
      Id(server.NewConnectionId()),
      ClientID(clientId),
      server_(server),
      socketStream_(std::make_unique<SocketStream>(socket, &activity_)),
      stream_(socketStream_.get()) {
    ResponseBody.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), server.files(), &server.settings());
}

Connection::Connection(Server& server, int socket, int clientId, const KnownAddresses& known)
    : Socket(socket),
      Id(server.NewConnectionId()),
      ClientID(clientId),
      server_(server),
      socketStream_(std::make_unique<SocketStream>(socket, known, &activity_)),
      stream_(socketStream_.get()) {
    ResponseBody.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), server.files(), &server.settings());
}

Connection::Connection(Server& server, ByteStream& stream, int clientId)
    : Id(server.NewConnectionId()), ClientID(clientId), server_(server), stream_(&stream) {
    ResponseBody.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), server.files(), &server.settings());
}

RequestPathIndex& Connection::PathIndex() {
    if (!pathIndex_) pathIndex_ = std::make_unique<RequestPathIndex>();
    return *pathIndex_;
}

Connection::~Connection() {
    if (Socket >= 0) ::close(Socket);
}

void Connection::SetStatus(const std::string& text) { SetLogCell(LogColumn::Status, text); }

void Connection::SetLogCell(LogColumn column, const std::string& text) {
    server_.monitor().SetLogCell(LogRow, column, text);
}

std::string Connection::GetLogCell(LogColumn column) const {
    return server_.monitor().GetLogCell(LogRow, column);
}

void Connection::SetUp() {
    MonitorModel& monitor = server_.monitor();
    LogRow = monitor.AddLogRow(std::to_string(Socket), Id);
    if (Socket >= 0) server_.SetSlotLogRow(ClientID, LogRow);
    Script.ScriptLines.clear();
    LastSocketFailure = SocketFailure::None;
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

void Connection::Execute() {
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

void Connection::FinishConnection() {
    EndConnection();
    throw ConnectionFinished{};
}

bool Connection::ClientMaySend() {
    // A head not read to its end, a body not taken whole, bytes taken and not used, or
    // bytes waiting on the socket.
    if (!HeadEnded || !ReceiveBuffer.Empty()) return true;
    if (ContentLength > 0 && Body.BodyReceived < ContentLength) return true;
    return stream_->BytesAvailable() > 0;
}

void Connection::EndConnection() {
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
        if (sentAny_ && LastSocketFailure == SocketFailure::None && ClientMaySend()) {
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

void Connection::Report(LogRowCells row) {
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

void Connection::SetAnswerHead(int32_t status, std::string_view contentType) {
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

void Connection::RefuseRequest(int32_t status, const char* httpCell) {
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

void Connection::AbortConnection(int32_t code) {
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
