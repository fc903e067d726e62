#pragma once

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/socket_stream.h"
#include "util/fd.h"

namespace velk {

class Server;

// The listener: reserves the lowest free client slot, accepts into it and hands the
// connection to the worker of that slot.
class Listener {
public:
    explicit Listener(Server& server) : server_(server) {}
    ~Listener() { Stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Creates ListenSocket, binds it to the port on the address (every local address
    // when empty) and listens. Returns the reason when that fails, empty text otherwise.
    std::string Bind(const std::string& address, int port, int backlog);
    int BoundPort() const { return boundPort_; }
    // Starts the thread that accepts; the reason when the system starts no thread.
    std::string Start();
    // Stops at once, also while blocked in accept.
    void Stop();

private:
    void Execute();
    void StartClient(int clientId, int socket, const KnownAddresses& known);
    // Clients in the listen queue: 0 when none waits.
    int ClientsWaiting() const;

    Server& server_;
    UniqueFd ListenSocket;
    int boundPort_ = 0;
    // Where the listener is bound to one address, the local end of every connection.
    sockaddr_storage boundAddress_{};
    socklen_t boundAddressLength_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A listening IPv4 stream socket on address:port (every address when address is empty),
// closed on exec. The reason when that fails, else empty text; port is then the port bound.
std::string OpenListeningSocket(UniqueFd& socket, const std::string& address, int& port, int backlog);

// The first port from `from` up to 65535 that a listener could bind on address (empty:
// every address) at this moment; 0 when none.
int FirstFreePort(const std::string& address, int from);

}  // namespace velk
