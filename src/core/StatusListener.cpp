/*
 * Serves a small read-only HTTP status page, its JSON form and metrics from a single thread of its
 * own. Open binds the socket and starts the thread; Run then polls a wake descriptor, the
 * listening socket and the open visits, none of which it lets block. A visit is read until its
 * head is complete, gets an answer built from a fresh snapshot of the server, and is drained until
 * the client closes or its deadline passes. Stop wakes the loop and joins the thread before the
 * listening socket is closed.
 */
#include "core/StatusListener.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/Server.h"
#include "core/listener.h"
#include "monitor/AccessLog.h"
#include "monitor/LogText.h"

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

// The defaults describe a successful plain-text answer, so a caller changes only what differs.
struct StatusAnswer {
    int status = 200;
    std::string_view reason = "OK";
    std::string_view type = "text/plain; charset=utf-8";
    std::string body;
    // Set for the HTML page, which makes HeadOf add the headers that restrict what a browser lets
    // the page do.
    bool page = false;
};

StatusAnswer Plain(int status, std::string_view reason, std::string body) {
    StatusAnswer answer;
    answer.status = status;
    answer.reason = reason;
    answer.body = std::move(body);
    return answer;
}

// The extra text goes in just before the closing header, so it has to be whole header lines, each
// ending in CRLF. Content-Length is taken from the body, so the body must be final before this is
// called.
std::string HeadOf(const StatusAnswer& answer, std::string_view extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(answer.reason) +
                       "\r\nContent-Type: " + std::string(answer.type) +
                       "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (answer.page)
        // The page's own style and script, and fetches of its own origin: nothing else.
        head += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
                "Referrer-Policy: no-referrer\r\n";
    head += extra;
    head += "Connection: close\r\n\r\n";
    return head;
}

// The whole answer to a request head (without its empty line).
std::string AnswerRequest(Server& server, std::string_view head) {
    // A request without header fields has no line break left, as the head comes without its empty
    // line; find then gives npos and substr takes the whole text.
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For "GET /metrics HTTP/1.1" the blanks are at 3 and 12, so the target starts at 4 and is 12
    // - 3 - 1 = 8 characters long. With fewer than two blanks second is npos, and the check below
    // answers 400.
    std::size_t blank = line.find(' ');
    std::size_t second = blank == std::string_view::npos ? blank : line.find(' ', blank + 1);
    if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/")) {
        StatusAnswer bad = Plain(400, "Bad Request", "A request line is: GET /path HTTP/1.1\n");
        return HeadOf(bad) + bad.body;
    }
    std::string_view method = line.substr(0, blank);
    std::string_view target = line.substr(blank + 1, second - blank - 1);
    if (method != "GET" && method != "HEAD") {
        StatusAnswer refused = Plain(405, "Method Not Allowed", "Only GET and HEAD are answered here.\n");
        return HeadOf(refused, "Allow: GET, HEAD\r\n") + refused.body;
    }
    // The query is ignored: "/status.json?x=1" is answered as "/status.json".
    std::string_view path = target.substr(0, target.find('?'));
    StatusAnswer answer;
    const Settings& settings = server.settings();
    if (path == "/") {
        answer.type = "text/html; charset=utf-8";
        answer.page = true;
        answer.body = StatusHtml(TakeStatusSnapshot(server, true), settings.StatusRefreshMs);
    } else if (path == "/status.json") {
        answer.type = "application/json";
        answer.body = StatusJson(TakeStatusSnapshot(server, true));
    } else if (path == "/metrics") {
        // The metrics need no log rows or history, so the snapshot is taken without its tables and
        // their copying is saved.
        answer.type = "text/plain; version=0.0.4; charset=utf-8";
        answer.body = StatusMetrics(TakeStatusSnapshot(server, false));
    } else {
        answer = Plain(404, "Not Found", "Not found. This listener serves /, /status.json and /metrics.\n");
    }
    // HEAD gets the same header as GET, with the length the body would have, but not the body
    // itself.
    std::string text = HeadOf(answer);
    if (method == "GET") text += answer.body;
    return text;
}

// One status connection: its request, then its answer, then what the client still
// sends until it closes; all within its deadline.
struct Visit {
    // A visit moves forward through these phases and does not return to Reading, so one connection
    // gets one answer.
    enum class Phase { Reading, Writing, Draining };
    UniqueFd fd;
    // Set once at the accept and not extended, so a client that sends or reads slowly cannot hold
    // its place longer.
    Clock::time_point deadline;
    Phase phase = Phase::Reading;
    std::string request;
    std::string answer;
    std::size_t sent = 0;
};

// Sends what the kernel takes at once; false when the connection is done with (all
// sent or broken). Neither this nor ReadSome waits, so no signal cuts them short.
bool SendSome(Visit& visit) {
    // Continues at sent, since a send may take only part of the rest. Both endings return false,
    // and the caller tells them apart by comparing sent with the answer's size.
    while (visit.sent < visit.answer.size()) {
        ssize_t n = ::send(visit.fd.Get(), visit.answer.data() + visit.sent, visit.answer.size() - visit.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        // The socket's buffer is full: the visit stays in Writing and goes on when poll reports
        // room.
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        visit.sent += std::size_t(n);
    }
    return false;
}

// The answer is built from a view into request, so the request can be released only now that the
// answer is complete.
void StartAnswer(Visit& visit, std::string answer) {
    visit.answer = std::move(answer);
    visit.request.clear();
    visit.request.shrink_to_fit();
    visit.phase = Visit::Phase::Writing;
}

// Reads what came; false when the connection is to be closed.
bool ReadSome(Server& server, Visit& visit) {
    char piece[4096];
    for (;;) {
        ssize_t n = ::recv(visit.fd.Get(), piece, sizeof piece, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) return true;
        // Zero means the client has closed its side, less than zero that the connection failed;
        // both end the visit.
        if (n <= 0) return false;
        // After the answer, what arrives is thrown away, and the loop goes on until the socket is
        // empty.
        if (visit.phase == Visit::Phase::Draining) continue;
        // While the answer is being written one piece is dropped and the loop left, so that the
        // sending gets its turn.
        if (visit.phase != Visit::Phase::Reading) return true;
        visit.request.append(piece, std::size_t(n));
        // The whole text is searched again after each piece, because the empty line may be split
        // between two receives. Bare line feeds are tried only when no CRLF pair is found.
        std::size_t end = visit.request.find("\r\n\r\n");
        if (end == std::string::npos) end = visit.request.find("\n\n");
        const std::size_t most = server.settings().MaxStatusRequestBytes;
        // The limit applies to the head alone, so a short head with more bytes behind it is still
        // answered; those bytes are dropped with the request.
        if (end != std::string::npos && end <= most) {
            StartAnswer(visit, AnswerRequest(server, std::string_view(visit.request).substr(0, end)));
            return true;
        }
        // Reached without an end, or with one beyond the limit; either way the text held is longer
        // than allowed, and the reading stops here.
        if (visit.request.size() > most) {
            StatusAnswer large = Plain(431, "Request Header Fields Too Large", "The request head is too long.\n");
            StartAnswer(visit, HeadOf(large) + large.body);
            return true;
        }
    }
}

}  // namespace

// Gathers the figures one after another, not under one common lock, so numbers taken from
// different tables may be a moment apart. Without tables it returns after the counters and sums;
// with them it also sorts, shortens and orders the rows for display.
StatusSnapshot TakeStatusSnapshot(Server& server, bool withTables) {
    const Settings& settings = server.settings();
    StatusSnapshot s;
    s.time = IsoLocalTime(std::chrono::system_clock::now());
    ServerCounters& counters = server.counters();
    s.uptimeSeconds = std::chrono::duration<double>(counters.Uptime()).count();
    s.clients = server.ClientCount();
    s.maxClients = settings.MaxClients;
    std::vector<int64_t> liveRows;
    for (const ClientSlot& slot : server.Slots()) {
        if (!slot.Busy) continue;
        ++s.slotsBusy;
        // A busy slot may have no row yet, marked by -1, and then has nothing to look up in the
        // log.
        if (slot.LogRow >= 0) liveRows.push_back(slot.LogRow);
    }
    for (std::size_t i = 0; i < kConnectionOutcomes; ++i) s.connections[i] = counters.Connections(ConnectionOutcome(i));
    // Codes with no requests are left out, so the list holds only those that were answered, in
    // rising order.
    for (int code = ServerCounters::kLowestStatus; code <= ServerCounters::kHighestStatus; ++code)
        if (uint64_t count = counters.Requests(code)) s.requestsByStatus.emplace_back(code, count);
    s.bytesReceived = counters.BytesReceived();
    s.bytesSent = counters.BytesSent();
    s.lingeringSockets = server.LingeringSockets();
    s.accessLinesDropped = counters.AccessLinesDropped();
    s.historyWriteFailures = server.history().WriteFailures();
    s.pluginRuns = counters.PluginRuns();
    s.pluginFailures = counters.PluginFailures();
    s.variables = server.variables().Rows();
    s.visitors = server.visitors().Rows();
    // Summed before the cells are cut below, so the total is that of the full names and values.
    for (const VariableRow& row : s.variables) s.variableBytes += row.Name.size() + row.Value.size();
    if (!withTables) return s;

    std::sort(s.variables.begin(), s.variables.end(), [](const VariableRow& a, const VariableRow& b) {
        return a.Name != b.Name ? a.Name < b.Name : a.IP < b.IP;
    });
    std::sort(s.visitors.begin(), s.visitors.end(),
              [](const VisitorRow& a, const VisitorRow& b) { return a.IP < b.IP; });
    const std::size_t cellBytes = settings.StatusCellBytes;
    for (VariableRow& row : s.variables) {
        row.Name = CutLogText(row.Name, cellBytes);
        row.Value = CutLogText(row.Value, cellBytes);
    }

    MonitorModel& monitor = server.monitor();
    s.panels = monitor.GetPanels();
    // The newest rows, and the live ones older than those, newest first.
    const int64_t end = monitor.LogRowEnd();
    s.rowsEver = end;
    // With 1000 rows so far and 200 to show this gives 800; with 50 so far the difference is
    // negative and the start is 0.
    const int64_t first = std::max<int64_t>(0, end - int64_t(settings.StatusLogRows));
    std::vector<LogRowCells> newest = monitor.GetLogRows(first, std::size_t(end - first));
    // Counted back from the end by what was really returned: if 150 rows came back instead of 200
    // and end is 1000, the first of them is taken as 850.
    const int64_t newestFirst = end - int64_t(newest.size());
    // The binary search below needs this order, and it leaves the older rows ascending too, so
    // that walking them backwards gives the newest first.
    std::sort(liveRows.begin(), liveRows.end());
    std::vector<StatusSnapshot::Row> older;
    for (int64_t row : liveRows)
        if (row < newestFirst) {
            // A long-running connection may have a row older than the newest ones; it is added so
            // that it stays visible. A row with an empty first cell is left out.
            LogRowCells cells = monitor.GetLogRow(row);
            if (!cells[0].empty()) older.push_back({row, std::move(cells), true, {}});
        }
    s.rows.reserve(newest.size() + older.size());
    // The test comes before the decrement, so an unsigned i ends cleanly at 0 and an empty list is
    // not entered.
    for (std::size_t i = newest.size(); i-- > 0;) {
        int64_t index = newestFirst + int64_t(i);
        bool live = std::binary_search(liveRows.begin(), liveRows.end(), index);
        s.rows.push_back({index, std::move(newest[i]), live, {}});
    }
    for (std::size_t i = older.size(); i-- > 0;) s.rows.push_back(std::move(older[i]));
    for (StatusSnapshot::Row& row : s.rows) {
        row.info = monitor.GetLogRowInfo(row.index);
        for (std::string& cell : row.cells)
            if (cell.size() > cellBytes) cell = CutLogText(cell, cellBytes);
    }

    // Unused history slots are empty strings and are skipped.
    for (const std::string& head : server.history().requests.Slots())
        if (!head.empty()) s.requests.push_back(head);
    for (const std::string& head : server.history().responses.Slots())
        if (!head.empty()) s.responses.push_back(head);

    const int64_t linesEnd = monitor.SystemLogEnd();
    s.systemLogEver = linesEnd;
    const int64_t firstLine = std::max<int64_t>(0, linesEnd - int64_t(settings.StatusSystemLogLines));
    s.systemLog = monitor.GetSystemLogLines(firstLine, std::size_t(linesEnd - firstLine));
    // The lines come oldest first and are turned round to match the rows, newest first.
    std::reverse(s.systemLog.begin(), s.systemLog.end());
    for (std::string& line : s.systemLog)
        if (line.size() > cellBytes) line = CutLogText(line, cellBytes);
    return s;
}

// Returns an empty string once the thread runs, otherwise the reason. The descriptors must be
// ready before the thread starts, because Run polls them at once.
std::string StatusListener::Open(const std::string& address, int port) {
    std::string reason = OpenListeningSocket(listening_, address, port, 16);
    if (!reason.empty()) return reason;
    // Accepted until none waits: the loop must never block in accept.
    ::fcntl(listening_.Get(), F_SETFL, ::fcntl(listening_.Get(), F_GETFL) | O_NONBLOCK);
    port_ = port;
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.Valid()) {
        listening_.Reset();
        return std::strerror(errno);
    }
    // The thread takes no signal: it may start before the program has blocked the stop
    // signals, which only the program's own wait may take.
    sigset_t all;
    // A new thread inherits the mask of the one that creates it, so all signals are blocked just
    // for the creation. The caller's own mask is put back afterwards, also when the thread could
    // not be made.
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::string failed;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        failed = error.code().message();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Both descriptors are released again; thread_ is not joinable then, so Stop returns at once.
    if (!failed.empty()) {
        wake_.Reset();
        listening_.Reset();
    }
    return failed;
}

// Can be called again or without a successful Open, since there is no thread to join then. The
// listening socket is closed after the join because Run uses it until it returns.
void StatusListener::Stop() {
    if (!thread_.joinable()) return;
    // A counter that is not at its maximum takes the write at once.
    uint64_t one = 1;
    ssize_t written = ::write(wake_.Get(), &one, sizeof one);
    (void)written;
    thread_.join();
    listening_.Reset();
}

// One round builds the poll list, waits, serves the open visits and then accepts new ones. In
// watch, entry 0 is the wake descriptor, 1 the listening socket, and visit i is at i + 2. On
// return the visits are destroyed and their sockets closed with them.
void StatusListener::Run() {
    const Settings& settings = server_.settings();
    // A setting of 0 still admits one connection.
    const std::size_t most = std::max<std::size_t>(1, settings.MaxStatusConnections);
    const auto answerWithin = std::chrono::milliseconds(settings.StatusAnswerMs);
    std::vector<std::unique_ptr<Visit>> visits;
    std::vector<pollfd> watch;
    // While accept fails for want of descriptors or memory, the waiting connection keeps
    // the socket readable: it is left alone for a moment instead of polled in a spin.
    Clock::time_point acceptPausedUntil{};
    for (;;) {
        watch.clear();
        watch.push_back({wake_.Get(), POLLIN, 0});
        const bool acceptPaused = Clock::now() < acceptPausedUntil;
        watch.push_back({listening_.Get(), short(acceptPaused ? 0 : POLLIN), 0});
        Clock::time_point soonest = acceptPaused ? acceptPausedUntil : Clock::time_point::max();
        for (const auto& visit : visits) {
            short events = visit->phase == Visit::Phase::Writing ? POLLOUT : POLLIN;
            watch.push_back({visit->fd.Get(), events, 0});
            soonest = std::min(soonest, visit->deadline);
        }
        int timeoutMs = -1;  // nobody there: sleep until somebody comes
        if (soonest != Clock::time_point::max()) {
            // Rounded up: with 0.4 ms left a timeout of 0 would make the loop spin until the
            // deadline, while 1 ms sleeps past it. The cap of 60000 keeps the value within int; a
            // longer wait just takes another round.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
            timeoutMs = int(std::clamp<long long>(left, 0, 60000));
        }
        int ready = ::poll(watch.data(), watch.size(), timeoutMs);
        // After an interrupted poll the revents are still the zeros they were built with, so the
        // round goes on and merely checks the deadlines.
        if (ready < 0 && errno != EINTR) return;
        if (watch[0].revents) return;
        const Clock::time_point now = Clock::now();

        // The connections first: their entries in watch are in the order of visits.
        std::vector<std::unique_ptr<Visit>> kept;
        kept.reserve(visits.size());
        for (std::size_t i = 0; i < visits.size(); ++i) {
            Visit& visit = *visits[i];
            const short revents = ready > 0 ? watch[i + 2].revents : 0;
            bool open = true;
            if (revents & (POLLIN | POLLHUP | POLLERR)) open = ReadSome(server_, visit);
            // POLLIN is included because ReadSome may just have moved the visit to Writing; the
            // answer then starts in this round rather than after another poll.
            if (open && visit.phase == Visit::Phase::Writing && (revents & (POLLOUT | POLLERR | POLLHUP | POLLIN))) {
                if (!SendSome(visit)) {
                    // All sent: the FIN goes after it, and what the client still sends is
                    // read until it closes, so the close cannot reset the answer away.
                    open = visit.sent == visit.answer.size() && ::shutdown(visit.fd.Get(), SHUT_WR) == 0;
                    visit.phase = Visit::Phase::Draining;
                    visit.answer.clear();
                    visit.answer.shrink_to_fit();
                }
            }
            // Applies in each phase, also when poll reported nothing for this visit, so a silent
            // client is dropped on time.
            if (open && now >= visit.deadline) open = false;
            if (open) kept.push_back(std::move(visits[i]));
        }
        visits = std::move(kept);

        // Accepting comes after the visits, so places freed in this round count as free, and new
        // visits, which have no entry in watch, are first looked at in the next one.
        if (ready > 0 && (watch[1].revents & POLLIN)) {
            for (;;) {
                int fd = ::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
                    break;
                }
                auto visit = std::make_unique<Visit>();
                // The visit owns the descriptor from here, so the refusal below closes it simply
                // by leaving the loop body.
                visit->fd.Reset(fd);
                if (visits.size() >= most) {
                    // A refusal is not silence: a short answer fits the socket's buffer.
                    StatusAnswer busy = Plain(503, "Service Unavailable", "Too many status connections at once.\n");
                    std::string text = HeadOf(busy, "Retry-After: 1\r\n") + busy.body;
                    // What the client sent already is read first: unread, it would make
                    // the close a reset that may take the answer with it.
                    char piece[4096];
                    // The socket does not block, so this ends as soon as nothing more is waiting,
                    // the client has closed or the receive fails.
                    while (::recv(fd, piece, sizeof piece, MSG_DONTWAIT) > 0) {
                    }
                    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    ::shutdown(fd, SHUT_WR);
                    continue;
                }
                visit->deadline = Clock::now() + answerWithin;
                visits.push_back(std::move(visit));
            }
        }
    }
}

}  // namespace velk
