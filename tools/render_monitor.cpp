// Renders the monitor window serving a site to a picture, for the README.
// Usage: velk-render-monitor SITE_FOLDER OUTPUT.png
// The site is copied into a temporary app folder; a few clients from different
// loopback addresses visit its pages, two of them stay in the middle of a request,
// and the window is drawn once all of that shows. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Server.h"
#include "window/MainWindow.h"
#include "window/Pictures.h"
#include "util/fd.h"

namespace fs = std::filesystem;

namespace {

// A client socket from the given loopback address.
velk::UniqueFd Connect(const std::string& from, int port) {
    velk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(uint16_t(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) fd.Reset();
    return fd;
}

void SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: velk-render\r\n\r\n";
}

// Reads what arrives until the server closes, or until nothing came for a while.
void Drain(int fd, int seconds) {
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

// One whole request.
void Visit(const std::string& from, int port, const std::string& target) {
    velk::UniqueFd fd = Connect(from, port);
    if (!fd.Valid()) return;
    SendAll(fd.Get(), Get(target));
    Drain(fd.Get(), 10);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SITE_FOLDER OUTPUT.png\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName("Velk Server");

    std::string pattern = (fs::temp_directory_path() / "velk-render-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    fs::path appDir = pattern;
    fs::copy(argv[1], appDir, fs::copy_options::recursive);

    velk::Settings settings;
    settings.ServerPort = 8081;  // a short number fits its panel; any free port will do
    settings.ListenAddress = "127.0.0.1";
    settings.TimerIntervalMs = 3600 * 1000;  // the ticks below are the picture's
    auto server = std::make_unique<velk::Server>(appDir.string() + "/", settings);
    {
        // Taken: let the system choose.
        velk::Server probe(appDir.string() + "/", settings);
        if (!probe.Start()) {
            settings.ServerPort = 0;
            server = std::make_unique<velk::Server>(appDir.string() + "/", settings);
        }
    }
    velk::MainWindow window(*server);
    window.setWindowIcon(velk::window::ApplicationIcon());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    const int port = server->Port();

    Visit("127.0.0.3", port, "/static.htm");
    Visit("127.0.0.3", port, "/folder/");
    window.TimerTick();
    window.TimerTick();
    Visit("127.0.0.2", port, "/visits.velk");
    Visit("127.0.0.2", port, "/members.velk");
    window.TimerTick();
    Visit("127.0.0.1", port, "/index.velk");
    Visit("127.0.0.1", port, "/hello.velk?name=Ann&greeting=Hi");
    Visit("127.0.0.1", port, "/visits.velk");
    Visit("127.0.0.1", port, "/nothing-here.html");

    // Three clients in the middle of their requests: a clock page that streams for as
    // long as it is watched, one still sending its head, and an upload under way.
    velk::UniqueFd clock = Connect("127.0.0.2", port);
    SendAll(clock.Get(), Get("/plugins/clock.velk"));
    char first[4096];
    timeval limit{10, 0};
    ::setsockopt(clock.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::recv(clock.Get(), first, sizeof first, 0);
    velk::UniqueFd slowHead = Connect("127.0.0.4", port);
    SendAll(slowHead.Get(), "GET /stream.velk HTTP/1.1\r\nHost: localhost\r\n");
    velk::UniqueFd slowBody = Connect("127.0.0.5", port);
    const std::string part = "--velkpart\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
                             "Content-Type: image/jpeg\r\n\r\n";
    SendAll(slowBody.Get(), "POST /forms/uploaded.velk HTTP/1.1\r\nHost: localhost\r\n"
                            "Content-Type: multipart/form-data; boundary=velkpart\r\nContent-Length: 48000\r\n\r\n" +
                                part);
    for (int line = 0; line < 90; ++line) SendAll(slowBody.Get(), std::string(63, char('a' + line % 26)) + "\n");
    velk::MonitorModel& monitor = server->monitor();
    QTest::qWaitFor([&] { return monitor.LogRowEnd() >= 11 && monitor.GetLogCell(10, velk::LogColumn::HTTP) != "---"; },
                    30000);
    QTest::qWait(300);  // let the refresh take in the last words
    window.RefreshView();

    bool saved = window.grab().save(QString::fromLocal8Bit(argv[2]), "PNG");
    std::fprintf(stderr, saved ? "wrote %s\n" : "could not write %s\n", argv[2]);

    clock.Reset();
    slowHead.Reset();
    slowBody.Reset();
    window.close();
    server.reset();
    std::error_code ignored;
    fs::remove_all(appDir, ignored);
    return saved ? 0 : 1;
}
