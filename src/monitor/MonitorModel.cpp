/*
 * Keeps a bounded log of connection rows, system log lines and panel texts that several threads
 * may write while others read copies of it. An index is an absolute number, so a base counter
 * turns it into a place in the deque and grows by one with each entry dropped from the front.
 * Writers prepare what they can before taking the lock, change the state, trim it to its limits,
 * release the lock and only then raise the version. The private helpers take no lock themselves
 * and rely on the caller holding it.
 */
#include "monitor/MonitorModel.h"

#include <algorithm>

#include "monitor/LogText.h"

namespace velk {

namespace {

Settings WithRowLimits(std::size_t maxLogRows, std::size_t maxSystemLogLines) {
    Settings settings;
    settings.MaxLogRows = maxLogRows;
    settings.MaxSystemLogLines = maxSystemLogLines;
    return settings;
}

std::size_t RowBytes(const LogRowCells& cells) {
    std::size_t bytes = 0;
    for (const std::string& cell : cells) bytes += cell.size();
    return bytes;
}

}  // namespace

// A limit of zero rows or lines becomes 1, and a negative hold time becomes 0, with which a hold
// has run out as soon as it is set.
MonitorModel::MonitorModel(const Settings& settings)
    : maxLogRows_(settings.MaxLogRows ? settings.MaxLogRows : 1),
      maxSystemLogLines_(settings.MaxSystemLogLines ? settings.MaxSystemLogLines : 1),
      maxCellBytes_(settings.MaxLogCellBytes),
      maxLogBytes_(settings.MaxLogBytes),
      maxSystemLogBytes_(settings.MaxSystemLogBytes),
      holdFor_(std::max(0, settings.SelectionHoldMs)) {}

MonitorModel::MonitorModel(std::size_t maxLogRows, std::size_t maxSystemLogLines)
    : MonitorModel(WithRowLimits(maxLogRows, maxSystemLogLines)) {}

void MonitorModel::DropOldRows() {
    while (rows_.size() > 1 && (rows_.size() > maxLogRows_ || rowBytes_ > maxLogBytes_)) {
        // The bytes are taken off before the row is moved away, because a moved-from row no longer
        // tells its size. Each pop raises rowBase_ by one, so the remaining indexes stay true:
        // with a limit of 3 and rows 10 to 13, row 10 goes and rowBase_ becomes 11.
        rowBytes_ -= RowBytes(rows_.front().cells);
        // The row of a connection still running is set aside: those are few, each cell cut.
        Row& oldest = rows_.front();
        if (oldest.info.Open && oldest.info.Connection != ConnectionId::None)
            liveOldRows_.emplace(rowBase_, std::move(oldest));
        rows_.pop_front();
        ++rowBase_;
    }
}

// Looks in the run of rows first, then among the older rows set aside. The pointer holds only
// under the lock and until rows are dropped or erased.
MonitorModel::Row* MonitorModel::Find(int64_t row) {
    if (Kept(row)) return &rows_[std::size_t(row - rowBase_)];
    auto found = liveOldRows_.find(row);
    return found == liveOldRows_.end() ? nullptr : &found->second;
}

const MonitorModel::Row* MonitorModel::Find(int64_t row) const { return const_cast<MonitorModel*>(this)->Find(row); }

void MonitorModel::SetRowLimit(std::size_t rows) {
    {
        std::lock_guard lock(mutex_);
        maxLogRows_ = rows ? rows : 1;
        DropOldRows();
    }
    // Raised after the change is in place: a reader who sees the new version and then takes the
    // lock finds the change. Raised earlier, it could be noted together with the old content, and
    // the redraw would be missed.
    Changed();
}

void MonitorModel::DropOldLines() {
    while (sysLog_.size() > 1 && (sysLog_.size() > maxSystemLogLines_ || sysLogBytes_ > maxSystemLogBytes_)) {
        sysLogBytes_ -= sysLog_.front().size();
        sysLog_.pop_front();
        ++sysLogBase_;
    }
}

int64_t MonitorModel::AddLogRow(const std::string& id, ConnectionId connection) {
    Row row;
    row.cells.fill(kEmptyCell);
    row.cells[0] = CutLogText(id, maxCellBytes_);
    row.info.Connection = connection;
    row.info.Started = std::chrono::system_clock::now();
    row.startedSteady = std::chrono::steady_clock::now();
    // Measured here because the row is moved into the deque below.
    std::size_t bytes = RowBytes(row.cells);
    int64_t index;
    {
        std::lock_guard lock(mutex_);
        rows_.push_back(std::move(row));
        rowBytes_ += bytes;
        DropOldRows();
        // Computed after the trimming, which does not alter it: each dropped row takes one from
        // the size and adds one to rowBase_. The newest row is never dropped, so the index is
        // valid on return.
        index = rowBase_ + int64_t(rows_.size()) - 1;
    }
    Changed();
    return index;
}

void MonitorModel::SetLogCell(int64_t row, LogColumn column, const std::string& text) {
    // Cut before the lock is taken: the copy of a long target is the costly part.
    std::string cell = CutLogText(text, maxCellBytes_);
    {
        std::lock_guard lock(mutex_);
        Row* found = Find(row);
        if (!found) return;
        std::string& kept = found->cells[std::size_t(column)];
        // Only the run of rows counts against the byte limit.
        if (Kept(row)) rowBytes_ = rowBytes_ - kept.size() + cell.size();
        // The cell must be in place before DropOldRows runs, since that subtracts the sizes it
        // finds in the rows and rowBytes_ has to match them. A longer cell can push out old rows,
        // even the one just written, so neither found nor kept may be used afterwards.
        kept = std::move(cell);
        DropOldRows();
    }
    Changed();
}

std::string MonitorModel::GetLogCell(int64_t row, LogColumn column) const {
    std::lock_guard lock(mutex_);
    const Row* found = Find(row);
    return found ? found->cells[std::size_t(column)] : std::string();
}

void MonitorModel::SetLogBytesSent(int64_t row, uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        Row* found = Find(row);
        if (!found) return;
        found->info.BytesSent = bytes;
    }
    Changed();
}

LogRowCells MonitorModel::EndLogRow(int64_t row, uint64_t bytesSent) {
    // Both clocks are read before the lock, so waiting for it does not lengthen the connection's
    // duration.
    auto ended = std::chrono::system_clock::now();
    auto endedSteady = std::chrono::steady_clock::now();
    LogRowCells cells;
    {
        std::lock_guard lock(mutex_);
        Row* found = Find(row);
        if (!found) return cells;
        // Copied before the row can be erased below. Ending a row again returns its cells if it is
        // still kept, but leaves its end time, duration and byte count alone.
        cells = found->cells;
        if (!found->info.Open) return cells;
        found->info.Open = false;
        found->info.Ended = ended;
        found->info.Duration = endedSteady - found->startedSteady;
        found->info.BytesSent = bytesSent;
        // Set aside while it ran: now it goes as the rows around it went.
        if (!Kept(row)) liveOldRows_.erase(row);
    }
    Changed();
    return cells;
}

LogRowInfo MonitorModel::GetLogRowInfo(int64_t row) const {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    const Row* found = Find(row);
    if (!found) return {};
    const Row& kept = *found;
    LogRowInfo info = kept.info;
    if (info.Open) info.Duration = now - kept.startedSteady;
    return info;
}

LogRowCells MonitorModel::GetLogRow(int64_t row) const {
    std::lock_guard lock(mutex_);
    const Row* found = Find(row);
    return found ? found->cells : LogRowCells{};
}

void MonitorModel::ShowLogRow(int64_t row) {
    {
        std::lock_guard lock(mutex_);
        // A running hold turns the call away without a scroll request or a new version. One that
        // has run out is cleared here, at the next attempt to show a row.
        if (holdUntil_) {
            if (HeldNow(std::chrono::steady_clock::now())) return;
            holdUntil_.reset();
        }
        selected_ = row;
        ++scrollRequests_;
    }
    Changed();
}

void MonitorModel::ShowLastLogRow() {
    {
        // Repeats the steps of ShowLogRow instead of calling it, because the mutex is not
        // recursive and the newest index must be read under the same lock.
        std::lock_guard lock(mutex_);
        if (rows_.empty()) return;
        if (holdUntil_) {
            if (HeldNow(std::chrono::steady_clock::now())) return;
            holdUntil_.reset();
        }
        selected_ = rowBase_ + int64_t(rows_.size()) - 1;
        ++scrollRequests_;
    }
    Changed();
}

void MonitorModel::SetPanelText(int panel, const std::string& text) {
    if (panel < 0 || panel >= kPanels) return;
    {
        std::lock_guard lock(mutex_);
        panels_[std::size_t(panel)] = text;
    }
    Changed();
}

void MonitorModel::AddSystemLogLine(const std::string& line) {
    std::string kept = CutLogText(line, maxCellBytes_);
    {
        std::lock_guard lock(mutex_);
        // The size is added before the move empties the string.
        sysLogBytes_ += kept.size();
        sysLog_.push_back(std::move(kept));
        DropOldLines();
    }
    Changed();
}

int64_t MonitorModel::LogRowBase() const {
    std::lock_guard lock(mutex_);
    return rowBase_;
}

int64_t MonitorModel::LogRowEnd() const {
    std::lock_guard lock(mutex_);
    return rowBase_ + int64_t(rows_.size());
}

std::vector<LogRowCells> MonitorModel::GetLogRows(int64_t first, std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::vector<LogRowCells> result;
    // Only the overlap with the kept run is returned. With rows 5 to 8 kept, first 3 and count 4
    // ask for 3 to 6 and give rows 5 and 6.
    for (int64_t row = std::max(first, rowBase_); row < first + int64_t(count) && Kept(row); ++row)
        result.push_back(rows_[std::size_t(row - rowBase_)].cells);
    return result;
}

std::optional<int64_t> MonitorModel::SelectedRow() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

void MonitorModel::SelectRow(std::optional<int64_t> row) {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        selected_ = row;
        // With rows 0 to 9, picking 8 starts a hold, while picking 9 or clearing the selection
        // ends one.
        bool older = row && !rows_.empty() && *row < rowBase_ + int64_t(rows_.size()) - 1;
        if (older)
            holdUntil_ = now + holdFor_;
        else
            holdUntil_.reset();
    }
    Changed();
}

void MonitorModel::HoldSelection() {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        holdUntil_ = now + holdFor_;
    }
    Changed();
}

void MonitorModel::FollowNewest(std::optional<int64_t> seen) {
    {
        std::lock_guard lock(mutex_);
        // The hold ends even when there is no row to select; in that case the selection stays as
        // it was.
        holdUntil_.reset();
        if (seen)
            selected_ = seen;
        else if (!rows_.empty())
            selected_ = rowBase_ + int64_t(rows_.size()) - 1;
    }
    Changed();
}

bool MonitorModel::SelectionHeld() const {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    return HeldNow(now);
}

uint64_t MonitorModel::ScrollRequests() const {
    std::lock_guard lock(mutex_);
    return scrollRequests_;
}

std::string MonitorModel::GetPanelText(int panel) const {
    if (panel < 0 || panel >= kPanels) return {};
    std::lock_guard lock(mutex_);
    return panels_[std::size_t(panel)];
}

std::array<std::string, kPanels> MonitorModel::GetPanels() const {
    std::lock_guard lock(mutex_);
    return panels_;
}

int64_t MonitorModel::SystemLogBase() const {
    std::lock_guard lock(mutex_);
    return sysLogBase_;
}

int64_t MonitorModel::SystemLogEnd() const {
    std::lock_guard lock(mutex_);
    return sysLogBase_ + int64_t(sysLog_.size());
}

std::vector<std::string> MonitorModel::GetSystemLogLines(int64_t first, std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    int64_t end = sysLogBase_ + int64_t(sysLog_.size());
    // Clipped at both ends like GetLogRows, so lines already dropped are skipped, not returned as
    // empty strings.
    for (int64_t line = std::max(first, sysLogBase_); line < first + int64_t(count) && line < end; ++line)
        result.push_back(sysLog_[std::size_t(line - sysLogBase_)]);
    return result;
}

}  // namespace velk
