#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "monitor/StatusPage.h"
#include "util/fd.h"

namespace velk {

class Server;

// What the server shows right now, read table by table.
StatusSnapshot TakeStatusSnapshot(Server& server, bool withTables);

// The status listener: a small read-only HTTP server of its own, on its own thread and
// socket, apart from the client slots, so it answers while every slot is held. It
// serves "/" (the status page), "/status.json" and "/metrics"; anything else is 404.
// At most MaxStatusConnections at once, each answered and closed within
// StatusAnswerMs; one more is told 503 and closed. With nobody asking it sleeps in
// poll without a time-out.
class StatusListener {
public:
    explicit StatusListener(Server& server) : server_(server) {}
    ~StatusListener() { Stop(); }
    StatusListener(const StatusListener&) = delete;
    StatusListener& operator=(const StatusListener&) = delete;

    // Binds address:port and starts the thread; the reason when that fails.
    std::string Open(const std::string& address, int port);
    int Port() const { return port_; }
    // Ends the thread at once; open status connections are closed.
    void Stop();

private:
    void Run();

    Server& server_;
    UniqueFd listening_;
    UniqueFd wake_;  // an eventfd: written once to stop the thread
    int port_ = 0;
    std::thread thread_;
};

}  // namespace velk
