#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "util/stream.h"

namespace velk {

class ClientActivity;

// The two ends of an accepted connection as far as they are known without asking the
// socket: the peer as accept gave it, the local end where the listener is bound to one
// address. A length of 0 is an end not known.
struct KnownAddresses {
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    sockaddr_storage local{};
    socklen_t localLength = 0;
};

// The connection's socket, with the system calls and flags the server has always used.
// The socket stays the connection's: this neither closes nor lingers it. Its waits and
// the bytes it moves go into activity, when there is one.
class SocketStream final : public ByteStream {
public:
    explicit SocketStream(int socket, ClientActivity* activity = nullptr) : socket_(socket), activity_(activity) {}
    // With the addresses that are known already, so they need not be asked again.
    SocketStream(int socket, const KnownAddresses& known, ClientActivity* activity = nullptr);

    WaitResult WaitReadable(int32_t timeoutMs) override;
    WaitResult WaitWritable(int32_t timeoutMs) override;
    long Receive(char* into, std::size_t count) override;
    std::size_t BytesAvailable() override;
    long ReceiveNow(char* into, std::size_t count) override;
    long Send(const char* bytes, std::size_t count, bool moreFollows) override;
    std::string Address(bool peer, int& port) const override;

private:
    WaitResult Wait(short events, int32_t timeoutMs);
    // A send's or a receive's result as ByteStream tells it (kWouldBlock when the socket
    // had no room or nothing waiting), its bytes counted as the client's activity.
    long Moved(ssize_t result);

    int socket_;
    ClientActivity* activity_;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;  // 0: to be asked
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
};

}  // namespace velk
