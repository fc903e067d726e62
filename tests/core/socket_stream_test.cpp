// The connection's socket stream on its own: the ends of the connection that the
// listener did not pass along (a listener on every address knows no local one) are asked
// of the socket, and a stream without an activity record moves bytes as one with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/listener.h"
#include "core/socket_stream.h"
#include "support/TestServer.h"
#include "util/fd.h"

namespace velk::test {
namespace {

// Makes a TCP connection over loopback and checks a socket stream laid on its accepted end.
// Connect returns both ends with the listener and the two port numbers, and each test builds its
// streams on the raw descriptors while this struct keeps them open. The first test compares the
// addresses a stream reports with those ports, the second sends four bytes each way between the
// stream and the plain client socket.
struct Connected {
    UniqueFd listening;
    int port = 0;
    UniqueFd client;
    UniqueFd accepted;
    int clientPort = 0;
};

Connected Connect() {
    Connected c;
    EXPECT_EQ(OpenListeningSocket(c.listening, "127.0.0.1", c.port, 1), "");
    c.client.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The duplicate refers to the same socket, so connecting it connects c.client too, which stays
    // open after this local object is gone.
    RawClient connecting(c.port, ::dup(c.client.Get()));
    c.accepted.Reset(::accept4(c.listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ::getsockname(c.client.Get(), reinterpret_cast<sockaddr*>(&own), &length);
    // The system picks the client's port on connecting, so it is read back here to be compared
    // with the peer port the accepted end reports.
    c.clientPort = ntohs(own.sin_port);
    return c;
}

TEST(SocketStream, EndsNotPassedAlongAreAskedOfTheSocket) {
    Connected c = Connect();
    ASSERT_TRUE(c.accepted.Valid());
    struct Case {
        const char* name;
        int socket;
        bool peer;
        std::string address;
        int port;
    };
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd local(pair[0]);
    UniqueFd other(pair[1]);
    UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UniqueFd six(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));  // -1 without IPv6: no socket
    const Case cases[] = {
        {"the client", c.accepted.Get(), true, "127.0.0.1", c.clientPort},
        {"the server's own end", c.accepted.Get(), false, "127.0.0.1", c.port},
        {"no peer", unconnected.Get(), true, "0.0.0.0", 0},
        {"no IPv4 end", local.Get(), false, "0.0.0.0", 0},
        {"an IPv6 end", six.Get(), false, "0.0.0.0", 0},
        {"no socket", -1, false, "0.0.0.0", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SocketStream stream(k.socket);
        // No case expects -1, so a port that Address leaves unwritten fails the check, even where
        // 0 is expected.
        int port = -1;
        EXPECT_EQ(stream.Address(k.peer, port), k.address);
        EXPECT_EQ(port, k.port);
    }
    // The peer as accept gave it, the local end asked.
    KnownAddresses known;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4242);
    peer.sin_addr.s_addr = htonl(0x0a000001);
    std::memcpy(&known.peer, &peer, sizeof peer);
    known.peerLength = sizeof peer;
    SocketStream stream(c.accepted.Get(), known);
    int port = -1;
    EXPECT_EQ(stream.Address(true, port), "10.0.0.1");
    EXPECT_EQ(port, 4242);
    EXPECT_EQ(stream.Address(false, port), "127.0.0.1");
    EXPECT_EQ(port, c.port);
}

TEST(SocketStream, MovesBytesWithoutAnActivityRecord) {
    Connected c = Connect();
    ASSERT_TRUE(c.accepted.Valid());
    SocketStream stream(c.accepted.Get());
    EXPECT_EQ(stream.Send("ping", 4, false), 4);
    char received[8] = {};
    EXPECT_EQ(::recv(c.client.Get(), received, sizeof received, 0), 4);
    EXPECT_EQ(std::string(received, 4), "ping");
    // The client has sent nothing yet, so this must come before the pong.
    EXPECT_EQ(stream.ReceiveNow(received, sizeof received), ByteStream::kWouldBlock);
    ASSERT_EQ(::send(c.client.Get(), "pong", 4, 0), 4);
    ASSERT_EQ(stream.WaitReadable(30000), WaitResult::Ready);
    EXPECT_EQ(stream.Receive(received, sizeof received), 4);
    EXPECT_EQ(std::string(received, 4), "pong");
}

}  // namespace
}  // namespace velk::test
