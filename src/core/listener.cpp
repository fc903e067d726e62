#include "core/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/Server.h"
#include "core/client.h"

namespace velk {

namespace {

void SleepMs(int ms) {
    timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void* ClientThreadMain(void* record) {
    std::unique_ptr<AClientThread> client(static_cast<AClientThread*>(record));
    Server& server = client->server();
    ApplyNiceLevel(server.NiceLevel());
    client->Execute();
    client.reset();
    server.ThreadEnded();  // the last touch of the server by this thread
    return nullptr;
}

}  // namespace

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

std::string AMasterThread::Bind(int port, int backlog) {
    ListenSocket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!ListenSocket.Valid()) return std::strerror(errno);
    // A restart right after a stop must not find the port held by old connections.
    int one = 1;
    ::setsockopt(ListenSocket.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(ListenSocket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::string reason = std::strerror(errno);
        ListenSocket.Reset();
        return reason;
    }
    ::listen(ListenSocket.Get(), backlog);
    socklen_t length = sizeof address;
    if (::getsockname(ListenSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
        boundPort_ = ntohs(address.sin_port);
    return {};
}

void AMasterThread::Start() {
    if (!ListenSocket.Valid() || thread_.joinable()) return;
    thread_ = std::thread([this] { Execute(); });
}

void AMasterThread::Stop() {
    stopping_ = true;
    // Shutting the listening socket down wakes a blocked accept at once.
    if (ListenSocket.Valid()) ::shutdown(ListenSocket.Get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ListenSocket.Reset();
}

void AMasterThread::Execute() {
    ApplyNiceLevel(server_.NiceLevel());
    // The pause before each scan is 1 ms; a fine timer slack keeps it near that.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const int pauseMs = server_.settings().ListenerPauseMs;
    while (!stopping_) {
        SleepMs(pauseMs);
        if (stopping_) break;
        int clientId = server_.ReserveSlot();
        if (clientId == 0) continue;
        int socket = ::accept4(ListenSocket.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0 || stopping_) {
            if (socket >= 0) ::close(socket);
            server_.ReleaseSlot(clientId);
            continue;
        }
        StartClient(clientId, socket);
    }
}

void AMasterThread::StartClient(int clientId, int socket) {
    int one = 1;
    // Head and body go out as separate sends; without this the second would wait
    // for the peer's delayed acknowledgement.
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto client = std::make_unique<AClientThread>(server_, socket, clientId);
    server_.FillSlot(clientId, socket, client.get());
    server_.ThreadStarted();

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, server_.settings().ThreadStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    AClientThread* record = client.release();
    if (pthread_create(&thread, &attributes, ClientThreadMain, record) != 0) {
        // Without a thread the record is ended here, as the thread would have ended it.
        std::unique_ptr<AClientThread> unstarted(record);
        unstarted.reset();
        server_.ReleaseSlot(clientId);
        server_.ThreadEnded();
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace velk
