#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace velk {

class Connection;
class Server;

// The threads that run the connections: one per client slot, started the first time its
// slot takes a connection and parked between connections, so that a connection costs no
// thread of its own making. Each connection still runs alone on its thread, from the
// accept to its end; a slot's worker takes the slot's next record only after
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

// The best nice level this process may take: "time-critical" on this platform.
int BestNiceLevel();
void ApplyNiceLevel(int level);

}  // namespace velk
