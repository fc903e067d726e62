/*
 * Holds what the connection threads, the listener and the timer share, and moves a client through
 * it: a slot is reserved, filled with the connection's socket, cleared before that socket closes
 * and released at the end. Start goes through Listen, while Tick does the periodic upkeep of
 * history, visitors, plug-in programs and the HTML folder. Separate mutexes guard the slots, the
 * client count, the live threads and the HTML folder, and the methods here hold one of them at a
 * time. The connection events are passed on to the monitor's rows and panels. Teardown depends on
 * its order, because running connections use the object until their last step.
 */
#include "core/Server.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>

#include "core/connection.h"
#include "core/closer.h"
#include "core/StatusListener.h"
#include "core/listener.h"
#include "core/workers.h"
#include "script/check.h"
#include "util/beneath.h"
#include "util/fd.h"

namespace velk {

// Members are built in the order the header declares them, so settings_ and appDir_ are ready for
// the tables that read them. plugins_ is built before the body adds the closing slash and
// therefore adds its own: "site" gives "site/output". A MaxClients of zero or less still makes one
// slot.
Server::Server(std::string appDir, Settings settings)
    : settings_(settings),
      appDir_(std::move(appDir)),
      monitor_(settings_),
      history_(settings_.HistoryShown, settings_.HistoryLimit, settings_.MaxHistoryEntryBytes,
               HistoryWriteRate{settings_.HistoryMinWriteIntervalMs, settings_.HistoryWriteBytesPerSecond}),
      variables_(settings_.MaxVisitorVariableBytes, settings_.VariableRowBytes, settings_.MaxVariableBytes),
      visitors_(variables_, settings_.VisitorLifetime, settings_.MaxVisitors),
      plugins_(appDir_ + (appDir_.empty() || appDir_.back() != '/' ? "/" : "") + "output"),
      inputFiles_(settings_.MaxInputFiles),
      authorNotes_(std::chrono::milliseconds(settings_.AuthorNoteRepeatMs), settings_.MaxAuthorNotePlaces),
      slots_(std::size_t(settings_.MaxClients > 0 ? settings_.MaxClients : 1)) {
    // From here on the path ends in a slash, so other code can append a folder name directly:
    // "/srv/site" becomes "/srv/site/" and the HTML path "/srv/site/HTML".
    if (appDir_.empty() || appDir_.back() != '/') appDir_ += '/';
    htmlPath_ = appDir_ + "HTML";
    CheckHtmlFolder();
    niceLevel_ = BestNiceLevel();
    workers_ = std::make_unique<ClientWorkers>(*this, slots_.size());
    closer_ = std::make_unique<LingeringCloser>(settings_.LingerSilenceMs, settings_.LingerTotalMs,
                                                settings_.MaxLingeringSockets);
}

// The other constructor runs to its end first, and then files_ is pointed from the built-in disk_
// to the caller's object, which is not owned.
Server::Server(std::string appDir, Settings settings, FileSystem& files) : Server(std::move(appDir), settings) {
    files_ = &files;
}

Server::~Server() {
    // First: it reads every table.
    status_.reset();
    // Stopped before the live threads are waited for, so that no new connection is accepted while
    // their number is to fall to zero.
    if (listener_) listener_->Stop();
    {
        // The shutdown wakes threads that wait on their client, which could otherwise hold up the
        // destructor until their read time-out. The lock ends with this block because those
        // threads need it to clear and release their slots.
        std::lock_guard lock(slotsMutex_);
        for (const ClientSlot& slot : slots_)
            if (slot.Busy && slot.Socket > 0) ::shutdown(slot.Socket, SHUT_RDWR);
    }
    // The connection threads use this object until their last step.
    {
        std::unique_lock lock(threadsMutex_);
        threadsIdle_.wait(lock, [this] { return liveThreads_ == 0; });
    }
    workers_.reset();
    // Last: the connections hand their sockets to it until they end.
    closer_.reset();
}

// ShouldTell decides first, so a repeated note reaches neither the log nor the sink. noteSink_ is
// read without a lock and has to be set before other threads can call this.
void Server::NoteForAuthor(const std::string& place, const std::string& text) {
    if (!authorNotes_.ShouldTell(place)) return;
    const std::string line = place + ": " + text;
    monitor_.AddSystemLogLine(line);
    if (noteSink_) noteSink_(line);
}

// A missing folder is noted but does not stop the start; the result is that of Listen alone.
bool Server::Start() {
    // A folder of the site that is not there makes every answer of its kind empty.
    for (const char* folder : {"HTML", "system"})
        if (!FolderExists(appDir_ + folder)) NoteForAuthor(appDir_ + folder, MissingFolderNote(folder));
    return Listen(settings_.ServerPort);
}

// May be called again: an earlier listener is stopped and replaced. With port 0 the number the
// system chose is taken from BoundPort, so the panel shows the real one. On failure listener_ ends
// up null, which Stop and the destructor check for.
bool Server::Listen(int port) {
    if (listener_) listener_->Stop();
    listener_ = std::make_unique<Listener>(*this);
    std::string reason = listener_->Bind(settings_.ListenAddress, port, settings_.ListenBacklog);
    // Set before the listener's thread starts: the connections read them.
    port_ = reason.empty() ? listener_->BoundPort() : port;
    bindError_.clear();
    monitor_.SetPanelText(Panel::Clients, ClientsText(ClientCount()));
    // A port bound but never accepted on is not available either.
    if (reason.empty()) reason = listener_->Start();
    if (!reason.empty()) {
        // When the bind worked but the thread did not start, port_ already holds the bound number;
        // it goes back to the port that was asked for.
        port_ = port;
        bindError_ = "Port " + std::to_string(port) + " not available: " + reason;
        monitor_.SetPanelText(Panel::Port, bindError_);
        listener_.reset();
        return false;
    }
    monitor_.SetPanelText(Panel::Port, "Running at Port: " + std::to_string(port_));
    return true;
}

// The velk:: is needed: inside the class the member of the same name hides the free function that
// takes an address.
int Server::FirstFreePort(int from) const { return velk::FirstFreePort(settings_.ListenAddress, from); }

// An empty result means that it listens, that no address is set, or that it was running already.
// status_ is set only after Open succeeded, so a failed attempt can be repeated.
std::string Server::OpenStatusListener() {
    if (settings_.StatusAddress.empty() || status_) return {};
    auto status = std::make_unique<StatusListener>(*this);
    std::string reason = status->Open(settings_.StatusAddress, settings_.StatusPort);
    if (reason.empty()) status_ = std::move(status);
    return reason;
}

int Server::StatusPort() const { return status_ ? status_->Port() : 0; }

// The listener goes first, so no new request adds to the history or starts a program while the
// rest is wound up. The save comes after the wait for the programs and so includes what was
// recorded during that time.
TickEvents Server::Stop() {
    if (listener_) listener_->Stop();
    plugins_.EndAll(std::chrono::milliseconds(settings_.PluginEndGraceMs));
    return history_.SaveHistory(appDir_, true);
}

// The save result is kept and returned at the end, so a failed write does not keep the visitors
// from ageing or the folder from being checked.
TickEvents Server::Tick() {
    TickEvents events = history_.SaveHistory(appDir_);
    visitors_.AgeVisitors();
    plugins_.ReapOrphans();
    // A count of zero writes no line. The shift by 20 turns bytes into MiB: 67108864 is shown as
    // 64.
    if (std::size_t early = visitors_.TakeForgottenEarly())
        monitor_.AddSystemLogLine(std::to_string(early) + (early == 1 ? " visitor" : " visitors") +
                                  " forgotten early, nearest to expiry first: the server keeps at most " +
                                  std::to_string(settings_.MaxVisitors) + " visitors and " +
                                  std::to_string(settings_.MaxVariableBytes >> 20) + " MiB of variables");
    CheckHtmlFolder();
    return events;
}

std::shared_ptr<const BeneathFolder> Server::HtmlFolder() {
    {
        std::lock_guard lock(htmlMutex_);
        // Never empty: the constructor opened it.
        if (htmlFolder_->Valid()) return htmlFolder_;
    }
    // Called without htmlMutex_, which it locks itself and which is not recursive. The folder
    // returned afterwards may still be an invalid one, but the pointer is not null.
    CheckHtmlFolder();
    std::lock_guard lock(htmlMutex_);
    return htmlFolder_;
}

// Compares the device and inode behind the path with those of the folder held. A folder swapped in
// by a rename has another inode and is opened anew; one that is still missing while the held one
// is invalid is left as it is. The first call finds no folder and opens one.
void Server::CheckHtmlFolder() {
    struct stat info {};
    bool there = ::stat(htmlPath_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    {
        std::lock_guard lock(htmlMutex_);
        if (htmlFolder_ && (there ? htmlFolder_->SameAs(uint64_t(info.st_dev), uint64_t(info.st_ino))
                                  : !htmlFolder_->Valid()))
            return;
    }
    // Opened outside the lock; the requests that hold the old folder finish with it.
    auto folder = std::make_shared<const BeneathFolder>(htmlPath_);
    std::lock_guard lock(htmlMutex_);
    htmlFolder_ = std::move(folder);
}

// The search goes by identity because socket numbers are reused. The lock is held across the
// shutdown, so ClearSlotSocket cannot take the socket out, ahead of its closing, in between. The
// descriptor stays open here, as closing it is left to the connection.
bool Server::CutConnection(ConnectionId connection) {
    if (connection == ConnectionId::None) return false;
    std::lock_guard lock(slotsMutex_);
    for (const ClientSlot& slot : slots_)
        if (slot.Busy && slot.Id == connection && slot.Socket > 0) {
            ::shutdown(slot.Socket, SHUT_RDWR);
            return true;
        }
    return false;
}

int32_t Server::ClientCount() const {
    std::lock_guard lock(countMutex_);
    return clientCount_;
}

// The copy is a picture of one moment. Its Thread pointers may be stale once the lock is released
// and must not be followed.
std::vector<ClientSlot> Server::Slots() const {
    std::lock_guard lock(slotsMutex_);
    return slots_;
}

std::string Server::ClientsText(int32_t count) const {
    return "Clients: " + std::to_string(count) + " / " + std::to_string(settings_.MaxClients);
}

// Both waits share one deadline, so the limit covers them together. The threads come first because
// they hand their sockets to the closer as they end.
bool Server::WaitUntilIdle(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::unique_lock lock(threadsMutex_);
        if (!threadsIdle_.wait_until(lock, deadline, [this] { return liveThreads_ == 0; })) return false;
    }
    return closer_->WaitUntilEmpty(deadline);
}

std::size_t Server::LingeringSockets() const { return closer_->Count(); }

void Server::Linger(int socket) { closer_->Take(socket); }

std::size_t Server::ClientThreadsStarted() const { return workers_->ThreadsStarted(); }

// The new count is returned from under the lock, so the caller shows the number its own step made
// rather than one changed since.
int32_t Server::CountIn() {
    std::lock_guard lock(countMutex_);
    return ++clientCount_;
}

int32_t Server::CountOut() {
    std::lock_guard lock(countMutex_);
    return --clientCount_;
}

// Slot numbers start at 1, so index 0 is returned as 1 and 0 is left to mean that none is free. A
// reserved slot is Busy with a null Thread until FillSlot, which is how ReclaimIdlest recognises
// one held for the next client.
int Server::ReserveSlot() {
    std::lock_guard lock(slotsMutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (!slots_[i].Busy) {
            slots_[i].Busy = true;
            slots_[i].Socket = 0;
            slots_[i].Thread = nullptr;
            slots_[i].LogRow = -1;
            slots_[i].Id = ConnectionId::None;
            return int(i) + 1;
        }
    return 0;
}

ClientActivity::Rule Server::ReclaimRule() const {
    return {settings_.ReclaimIdleMs, settings_.ReclaimMinBytesPerSec, settings_.ReclaimRateWindowMs};
}

// Each slot is judged against the same moment and by the same rule as in ReclaimIdlest. The lock
// keeps a slot's connection in place while its activity is read.
int Server::ReclaimableSlots() const {
    const auto now = ClientActivity::Clock::now();
    std::lock_guard lock(slotsMutex_);
    int count = 0;
    for (const ClientSlot& slot : slots_)
        if (slot.Busy && slot.Thread && slot.Socket > 0 &&
            slot.Thread->Activity().Judge(now, ReclaimRule()).reclaimable)
            ++count;
    return count;
}

// The choice, the mark and the shutdown happen under one lock, so the chosen connection cannot
// release its slot in between. The log line is put together afterwards from copies. One slot that
// is free, reserved or ending makes the whole call return false, since the newcomer can have that
// one.
bool Server::ReclaimIdlest(int clientsWaiting) {
    const auto now = ClientActivity::Clock::now();
    int slotNumber = 0;
    ClientActivity::Judgement chosen;
    std::string peer;
    {
        std::lock_guard lock(slotsMutex_);
        ClientActivity* pick = nullptr;
        int pickSocket = 0;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const ClientSlot& slot = slots_[i];
            // A slot freed since the listener found none free (or one held for the
            // next client) takes the newcomer at the next pause.
            if (!slot.Busy || !slot.Thread) return false;
            ClientActivity& activity = slot.Thread->Activity();
            // One taken back and not ended yet is the newcomer's slot already.
            if (activity.Reclaimed()) return false;
            // A slot whose socket is gone is ending: it is free in a moment.
            if (slot.Socket <= 0) return false;
            ClientActivity::Judgement judgement = activity.Judge(now, ReclaimRule());
            if (!judgement.reclaimable) continue;
            // A silence beats a trickle; the longest silence, then the slowest trickle.
            bool better = !pick || (chosen.slow && !judgement.slow) ||
                          (!chosen.slow && !judgement.slow && judgement.idleMs > chosen.idleMs) ||
                          (chosen.slow && judgement.slow && judgement.bytesPerSec < chosen.bytesPerSec);
            // Silences of 5 and 8 seconds and a trickle of 10 bytes/s lead to the 8 second one;
            // among trickles alone, 10 bytes/s goes before 50. Equal candidates keep the lower
            // slot number.
            if (!better) continue;
            pick = &activity;
            pickSocket = slot.Socket;
            chosen = judgement;
            slotNumber = int(i) + 1;
        }
        // Without a candidate, or when the mark is not granted, no socket is touched and no line
        // is logged.
        if (!pick || !pick->MarkReclaimed()) return false;
        peer = pick->Peer();
        // As the window's cut does: the connection's own thread meets the end at its
        // wait and ends as after a read time-out.
        ::shutdown(pickSocket, SHUT_RDWR);
    }
    // Filled from the judgement that won: 12500 ms of silence reads "after 12.5 s without a byte".
    char why[160];
    if (chosen.slow)
        std::snprintf(why, sizeof why, "at %llu bytes/s over %.1f s of waiting",
                      static_cast<unsigned long long>(chosen.bytesPerSec), double(chosen.windowMs) / 1000.0);
    else
        std::snprintf(why, sizeof why, "after %.1f s without a byte", double(chosen.idleMs) / 1000.0);
    std::string waited = std::to_string(clientsWaiting) + (clientsWaiting == 1 ? " client" : " clients");
    // The peer is known: a connection waits on its client only once it has set up.
    monitor_.AddSystemLogLine("Slot " + std::to_string(slotNumber) + " (" + peer + ") reclaimed " + why + " while " +
                              waited + " waited");
    return true;
}

// Expects a number from ReserveSlot, which starts at 1, and a thread that is not null, as its Id
// is read here. Busy was already set by the reservation.
void Server::FillSlot(int clientId, int socket, Connection* thread) {
    std::lock_guard lock(slotsMutex_);
    ClientSlot& slot = slots_[std::size_t(clientId - 1)];
    slot.Socket = socket;
    slot.Thread = thread;
    slot.Id = thread->Id;
}

// Clearing Busy offers the slot to ReserveSlot again; the other fields are reset under the same
// lock, so no scan sees a free slot with an old connection.
void Server::ReleaseSlot(int clientId) {
    std::lock_guard lock(slotsMutex_);
    ClientSlot& slot = slots_[std::size_t(clientId - 1)];
    slot.Socket = 0;
    slot.Thread = nullptr;
    slot.Busy = false;
    slot.LogRow = -1;
    slot.Id = ConnectionId::None;
}

// Busy and Thread stay set: the slot cannot be given away yet, and ReclaimIdlest sees a socket of
// 0 as a connection about to end.
void Server::ClearSlotSocket(int clientId) {
    std::lock_guard lock(slotsMutex_);
    slots_[std::size_t(clientId - 1)].Socket = 0;
    slots_[std::size_t(clientId - 1)].Id = ConnectionId::None;
}

// A negative socket still gets a log row, but the slot is not told of it. Otherwise slot must be a
// reserved number, because it is used as an index.
int64_t Server::ConnectionBegan(int socket, ConnectionId id, int slot) {
    const int64_t row = monitor_.AddLogRow(std::to_string(socket), id);
    if (socket >= 0) SetSlotLogRow(slot, row);
    monitor_.SetPanelText(Panel::LastClient, "Last ClientID: " + std::to_string(slot));
    return row;
}

void Server::CountedIn(const MonitorTicket& ticket, int32_t count) {
    monitor_.ShowLogRow(ticket.Row);
    monitor_.SetPanelText(Panel::Clients, ClientsText(count));
}

void Server::PeerKnown(const MonitorTicket& ticket, const std::string& peerIP, int peerPort) {
    monitor_.SetLogCell(ticket.Row, LogColumn::From, peerIP);
    monitor_.SetLogCell(ticket.Row, LogColumn::Port, std::to_string(peerPort));
}

void Server::SetUpDone(const MonitorTicket&, const std::string& localIP) {
    monitor_.SetPanelText(Panel::Host, "Host: " + localIP);
}

void Server::StepBegan(const MonitorTicket& ticket, const char* word) {
    monitor_.SetLogCell(ticket.Row, LogColumn::Status, word);
}

void Server::RequestLineRead(const MonitorTicket& ticket, const std::string& method, const std::string& target) {
    monitor_.SetLogCell(ticket.Row, LogColumn::Command, method);
    monitor_.SetLogCell(ticket.Row, LogColumn::Parameter, target);
    monitor_.SetLogCell(ticket.Row, LogColumn::HTTP, HttpWord::Working);
    monitor_.ShowLastLogRow();
}

void Server::TargetKnown(const MonitorTicket& ticket, const std::string& target) {
    monitor_.SetLogCell(ticket.Row, LogColumn::Parameter, target);
}

// Whole kilobytes, rounded down: 1536 of 1048576 bytes reads "1KB / 1024KB".
void Server::BodyMoved(const MonitorTicket& ticket, int64_t received, int64_t length) {
    monitor_.SetLogCell(ticket.Row, LogColumn::HTTP,
                        std::to_string(received / 1024) + "KB / " + std::to_string(length / 1024) + "KB");
}

void Server::BytesSent(const MonitorTicket& ticket, uint64_t bytes) {
    if (ticket.Row >= 0) monitor_.SetLogBytesSent(ticket.Row, bytes);
}

void Server::Ended(const MonitorTicket& ticket, const std::string& result) {
    monitor_.SetLogCell(ticket.Row, LogColumn::HTTP, result);
}

void Server::CountedOut(const MonitorTicket&, int32_t count) { monitor_.SetPanelText(Panel::Clients, ClientsText(count)); }

LogRowCells Server::ConnectionClosed(const MonitorTicket& ticket, uint64_t bytesSent) {
    return monitor_.EndLogRow(ticket.Row, bytesSent);
}

// The status snapshot reads this row number to tell the rows of live connections from finished
// ones.
void Server::SetSlotLogRow(int clientId, int64_t row) {
    std::lock_guard lock(slotsMutex_);
    slots_[std::size_t(clientId - 1)].LogRow = row;
}

// The sink runs on the calling thread, and the counters it may look at already include this
// connection.
void Server::ConnectionEnded(const ConnectionReport& report) {
    counters_.ConnectionEnded(report);
    if (endedSink_) endedSink_(report);
}

// Each call needs one matching ThreadEnded, because the destructor waits without a limit for the
// number to return to zero.
void Server::ThreadStarted() {
    std::lock_guard lock(threadsMutex_);
    ++liveThreads_;
}

void Server::ThreadEnded() {
    std::lock_guard lock(threadsMutex_);
    --liveThreads_;
    // Notified under the lock: once it is released, this object may be gone.
    threadsIdle_.notify_all();
}

}  // namespace velk
