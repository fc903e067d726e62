#include "core/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "core/Server.h"
#include "core/connection.h"
#include "core/workers.h"

namespace velk {

namespace {

timespec Later(timespec time, int ms) {
    time.tv_sec += ms / 1000;
    time.tv_nsec += long(ms % 1000) * 1000000L;
    if (time.tv_nsec >= 1000000000L) {
        time.tv_nsec -= 1000000000L;
        ++time.tv_sec;
    }
    return time;
}

// Sleeps until ms after since (when the previous scan began), or ms from now where that
// has passed: the scan's own work counts as part of the pause, and two scans are never
// closer than ms. since becomes the moment this scan begins.
void PauseAfter(timespec& since, int ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec until = Later(since, ms);
    if (until.tv_sec < now.tv_sec || (until.tv_sec == now.tv_sec && until.tv_nsec <= now.tv_nsec))
        until = Later(now, ms);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &since);
}

}  // namespace

std::string OpenListeningSocket(UniqueFd& socket, const std::string& address, int& port, int backlog) {
    sockaddr_in bound{};
    std::memset(&bound, 0, sizeof bound);
    bound.sin_family = AF_INET;
    bound.sin_port = htons(uint16_t(port));
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1)
        return "\"" + address + "\" is not an IPv4 address";
    socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket.Valid()) return std::strerror(errno);
    // A restart right after a stop must not find the port held by old connections.
    int one = 1;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets take this over from the listening one. #SENDSMALLHEAD and
    // #SENDBUFFER send parts of an answer early; without it a second small send would
    // wait for the peer's delayed acknowledgement.
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        std::string reason = std::strerror(errno);
        socket.Reset();
        return reason;
    }
    ::listen(socket.Get(), backlog);
    socklen_t length = sizeof bound;
    if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) port = ntohs(bound.sin_port);
    return {};
}

int FirstFreePort(const std::string& address, int from) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) return 0;
    for (int port = std::max(from, 1); port <= 65535; ++port) {
        // Bound as the listener binds, never listening: no client can reach it meanwhile.
        UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!probe.Valid()) return 0;
        int one = 1;
        ::setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bound.sin_port = htons(uint16_t(port));
        if (::bind(probe.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0) return port;
    }
    return 0;
}

std::string Listener::Bind(const std::string& address, int port, int backlog) {
    std::string reason = OpenListeningSocket(ListenSocket, address, port, backlog);
    if (!reason.empty()) return reason;
    boundPort_ = port;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(ListenSocket.Get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
        bound.sin_family == AF_INET && bound.sin_addr.s_addr != htonl(INADDR_ANY)) {
        std::memcpy(&boundAddress_, &bound, sizeof bound);
        boundAddressLength_ = sizeof bound;
    }
    return reason;
}

std::string Listener::Start() {
    if (!ListenSocket.Valid() || thread_.joinable()) return {};
    try {
        thread_ = std::thread([this] { Execute(); });
    } catch (const std::system_error& error) {
        return error.code().message();
    }
    return {};
}

void Listener::Stop() {
    stopping_ = true;
    // Shutting the listening socket down wakes a blocked accept at once.
    if (ListenSocket.Valid()) ::shutdown(ListenSocket.Get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ListenSocket.Reset();
}

void Listener::Execute() {
    ApplyNiceLevel(server_.NiceLevel());
    // The pause before each scan is 1 ms; a fine timer slack keeps it near that.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const int pauseMs = server_.settings().ListenerPauseMs;
    timespec scan{};
    clock_gettime(CLOCK_MONOTONIC, &scan);
    while (!stopping_) {
        PauseAfter(scan, pauseMs);
        if (stopping_) break;
        int clientId = server_.ReserveSlot();
        if (clientId == 0) {
            server_.CountPauseWhileFull();
            // A newcomer waits: the slot of a client that holds one without using it is
            // taken back, at most one in a pause.
            int waiting = ClientsWaiting();
            if (waiting > 0) server_.ReclaimIdlest(waiting);
            continue;
        }
        // The peer's address comes with the connection: the connection need not ask.
        KnownAddresses known;
        known.peerLength = sizeof known.peer;
        int socket = ::accept4(ListenSocket.Get(), reinterpret_cast<sockaddr*>(&known.peer), &known.peerLength,
                               SOCK_CLOEXEC);
        if (socket < 0 || stopping_) {
            if (socket >= 0) ::close(socket);
            server_.ReleaseSlot(clientId);
            continue;
        }
        known.local = boundAddress_;
        known.localLength = boundAddressLength_;
        StartClient(clientId, socket, known);
    }
}

int Listener::ClientsWaiting() const {
    pollfd watch{ListenSocket.Get(), POLLIN, 0};
    if (::poll(&watch, 1, 0) <= 0 || !(watch.revents & POLLIN)) return 0;
    // For a listening socket the kernel reports its accept queue here.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(ListenSocket.Get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > 0)
        return int(info.tcpi_unacked);
    return 1;
}

void Listener::StartClient(int clientId, int socket, const KnownAddresses& known) {
    auto client = std::make_unique<Connection>(server_, socket, clientId, known);
    server_.FillSlot(clientId, socket, client.get());
    server_.ThreadStarted();
    if (!server_.Workers().Start(client)) {
        // Without a thread the record is ended here, as the thread would have ended it.
        client.reset();
        server_.ReleaseSlot(clientId);
        server_.ThreadEnded();
    }
}

}  // namespace velk
