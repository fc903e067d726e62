// The connection log, panels and system log that the window shows.
#include <gtest/gtest.h>

#include "monitor/MonitorModel.h"

namespace velk {
namespace {

TEST(MonitorModel, RowsStartWithDashesAndKeepTheirIndex) {
    MonitorModel model(100, 100);
    int64_t first = model.AddLogRow("7");
    int64_t second = model.AddLogRow("9");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    LogRowCells row = model.GetLogRow(first);
    EXPECT_EQ(row[0], "7");
    for (int i = 1; i < kLogColumns; ++i) EXPECT_EQ(row[std::size_t(i)], "---");
    model.SetLogCell(first, LogColumn::Status, "Closed");
    EXPECT_EQ(model.GetLogCell(first, LogColumn::Status), "Closed");
    EXPECT_EQ(model.GetLogCell(second, LogColumn::Status), "---");
}

TEST(MonitorModel, ShowLogRowSelectsAndCountsScrolls) {
    MonitorModel model(100, 100);
    model.AddLogRow("1");
    model.AddLogRow("2");
    EXPECT_FALSE(model.SelectedRow());
    model.ShowLogRow(0);
    EXPECT_EQ(model.SelectedRow(), 0);
    model.ShowLastLogRow();  // the newest row, whoever asks
    EXPECT_EQ(model.SelectedRow(), 1);
    EXPECT_EQ(model.ScrollRequests(), 2u);
}

TEST(MonitorModel, OnlyTheNewestRowsAndLinesAreKept) {
    MonitorModel model(3, 2);
    for (int i = 0; i < 5; ++i) model.AddLogRow(std::to_string(i));
    EXPECT_EQ(model.LogRowBase(), 2);
    EXPECT_EQ(model.LogRowEnd(), 5);
    model.SetLogCell(0, LogColumn::HTTP, "200");  // dropped out: ignored
    EXPECT_EQ(model.GetLogCell(0, LogColumn::HTTP), "");
    EXPECT_EQ(model.GetLogRows(0, 10).size(), 3u);
    EXPECT_EQ(model.GetLogRows(0, 10)[0][0], "2");
    for (const char* line : {"a", "b", "c"}) model.AddSystemLogLine(line);
    EXPECT_EQ(model.SystemLogBase(), 1);
    EXPECT_EQ(model.GetSystemLogLines(0, 5), (std::vector<std::string>{"b", "c"}));
}

TEST(MonitorModel, PanelsAndVersion) {
    MonitorModel model(10, 10);
    uint64_t version = model.Version();
    model.SetPanelText(1, "Clients: 0 / 16");
    model.SetPanelText(7, "ignored");
    EXPECT_GT(model.Version(), version);
    EXPECT_EQ(model.GetPanels()[1], "Clients: 0 / 16");
    EXPECT_EQ(model.GetPanelText(3), "");
}

}  // namespace
}  // namespace velk
