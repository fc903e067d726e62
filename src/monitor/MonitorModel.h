#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/Settings.h"

namespace velk {

enum class LogColumn { ID = 0, From, Port, Status, Command, Parameter, HTTP };
inline constexpr int kLogColumns = 7;
inline constexpr int kPanels = 5;
// The status panels by what they show.
namespace Panel {
inline constexpr int Port = 0;        // the port the server runs at, or why it cannot bind
inline constexpr int Clients = 1;     // "Clients: n / MaxClients"
inline constexpr int Host = 2;        // the server's own address on the newest connection
inline constexpr int LastClient = 4;  // the slot of the newest connection
}  // namespace Panel
using LogRowCells = std::array<std::string, kLogColumns>;

// Which connection a row stands for. Unlike the socket number in the row's ID cell,
// which the system hands out again once a socket is closed, an identity is never
// given twice in a run. None: a row that stands for no connection.
enum class ConnectionId : uint64_t { None = 0 };

// What a row holds beside its cells: whose it is, when it started and ended, and the
// bytes its connection sent so far.
struct LogRowInfo {
    ConnectionId Connection = ConnectionId::None;
    std::chrono::system_clock::time_point Started{};
    std::chrono::system_clock::time_point Ended{};  // meaningful once Open is false
    bool Open = true;
    // From the start to the end, or to the moment of reading while open (measured on
    // the steady clock, so a change of the wall clock does not make it wrong).
    std::chrono::nanoseconds Duration{0};
    uint64_t BytesSent = 0;
};

// A cell of a connection's row that nothing has been written to yet.
inline constexpr char kEmptyCell[] = "---";

// The words a connection's Status cell shows; the window and the operator read them as
// they are.
namespace StatusWord {
inline constexpr char Connecting[] = "Connecting";
inline constexpr char Receiving[] = "Recv ...";
inline constexpr char ReceivingFile[] = "Recv File";
// An upload's status alternates between these two, so the row shows it is alive.
inline constexpr char ReceivingFileTick[] = "Recv File ...";
inline constexpr char ReceivingFileTock[] = "Recv File ";
inline constexpr char Responding[] = "Responding";
inline constexpr char Sending[] = "Send Data";
inline constexpr char Closed[] = "Closed";
inline constexpr char Aborted[] = "aborted";
}  // namespace StatusWord

// The words of the HTTP cell until a code stands there: the request is being answered;
// its request line named no target; its method is neither GET nor POST; it was aborted.
namespace HttpWord {
inline constexpr char Working[] = "working";
inline constexpr char NoTarget[] = "unknown";
inline constexpr char OtherMethod[] = "???";
inline constexpr const auto& Aborted = StatusWord::Aborted;
}  // namespace HttpWord

// What the server reports about its work: the connection log, the five status panels
// and the system log. One lock guards all of it, held for one operation.
//
// Row and line indexes are absolute: counted from 0 in the order of appending for the
// whole run. Only the newest MaxLogRows rows (MaxSystemLogLines lines) are kept, and
// no more of them than MaxLogBytes (MaxSystemLogBytes) of text; a write to a row that
// has dropped out is ignored and reading it gives empty cells. The row of a connection
// that still runs stays until EndLogRow, however old: it leaves the run of rows that
// GetLogRows reads, but is still written and read by its index. Every cell and line is
// cut to MaxLogCellBytes: a request target may be megabytes long.
class MonitorModel {
public:
    explicit MonitorModel(const Settings& settings);
    MonitorModel(std::size_t maxLogRows, std::size_t maxSystemLogLines);

    // Starts the row's clock.
    int64_t AddLogRow(const std::string& id, ConnectionId connection = ConnectionId::None);
    void SetLogCell(int64_t row, LogColumn column, const std::string& text);
    std::string GetLogCell(int64_t row, LogColumn column) const;
    // The bytes the row's connection has sent so far.
    void SetLogBytesSent(int64_t row, uint64_t bytes);
    // The row's connection has ended, having sent bytes in all; its clock stops. Its
    // cells as they stand.
    LogRowCells EndLogRow(int64_t row, uint64_t bytesSent);
    // Keeps the newest rows rows from now on (at least one), rows of connections still
    // running besides.
    void SetRowLimit(std::size_t rows);
    // A row that has dropped out reads as a row of no connection.
    LogRowInfo GetLogRowInfo(int64_t row) const;
    // The view scrolls down by one row and the row becomes the selected row; nothing
    // while the operator holds the selection.
    void ShowLogRow(int64_t row);
    // ShowLogRow for the newest row, read under the same hold of the lock.
    void ShowLastLogRow();
    void SetPanelText(int panel, const std::string& text);
    void AddSystemLogLine(const std::string& line);

    // Reading, for the window and for tests.
    LogRowCells GetLogRow(int64_t row) const;
    int64_t LogRowBase() const;  // index of the oldest row kept
    int64_t LogRowEnd() const;   // one past the newest row = rows ever added
    // Rows [first, first + count) that are kept, under one hold of the lock.
    std::vector<LogRowCells> GetLogRows(int64_t first, std::size_t count) const;
    std::optional<int64_t> SelectedRow() const;
    // The operator's selection. A row older than the newest holds it there: ShowLogRow
    // then neither moves it nor scrolls, until the operator selects the newest row,
    // asks to follow it (FollowNewest), or SelectionHoldMs pass without a new pick.
    void SelectRow(std::optional<int64_t> row);
    // The operator scrolled away from the newest row: held as by a pick of an older row.
    void HoldSelection();
    // The operator asks to follow the newest row again: it becomes the selected row, or
    // seen does, the newest row the operator saw (a newer one may have come since).
    void FollowNewest(std::optional<int64_t> seen = std::nullopt);
    bool SelectionHeld() const;
    uint64_t ScrollRequests() const;             // ShowLogRow calls so far
    std::string GetPanelText(int panel) const;
    std::array<std::string, kPanels> GetPanels() const;
    int64_t SystemLogBase() const;
    int64_t SystemLogEnd() const;
    std::vector<std::string> GetSystemLogLines(int64_t first, std::size_t count) const;

    // Grows with every change; a reader compares it to decide whether to redraw.
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }

private:
    void Changed() { version_.fetch_add(1, std::memory_order_acq_rel); }
    struct Row {
        LogRowCells cells;
        LogRowInfo info;
        std::chrono::steady_clock::time_point startedSteady;
    };

    bool HeldNow(std::chrono::steady_clock::time_point now) const { return holdUntil_ && now < *holdUntil_; }
    bool Kept(int64_t row) const { return row >= rowBase_ && row < rowBase_ + int64_t(rows_.size()); }
    // The row wherever it is kept, or nullptr.
    Row* Find(int64_t row);
    const Row* Find(int64_t row) const;
    // Drops the oldest rows (lines) while over either limit; the newest always stays.
    void DropOldRows();
    void DropOldLines();

    std::size_t maxLogRows_;
    const std::size_t maxSystemLogLines_;
    const std::size_t maxCellBytes_;
    const std::size_t maxLogBytes_;
    const std::size_t maxSystemLogBytes_;
    mutable std::mutex mutex_;
    std::deque<Row> rows_;
    int64_t rowBase_ = 0;
    // Rows of connections still running that are older than rowBase_: a few.
    std::map<int64_t, Row> liveOldRows_;
    std::size_t rowBytes_ = 0;  // text in the kept rows
    std::optional<int64_t> selected_;
    const std::chrono::milliseconds holdFor_;
    std::optional<std::chrono::steady_clock::time_point> holdUntil_;
    uint64_t scrollRequests_ = 0;
    std::array<std::string, kPanels> panels_;
    std::deque<std::string> sysLog_;
    int64_t sysLogBase_ = 0;
    std::size_t sysLogBytes_ = 0;
    std::atomic<uint64_t> version_{0};
};

}  // namespace velk
