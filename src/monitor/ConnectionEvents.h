#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "monitor/MonitorModel.h"

namespace velk {

// Which connection an event is about: its row in the connection log and its slot.
struct MonitorTicket {
    int64_t Row = -1;
    int Slot = 0;
};

// What a connection tells the monitor as it goes. The server shows it in the
// connection's row and the status panels; no step writes a cell or a panel itself.
class ConnectionEvents {
public:
    // A connection on socket (its number, -1 without one) begins in slot. Returns its row.
    virtual int64_t ConnectionBegan(int socket, ConnectionId id, int slot) = 0;
    // It is counted in, count connections in all now.
    virtual void CountedIn(const MonitorTicket& ticket, int32_t count) = 0;
    // Its peer: address and port.
    virtual void PeerKnown(const MonitorTicket& ticket, const std::string& peerIP, int peerPort) = 0;
    // It is set up, the server's own address on it localIP: the request is read next.
    virtual void SetUpDone(const MonitorTicket& ticket, const std::string& localIP) = 0;
    // A step began: word (a StatusWord) says which.
    virtual void StepBegan(const MonitorTicket& ticket, const char* word) = 0;
    // The request line is read: its method word and target.
    virtual void RequestLineRead(const MonitorTicket& ticket, const std::string& method, const std::string& target) = 0;
    // The target the page is made for, a POST's fields joined, as far as a cell keeps it.
    virtual void TargetKnown(const MonitorTicket& ticket, const std::string& target) = 0;
    // The request body has come this far (an upload's progress), of length bytes.
    virtual void BodyMoved(const MonitorTicket& ticket, int64_t received, int64_t length) = 0;
    // This many bytes of the answer have gone out.
    virtual void BytesSent(const MonitorTicket& ticket, uint64_t bytes) = 0;
    // How the request ended: the code of its answer, or the word (an HttpWord) of an end
    // without one.
    virtual void Ended(const MonitorTicket& ticket, const std::string& result) = 0;
    // It is counted out, count connections left.
    virtual void CountedOut(const MonitorTicket& ticket, int32_t count) = 0;
    // It has closed, bytesSent in all: its row as it ended.
    virtual LogRowCells ConnectionClosed(const MonitorTicket& ticket, uint64_t bytesSent) = 0;

protected:
    ~ConnectionEvents() = default;
};

}  // namespace velk
