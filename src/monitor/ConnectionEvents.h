#pragma once

#include <cstdint>

namespace velk {

// Which connection an event is about: its row in the connection log and its slot.
struct MonitorTicket {
    int64_t Row = -1;
    int Slot = 0;
};

// What the steps of a connection tell the monitor as they go. The server shows it in
// the connection's row; no step writes a cell of its own.
class ConnectionEvents {
public:
    // The request body has come this far (an upload's progress), of length bytes.
    virtual void BodyMoved(const MonitorTicket& ticket, int64_t received, int64_t length) = 0;

protected:
    ~ConnectionEvents() = default;
};

}  // namespace velk
