#include "core/workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/Server.h"
#include "core/connection.h"

namespace velk {

namespace {

// A 32-bit word that one thread sleeps on until another changes it.
void WaitWhile(std::atomic<uint32_t>& word, uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeOne(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// The hand-over of a slot's next connection. The listener puts the record in next and
// sets Ready; the worker takes it and sets Empty. A worker that finds the slot Empty
// marks it Sleeping and sleeps on the word: only then does the listener wake it, so a
// connection costs one wake-up at most and no lock.
struct ClientWorkers::Worker {
    enum State : uint32_t { Empty, Sleeping, Ready, Stopping };

    explicit Worker(ClientWorkers& owner) : owner(owner) {}

    ClientWorkers& owner;
    std::atomic<uint32_t> state{Empty};
    std::unique_ptr<Connection> next;  // the slot's next connection, while Ready
    // Touched by the listener alone, and by the destructor once the listener has stopped.
    bool threadRunning = false;
    pthread_t thread{};

    void Hand(uint32_t to) {
        if (state.exchange(to, std::memory_order_acq_rel) == Sleeping) WakeOne(state);
    }
};

ClientWorkers::ClientWorkers(Server& server, std::size_t slots) : server_(server) {
    workers_.reserve(slots);
    for (std::size_t i = 0; i < slots; ++i) workers_.push_back(std::make_unique<Worker>(*this));
}

ClientWorkers::~ClientWorkers() {
    for (auto& worker : workers_) {
        if (!worker->threadRunning) continue;
        worker->Hand(Worker::Stopping);
        pthread_join(worker->thread, nullptr);
    }
}

bool ClientWorkers::Start(std::unique_ptr<Connection>& client) {
    Worker& worker = *workers_[std::size_t(client->Ticket.Slot - 1)];
    if (!worker.threadRunning) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, server_.settings().ThreadStackBytes);
        int failed = pthread_create(&worker.thread, &attributes, WorkerMain, &worker);
        pthread_attr_destroy(&attributes);
        if (failed) return false;
        worker.threadRunning = true;
        threadsStarted_.fetch_add(1, std::memory_order_relaxed);
    }
    // The slot was free, so its previous connection has been taken and is ending: next
    // is empty, and the worker reads it only once it sees Ready.
    worker.next = std::move(client);
    worker.Hand(Worker::Ready);
    return true;
}

void* ClientWorkers::WorkerMain(void* argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    Server& server = worker.owner.server_;
    ApplyNiceLevel(server.NiceLevel());
    for (;;) {
        uint32_t state = worker.state.load(std::memory_order_acquire);
        if (state == Worker::Stopping) return nullptr;
        if (state != Worker::Ready) {
            if (state == Worker::Sleeping ||
                worker.state.compare_exchange_strong(state, Worker::Sleeping, std::memory_order_acq_rel))
                WaitWhile(worker.state, Worker::Sleeping);
            continue;
        }
        std::unique_ptr<Connection> client = std::move(worker.next);
        worker.state.store(Worker::Empty, std::memory_order_release);
        client->Execute();
        client.reset();
        server.ThreadEnded();
    }
}

int BestNiceLevel() {
    // Never a realtime class: a looping script must not be able to freeze the machine.
    errno = 0;
    int current = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) current = 0;
    rlimit limit{};
    int best = -20;
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        best = std::max(-20, 20 - int(limit.rlim_cur));
    if (geteuid() == 0) best = -20;
    return std::min(best, current);
}

void ApplyNiceLevel(int level) {
    // Linux keeps a nice value per thread; where raising it is not permitted the
    // thread keeps its own.
    setpriority(PRIO_PROCESS, 0, level);
}

}  // namespace velk
