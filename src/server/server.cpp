// Program entry: shows the monitor window where a desktop is there to show it, and
// otherwise runs the server headless, with a tick thread and an access log on
// standard output.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Server.h"
#include "monitor/AccessLog.h"
#include "monitor/LogText.h"
#include "server/window_module.h"
#include "script/check.h"
#include "util/Processes.h"

namespace {

std::string ExecutableFolder() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    std::string text(path, std::size_t(n));
    return text.substr(0, text.rfind('/') + 1);
}

// Exit status for a command line the program does not take.
constexpr int kUsageStatus = 2;

}  // namespace

namespace velk {
// Where the build and `cmake --install` put the page author's guide, beside the program.
constexpr char kGuidePath[] = "share/doc/velk-server/pages.md";
}  // namespace velk

namespace {

void PrintHelp(const std::string& folder) {
    std::printf(
        "Usage: velk-server [--help | --version | --check [--hints] [PATH...]]\n"
        "\n"
        "Velk Server: a small web server with a live monitor window, on TCP port 81 of\n"
        "every local address. It serves the pages under\n"
        "  %sHTML\n"
        "(page scripts end in .velk), with the error pages of %ssystem\n"
        "and the plug-in programs of %splugins.\n"
        "\n"
        "--check [--hints] [PATH...] reads the page scripts (.velk) below each PATH (by\n"
        "default the HTML and system folders above) and the plug-ins their #RUN lines\n"
        "name, without running any, and prints one line per mistake found: file:line, what\n"
        "is wrong and what to write instead. --hints adds lines that are valid but seldom\n"
        "meant. Exit status 0: nothing found; 1: something found; 2: a bad argument.\n"
        "\n"
        "It writes, beside itself: RequestLog.txt and ResponsenLog.txt (the request and\n"
        "response heads, rewritten within a second of a change and once more at the\n"
        "stop), uploaded files into Input/, and what plug-ins write into output/.\n"
        "\n"
        "Environment:\n"
        "  VELK_PORT=N      listen on port N (1 to 65535) instead of 81\n"
        "  VELK_ADDRESS=A   listen on the IPv4 address A only (127.0.0.1, say) instead of\n"
        "                   every address\n"
        "  VELK_HEADLESS=1  no window; every ended connection is a line on standard output\n"
        "  VELK_STATUS=A:P  a read-only status page on IPv4 address A, port P\n"
        "                   (127.0.0.1:8181, say): / the page, /status.json, /metrics\n"
        "  VELK_STATUS_PUBLIC=1  allows a VELK_STATUS address that is not a loopback one\n"
        "                   (the page shows client addresses and variable values)\n"
        "  DISPLAY, WAYLAND_DISPLAY  the desktop the window opens on\n"
        "  LANG, LC_TIME    the date and time format of the Date header and upload names\n"
        "\n"
        "SIGINT or SIGTERM stops the server. What the server finds wrong in a page while\n"
        "it runs goes to the window's system log, or headless to standard error.\n"
        "\n"
        "The page author's guide: %s%s\n"
        "(docs/pages.md in the Velk Server source tree).\n",
        folder.c_str(), folder.c_str(), folder.c_str(), folder.c_str(), velk::kGuidePath);
}

}  // namespace

namespace velk {

std::optional<int> PortFromEnvironment(const char* value, std::string& error) {
    if (!value) return Settings::kServerPort;
    std::string text(value);
    bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    int port = digits ? std::atoi(text.c_str()) : 0;
    if (port < 1 || port > 65535) {
        error = "velk-server: VELK_PORT must be a port number from 1 to 65535, not \"" + text + "\"";
        return std::nullopt;
    }
    return port;
}

// VELK_ADDRESS: the IPv4 address the listener binds, in dotted decimal; unset, every
// address.
std::optional<std::string> AddressFromEnvironment(const char* value, std::string& error) {
    if (!value) return std::string();
    in_addr parsed{};
    if (::inet_pton(AF_INET, value, &parsed) != 1) {
        error = "velk-server: VELK_ADDRESS must be an IPv4 address such as 127.0.0.1, not \"" + std::string(value) +
                "\"";
        return std::nullopt;
    }
    return std::string(value);
}

struct StatusEndpoint {
    std::string address;  // empty: no status listener
    int port = 0;
};

// VELK_STATUS=ADDRESS:PORT, given whole. The page shows client addresses and variable
// values, so an address outside 127.0.0.0/8 needs VELK_STATUS_PUBLIC=1 as well.
std::optional<StatusEndpoint> StatusFromEnvironment(const char* value, const char* isPublic, std::string& error) {
    if (!value) return StatusEndpoint{};
    const std::string text(value);
    const std::size_t colon = text.rfind(':');
    const std::string address = colon == std::string::npos ? std::string() : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    in_addr parsed{};
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    int number = digits ? std::atoi(port.c_str()) : 0;
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || number < 1 || number > 65535) {
        error = "velk-server: VELK_STATUS must be an IPv4 address and a port, such as 127.0.0.1:8181, not \"" + text +
                "\"";
        return std::nullopt;
    }
    const bool loopback = (ntohl(parsed.s_addr) >> 24) == 127;
    if (!loopback && !(isPublic && std::string_view(isPublic) == "1")) {
        error = "velk-server: VELK_STATUS=" + text +
                " is not a loopback address, and the status page shows client addresses and variable values to "
                "whoever reaches it; set VELK_STATUS_PUBLIC=1 as well to serve it there";
        return std::nullopt;
    }
    return StatusEndpoint{address, number};
}

void ReportTickEvents(const TickEvents& events) {
    for (const std::string& reason : events.failed) std::fprintf(stderr, "velk-server: %s\n", reason.c_str());
    for (const std::string& line : events.recovered) std::fprintf(stderr, "velk-server: %s\n", line.c_str());
}

int RunHeadless(Server& server) {
    // SIGINT and SIGTERM are taken by sigwait below, never by another thread.
    const sigset_t stopSignals = BlockStopSignals();

    // Without the window nobody reads old rows: the newest and those of live connections stay.
    server.monitor().SetRowLimit(std::min(server.settings().HeadlessLogRows, server.settings().MaxLogRows));
    const std::size_t maxCellBytes = server.settings().MaxLogCellBytes;
    // Shared with the sink: connections may still end while the program exits.
    auto accessLog = std::make_shared<AccessLog>(server.settings().AccessLogQueueLines, STDOUT_FILENO, STDERR_FILENO,
                                                 &server.counters(),
                                                 std::chrono::milliseconds(server.settings().AccessLogBatchMs));
    server.SetConnectionEndedSink([accessLog, maxCellBytes](const ConnectionReport& report) {
        accessLog->Add(FormatAccessLine(report, maxCellBytes));
    });
    // What the server tells a page author, on standard error; queued like the access
    // log, so a reader that stops reading holds up no connection.
    auto authorNotes = std::make_shared<AccessLog>(
        server.settings().AccessLogQueueLines, STDERR_FILENO, STDERR_FILENO, nullptr,
        std::chrono::milliseconds(server.settings().AccessLogBatchMs),
        "notes to page authors dropped while standard error took none");
    server.SetAuthorNoteSink([authorNotes, maxCellBytes](const std::string& line) {
        authorNotes->Add("velk-server: " + EscapedLogText(line, ControlBytes::EscapeAll, maxCellBytes) + "\n");
    });
    if (!server.Start()) {
        authorNotes->Flush(std::chrono::milliseconds(server.settings().AccessLogFlushMs));
        std::fprintf(stderr, "velk-server: %s\n", server.BindError().c_str());
        return 1;
    }
    std::fprintf(stderr, "velk-server: %s, serving %sHTML\n", server.monitor().GetPanelText(0).c_str(),
                 server.AppDir().c_str());

    std::mutex tickMutex;
    std::condition_variable tickStop;
    bool stopping = false;
    std::thread ticker([&] {
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(tickMutex);
        for (;;) {
            next += std::chrono::milliseconds(server.settings().TimerIntervalMs);
            if (tickStop.wait_until(lock, next, [&] { return stopping; })) return;
            ReportTickEvents(server.Tick());
        }
    });

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // The ticker ends first: Stop writes the history files, and only one thread
    // writes them.
    {
        std::lock_guard lock(tickMutex);
        stopping = true;
    }
    tickStop.notify_all();
    ticker.join();
    ReportTickEvents(server.Stop());
    accessLog->Flush(std::chrono::milliseconds(server.settings().AccessLogFlushMs));
    authorNotes->Flush(std::chrono::milliseconds(server.settings().AccessLogFlushMs));
    return 0;
}

bool WindowWanted() {
    const char* headless = std::getenv("VELK_HEADLESS");
    if (headless && std::string_view(headless) == "1") return false;
    return EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY");
}

// Whether the X display named by DISPLAY accepts a connection. Asked before the window
// module is loaded, so a server that then runs headless never maps the toolkit.
bool XDisplayAnswers() {
    if (!EnvironmentSet("DISPLAY")) return false;
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) return false;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool answers = false;
    if (connect && hasError && disconnect) {
        void* connection = connect(nullptr, nullptr);
        answers = hasError(connection) == 0;
        disconnect(connection);
    }
    ::dlclose(xcb);
    return answers;
}

// Loads the window module from the executable's own folder and runs the window until
// it closes. Nothing when no display answers or the module cannot be loaded: the
// caller then serves headless.
std::optional<int> RunWindow(Server& server, const std::string& folder) {
    bool xAnswers = XDisplayAnswers();
    if (!xAnswers && !EnvironmentSet("QT_QPA_PLATFORM") && !EnvironmentSet("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "velk-server: no display answers, running headless\n");
        return std::nullopt;
    }
    std::string path = folder + kWindowModuleFile;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "velk-server: no window (%s), running headless\n", ::dlerror());
        return std::nullopt;
    }
    auto entry = reinterpret_cast<RunWindowEntry>(::dlsym(module, kWindowEntryName));
    if (!entry) {
        std::fprintf(stderr, "velk-server: no window (%s), running headless\n", ::dlerror());
        return std::nullopt;
    }
    int status = entry(server, xAnswers);
    if (status == kWindowNoDisplay) {
        std::fprintf(stderr, "velk-server: no display answers, running headless\n");
        return std::nullopt;
    }
    return status;
}

}  // namespace velk

int main(int argc, char** argv) {
    if (argc > 1) {
        std::string argument = argv[1];
        if (argc == 2 && argument == "--help") {
            PrintHelp(ExecutableFolder());
            return 0;
        }
        if (argc == 2 && argument == "--version") {
            std::printf("velk-server %s\n", VELK_VERSION);
            return 0;
        }
        if (argument == "--check") {
            std::vector<std::string> rest(argv + 2, argv + argc);
            int status = velk::RunCheckCommand(rest, ExecutableFolder(), std::cout, std::cerr);
            std::cout.flush();
            return status;
        }
        // The first argument it does not take: an extra one after a known option, or this one.
        const char* unknown = argc > 2 && (argument == "--help" || argument == "--version") ? argv[2] : argv[1];
        std::fprintf(stderr, "velk-server: unknown argument \"%s\"; it takes only --help, --version or --check\n", unknown);
        return kUsageStatus;
    }
    // A reader of standard output or error that went away makes a write fail, not end
    // the server; sockets are written with MSG_NOSIGNAL anyway. Plug-ins start with
    // every signal at its default.
    std::signal(SIGPIPE, SIG_IGN);
    // Sixteen connection threads would each get a heap arena of their own; two keep the
    // resident memory near what is in use.
    mallopt(M_ARENA_MAX, 2);
    // A fixed threshold: glibc would otherwise raise it after the first large body is
    // freed and keep every later one of that size in the heap once the request ended;
    // long lines and bodies stay mapped on their own and go back when they are freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::setlocale(LC_ALL, "");
    std::string error;
    std::optional<int> port = velk::PortFromEnvironment(std::getenv("VELK_PORT"), error);
    if (!port) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::optional<std::string> address = velk::AddressFromEnvironment(std::getenv("VELK_ADDRESS"), error);
    if (!address) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::optional<velk::StatusEndpoint> status =
        velk::StatusFromEnvironment(std::getenv("VELK_STATUS"), std::getenv("VELK_STATUS_PUBLIC"), error);
    if (!status) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    velk::Settings settings;
    settings.ServerPort = *port;
    settings.ListenAddress = *address;
    settings.StatusAddress = status->address;
    settings.StatusPort = status->port;
    // Connections are not waited for: the program ends without running the server's
    // destructor, which would wait for them.
    std::string folder = ExecutableFolder();
    auto server = std::make_unique<velk::Server>(folder, settings);
    if (!settings.StatusAddress.empty()) {
        const std::string where = settings.StatusAddress + ":" + std::to_string(settings.StatusPort);
        std::string reason = server->OpenStatusListener();
        if (!reason.empty()) {
            std::fprintf(stderr, "velk-server: status address %s not available: %s\n", where.c_str(), reason.c_str());
            std::fflush(stderr);
            _exit(1);
        }
        std::fprintf(stderr, "velk-server: status page at http://%s/\n", where.c_str());
    }
    std::optional<int> exitStatus;
    if (velk::WindowWanted()) exitStatus = velk::RunWindow(*server, folder);
    if (!exitStatus) exitStatus = velk::RunHeadless(*server);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(*exitStatus);
}
