#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.h"
#include "util/fd.h"

namespace velk {

class Connection;
class Server;

// The threads that run the connections: one per client slot, started the first time its
// slot takes a connection and parked between connections, so that a connection costs no
// thread of its own making. Each connection still runs alone on its thread, from the
// accept to FinishConnection; a slot's worker takes the slot's next record only after
// the one before has ended.
class ClientWorkers {
public:
    ClientWorkers(Server& server, std::size_t slots);
    // Ends the parked workers. No connection may be running any more.
    ~ClientWorkers();
    ClientWorkers(const ClientWorkers&) = delete;
    ClientWorkers& operator=(const ClientWorkers&) = delete;

    // Hands the record to the worker of its slot (ClientID) and returns at once. False,
    // with the record left to the caller, when no thread could be started for it.
    bool Start(std::unique_ptr<Connection>& client);
    // Operating-system threads started so far.
    std::size_t ThreadsStarted() const { return threadsStarted_.load(std::memory_order_relaxed); }

private:
    struct Worker;
    static void* WorkerMain(void* worker);

    Server& server_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> threadsStarted_{0};
};

// The listener: reserves the lowest free client slot, accepts into it and starts the
// connection's thread.
class AMasterThread {
public:
    explicit AMasterThread(Server& server) : server_(server) {}
    ~AMasterThread() { Stop(); }
    AMasterThread(const AMasterThread&) = delete;
    AMasterThread& operator=(const AMasterThread&) = delete;

    // Creates ListenSocket, binds it to the port on the address (every local address
    // when empty) and listens. Returns the reason when that fails, empty text otherwise.
    std::string Bind(const std::string& address, int port, int backlog);
    int BoundPort() const { return boundPort_; }
    void Start();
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

// The best nice level this process may take: "time-critical" on this platform.
int BestNiceLevel();
void ApplyNiceLevel(int level);

}  // namespace velk
