#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/Settings.h"
#include "core/activity.h"
#include "http/upload.h"
#include "monitor/AuthorNotes.h"
#include "monitor/History.h"
#include "monitor/ConnectionEvents.h"
#include "monitor/MonitorModel.h"
#include "monitor/ServerCounters.h"
#include "script/plugin.h"
#include "script/site.h"
#include "state/variables.h"
#include "state/visitors.h"
#include "util/beneath.h"
#include "util/file_system.h"

namespace velk {

class Connection;
class Listener;
class ClientWorkers;
class LingeringCloser;
class StatusListener;

struct ClientSlot {
    Connection* Thread = nullptr;  // not owning: the connection's thread owns its record
    int Socket = 0;
    bool Busy = false;
    int64_t LogRow = -1;  // the connection's row in the connection log, once it has one
    // The connection that holds the slot, None while the slot waits for one and from
    // the moment its connection starts to end.
    ConnectionId Id = ConnectionId::None;
};

// The one object that owns everything the threads share. Several may run in one
// process (tests), each with its own app folder and port.
class Server final : public Site, public ConnectionEvents {
public:
    // AppDir (ending in "/"), all slots free, the history lists made.
    explicit Server(std::string appDir, Settings settings = {});
    // The same, with the file work of requests done through files, which must outlive
    // the server (tests give one whose disk fails on purpose).
    Server(std::string appDir, Settings settings, FileSystem& files);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Start: the first status panels, then the listener. False when the port cannot
    // be bound: panel 0 then tells why and BindError() holds the same text.
    bool Start();
    // Binds the listener to port instead, after a Start that could not bind its own
    // (or to try that one again): the same panels and BindError, for port.
    bool Listen(int port);
    // The first port from `from` up that the listener could bind now, 0 when none.
    int FirstFreePort(int from) const;
    // Stop: stops the listener at once, ends the plug-in programs still running
    // (SIGTERM, SIGKILL after PluginEndGraceMs), then writes the history files once more
    // so the last requests reach them; connections are not waited for. Tells, as Tick
    // does, a file that begins to fail or is written again.
    TickEvents Stop();
    // Starts the status listener on StatusAddress:StatusPort (nothing when the address is
    // empty). The reason when it cannot listen there.
    std::string OpenStatusListener();
    // The port the status listener took, 0 without one.
    int StatusPort() const;
    // One timer tick: SaveHistory, then AgeVisitors. Both lists are trimmed, each file is
    // written on its own and the visitors are aged, also when a file cannot be written;
    // such a failure is told once when it starts and once when it ends. Tick and
    // Stop run on one thread at a time.
    TickEvents Tick();

    // Shuts down the socket of the connection, if it is still live; its own thread then
    // meets the end at its next socket operation. A connection that has ended is left
    // alone: its socket number may since belong to another. True when it cut.
    bool CutConnection(ConnectionId connection);

    const Settings& settings() const override { return settings_; }
    const std::string& AppDir() const override { return appDir_; }
    // The HTML folder, opened once and looked at again by each Tick: a folder that was
    // replaced or made meanwhile is opened anew; while there is none, every call tries.
    std::shared_ptr<const BeneathFolder> HtmlFolder() override;
    // The folder HtmlFolder opens: AppDir + "HTML".
    const std::string& HtmlPath() const override { return htmlPath_; }
    int Port() const { return port_; }
    const std::string& BindError() const { return bindError_; }
    MonitorModel& monitor() override { return monitor_; }
    History& history() { return history_; }
    VisitorTable& visitors() override { return visitors_; }
    VariableStore& variables() override { return variables_; }
    PluginRuns& plugins() override { return plugins_; }
    InputFileCount& inputFiles() { return inputFiles_; }
    FileSystem& files() override { return *files_; }
    // What the server has counted since it started; every thread adds to it.
    ServerCounters& counters() override { return counters_; }

    int32_t ClientCount() const;
    std::vector<ClientSlot> Slots() const;
    std::string ClientsText(int32_t count) const;

    // Tells the page author what went wrong at a place ("\\page.velk:3"): one system-log
    // line "place: text", and the same to the note sink, at most once per place and
    // AuthorNoteRepeatMs.
    void NoteForAuthor(const std::string& place, const std::string& text) override;
    // Where the notes go besides the system log (headless: standard error).
    void SetAuthorNoteSink(std::function<void(const std::string&)> sink) { noteSink_ = std::move(sink); }

    // Called with a connection's report when it ends (the headless access log), after
    // the counters have taken it.
    void SetConnectionEndedSink(std::function<void(const ConnectionReport&)> sink) { endedSink_ = std::move(sink); }
    // Waits until no connection thread is running and no ended connection's socket
    // lingers any more; false when the time ran out.
    bool WaitUntilIdle(std::chrono::milliseconds limit);
    // Sockets of ended connections still waiting for their client to close.
    std::size_t LingeringSockets() const;
    // Operating-system threads started for connections so far (they are reused).
    std::size_t ClientThreadsStarted() const;

    // For the connection threads and the listener.
    // A new identity for a connection, never given before in this server's run.
    ConnectionId NewConnectionId() { return ConnectionId(nextConnection_.fetch_add(1, std::memory_order_relaxed)); }
    int32_t CountIn();
    int32_t CountOut();
    // Scan-and-reserve: the lowest free slot's number, or 0 when all are busy.
    int ReserveSlot();
    // With every slot busy and clientsWaiting in the listen queue: shuts down the socket
    // of the connection that waits on its client the longest without a byte, or the
    // slowest below the rate, so it ends as a read time-out ends; one system-log line
    // tells why. Nothing while a slot is free, or an earlier one taken back, or any other
    // connection that is ending, still holds its slot. True when a connection was taken
    // back.
    bool ReclaimIdlest(int clientsWaiting);
    // Busy slots that ReclaimIdlest could take back now.
    int ReclaimableSlots() const;
    // Listener pauses that found every slot busy.
    uint64_t PausesWhileFull() const { return pausesWhileFull_.load(std::memory_order_relaxed); }
    void CountPauseWhileFull() { pausesWhileFull_.fetch_add(1, std::memory_order_relaxed); }
    // The slot takes the socket and the connection of thread.
    void FillSlot(int clientId, int socket, Connection* thread);
    void ReleaseSlot(int clientId);
    // Takes the slot's socket and connection out before the socket is closed, so
    // CutConnection can never reach a number that has since gone to another connection.
    void ClearSlotSocket(int clientId);
    void SetSlotLogRow(int clientId, int64_t row);
    // What a connection tells the monitor, shown in its row and the panels.
    int64_t ConnectionBegan(int socket, ConnectionId id, int slot) override;
    void CountedIn(const MonitorTicket& ticket, int32_t count) override;
    void PeerKnown(const MonitorTicket& ticket, const std::string& peerIP, int peerPort) override;
    void SetUpDone(const MonitorTicket& ticket, const std::string& localIP) override;
    void StepBegan(const MonitorTicket& ticket, const char* word) override;
    void RequestLineRead(const MonitorTicket& ticket, const std::string& method, const std::string& target) override;
    void TargetKnown(const MonitorTicket& ticket, const std::string& target) override;
    void BodyMoved(const MonitorTicket& ticket, int64_t received, int64_t length) override;
    void BytesSent(const MonitorTicket& ticket, uint64_t bytes) override;
    void Ended(const MonitorTicket& ticket, const std::string& result) override;
    void CountedOut(const MonitorTicket& ticket, int32_t count) override;
    LogRowCells ConnectionClosed(const MonitorTicket& ticket, uint64_t bytesSent) override;
    // The one place a connection's end is counted and told.
    void ConnectionEnded(const ConnectionReport& report);
    // Takes over the socket of an ended connection whose sending side is shut down, and
    // closes it once the client has closed (or at once when too many linger).
    void Linger(int socket);
    void ThreadStarted();
    void ThreadEnded();
    ClientWorkers& Workers() { return *workers_; }
    int NiceLevel() const { return niceLevel_; }

private:
    // Reopens the HTML folder when its path leads elsewhere now (or the first time).
    void CheckHtmlFolder();
    ClientActivity::Rule ReclaimRule() const;

    Settings settings_;
    DiskFileSystem disk_;
    FileSystem* files_ = &disk_;
    std::string appDir_;
    std::string htmlPath_;
    mutable std::mutex htmlMutex_;  // guards htmlFolder_
    std::shared_ptr<const BeneathFolder> htmlFolder_;
    MonitorModel monitor_;
    History history_;
    VariableStore variables_;
    VisitorTable visitors_;
    PluginRuns plugins_;
    InputFileCount inputFiles_;
    ServerCounters counters_;
    AuthorNotes authorNotes_;

    mutable std::mutex slotsMutex_;
    std::vector<ClientSlot> slots_;
    mutable std::mutex countMutex_;
    int32_t clientCount_ = 0;

    std::atomic<uint64_t> pausesWhileFull_{0};

    std::mutex threadsMutex_;
    std::condition_variable threadsIdle_;
    int liveThreads_ = 0;

    std::function<void(const ConnectionReport&)> endedSink_;
    std::function<void(const std::string&)> noteSink_;
    std::atomic<uint64_t> nextConnection_{1};
    std::unique_ptr<ClientWorkers> workers_;
    std::unique_ptr<LingeringCloser> closer_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<StatusListener> status_;
    int port_ = 0;
    std::string bindError_;
    int niceLevel_ = 0;
};

}  // namespace velk
