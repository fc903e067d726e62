#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity.h"
#include "core/handle_request.h"
#include "core/socket_stream.h"
#include "http/request.h"
#include "http/response.h"
#include "monitor/ConnectionEvents.h"
#include "monitor/MonitorModel.h"
#include "monitor/ServerCounters.h"
#include "script/page.h"
#include "util/stream.h"

namespace velk {

class Server;

// One connection: its socket and stream, the bytes received, the request it reads, the
// response it sends and the page made for it, and its ticket in the monitor. Only its
// driver (Execute) sends the answer, writes the row's last words and closes; the steps
// it calls say how the request ended (RequestOutcome) and return.
class Connection final : public EarlyOutput {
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

    // Thread body: set-up, HandleRequest, then what its outcome says, and the end.
    void Execute();

    // Sending through the connection's stream (socket_io.cpp). False when the connection
    // failed: it then ends unanswered.
    // moreFollows lets the bytes wait in the socket for what is sent next, so that
    // small pieces leave together; the last send of an answer pushes them out.
    bool SendData(const char* bytes, std::size_t count, bool moreFollows = false);
    // Sends Response.Head: after it no other head goes out on this connection.
    bool SendHead() override;
    bool HeadSent() const override { return headSent_; }
    bool SendBody() override;

    // The reading end of the connection, for the steps that read.
    ByteSource Source() { return ByteSource{*stream_, ReceiveBuffer, LastSocketFailure, receiveScratch_, bytesReceived_}; }

    // A step of the connection began: word (a StatusWord) says which, in its row.
    void SetStatus(const char* word);
    // The word of the step that began last; empty before the first.
    const char* LastStep() const { return lastStep_; }

    Server& server() const { return server_; }
    // What its waits on the client have moved; the listener reads it (under pressure).
    ClientActivity& Activity() { return activity_; }

    // The record's fields. Socket is -1 for a connection over another stream.
    int Socket = -1;
    // Who this connection is, for its log row and the slot; set when the record is made.
    ConnectionId Id = ConnectionId::None;
    // Its row in the connection log and its slot number (ClientID, 1 to MaxClients).
    MonitorTicket Ticket;
    bool Closing = true;
    SocketFailure LastSocketFailure = SocketFailure::None;
    velk::ReceiveBuffer ReceiveBuffer;
    std::string PeerIP;
    std::string LocalIP;
    velk::Request Request;
    velk::Response Response;
    PageRun Page;

private:
    void SetUp();
    // Carries out how the request ended: the answer or refusal it sends and the row's
    // last words.
    void Conclude(const RequestOutcome& outcome);
    // The row's words for a connection that ends unanswered.
    void ShowAborted();
    // The head of the page's answer (status and content type): the full head of a page,
    // or none once "#SENDSMALLHEAD" has sent its head. Recorded in the response history.
    void SetAnswerHead(int32_t status, std::string_view contentType);
    // SendHead, then SendBody, as the last output of the connection: the two leave in
    // as few segments as they fill, the last with the connection's FIN.
    bool SendResponse();
    // Counts the connection out, closes or lingers its socket, releases its slot and
    // reports its end. Once only; a second call does nothing.
    void EndConnection();
    // Whether the client may still send: the close must then wait for it.
    bool ClientMaySend();
    // Tells the server how the connection ended (counters, access log), with its row as it ended.
    void Report(LogRowCells row);

    bool SendBodyPieces(bool lastHeld);
    void ReportBytesSent();

    Server& server_;
    ClientActivity activity_;
    std::unique_ptr<SocketStream> socketStream_;
    ByteStream* stream_;
    bool finished_ = false;
    const char* lastStep_ = "";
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
};

}  // namespace velk
