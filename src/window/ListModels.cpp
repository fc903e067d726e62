/*
 * Feeds the window's tables from the monitor's log and from prepared rows. LogModel holds only a
 * range of log rows, base_ to end_, and fetches cells through a cache when a view asks; Refresh
 * moves that range and empties the cache. RowsModel owns its rows and compares keys in SetRows to
 * choose between updating in place and a reset. Both announce their changes to the views, which
 * then ask for the data again.
 */
#include "window/ListModels.h"

#include <algorithm>

namespace velk::window {

// The size is passed along, so a NUL byte does not cut the text short.
QString Text(const std::string& bytes) { return QString::fromLatin1(bytes.data(), qsizetype(bytes.size())); }

namespace {

QVariant AlignmentOf(Qt::Alignment alignment) { return QVariant::fromValue(alignment | Qt::AlignVCenter); }

}  // namespace

LogModel::LogModel(MonitorModel& monitor, QObject* parent) : QAbstractTableModel(parent), monitor_(monitor) {}

const std::vector<ListColumn>& LogModel::Columns() {
    // The order must match the cells of LogRowCells, since data uses one column number for both.
    static const std::vector<ListColumn> columns{
        {"ID", 50, Qt::AlignLeft},          {"From", 100, Qt::AlignLeft},      {"Port", 50, Qt::AlignHCenter},
        {"Status", 80, Qt::AlignHCenter},   {"Command", 70, Qt::AlignHCenter}, {"Parameter", 180, Qt::AlignLeft},
        {"HTTP", 110, Qt::AlignHCenter},
    };
    return columns;
}

int LogModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(end_ - base_); }

int LogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kLogColumns; }

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() >= kLogColumns) return {};
    if (role == Qt::TextAlignmentRole) return AlignmentOf(Columns()[std::size_t(index.column())].Alignment);
    if (role != Qt::DisplayRole) return {};
    return Text(Cells(LogRow(index.row()))[std::size_t(index.column())]);
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kLogColumns) return {};
    if (role == Qt::DisplayRole) return Columns()[std::size_t(section)].Caption;
    if (role == Qt::TextAlignmentRole) return AlignmentOf(Columns()[std::size_t(section)].Alignment);
    return {};
}

Qt::ItemFlags LogModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// The reference lasts only until the cache is next cleared, by Refresh or by a later call that
// finds it full.
const LogRowCells& LogModel::Cells(int64_t logRow) const {
    // Read once per refresh: a repaint asks for each shown cell several times.
    if (auto found = cache_.find(logRow); found != cache_.end()) return found->second;
    if (cache_.size() >= 4096) cache_.clear();  // scrolled far while nothing changed
    return cache_.emplace(logRow, monitor_.GetLogRow(logRow)).first->second;
}

void LogModel::Refresh() {
    uint64_t version = monitor_.Version();
    if (version == version_) return;
    // The version is taken before the rows are read, so a change that comes in between is picked
    // up by the next call.
    version_ = version;
    cache_.clear();
    // Read in this order, end is never below base: neither ever goes down.
    int64_t base = monitor_.LogRowBase();
    int64_t end = monitor_.LogRowEnd();

    if (base > base_) {
        // Only rows still shown can be removed. With rows 0 to 9 shown and a new base of 4, view
        // rows 0 to 3 go. With a new base of 15, all ten go, and the empty range then jumps to 15
        // without a signal.
        int64_t dropped = std::min(base, end_) - base_;
        if (dropped > 0) {
            beginRemoveRows({}, 0, int(dropped - 1));
            base_ += dropped;
            endRemoveRows();
        }
        if (base_ < base) base_ = end_ = base;  // all shown rows had gone
    }
    if (end > end_) {
        // View rows count from base_: with base_ 4, end_ 10 and a new end of 12, view rows 6 and 7
        // are inserted. end_ may change only between the begin and end calls.
        beginInsertRows({}, int(end_ - base_), int(end - base_ - 1));
        end_ = end;
        endInsertRows();
    }
    // Rows already shown may have new cells too, so the whole range is marked, not just the added
    // rows.
    if (end_ > base_) Q_EMIT dataChanged(index(0, 0), index(int(end_ - base_ - 1), kLogColumns - 1));
}

// A result of -1 covers both rows already dropped and rows not taken in yet; a caller that must
// tell them apart compares with the end of the shown range.
int LogModel::ViewRow(int64_t logRow) const {
    if (logRow < base_ || logRow >= end_) return -1;
    return int(logRow - base_);
}

RowsModel::RowsModel(std::vector<ListColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

int RowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int RowsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(columns_.size()); }

QVariant RowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size()) || index.column() >= int(columns_.size())) return {};
    if (role == Qt::TextAlignmentRole) return AlignmentOf(columns_[std::size_t(index.column())].Alignment);
    if (role != Qt::DisplayRole) return {};
    // A row with fewer cells than there are columns gives empty text here.
    return rows_[std::size_t(index.row())].Cells.value(index.column());
}

QVariant RowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= int(columns_.size())) return {};
    if (role == Qt::DisplayRole) return columns_[std::size_t(section)].Caption;
    if (role == Qt::TextAlignmentRole) return AlignmentOf(columns_[std::size_t(section)].Alignment);
    return {};
}

Qt::ItemFlags RowsModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void RowsModel::SetRows(std::vector<Row> rows) {
    // The sizes are compared first, because std::equal reads as many entries of rows_ as there are
    // new rows.
    bool samePlaces = rows.size() == rows_.size() &&
                      std::equal(rows.begin(), rows.end(), rows_.begin(),
                                 [](const Row& a, const Row& b) { return a.Key == b.Key; });
    if (!samePlaces) {
        // A reset makes views drop their selection, so a caller that wants to keep it must find
        // the row again with KeyOf and RowOf.
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Unchanged rows send no signal, so they cause no repaint.
        if (rows[i].Cells == rows_[i].Cells) continue;
        rows_[i].Cells = std::move(rows[i].Cells);
        Q_EMIT dataChanged(index(int(i), 0), index(int(i), int(columns_.size()) - 1));
    }
}

int RowsModel::RowOf(const QString& key) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].Key == key) return int(i);
    return -1;
}

}  // namespace velk::window
