#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity.h"
#include "core/stream.h"
#include "http/form_body.h"
#include "http/request.h"
#include "http/response_body.h"
#include "http/status.h"
#include "monitor/ServerCounters.h"
#include "monitor/MonitorModel.h"
#include "script/script_state.h"
#include "util/fd.h"

namespace velk {

class Server;
struct Settings;
class RequestPathIndex;

// Unwinds a connection's call chain from FinishConnection to Execute, so no step of
// the connection runs after it. Only Execute catches it.
struct ConnectionFinished {};

// The thread and record of one connection. Every operation of the connection works on
// this record; shared state is reached only through server(). Its request head fields
// are a group of their own (RequestHead), so the head reader works on them alone.
class Connection : public RequestHead {
public:
    // A connection over its socket, which the record owns from here on.
    Connection(Server& server, int socket, int clientId);
    // The same, with the addresses known from accept and the listener.
    Connection(Server& server, int socket, int clientId, const KnownAddresses& known);
    // A connection without a socket (tests, fuzz targets): every read and write goes
    // through stream, which must outlive the record.
    Connection(Server& server, ByteStream& stream, int clientId);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Thread body: set-up, then HandleRequest.
    void Execute();

    // The two ways a connection ends from within its steps. Neither returns: they unwind
    // to Execute.
    [[noreturn]] void FinishConnection();
    [[noreturn]] void AbortConnection(int32_t code);
    // Refuses the request with a status: the answer is the status line and an empty
    // body, then the close, lingering while the client may still send (http/status.h
    // says when to use it). The HTTP cell shows the status, or httpCell when given. When
    // answer bytes went out already, the connection ends unanswered instead.
    [[noreturn]] void RefuseRequest(int32_t status, const char* httpCell = nullptr);
    // The head of the page's answer (status and content type): the full head of a page,
    // or none once "#SENDSMALLHEAD" has sent its head. Recorded in the response history.
    void SetAnswerHead(int32_t status, std::string_view contentType);
    // What FinishConnection does, returning: for the end of a request served to its end,
    // after which the steps return to Execute. Once only; a second call does nothing.
    void EndConnection();

    // Reading and writing through the connection's stream (socket_io.cpp). A failure
    // aborts the connection. WaitWritable is false when the stream could take no byte
    // within the time-out.
    bool WaitWritable(int32_t timeoutMs);
    // One byte; delivered is false when the peer has closed (the byte is then 0).
    char ReadByte(int32_t timeoutMs, bool& delivered);
    std::size_t BytesAvailable();
    void CheckSocketResult(long result);
    // One line, with its CR LF, read as head lines are (a text body's lines). A line (with
    // what is already held) longer than limit bytes refuses the request with 413.
    std::string ReadHeadLine(std::size_t limit);
    // moreFollows lets the bytes wait in the socket for what is sent next, so that
    // small pieces leave together; the last send of an answer pushes them out.
    void SendData(const char* bytes, std::size_t count, bool moreFollows = false);
    // Sends ResponseHead: after it no other head goes out on this connection.
    void SendHead();
    bool HeadSent() const { return headSent_; }
    void SendBody();
    // SendHead, then SendBody, as the last output of the connection: the two leave in
    // as few segments as they fill, the last with the connection's FIN.
    void SendResponse();
    void AppendToBody(std::string_view text) { ResponseBody.Append(text); }

    // Receives up to count bytes into ReceiveBuffer in one call; returns the result of
    // the receive after CheckSocketResult (0 when the peer has closed).
    long ReceiveInto(std::size_t count);

    // The reading end of the connection, for the steps that read on their own.
    ByteSource Source() { return ByteSource{*stream_, ReceiveBuffer, LastSocketFailure, receiveScratch_, bytesReceived_}; }

    // Connection log shortcuts for this connection's own row.
    void SetStatus(const std::string& text);
    void SetLogCell(LogColumn column, const std::string& text);
    std::string GetLogCell(LogColumn column) const;

    Server& server() const { return server_; }
    // What its waits on the client have moved; the listener reads it (under pressure).
    ClientActivity& Activity() { return activity_; }
    // What the placeholders worked out of RequestPath, kept for the request's lines.
    RequestPathIndex& PathIndex();

    // The record's fields. Socket is -1 for a connection over another stream.
    int Socket = -1;
    // Who this connection is, for its log row and the slot; set when the record is made.
    ConnectionId Id = ConnectionId::None;
    ScriptState Script;
    velk::ResponseBody ResponseBody;
    bool Closing = true;
    int64_t LogRow = -1;
    int ClientID = 0;
    SocketFailure LastSocketFailure = SocketFailure::None;
    // What the body decoder keeps of the body: the count taken and the upload file.
    FormBody Body;
    std::string DocumentRoot;
    velk::ReceiveBuffer ReceiveBuffer;
    std::string ResponseHead;
    std::string PeerIP;
    std::string LocalIP;
    std::string Boundary;
    std::string ResponseContentType;
    // A POST's target as the client sent it, before its body joins it (the access log
    // shows this, never the body); empty for other methods.
    std::string SentTarget;

private:
    void SetUp();
    // Whether the client may still send: the close must then wait for it.
    bool ClientMaySend();
    // Tells the server how the connection ended (counters, access log), with its row as it ended.
    void Report(LogRowCells row);

    void SendBodyPieces(bool lastHeld);
    void ReportBytesSent();
    bool WaitReady(WaitResult result);

    Server& server_;
    ClientActivity activity_;
    std::unique_ptr<SocketStream> socketStream_;
    ByteStream* stream_;
    bool finished_ = false;
    // Some answer bytes went out, held ones for the FIN too: the close then waits for
    // the client (Server::Linger).
    bool sentAny_ = false;
    const std::chrono::system_clock::time_point acceptedAt_ = std::chrono::system_clock::now();
    const std::chrono::steady_clock::time_point acceptedSteady_ = std::chrono::steady_clock::now();
    uint64_t bytesReceived_ = 0;
    uint64_t bytesSent_ = 0;
    std::vector<char> fileChunk_;  // what was read of the body's file part, made when first needed
    bool headSent_ = false;
    int32_t statusSent_ = 0;  // the status of the head the server built, once sent
    std::vector<char> receiveScratch_;
    std::unique_ptr<RequestPathIndex> pathIndex_;
};

}  // namespace velk
