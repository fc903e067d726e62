#include "core/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "core/Server.h"
#include "http/status.h"
#include "http/upload.h"
#include "util/text.h"

namespace velk {

Connection::Connection(Server& server, int socket, int clientId)
    : Socket(socket),
      Id(server.NewConnectionId()),
      Ticket{-1, clientId},
      Page(server, Response, *this, PeerIP, LocalIP, Ticket.Slot, Socket),
      server_(server),
      socketStream_(std::make_unique<SocketStream>(socket, &activity_)),
      stream_(socketStream_.get()) {
    Response.Body.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), server.files(), &server.settings());
}

Connection::Connection(Server& server, int socket, int clientId, const KnownAddresses& known)
    : Socket(socket),
      Id(server.NewConnectionId()),
      Ticket{-1, clientId},
      Page(server, Response, *this, PeerIP, LocalIP, Ticket.Slot, Socket),
      server_(server),
      socketStream_(std::make_unique<SocketStream>(socket, known, &activity_)),
      stream_(socketStream_.get()) {
    Response.Body.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), server.files(), &server.settings());
}

Connection::Connection(Server& server, ByteStream& stream, int clientId)
    : Id(server.NewConnectionId()),
      Ticket{-1, clientId},
      Page(server, Response, *this, PeerIP, LocalIP, Ticket.Slot, Socket),
      server_(server),
      stream_(&stream) {
    Response.Body.SetOverflow(server.settings().MaxBodyMemoryBytes, server.AppDir(), server.files(), &server.settings());
}

Connection::~Connection() {
    if (Socket >= 0) ::close(Socket);
}

void Connection::SetStatus(const char* word) {
    lastStep_ = word;
    server_.StepBegan(Ticket, word);
}

void Connection::SetUp() {
    Ticket.Row = server_.ConnectionBegan(Socket, Id, Ticket.Slot);
    Page.Script.ScriptLines.clear();
    LastSocketFailure = SocketFailure::None;
    ReceiveBuffer.Clear();
    Request.Head.HeadText.clear();
    Response.Head.clear();
    Request.Head.RequestPath.clear();
    Page.DocumentRoot = server_.AppDir();
    server_.CountedIn(Ticket, server_.CountIn());
    Closing = false;
    int localPort = 0;
    int peerPort = 0;
    LocalIP = stream_->Address(false, localPort);
    PeerIP = stream_->Address(true, peerPort);
    server_.PeerKnown(Ticket, PeerIP, peerPort);
    activity_.SetPeer(PeerIP + ":" + std::to_string(peerPort));
    SetStatus(StatusWord::Connecting);
    if (PeerIP != "0.0.0.0") server_.visitors().TouchVisitor(PeerIP);
    server_.SetUpDone(Ticket, LocalIP);
    Response.Body.Clear();
}

void Connection::Execute() {
    int32_t status = Status::InternalError;
    std::string reason;
    try {
        SetUp();
        Conclude(HandleRequest(*this));
        EndConnection();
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
    if (!reason.empty()) {
        std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        server_.monitor().AddSystemLogLine(reason);
    }
    Conclude(RequestOutcome::Refused(status));
    EndConnection();
}

void Connection::ShowAborted() {
    SetStatus(StatusWord::Aborted);
    server_.Ended(Ticket, HttpWord::Aborted);
}

void Connection::Conclude(const RequestOutcome& outcome) {
    switch (outcome.kind) {
        case RequestOutcome::Kind::Answered:
            SetAnswerHead(outcome.code, Response.ContentType);
            SetStatus(StatusWord::Sending);
            if (!SendResponse()) return ShowAborted();
            server_.Ended(Ticket, std::to_string(outcome.code));
            SetStatus(StatusWord::Closed);
            return;
        case RequestOutcome::Kind::Aborted: {
            if (outcome.code == 0) return ShowAborted();
            // A negative code writes no cell.
            if (outcome.code < 0) return;
            // The row keeps the script's code; the status line carries one it can carry.
            const int32_t status = SendableStatus(outcome.code);
            if (!StatusHasBody(status)) Response.Body.Clear();
            SetAnswerHead(status, "text/html");
            SetStatus(StatusWord::Sending);
            if (!SendResponse()) return ShowAborted();
            SetStatus(StatusWord::Aborted);
            server_.Ended(Ticket, std::to_string(outcome.code));
            return;
        }
        case RequestOutcome::Kind::Unanswered:
            return;
        case RequestOutcome::Kind::Refused: {
            // Once answer bytes are out, a status line would only land inside them.
            if (sentAny_ || Closing) return ShowAborted();
            const int32_t status = SendableStatus(outcome.code);
            Response.Body.Clear();
            Response.Head = ResponseHeadFor(status, "Content-Length: 0\r\nConnection: close\r\n");
            statusSent_ = status;
            server_.history().RecordResponseHead(Response.Head);
            SetStatus(StatusWord::Sending);
            if (!SendResponse()) return ShowAborted();
            SetStatus(StatusWord::Aborted);
            server_.Ended(Ticket, outcome.httpCell ? std::string(outcome.httpCell) : std::to_string(status));
            return;
        }
    }
}

bool Connection::ClientMaySend() {
    // A head not read to its end, a body not taken whole, bytes taken and not used, or
    // bytes waiting on the socket.
    const RequestHead& head = Request.Head;
    if (!head.HeadEnded || !ReceiveBuffer.Empty()) return true;
    if (head.ContentLength > 0 && Request.Body.BodyReceived < head.ContentLength) return true;
    return stream_->BytesAvailable() > 0;
}

void Connection::EndConnection() {
    if (finished_) return;
    finished_ = true;
    int32_t count = Closing ? server_.ClientCount() : server_.CountOut();
    server_.ClearSlotSocket(Ticket.Slot);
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
    Response.Body.Clear();
    server_.CountedOut(Ticket, count);
    Page.Script.ScriptLines.clear();
    CloseUploadFile(Request.Body);
    Closing = true;
    if (Ticket.Row >= 0) {
        Report(server_.ConnectionClosed(Ticket, bytesSent_));
    }
    server_.ReleaseSlot(Ticket.Slot);
}

void Connection::Report(LogRowCells row) {
    ConnectionReport report;
    report.row = std::move(row);
    report.outcome = OutcomeOfRow(report.row, report.statusCode);
    // A reclaimed connection's row reads as a time-out; the counters tell it apart.
    if (activity_.Reclaimed()) report.outcome = ConnectionOutcome::Reclaimed;
    // The row may keep a word or the script's own code; the counters count what was sent.
    if (statusSent_ != 0) report.statusCode = statusSent_;
    // A POST's target as the client sent it, before its fields join it: the access log
    // shows this, never the body. One byte more than a cell keeps marks it as cut.
    const RequestHead& head = Request.Head;
    std::string posted;
    if (head.HeadEnded && !head.RequestPath.empty() && Contains(head.MethodWord, "POST"))
        posted = head.RequestPath.substr(0, server_.settings().MaxLogCellBytes + 1);
    report.sentTarget = posted.empty() ? std::string_view(report.row[std::size_t(LogColumn::Parameter)])
                                       : std::string_view(posted);
    report.accepted = acceptedAt_;
    report.took = std::chrono::steady_clock::now() - acceptedSteady_;
    report.bytesReceived = bytesReceived_;
    report.bytesSent = bytesSent_;
    server_.ConnectionEnded(report);
}

void Connection::SetAnswerHead(int32_t status, std::string_view contentType) {
    if (headSent_) {
        Response.Head.clear();
        return;
    }
    std::string fields;
    if (StatusHasBody(status)) fields = "Content-Length: " + std::to_string(Response.Body.Size()) + "\r\n";
    fields += "Connection: close\r\nContent-Type: ";
    fields += contentType;
    fields += "\r\n";
    Response.Head = ResponseHeadFor(status, fields);
    statusSent_ = status;
    server_.history().RecordResponseHead(Response.Head);
}

}  // namespace velk
