#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "util/WinFunc.h"

namespace velk {

class Server;

// The listener: reserves the lowest free client slot, accepts into it and starts the
// connection's thread.
class AMasterThread {
public:
    explicit AMasterThread(Server& server) : server_(server) {}
    ~AMasterThread() { Stop(); }
    AMasterThread(const AMasterThread&) = delete;
    AMasterThread& operator=(const AMasterThread&) = delete;

    // Creates ListenSocket, binds it to the port on every local address and listens.
    // Returns the reason when that fails, empty text otherwise.
    std::string Bind(int port, int backlog);
    int BoundPort() const { return boundPort_; }
    void Start();
    // Stops at once, also while blocked in accept.
    void Stop();

private:
    void Execute();
    void StartClient(int clientId, int socket);

    Server& server_;
    UniqueFd ListenSocket;
    int boundPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The best nice level this process may take: "time-critical" on this platform.
int BestNiceLevel();
void ApplyNiceLevel(int level);

}  // namespace velk
