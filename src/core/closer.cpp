#include "core/closer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace velk {

namespace {

constexpr int kWakeKey = -1;
// What one wake-up may do: receives a socket (so one client cannot keep the thread), and
// the buffer they drop into; the events taken at once; the longest sleep between checks.
constexpr int kReceivesPerWake = 16;
constexpr std::size_t kDrainBytes = 16384;
constexpr std::size_t kEventsPerWait = 64;
constexpr long long kLongestWaitMs = 1000;

uint64_t Key(int socket, uint32_t generation) { return uint64_t(uint32_t(socket)) | (uint64_t(generation) << 32); }

}  // namespace

LingeringCloser::LingeringCloser(int silenceMs, int totalMs, std::size_t capacity)
    : silence_(std::max(0, silenceMs)),
      total_(std::max(0, totalMs)),
      capacity_(capacity),
      longestWaitMs_(std::clamp<long long>(std::min(silence_, total_).count(), 1, kLongestWaitMs)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!epoll_.Valid() || !wake_.Valid()) return;  // every socket is then closed at once
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Key(kWakeKey, 0);
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event) != 0) return;
    // The thread starts later, from a connection's thread, which may run at another
    // priority and timer slack: it takes those of the thread that made the closer.
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) creatorNice_ = nice;
    int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack > 0) creatorSlack_ = slack;
    usable_ = true;
}

// The thread starts with the first socket it is given: a server that never lingers a
// socket (one that serves streams without sockets) costs no thread.
void LingeringCloser::StartThread() {
    // The thread takes no signals: a program that waits for its stop signals in one
    // thread of its own must not have them delivered here.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        thread_ = std::thread([this] {
            if (creatorNice_) ::setpriority(PRIO_PROCESS, 0, *creatorNice_);
            if (creatorSlack_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(creatorSlack_), 0, 0, 0);
            Run();
        });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LingeringCloser::~LingeringCloser() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    // The entries close their sockets as they go.
}

void LingeringCloser::Take(int socket) {
    UniqueFd owned(socket);
    if (!usable_) return;
    // Started outside the lock: a thread start is a system call that may take a while.
    std::call_once(startOnce_, [this] { StartThread(); });
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Never stopping here: the server ends the closer after its last connection.
        if (entries_.size() >= capacity_) return;
        const uint32_t generation = ++generation_;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = Key(socket, generation);
        // Added under the lock: the thread cannot release (and close) the socket before
        // it is in the set, when its number could already name another descriptor.
        if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, socket, &event) != 0) return;
        Clock::time_point now = Clock::now();
        entries_.emplace(socket, Entry{std::move(owned), generation, now, now});
        // A thread that waits with a deadline looks again within the shortest limit, so
        // before this socket's first deadline; only one that waits for none is woken.
        if (!waitingForever_) return;
        waitingForever_ = false;
    }
    Wake();
}

std::size_t LingeringCloser::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size() + closing_;
}

bool LingeringCloser::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_until(lock, deadline, [this] { return entries_.empty() && closing_ == 0; });
}

void LingeringCloser::Wake() {
    if (!wake_.Valid()) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_.Get(), &one, sizeof one);
    (void)ignored;  // a counter already set wakes the thread just as well
}

void LingeringCloser::Release(int socket, uint32_t generation) {
    UniqueFd closing;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(socket);
        if (found == entries_.end() || found->second.generation != generation) return;
        closing = std::move(found->second.socket);
        entries_.erase(found);
        ++closing_;
    }
    // Closed outside the lock (closing removes it from the epoll set too), and counted
    // until it is: whoever waits for the closer to empty sees the descriptor gone.
    closing.Reset();
    std::lock_guard lock(mutex_);
    --closing_;
    if (entries_.empty() && closing_ == 0) emptied_.notify_all();
}

bool LingeringCloser::Drain(int socket) {
    char scratch[kDrainBytes];
    for (int i = 0; i < kReceivesPerWake; ++i) {
        ssize_t n = ::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        // Never EINTR: the call does not wait, and the thread takes no signal.
        return n < 0 && errno == EAGAIN;
    }
    return true;
}

void LingeringCloser::Run() {
    std::vector<epoll_event> events(kEventsPerWait);
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            waitingForever_ = entries_.empty();
            if (!entries_.empty()) {
                Clock::time_point next = Clock::time_point::max();
                for (const auto& [socket, entry] : entries_)
                    next = std::min({next, entry.heard + silence_, entry.started + total_});
                auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
                timeoutMs = int(std::clamp<long long>(left, 0, longestWaitMs_));
            }
        }
        int ready = ::epoll_wait(epoll_.Get(), events.data(), int(events.size()), timeoutMs);
        if (ready < 0 && errno != EINTR) return;
        for (int i = 0; i < ready; ++i) {
            uint64_t key = events[std::size_t(i)].data.u64;
            int socket = int(uint32_t(key));
            uint32_t generation = uint32_t(key >> 32);
            if (socket == kWakeKey) {
                uint64_t count = 0;
                ssize_t ignored = ::read(wake_.Get(), &count, sizeof count);
                (void)ignored;
                continue;
            }
            {
                // A stale event of a socket released meanwhile is dropped.
                std::lock_guard lock(mutex_);
                auto found = entries_.find(socket);
                if (found == entries_.end() || found->second.generation != generation) continue;
            }
            bool open = Drain(socket);
            if (open) {
                std::lock_guard lock(mutex_);
                auto found = entries_.find(socket);
                if (found != entries_.end()) found->second.heard = Clock::now();
            } else {
                Release(socket, generation);
            }
        }
        // Sockets past a deadline are closed.
        std::vector<std::pair<int, uint32_t>> expired;
        {
            std::lock_guard lock(mutex_);
            Clock::time_point now = Clock::now();
            for (const auto& [socket, entry] : entries_)
                if (now >= entry.heard + silence_ || now >= entry.started + total_)
                    expired.emplace_back(socket, entry.generation);
        }
        for (auto [socket, generation] : expired) Release(socket, generation);
    }
}

}  // namespace velk
