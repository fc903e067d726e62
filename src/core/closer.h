#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "util/fd.h"

namespace velk {

// Closes the sockets of ended connections gently. Closing a socket while request bytes
// nobody read are still waiting makes the system send a reset, which throws away
// answer bytes not yet delivered. So a socket whose sending side is shut down is handed
// here: what the client still sends is read and dropped until it closes, it falls
// silent for too long or the overall limit passes, and only then is the socket closed.
// One thread serves every such socket, so the connection's slot is free at once.
class LingeringCloser {
public:
    LingeringCloser(int silenceMs, int totalMs, std::size_t capacity);
    // Ends the thread and closes every socket still held.
    ~LingeringCloser();
    LingeringCloser(const LingeringCloser&) = delete;
    LingeringCloser& operator=(const LingeringCloser&) = delete;

    // Takes the socket over; closes it at once when capacity sockets are held already.
    void Take(int socket);
    std::size_t Count() const;
    // False when sockets were still held at the deadline.
    bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        UniqueFd socket;
        uint32_t generation;
        Clock::time_point started;
        Clock::time_point heard;
    };

    // Under mutex_. False when no thread could be started.
    void StartThread();
    void Run();
    // Reads what waits on the socket; false when the client has closed or failed.
    bool Drain(int socket);
    void Release(int socket, uint32_t generation);
    void Wake();

    const std::chrono::milliseconds silence_;
    const std::chrono::milliseconds total_;
    const std::size_t capacity_;
    // The thread's longest wait while it holds sockets: no longer than a new socket's
    // first deadline can be away, so that a new socket needs no wake-up.
    const long long longestWaitMs_;
    UniqueFd epoll_;
    UniqueFd wake_;  // an eventfd: stop, or the first socket after none

    mutable std::mutex mutex_;  // guards entries_, closing_, generation_, waitingForever_ and stopping_
    std::condition_variable emptied_;
    std::unordered_map<int, Entry> entries_;
    std::size_t closing_ = 0;  // released, not yet closed
    uint32_t generation_ = 0;
    bool stopping_ = false;
    bool waitingForever_ = true;  // the thread holds no socket and waits without a deadline
    std::optional<int> creatorNice_;
    int creatorSlack_ = 0;
    bool usable_ = false;  // epoll_ and wake_ are ready; else every socket is closed at once
    std::thread thread_;  // started by the first Take, once; read after startOnce_
    std::once_flag startOnce_;
};

}  // namespace velk
