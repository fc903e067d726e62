// Soak: one real Server on a loopback port under sixteen clients for a set time, mixing
// static files, page scripts, form posts, uploads, plug-in pages and realtime streams
// with clients that vanish mid-head, mid-body and mid-response, byte-by-byte clients,
// over-long heads and clients that close at once, requests whose placeholders swell a
// line a thousandfold, clients that stop reading, request bytes the server never reads
// and, for a third of the run, a request history file that cannot be written; all the
// while the access log writes into a pipe that nobody reads until the end. Afterwards
// the server must be back where it started: no client counted, no slot held, the
// descriptors and (within 10%) the resident memory of the warmed-up start, every
// completed upload intact, both history files well-formed, and every connection's
// access-log line written or dropped and told.
//
//   velk-soak SECONDS [WARMUP_SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Server.h"
#include "monitor/AccessLog.h"
#include "support/AppFolder.h"
#include "support/RawClient.h"
#include "support/TestSettings.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 16;
const std::string kBoundary = "----VelkSoakBoundary";

uint64_t Hash(std::string_view bytes) {
    uint64_t h = 1469598103934665603ull;
    for (char c : bytes) h = (h ^ uint8_t(c)) * 1099511628211ull;
    return h;
}

std::string RandomBytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char(random());
    // Line breaks and boundary-like runs inside the content, as real files have them.
    for (std::size_t i = 0; i + 4 < size; i += 509) bytes.replace(i, 4, (i / 509) % 2 ? "\r\n--" : "\r\n\r\n");
    return bytes;
}

// Resident memory once the allocator has handed back what it only keeps cached, so
// the figure follows what is live rather than how the arenas happen to be cut.
long HeapInUseKb() {
    struct mallinfo2 info = ::mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

long ResidentKb() {
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

int DescriptorCount() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count - 1;  // the listing's own
}

// Kinds of work, each with its weight in the mix.
enum Kind {
    StaticSmall, StaticBig, Script, PostUrlEncoded, PostPlain, Upload, Plugin, Stream, Missing,
    FaultMidHead, FaultMidBody, FaultMidResponse, FaultByteByByte, FaultLongHead, FaultInstantClose,
    FaultAmplified, FaultStopsReading, FaultUnreadBytes, FaultManyParts, PluginLeavesWriter, FaultTrickle, kKinds
};
constexpr const char* kKindNames[kKinds] = {
    "static small", "static 1 MB", "script", "post url-encoded", "post plain", "upload", "plug-in", "stream", "missing page",
    "vanish mid-head", "vanish mid-body", "vanish mid-response", "byte by byte", "over-long head", "close at once",
    "amplified placeholders", "stops reading", "unread request bytes", "many file parts",
    "plug-in leaves a writer", "slots held by trickling clients"};
constexpr int kWeights[kKinds] = {14, 4, 12, 8, 6, 8, 4, 3, 4, 4, 4, 4, 2, 2, 3, 1, 2, 3, 1, 2, 2};
constexpr bool IsFault(int kind) { return kind >= FaultMidHead && kind != PluginLeavesWriter; }
// File parts of a "many file parts" request: more than the server takes from one request
// (the soak's bound, below), so that the bound is met under load.
constexpr int kManyParts = 24;
constexpr uint32_t kPartsPerRequest = 16;

// The missing-page script shows "#PATH/#FILE": a path of 6,400 "#FILE" under a 32 KB
// file name would make that one line 205 MB. An answer must stay far below that.
constexpr std::size_t kAmplifiedAnswerMax = 16u * 1024 * 1024;
// A client that stops reading must be ended by the server within this time.
constexpr auto kStalledClientEnd = 3s;
// The file such a client asks for: more than the loopback buffers take in.
constexpr std::size_t kStallFileBytes = 16u * 1024 * 1024;
// How long a client that sent bytes the server does not read waits before it reads.
constexpr auto kLateReader = 300ms;
// Trickling clients: how many one pick opens (one pick at a time, so the rest of the
// load keeps its pace), the pause between their bytes and how long they trickle before
// they send the rest of the head at once.
constexpr int kTricklers = 6;
constexpr auto kTricklePause = 400ms;
constexpr auto kTrickleFor = 3s;

struct Figures {
    std::atomic<long> done[kKinds] = {};
    std::atomic<long> failed[kKinds] = {};
    std::atomic<long> errors{0};
    std::atomic<long> bytesLost{0};
    std::atomic<long> synRetries{0};
    std::atomic<long> neverAccepted{0};
    std::atomic<long> uploadBytes{0};
    std::atomic<long> uploads{0};
    std::atomic<long> trickleServed{0};
    std::atomic<long> trickleReclaimed{0};
};

// Upload content describes itself: a mark for a whole or a broken-off upload, the seed
// and the size, then bytes made from the seed. The Input folder alone then tells what
// each file should hold, with no list kept that would grow along the run.
constexpr char kWholeMark[] = "SOAKWHOL";
constexpr char kBrokenMark[] = "SOAKPART";
constexpr std::size_t kHeaderSize = 24;

std::string UploadContent(const char* mark, uint64_t seed, std::size_t size) {
    std::mt19937 random(uint32_t(seed ^ (seed >> 32)));
    std::string content = RandomBytes(random, std::max(size, kHeaderSize));
    std::snprintf(content.data(), kHeaderSize, "%.8s%07zx%08x", mark, size, uint32_t(seed));
    content[kHeaderSize - 1] = '\n';
    return content;
}

struct UploadScan {
    long whole = 0;
    long broken = 0;
    long bad = 0;
    long lost = 0;
};

// Every whole upload must hold exactly what was sent; a broken-off one must hold a
// beginning of it, nothing else.
UploadScan ScanUploads(const fs::path& folder) {
    UploadScan scan;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string stored = text.str();
        std::size_t size = 0;
        unsigned seed = 0;
        bool whole = stored.rfind(kWholeMark, 0) == 0;
        bool described = stored.size() >= kHeaderSize && (whole || stored.rfind(kBrokenMark, 0) == 0) &&
                         std::sscanf(stored.c_str() + 8, "%7zx%8x", &size, &seed) == 2;
        if (!described) {
            // A broken-off upload may end before its description is complete.
            if (std::string_view(kBrokenMark).substr(0, std::min<std::size_t>(8, stored.size())) ==
                std::string_view(stored).substr(0, 8)) {
                ++scan.broken;
                continue;
            }
            ++scan.bad;
            std::fprintf(stderr, "soak: upload %s holds no known content\n", entry.path().c_str());
            continue;
        }
        const std::string sent = UploadContent(whole ? kWholeMark : kBrokenMark, seed, size);
        bool intact = whole ? stored == sent : stored.size() <= sent.size() && sent.compare(0, stored.size(), stored) == 0;
        if (whole) ++scan.whole; else ++scan.broken;
        if (!intact) {
            ++scan.bad;
            if (whole) scan.lost += long(sent.size() > stored.size() ? sent.size() - stored.size() : stored.size() - sent.size());
            std::fprintf(stderr, "soak: upload %s differs from what was sent\n", entry.path().c_str());
        }
    }
    return scan;
}

using SoakApp = velk::test::AppFolder;

// Connections that each client port has seen end on the server, to tell a request that
// the server never took from one that it dropped.
using EndedCounts = std::vector<std::atomic<uint32_t>>;

// A connection whose handshake the kernel completed while the listen queue was full,
// and which the listener therefore never took: the kernel's affair, not the server's.
struct NeverAccepted {};

class Connection {
public:
    // Connects to the loopback port; counts a connect that waited for a SYN retry.
    Connection(int port, Figures& figures, EndedCounts& ended, int receiveBuffer = 0) : ended_(ended) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        auto start = Clock::now();
        try {
            client_.emplace(port, fd);
        } catch (const std::runtime_error&) {
            // Not connected: ok() tells the caller, and sending fails.
        }
        // The listen queue holds five; the kernel retries a dropped SYN after a second.
        if (Clock::now() - start > 900ms) ++figures.synRetries;
        if (!client_) return;
        int one = 1;
        ::setsockopt(client_->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        endedBefore_ = ended_[std::size_t(LocalPort())].load();
    }
    // After nothing came back: true when the server never ended a connection from this
    // port since it was made, so it never had it.
    bool NeverReachedServer() {
        std::this_thread::sleep_for(200ms);  // the server reports an end just after closing
        return ended_[std::size_t(LocalPort())].load() == endedBefore_;
    }
    // Whether the server has ended this connection, waiting up to limit for it.
    bool EndedWithin(Clock::duration limit) {
        auto deadline = Clock::now() + limit;
        while (ended_[std::size_t(LocalPort())].load() == endedBefore_) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    bool ok() const { return client_.has_value(); }
    int LocalPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(client_ ? client_->fd() : -1, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    bool Send(std::string_view bytes) { return client_ && client_->Send(bytes); }
    // Reads until the server closes, at most limit bytes, within 60 s: what is left over
    // stays unread in the socket.
    std::string Read(std::size_t limit = std::string::npos) {
        std::string received;
        if (!client_) return received;
        auto deadline = Clock::now() + 60s;
        char buffer[65536];
        while (received.size() < limit) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) break;
            pollfd watch{client_->fd(), POLLIN, 0};
            if (::poll(&watch, 1, left) <= 0) break;
            ssize_t n = ::recv(client_->fd(), buffer, std::min(sizeof buffer, limit - received.size()), 0);
            if (n <= 0) break;
            received.append(buffer, std::size_t(n));
        }
        return received;
    }
    // Vanishes with a reset, as a client that is gone would.
    void Reset() {
        if (client_) client_->Reset();
    }

private:
    EndedCounts& ended_;
    uint32_t endedBefore_ = 0;
    std::optional<velk::test::RawClient> client_;
};

std::string PostRequest(const std::string& target, const std::string& type, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: soak\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string GetRequest(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: soak\r\n\r\n"; }

class Soak {
public:
    // Every ended connection's row also goes to the access log, whose output nobody reads.
    Soak(velk::Server& server, const SoakApp& app, const std::string& bigFile, std::unique_ptr<velk::AccessLog> accessLog)
        : server_(server), app_(app), big_(bigFile), bigHash_(Hash(bigFile)), ended_(65536) {
        accessLog_ = std::move(accessLog);
        const std::size_t cellBytes = server_.settings().MaxLogCellBytes;
        server_.SetConnectionEndedSink([this, cellBytes](const velk::ConnectionReport& report) {
            accessLog_->Add(velk::FormatAccessLine(report, cellBytes));
            ++rowsEnded_;
            bytesSent_ += report.bytesSent;
            int port = std::atoi(report.row[int(velk::LogColumn::Port)].c_str());
            if (port > 0 && port < 65536) ++ended_[std::size_t(port)];
        });
    }

    // With every connection ended: lets the access log write what it holds (its output must
    // be read meanwhile) and ends it; the lines it dropped and never told.
    uint64_t EndAccessLog() {
        accessLog_->Flush(std::chrono::seconds(10));
        const uint64_t untold = accessLog_->Dropped();
        server_.SetConnectionEndedSink({});
        accessLog_.reset();
        return untold;
    }
    long RowsEnded() const { return rowsEnded_.load(); }
    uint64_t BytesSent() const { return bytesSent_.load(); }

    void RunClients(Clock::duration length, unsigned seed) {
        auto deadline = Clock::now() + length;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([this, c, seed, deadline] {
                std::mt19937 random(seed * 1000 + unsigned(c));
                int weights[kKinds];
                std::copy(std::begin(kWeights), std::end(kWeights), weights);
                // SOAK_KINDS="3,12" narrows the load to those kinds, to look into one fault.
                if (const char* only = std::getenv("SOAK_KINDS"); only && *only) {
                    int chosen[kKinds] = {};
                    for (const char* p = only; *p;) {
                        char* end = nullptr;
                        long k = std::strtol(p, &end, 10);
                        if (end == p) break;
                        if (k >= 0 && k < kKinds) chosen[k] = 1;
                        p = *end == ',' ? end + 1 : end;
                    }
                    for (int k = 0; k < kKinds; ++k) weights[k] *= chosen[k];
                }
                int total = 0;
                for (int w : weights) total += w;
                if (total == 0) return;
                while (Clock::now() < deadline) {
                    int pick = int(random() % unsigned(total));
                    int kind = 0;
                    while (pick >= weights[kind]) pick -= weights[kind++];
                    try {
                        if (Run(Kind(kind), random, c))
                            ++figures.done[kind];
                        else
                            ++figures.errors, ++figures.failed[kind];
                    } catch (const NeverAccepted&) {
                        ++figures.neverAccepted;
                    }
                }
            });
        for (auto& client : clients) client.join();
    }

    Figures figures;

private:
    std::unique_ptr<velk::AccessLog> accessLog_;
    std::atomic<long> rowsEnded_{0};
    std::atomic<uint64_t> bytesSent_{0};

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool Fail(const char* kind, const std::string& what, const std::string& response) {
        std::lock_guard lock(printMutex_);
        if (++failuresShown_ > 20) return false;  // the count says the rest
        std::fprintf(stderr, "soak: %s: %s (%zu bytes: %.300s)\n", kind, what.c_str(), response.size(), response.c_str());
        return false;
    }

    // Whether the server took a connection from the client port (a row added since
    // rowsBefore), waiting for it as long as a client may wait in the listen queue.
    bool AcceptedSince(int64_t rowsBefore, int port) {
        velk::MonitorModel& monitor = server_.monitor();
        const std::string wanted = std::to_string(port);
        auto deadline = Clock::now() + 30s;
        for (int64_t seen = rowsBefore; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
            for (const int64_t end = monitor.LogRowEnd(); seen < end; ++seen) {
                const std::string cell = monitor.GetLogCell(seen, velk::LogColumn::Port);
                if (cell == wanted) return true;
                if (cell == velk::kEmptyCell) break;  // its connection is still being set up
            }
        }
        return false;
    }

    // The newest connection-log row of a client port, to tell how the server ended it.
    std::string ServerRowFor(int port) {
        velk::MonitorModel& monitor = server_.monitor();
        const std::string wanted = std::to_string(port);
        const int64_t end = monitor.LogRowEnd();
        for (int64_t row = end - 1; row >= 0 && row >= end - 4000; --row) {
            velk::LogRowCells cells = monitor.GetLogRow(row);
            if (cells[int(velk::LogColumn::Port)] != wanted) continue;
            std::string text;
            for (const std::string& cell : cells) text += (text.empty() ? "" : " | ") + cell;
            return text;
        }
        return "none";
    }

    // Whether the listener took this client's slot back: its system-log line names the
    // client's port, and stays after the row has gone with the newest rows.
    bool ServerReclaimed(int port) {
        velk::MonitorModel& monitor = server_.monitor();
        const std::string wanted = ":" + std::to_string(port) + ") reclaimed ";
        const int64_t end = monitor.SystemLogEnd();
        const int64_t first = std::max(monitor.SystemLogBase(), end - 4000);
        for (const std::string& line : monitor.GetSystemLogLines(first, std::size_t(end - first)))
            if (line.find(wanted) != std::string::npos) return true;
        return false;
    }

    // The body of a complete answer with the status expected; counts what is missing as
    // lost and fails.
    bool BodyOf(Connection& c, const char* kind, const std::string& response, std::string& body,
                std::string_view status = kOk) {
        if (response.empty() && c.NeverReachedServer()) throw NeverAccepted{};
        std::size_t end = response.find("\r\n\r\n");
        std::size_t length = response.find("\r\nContent-Length: ");
        if (end == std::string::npos || length == std::string::npos || length > end)
            return Fail(kind, "no complete head; the server's row: " + ServerRowFor(c.LocalPort()), response);
        if (response.compare(0, status.size(), status) != 0)
            return Fail(kind, "not the status expected; the server's row: " + ServerRowFor(c.LocalPort()), response);
        std::size_t declared = std::strtoul(response.c_str() + length + 18, nullptr, 10);
        body = response.substr(end + 4);
        if (body.size() != declared) {
            figures.bytesLost += long(declared > body.size() ? declared - body.size() : body.size() - declared);
            return Fail(kind, "body of " + std::to_string(body.size()) + " bytes, head says " + std::to_string(declared),
                        response.substr(0, end));
        }
        return true;
    }

    bool Expect(const char* kind, const std::string& request, const std::string& expected,
                std::string_view status = kOk) {
        Connection c(server_.Port(), figures, ended_);
        if (!c.ok() || !c.Send(request)) return Fail(kind, "cannot send", "");
        std::string response = c.Read();
        std::string body;
        if (!BodyOf(c, kind, response, body, status)) return false;
        return body == expected || Fail(kind, "unexpected body", response);
    }

    bool Run(Kind kind, std::mt19937& random, int client) {
        const char* name = kKindNames[kind];
        const int port = server_.Port();
        switch (kind) {
        case StaticSmall:
            return Expect(name, GetRequest("/small.html"), small_);
        case StaticBig: {
            Connection c(port, figures, ended_);
            if (!c.ok() || !c.Send(GetRequest("/big.bin"))) return Fail(name, "cannot send", "");
            std::string body;
            if (!BodyOf(c, name, c.Read(), body)) return false;
            return Hash(body) == bigHash_ || Fail(name, "the file came back changed", "");
        }
        case Script: {
            std::string n = std::to_string(random() % 1000);
            return Expect(name, GetRequest("/page.velk?who=c" + std::to_string(client) + "&n=" + n),
                          "Hello c" + std::to_string(client) + ",\r" + n + "\r" + "seen\r");
        }
        case PostUrlEncoded: {
            std::string v = std::to_string(random());
            return Expect(name, PostRequest("/show.velk", "application/x-www-form-urlencoded", "a=" + v + "&b=x+y"),
                          v + "|x+y\r");
        }
        case PostPlain: {
            std::string v = std::to_string(random());
            return Expect(name, PostRequest("/show.velk", "text/plain", "a=" + v + " z\r\nb=x=y\r\n"), v + "+z|x%3Dy\r");
        }
        case Upload: {
            std::string content = UploadContent(kWholeMark, random(), random() % (96 * 1024));
            std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nsoak\r\n--" +
                               kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"c.bin\"\r\n" +
                               "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
            Connection c(port, figures, ended_);
            if (!c.ok() || !c.Send(PostRequest("/upload.velk", "multipart/form-data; boundary=" + kBoundary, body)))
                return Fail(name, "cannot send", "");
            std::string response = c.Read();
            std::string answer;
            if (!BodyOf(c, name, response, answer)) {
                // The server's own words for the connection.
                const int own = c.LocalPort();
                velk::MonitorModel& monitor = server_.monitor();
                for (int64_t row = monitor.LogRowBase(); row < monitor.LogRowEnd(); ++row) {
                    velk::LogRowCells cells = monitor.GetLogRow(row);
                    if (cells[int(velk::LogColumn::Port)] == std::to_string(own)) {
                        std::string text;
                        for (const std::string& cell : cells) text += "[" + cell + "]";
                        std::fprintf(stderr, "soak: upload of %zu bytes, its row: %s\n", content.size(), text.c_str());
                    }
                }
                return false;
            }
            // The page shows the stored file's name and the name the client sent.
            std::size_t blank = answer.find(' ');
            const std::string tail = " c%2Ebin\r";
            if (answer.rfind("soak \\POST-", 0) != 0 || answer.size() < tail.size() ||
                answer.compare(answer.size() - tail.size(), tail.size(), tail) != 0)
                return Fail(name, "unexpected answer", response);
            std::string value = answer.substr(blank + 1, answer.rfind(' ') - blank - 1);
            std::string path = velk::ToPlatformPath(server_.AppDir() + "Input" + value);
            std::string stored = ReadFile(path);
            if (stored.size() != content.size() || Hash(stored) != Hash(content)) {
                figures.bytesLost += long(content.size() > stored.size() ? content.size() - stored.size() : stored.size() - content.size());
                return Fail(name, "stored file differs from what was sent: " + path, response);
            }
            figures.uploadBytes += long(content.size());
            ++figures.uploads;
            return true;
        }
        case FaultManyParts: {
            // Each part is a beginning of a broken-off upload, so the folder scan takes it.
            std::string body;
            for (int i = 0; i < kManyParts; ++i)
                body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
                        "\"; filename=\"e\"\r\nContent-Type: application/octet-stream\r\n\r\n" + kBrokenMark + "\r\n";
            body += "--" + kBoundary + "--\r\n";
            Connection c(port, figures, ended_);
            if (!c.ok() || !c.Send(PostRequest("/upload.velk", "multipart/form-data; boundary=" + kBoundary, body)))
                return Fail(name, "cannot send", "");
            std::string response = c.Read();
            if (response.empty() && c.NeverReachedServer()) throw NeverAccepted{};
            // Refused: without an answer, or with its status.
            return response.empty() || response.rfind("HTTP/1.1 413 ", 0) == 0 || Fail(name, "not refused", response);
        }
        case PluginLeavesWriter:
            // The writer left behind writes the run's output file again after the run.
            return Expect(name, GetRequest("/writer.velk"), "written\r");
        case Plugin:
            return Expect(name, GetRequest("/plugin.velk"), "before\rhello soak\rafter\r");
        case Stream: {
            static std::atomic<long> streams{0};
            Connection c(port, figures, ended_);
            if (!c.ok() || !c.Send(GetRequest("/stream.velk?t=s" + std::to_string(++streams)))) return Fail(name, "cannot send", "");
            std::string response = c.Read();
            const std::string ticks = "tick 1\rtick 2\rtick 3\r";
            if (response.empty() && c.NeverReachedServer()) throw NeverAccepted{};
            if (response.rfind(ticks, 0) != 0) return Fail(name, "the ticks did not come first", response);
            std::string body;
            if (!BodyOf(c, name, response.substr(ticks.size()), body)) return false;
            return body == "done\r" || Fail(name, "unexpected end of stream", response);
        }
        case Missing:
            return Expect(name, GetRequest("/nothing-here.htm"), missing_, "HTTP/1.1 404 Not Found\r\n");
        case FaultMidHead: {
            Connection c(port, figures, ended_);
            c.Send("GET /small.html HTTP/1.1\r\nHo");
            c.Reset();
            return true;
        }
        case FaultMidBody: {
            Connection c(port, figures, ended_);
            std::string content = UploadContent(kBrokenMark, random(), 20000);
            c.Send("POST /upload.velk HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                   "\r\nContent-Length: 200000\r\n\r\n--" + kBoundary +
                   "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"gone.bin\"\r\nContent-Type: x\r\n\r\n" + content);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
            c.Reset();
            return true;
        }
        case FaultMidResponse: {
            Connection c(port, figures, ended_);
            c.Send(GetRequest("/big.bin"));
            c.Read(1000 + random() % 100000);
            c.Reset();
            return true;
        }
        case FaultByteByByte: {
            const int64_t rowsBefore = server_.monitor().LogRowEnd();
            Connection c(port, figures, ended_);
            // One byte, then the rest only once the server holds the connection. With
            // the listen queue full the kernel may stand in with a SYN cookie, and a
            // cookie checked against a later segment than the first (the first dropped,
            // the queue still full) starts the stream there: the bytes before it are
            // lost below the server. A single segment in flight is retransmitted as it
            // was, so it cannot meet this.
            std::string request = GetRequest("/small.html");
            if (!c.Send(request.substr(0, 1))) return Fail(name, "cannot send", "");
            if (!AcceptedSince(rowsBefore, c.LocalPort())) throw NeverAccepted{};
            for (char byte : request.substr(1)) {
                if (!c.Send(std::string_view(&byte, 1))) return Fail(name, "cannot send", "");
                std::this_thread::sleep_for(200us);
            }
            std::string body;
            if (!BodyOf(c, name, c.Read(), body)) return false;
            return body == small_ || Fail(name, "unexpected body", body);
        }
        case FaultLongHead: {
            Connection c(port, figures, ended_);
            c.Send("GET /small.html HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'h') + "\r\n\r\n");
            std::string body;
            if (!BodyOf(c, name, c.Read(), body, "HTTP/1.1 431 Request Header Fields Too Large\r\n")) return false;
            return body.empty() || Fail(name, "a refusal with a body", body);
        }
        case FaultInstantClose: {
            Connection c(port, figures, ended_);
            return true;
        }
        case FaultAmplified: {
            // One at a time: a server that builds the whole line holds a gigabyte for each.
            std::lock_guard one(amplifiedMutex_);
            Connection c(port, figures, ended_);
            if (!c.ok() || !c.Send(GetRequest("/a/" + Repeat("#FILE", 6400) + "/" + std::string(32000, 'Y') + ".htm")))
                return Fail(name, "cannot send", "");
            // The head first: a body far beyond the bound is not read, the connection is reset.
            std::string response = c.Read(4096);
            std::size_t end = response.find("\r\n\r\n");
            std::size_t length = response.find("\r\nContent-Length: ");
            if (response.empty() && c.NeverReachedServer()) throw NeverAccepted{};
            if (end == std::string::npos || length == std::string::npos || length > end)
                return Fail(name, "no complete head", response);
            // The line past its ceiling is refused: the server could not make the page.
            if (response.rfind("HTTP/1.1 500 ", 0) == 0) {
                std::string body;
                return BodyOf(c, name, response + c.Read(), body, "HTTP/1.1 500 Internal Server Error\r\n") &&
                       (body.empty() || Fail(name, "a refusal with a body", body));
            }
            std::size_t declared = std::strtoul(response.c_str() + length + 18, nullptr, 10);
            if (declared > kAmplifiedAnswerMax) {
                c.Reset();
                return Fail(name, "answered " + std::to_string(declared) + " bytes", response.substr(0, end));
            }
            std::string body;
            if (!BodyOf(c, name, response + c.Read(), body, "HTTP/1.1 404 Not Found\r\n")) return false;
            return body.rfind("missing\r", 0) == 0 || Fail(name, "not the missing page", response);
        }
        case FaultStopsReading: {
            // Asks for a big file through a small receive window and never reads.
            Connection c(port, figures, ended_, 4096);
            if (!c.ok() || !c.Send(GetRequest("/stall.bin"))) return Fail(name, "cannot send", "");
            bool ended = c.EndedWithin(kStalledClientEnd);
            c.Reset();
            return ended || Fail(name, "the server kept a client that stopped reading", "");
        }
        case FaultUnreadBytes: {
            // A body behind a GET that the server never reads, then the answer read late:
            // every byte of it must still arrive.
            Connection c(port, figures, ended_);
            std::string junk = RandomBytes(random, 32 * 1024 + random() % (32 * 1024));
            if (!c.ok() || !c.Send(GetRequest("/big.bin") + junk)) return Fail(name, "cannot send", "");
            std::this_thread::sleep_for(kLateReader);
            std::string body;
            if (!BodyOf(c, name, c.Read(), body)) return false;
            return Hash(body) == bigHash_ || Fail(name, "the file came back changed", "");
        }
        case FaultTrickle: {
            // Slow-header clients that hold slots: a byte of the head every
            // kTricklePause. Once every slot is busy and others wait the server may take
            // a slot back (the client then reads nothing, and the server's row says
            // "aborted"); otherwise the rest comes at once and the answer must be whole.
            std::unique_lock one(trickleMutex_, std::try_to_lock);
            if (!one.owns_lock()) return Expect(name, GetRequest("/small.html"), small_);
            std::vector<std::unique_ptr<Connection>> tricklers;
            const std::string request = GetRequest("/small.html");
            for (int i = 0; i < kTricklers; ++i) {
                tricklers.push_back(std::make_unique<Connection>(port, figures, ended_));
                if (!tricklers.back()->Send(request.substr(0, 1))) return Fail(name, "cannot send", "");
            }
            std::vector<bool> cut(tricklers.size(), false);
            std::size_t sent = 1;
            for (auto end = Clock::now() + kTrickleFor; Clock::now() < end && sent + 4 < request.size(); ++sent) {
                std::this_thread::sleep_for(kTricklePause);
                for (std::size_t i = 0; i < tricklers.size(); ++i)
                    if (!cut[i] && !tricklers[i]->Send(request.substr(sent, 1))) cut[i] = true;
            }
            bool ok = true;
            for (std::size_t i = 0; i < tricklers.size(); ++i) {
                Connection& c = *tricklers[i];
                if (!cut[i]) c.Send(request.substr(sent));
                std::string response = c.Read();
                if (response.empty()) {
                    if (c.NeverReachedServer()) continue;  // left in the listen queue: the kernel's affair
                    if (!ServerReclaimed(c.LocalPort())) {
                        std::string row = ServerRowFor(c.LocalPort());
                        if (row.find("aborted") == std::string::npos)
                            ok = Fail(name, "nothing came, no reclaim line; the server's row: " + row, "");
                    }
                    ++figures.trickleReclaimed;
                    continue;
                }
                std::string body;
                if (!BodyOf(c, name, response, body) || body != small_) ok = ok && Fail(name, "unexpected answer", response);
                ++figures.trickleServed;
            }
            return ok;
        }
        case kKinds:
            break;
        }
        return false;
    }

    velk::Server& server_;
    const SoakApp& app_;
    static std::string Repeat(std::string_view piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    }

    static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n";
    const std::string small_ = std::string(1000, 's') + "\n";
    const std::string missing_ = "missing\r/nothing-here.htm\r";
    std::mutex amplifiedMutex_;
    std::mutex trickleMutex_;
    const std::string& big_;
    const uint64_t bigHash_;
    std::mutex printMutex_;
    int failuresShown_ = 0;
    EndedCounts ended_;
};

// A history file: every entry a head followed by CR LF, each head's lines ending in CR LF.
// Request heads start with the request line; response heads are whole, empty line included.
bool HistoryWellFormed(const std::string& text, bool responses, std::size_t limit, std::size_t& entries) {
    entries = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n\r\n", at);
        if (end == std::string::npos) return false;
        std::string_view head = std::string_view(text).substr(at, end + 2 - at);
        if (responses) {
            // Pages, error pages and refusals: each head says its length.
            if (head.rfind("HTTP/1.1 ", 0) != 0 || head.find("\r\nContent-Length: ") == std::string_view::npos) return false;
            if (text.compare(end + 4, 2, "\r\n") != 0) return false;  // the entry's own CR LF
            at = end + 6;
        } else {
            if (head.rfind("GET /", 0) != 0 && head.rfind("POST /", 0) != 0) return false;
            at = end + 4;
        }
        ++entries;
    }
    return entries <= limit;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int warmup = argc > 2 ? std::atoi(argv[2]) : std::max(15, seconds / 4);
    if (seconds <= 0 || warmup <= 0) {
        std::fprintf(stderr, "usage: velk-soak SECONDS [WARMUP_SECONDS]\n");
        return 2;
    }

    // The driver's own large buffers (a 1 MB response, an upload body) are mapped and
    // unmapped whole rather than left in the allocator's arenas, so the resident figure
    // follows the server and not the clients that share its process.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    SoakApp app("velk-soak");
    std::mt19937 random(20261221);
    const std::string big = RandomBytes(random, 1 << 20);
    app.Write("HTML/small.html", std::string(1000, 's') + "\n");
    app.Write("HTML/big.bin", big);
    app.Write("HTML/page.velk", "#SET last#P1=#P2\nHello #P1,\n#VAR:last#P1#\n#IF last#P1=#P2\nseen\n#IFEND\n");
    app.Write("HTML/show.velk", "#P1|#P2\n");
    app.Write("HTML/upload.velk", "#P1 #P2 #P3\n");
    app.Write("HTML/plugin.velk", "before\n#RUN hello soak\nafter\n");
    app.Write("HTML/stream.velk", "#REALTIME\n#RUN tick #P1\ndone\n");
    app.Write("system/404.velk", "missing\n#PATH/#FILE\n");
    app.Write("HTML/stall.bin", std::string(kStallFileBytes, 'z'));
    app.Write("plugins/hello", "#!/bin/sh\nprintf 'hello %s\\n' \"$2\" > \"$1\"\n", true);
    app.Write("HTML/writer.velk", "#RUN writer\n");
    // The late write comes well after the run: one that beat the server to the file (a
    // run held up that long on a loaded machine) would be the run's output by right.
    app.Write("plugins/writer",
              "#!/bin/sh\nprintf 'written\\n' > \"$1\"\n( sleep 1; printf 'LATE\\n' > \"$1\" ) &\n", true);
    // Counts its runs in a file named by the stream's token; the third run ends the stream.
    app.Write("plugins/tick",
              "#!/bin/sh\nn=$(cat \"count-$2\" 2>/dev/null || echo 0)\nn=$((n + 1))\n"
              "if [ $n -ge 3 ]; then rm -f \"count-$2\"; printf 'tick %s\\n#SENDBUFFER\\n#NOREALTIME\\n' $n > \"$1\";\n"
              "else echo $n > \"count-$2\"; printf 'tick %s\\n#SENDBUFFER\\n' $n > \"$1\"; fi\n",
              true);

    velk::Settings settings = velk::test::LoopbackSettings(5000);
    // The connection and system logs keep their newest rows; a small ceiling lets them
    // fill during the warm-up, so what they keep by design does not read as growth.
    settings.MaxLogRows = 2000;
    settings.MaxSystemLogLines = 2000;
    // The send time-out: below kStalledClientEnd, so clients that stop reading are ended
    // within the run, and well above kLateReader, so a client that reads late is not taken for one of them.
    settings.SendTimeoutMs = 1000;
    settings.MaxUploadFilesPerRequest = kPartsPerRequest;
    // The status listener is read throughout the load: it reads every table the
    // connections write.
    settings.StatusAddress = "127.0.0.1";
    auto server = std::make_unique<velk::Server>(app.AppDir(), settings);
    if (!server->Start()) {
        std::fprintf(stderr, "soak: cannot listen: %s\n", server->BindError().c_str());
        return 1;
    }
    if (std::string reason = server->OpenStatusListener(); !reason.empty()) {
        std::fprintf(stderr, "soak: no status listener: %s\n", reason.c_str());
        return 1;
    }

    // The window's timer: the history files are rewritten every second.
    std::mutex tickMutex;
    std::condition_variable tickStop;
    bool stopping = false;
    std::atomic<long> tickErrors{0};
    // While the request history file is a folder, the ticks may fail: those are counted apart.
    std::atomic<bool> historyBlocked{false};
    std::atomic<long> blockedTickErrors{0};
    // The longest response list that a tick left while the request file was a folder:
    // every tick must trim it, whatever the other file does. What connections record
    // between the trim and the look is told by the list's count of records, read before
    // the tick and after the look: a tick that did not trim leaves more than those past the limit.
    std::atomic<std::size_t> responsesKeptWhileBlocked{0};
    std::atomic<std::size_t> responsesPastTrimWhileBlocked{0};
    std::thread ticker([&] {
        std::unique_lock lock(tickMutex);
        while (!tickStop.wait_for(lock, std::chrono::milliseconds(settings.TimerIntervalMs), [&] { return stopping; })) {
            const uint64_t recordsBefore = server->history().responses.Version();
            const velk::TickEvents events = server->Tick();
            if (historyBlocked) {
                const std::size_t kept = server->history().responses.ListSize();
                const std::size_t recordedSince = std::size_t(server->history().responses.Version() - recordsBefore);
                if (kept > responsesKeptWhileBlocked) responsesKeptWhileBlocked = kept;
                const std::size_t pastTrim = kept > recordedSince ? kept - recordedSince : 0;
                if (pastTrim > responsesPastTrimWhileBlocked) responsesPastTrimWhileBlocked = pastTrim;
            }
            for (const std::string& reason : events.failed) {
                if (historyBlocked) {
                    ++blockedTickErrors;
                    continue;
                }
                ++tickErrors;
                std::fprintf(stderr, "soak: tick: %s\n", reason.c_str());
            }
        }
    });

    // Standard output that nobody reads: the access log writes into a small pipe that is
    // read only once the load is over; what it cannot take must be dropped and told, never
    // stop a connection.
    int outEnds[2];
    if (::pipe2(outEnds, O_CLOEXEC) != 0) {
        std::perror("soak: pipe");
        return 1;
    }
    velk::UniqueFd outRead(outEnds[0]), outWrite(outEnds[1]);
    ::fcntl(outWrite.Get(), F_SETPIPE_SZ, 4096);
    const std::string accessErrorsPath = app.AppDir() + "access-errors.txt";
    velk::UniqueFd accessErrors(::open(accessErrorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Soak soak(*server, app, big,
              std::make_unique<velk::AccessLog>(settings.AccessLogQueueLines, outWrite.Get(), accessErrors.Get()));
    std::printf("soak: %d clients, %d s of load after %d s of warm-up, port %d\n", kClients, seconds, warmup, server->Port());
    std::fflush(stdout);
    soak.RunClients(std::chrono::seconds(warmup), 1);
    bool idle = server->WaitUntilIdle(30s);
    long warmErrors = soak.figures.errors;
    const int baseDescriptors = DescriptorCount();
    const long baseResident = ResidentKb();
    const long baseHeap = HeapInUseKb();
    long warmDone[kKinds];
    long warmFailed[kKinds];
    for (int k = 0; k < kKinds; ++k) warmDone[k] = soak.figures.done[k], warmFailed[k] = soak.figures.failed[k];

    auto started = Clock::now();
    std::atomic<bool> loadDone{false};
    std::thread sampler([&] {
        // Resident memory along the run, for a trend rather than two points.
        while (!loadDone) {
            for (int i = 0; i < 50 && !loadDone; ++i) std::this_thread::sleep_for(100ms);
            if (!loadDone && std::getenv("SOAK_TRACE")) std::fprintf(stderr, "soak: %.0f s, resident %.1f MB\n",
                std::chrono::duration<double>(Clock::now() - started).count(), double(ResidentKb()) / 1024);
        }
    });
    // For the middle third of the run RequestLog.txt is a folder, so it cannot be written;
    // the response history must still be written and kept within its limit meanwhile.
    const fs::path requestFile = app.path() / "RequestLog.txt";
    const fs::path responseFile = app.path() / "ResponsenLog.txt";
    bool blockedOnce = false;
    bool responsesWrittenWhileBlocked = false;
    std::thread historyFault([&] {
        auto waitUntil = [&](Clock::time_point when) {
            while (!loadDone && Clock::now() < when) std::this_thread::sleep_for(50ms);
            return !loadDone;
        };
        if (!waitUntil(started + std::chrono::seconds(seconds) / 3)) return;
        std::error_code ignored;
        historyBlocked = true;
        for (int attempt = 0; attempt < 50 && !fs::is_directory(requestFile, ignored); ++attempt) {
            fs::remove(requestFile, ignored);  // a tick may write it again in between
            fs::create_directory(requestFile, ignored);
        }
        blockedOnce = fs::is_directory(requestFile, ignored);
        const auto written = fs::last_write_time(responseFile, ignored);
        waitUntil(started + std::chrono::seconds(seconds) * 2 / 3);
        responsesWrittenWhileBlocked = fs::last_write_time(responseFile, ignored) != written;
        fs::remove_all(requestFile, ignored);
        // The tick under way may still meet the folder.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * settings.TimerIntervalMs + 100));
        historyBlocked = false;
    });
    // A reader of the status documents: each answer whole, with its Content-Length.
    long statusRead = 0;
    long statusBad = 0;
    std::thread statusReader([&] {
        const char* paths[] = {"/", "/status.json", "/metrics"};
        for (int i = 0; !loadDone; ++i) {
            std::string answer;
            try {
                velk::test::RawClient client(server->StatusPort());
                client.Send(GetRequest(paths[i % 3]));
                answer = client.ReadAll(10s);
            } catch (const std::exception&) {
            }
            std::size_t end = answer.find("\r\n\r\n");
            std::size_t length = answer.find("\r\nContent-Length: ");
            bool whole = answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && end != std::string::npos &&
                         length != std::string::npos &&
                         std::strtoull(answer.c_str() + length + 18, nullptr, 10) == answer.size() - end - 4;
            ++(whole ? statusRead : statusBad);
            std::this_thread::sleep_for(20ms);
        }
    });
    soak.RunClients(std::chrono::seconds(seconds), 2);
    loadDone = true;
    statusReader.join();
    historyFault.join();
    sampler.join();
    double ran = std::chrono::duration<double>(Clock::now() - started).count();
    idle = server->WaitUntilIdle(30s) && idle;

    {
        std::lock_guard lock(tickMutex);
        stopping = true;
    }
    tickStop.notify_all();
    ticker.join();
    server->Tick();  // the files as they stand with every connection ended
    // What the plug-ins left behind ends and is reaped on the ticks; its late output files go with it.
    auto outputLeft = [&] {
        std::size_t left = 0;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(app.path() / "output", ignored))
            left += entry.path().extension() == ".velk";
        return left;
    };
    for (int tick = 0; tick < 50 && outputLeft() > 0; ++tick) {
        std::this_thread::sleep_for(100ms);
        server->Tick();
    }
    const std::size_t outputFiles = outputLeft();

    const int descriptors = DescriptorCount();
    const long resident = ResidentKb();
    const long heap = HeapInUseKb();
    int held = 0;
    for (const velk::ClientSlot& slot : server->Slots()) held += slot.Busy && slot.Thread != nullptr;
    const int32_t count = server->ClientCount();
    std::size_t requestEntries = 0;
    std::size_t responseEntries = 0;
    bool requestsOk = HistoryWellFormed(ReadText(app.path() / "RequestLog.txt"), false, settings.HistoryLimit, requestEntries);
    bool responsesOk = HistoryWellFormed(ReadText(app.path() / "ResponsenLog.txt"), true, settings.HistoryLimit, responseEntries);
    const UploadScan uploads = ScanUploads(app.path() / "Input");
    soak.figures.bytesLost += uploads.lost;
    const bool uploadsOk = uploads.bad == 0 && uploads.whole == soak.figures.uploads;

    long served = 0;
    long faults = 0;
    std::string byKind;
    for (int k = 0; k < kKinds; ++k) {
        long n = soak.figures.done[k] - warmDone[k];
        (IsFault(k) ? faults : served) += n;
        long failed = soak.figures.failed[k] - warmFailed[k];
        byKind += std::string("  ") + kKindNames[k] + " " + std::to_string(n) +
                  (failed ? " (" + std::to_string(failed) + " FAILED)" : std::string()) + "\n";
    }
    const double growth = baseResident > 0 ? 100.0 * double(resident - baseResident) / double(baseResident) : 0;
    std::printf("requests served      %ld (%.0f per second)\n", served, double(served) / ran);
    std::printf("faults injected      %ld\n", faults);
    std::printf("%s", byKind.c_str());
    std::printf("uploads checked      %ld whole (%.1f MB sent) of %ld answered, %ld broken off (each a beginning of what was sent)%s\n",
                uploads.whole, double(soak.figures.uploadBytes) / 1048576.0, long(soak.figures.uploads), uploads.broken,
                uploads.bad ? ", SOME DIFFER" : "");
    std::printf("trickling clients    %ld served, %ld taken back to serve others\n", long(soak.figures.trickleServed),
                long(soak.figures.trickleReclaimed));
    std::printf("bytes lost           %ld\n", long(soak.figures.bytesLost));
    std::printf("failed requests      %ld\n", long(soak.figures.errors));
    std::printf("SYN retries waited   %ld (listen queue of %d); never accepted, left to the kernel %ld\n",
                long(soak.figures.synRetries), settings.ListenBacklog, long(soak.figures.neverAccepted));
    std::printf("ClientCount          %d, connection slots held %d\n", count, held);
    std::printf("output folder        %zu files left by plug-ins\n", outputFiles);
    std::printf("descriptors          %d after warm-up, %d at the end\n", baseDescriptors, descriptors);
    std::printf("resident memory      %.1f MB after warm-up, %.1f MB at the end (%+.1f%%)\n", double(baseResident) / 1024,
                double(resident) / 1024, growth);
    std::printf("heap in use          %.1f MB after warm-up, %.1f MB at the end\n", double(baseHeap) / 1024, double(heap) / 1024);
    std::printf("history files        RequestLog.txt %zu entries %s, ResponsenLog.txt %zu entries %s\n", requestEntries,
                requestsOk ? "well-formed" : "MALFORMED", responseEntries, responsesOk ? "well-formed" : "MALFORMED");
    const bool blockedOk = blockedOnce && responsesWrittenWhileBlocked &&
                           responsesPastTrimWhileBlocked <= settings.HistoryLimit &&
                           requestEntries > 0;
    std::printf("RequestLog.txt a folder for a third of the run: %s; ResponsenLog.txt %s meanwhile, "
                "%zu responses kept, %zu without those recorded during the tick (limit %zu), %ld ticks failed%s\n",
                blockedOnce ? "done" : "COULD NOT BE DONE", responsesWrittenWhileBlocked ? "written" : "NOT WRITTEN",
                std::size_t(responsesKeptWhileBlocked), std::size_t(responsesPastTrimWhileBlocked), settings.HistoryLimit,
                long(blockedTickErrors),
                requestEntries > 0 ? "" : "; RequestLog.txt NOT WRITTEN AGAIN");

    // The access log: every ended connection's line was written or counted as dropped.
    std::string accessLines;
    std::thread accessReader([&] {
        char piece[65536];
        ssize_t n;
        while ((n = ::read(outRead.Get(), piece, sizeof piece)) > 0) accessLines.append(piece, std::size_t(n));
    });
    const uint64_t untold = soak.EndAccessLog();
    outWrite.Reset();
    accessReader.join();
    long linesWritten = 0;
    for (char c : accessLines) linesWritten += c == '\n';
    long told = 0;
    {
        std::ifstream errors(accessErrorsPath);
        std::string line;
        while (std::getline(errors, line)) told += std::atol(line.c_str() + line.find(':') + 1);
    }
    const long rowsEnded = soak.RowsEnded();
    const bool accessOk = told > 0 && linesWritten > 0 && linesWritten + told + long(untold) == rowsEnded;
    std::printf("stdout nobody reads  %ld lines written, %ld dropped and told, %ld untold, of %ld connections%s\n",
                linesWritten, told, long(untold), rowsEnded, accessOk ? "" : " (LINES LOST OR NOTHING DROPPED)");

    // The counters took every report the access log took.
    const velk::ServerCounters& counters = server->counters();
    uint64_t counted = 0;
    for (std::size_t i = 0; i < velk::kConnectionOutcomes; ++i) counted += counters.Connections(velk::ConnectionOutcome(i));
    const bool countersOk = counted == uint64_t(rowsEnded) && counters.BytesSent() == soak.BytesSent();
    std::printf("status listener      %ld documents read whole during the load, %ld not%s; counters %llu connections, "
                "%llu bytes sent%s\n",
                statusRead, statusBad, statusBad ? " (BROKEN ANSWERS)" : "", static_cast<unsigned long long>(counted),
                static_cast<unsigned long long>(counters.BytesSent()), countersOk ? "" : " (NOT THE REPORTS' FIGURES)");

    bool passed = countersOk && statusBad == 0 && statusRead > 0 && accessOk && outputFiles == 0 && idle && count == 0 && held == 0 && descriptors == baseDescriptors && growth <= 10.0 && requestsOk &&
                  responsesOk && blockedOk && uploadsOk && soak.figures.errors == 0 && warmErrors == 0 && soak.figures.bytesLost == 0 &&
                  tickErrors == 0 && served > 0 && faults > 0 && server->monitor().GetPanelText(1) == "Clients: 0 / 16";
    std::printf("soak: %s\n", passed ? "PASSED" : "FAILED");
    std::fflush(stdout);
    server.reset();
    return passed ? 0 : 1;
}
