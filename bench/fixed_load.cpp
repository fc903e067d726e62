// A fixed number of GET requests to a loopback server, CONNS at a time, one TCP
// connection each ("Connection: close"), for bench/cpu_per_request.sh. Every answer must
// start with "HTTP/1.1 200" and be SIZE bytes long (head and body), where SIZE is given;
// the program prints "requests N errors E seconds S" and exits 1 when an answer failed.
//
//   velk-fixed-load PORT PATH COUNT [CONNS [SIZE]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One slot of the load, reused for one connection after another. An fd of -1 marks it idle: poll()
// skips negative descriptors, and the event loop passes over it too.
struct Client {
    int fd = -1;
    std::size_t sent = 0;
    std::size_t received = 0;
    bool statusOk = false;
    // At most 15 bytes are copied in, so the last stays zero and strncmp always meets a terminated
    // string, even after an empty answer.
    char head[16] = {};
};

// Returns a descriptor whose handshake may still be under way: EINPROGRESS is the normal result of
// a non-blocking connect. A connect that fails later shows up at the first send.
int Open(const sockaddr_in& to) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT PATH COUNT [CONNS [SIZE]]\n", argv[0]);
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(std::atoi(argv[1])));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const long count = std::atol(argv[3]);
    const int conns = argc > 4 ? std::atoi(argv[4]) : 16;
    // -1 turns the length check off; a SIZE of 0 is still checked.
    const long size = argc > 5 ? std::atol(argv[5]) : -1;

    std::vector<Client> clients(static_cast<std::size_t>(conns));
    std::vector<pollfd> watch(static_cast<std::size_t>(conns));
    long started = 0, done = 0, errors = 0;
    auto begin = std::chrono::steady_clock::now();
    // Puts the next request into a slot, or leaves it idle once COUNT have been started. A failed
    // open counts as done as well as an error, because the main loop ends only when done reaches
    // count.
    auto start = [&](Client& c) {
        c = Client{};
        if (started >= count) return;
        ++started;
        c.fd = Open(to);
        if (c.fd < 0) {
            ++errors;
            ++done;
        }
    };
    for (auto& c : clients) start(c);
    std::vector<char> buffer(1 << 16);
    while (done < count) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            watch[i].fd = clients[i].fd;
            // POLLOUT also reports the end of the handshake, so connecting needs no state of its
            // own.
            watch[i].events = clients[i].sent < request.size() ? POLLOUT : POLLIN;
            watch[i].revents = 0;
        }
        if (::poll(watch.data(), watch.size(), 30000) <= 0) {
            std::fprintf(stderr, "no progress for 30 s\n");
            return 1;
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            // Error and hang-up events arrive unasked; the send or recv below then turns them into
            // a result.
            if (c.fd < 0 || !watch[i].revents) continue;
            bool finished = false, failed = false;
            if (c.sent < request.size()) {
                // Without MSG_NOSIGNAL, a connection closed by the server could end the program
                // with SIGPIPE.
                ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0) c.sent += std::size_t(n);
                else if (n < 0 && errno != EAGAIN) failed = finished = true;
            } else {
                ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    // The status line may come in pieces: with 10 bytes held and 100 arriving,
                    // only 5 more are copied, while received grows by 100.
                    std::size_t room = sizeof c.head - 1;
                    if (c.received < room)
                        std::memcpy(c.head + c.received, buffer.data(),
                                    std::min(room - c.received, std::size_t(n)));
                    c.received += std::size_t(n);
                } else if (n == 0 || errno != EAGAIN) {
                    finished = true;
                    // Here n is 0 at the server's close, the normal end, or negative on a real
                    // error.
                    failed = n != 0 || std::strncmp(c.head, "HTTP/1.1 200", 12) != 0 ||
                             (size >= 0 && long(c.received) != size);
                }
            }
            if (!finished) continue;
            if (failed) ++errors;
            ::close(c.fd);
            ++done;
            // The fresh descriptor is first polled in the next round, as this pass has already
            // handled its slot.
            start(c);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("requests %ld errors %ld seconds %.3f\n", done, errors, seconds);
    return errors ? 1 : 0;
}
