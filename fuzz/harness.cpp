#include "harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/client.h"
#include "support/TestSettings.h"
#include "util/WinFunc.h"

namespace velk::fuzz {

namespace fs = std::filesystem;

Settings FuzzSettings() { return test::QuickSettings(); }

namespace {

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            std::fprintf(stderr, "fuzz harness: input does not fit the socket buffer\n");
            std::abort();
        }
        bytes.remove_prefix(std::size_t(n));
    }
}

}  // namespace

Outcome RunConnection(Server& server, std::string_view input) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    UniqueFd peer(ends[1]);
    // Room for the whole input, so it is all waiting before the connection starts.
    int room = 4 * 1024 * 1024;
    ::setsockopt(peer.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    SendAll(peer.Get(), input);
    ::shutdown(peer.Get(), SHUT_WR);

    Outcome outcome;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(peer.Get(), buffer, sizeof buffer, 0);
            if (n <= 0) return;
            outcome.response.append(buffer, std::size_t(n));
        }
    });
    int clientId = server.ReserveSlot();
    if (clientId != 1) std::abort();
    {
        AClientThread client(server, ends[0], clientId);
        server.FillSlot(clientId, ends[0], &client);
        client.Execute();
    }
    reader.join();
    MonitorModel& monitor = server.monitor();
    outcome.row = monitor.GetLogRow(monitor.LogRowEnd() - 1);
    if (server.ClientCount() != 0 || server.Slots()[0].Busy) {
        std::fprintf(stderr, "fuzz harness: the connection left its count or slot behind\n");
        std::abort();
    }
    return outcome;
}

const ScratchApp& PlantedApp(std::initializer_list<std::pair<const char*, std::string_view>> files) {
    static const ScratchApp app("velk-fuzz");
    static const bool planted = [&] {
        for (const auto& [relative, content] : files) app.Write(relative, content);
        return true;
    }();
    (void)planted;
    return app;
}

}  // namespace velk::fuzz
