#pragma once

// Item models behind the window's report lists. They only read the shared tables,
// through their public read functions, and never hold a table's lock longer than one
// read.

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "monitor/MonitorModel.h"

namespace velk::window {

// Shown texts are single-byte strings: every byte maps to the character of that
// number, so nothing is lost or changed on the way to the screen.
QString Text(const std::string& bytes);

struct ListColumn {
    QString Caption;
    int Width = 0;  // 0: fitted to the list's width
    Qt::Alignment Alignment = Qt::AlignLeft;
};

// The connection log: one row per row the monitor model keeps. Rows are read only
// when the view draws them, so a log of 100,000 rows costs no more to show than a
// short one.
class LogModel : public QAbstractTableModel {
public:
    explicit LogModel(MonitorModel& monitor, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Takes in rows added and dropped since the last call and marks every shown row
    // as changed. Cheap when the monitor has not changed.
    void Refresh();

    // The view row of a connection-log row, or -1 when it is not shown.
    int ViewRow(int64_t logRow) const;
    int64_t LogRow(int viewRow) const { return base_ + viewRow; }

    static const std::vector<ListColumn>& Columns();

private:
    const LogRowCells& Cells(int64_t logRow) const;

    MonitorModel& monitor_;
    uint64_t version_ = ~uint64_t(0);
    int64_t base_ = 0;  // log row of view row 0
    int64_t end_ = 0;   // one past the newest shown log row
    mutable std::unordered_map<int64_t, LogRowCells> cache_;
};

// A small sorted list (the variables, the visitors). Each row has a key that names
// it for good (its first column, completed where that alone is not unique), so a row
// keeps its place while only its other columns change.
class RowsModel : public QAbstractTableModel {
public:
    RowsModel(std::vector<ListColumn> columns, QObject* parent = nullptr);

    struct Row {
        QString Key;
        QStringList Cells;
    };

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Replaces the rows, already in their shown order. Rows that stay where they were
    // are updated in place; any other change resets the list.
    void SetRows(std::vector<Row> rows);
    QString KeyOf(int row) const { return row >= 0 && row < int(rows_.size()) ? rows_[std::size_t(row)].Key : QString(); }
    int RowOf(const QString& key) const;
    const std::vector<ListColumn>& Columns() const { return columns_; }

private:
    std::vector<ListColumn> columns_;
    std::vector<Row> rows_;
};

}  // namespace velk::window
