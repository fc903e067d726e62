// The connection log, panels and system log that the window shows.
#include <gtest/gtest.h>

#include "monitor/LogText.h"
#include "monitor/MonitorModel.h"
#include "monitor/ServerCounters.h"
#include "support/TestServer.h"

namespace velk {
namespace {

using test::Bytes;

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

// The operator's pick of an older row, or a scroll up, holds the selection where it is:
// new rows neither move it nor scroll, until the newest row is picked, the operator
// asks to follow it, or the hold runs out.
TEST(MonitorModel, OperatorHoldsTheSelectionUntilReleased) {
    Settings settings;
    MonitorModel model(settings);
    for (int i = 0; i < 3; ++i) model.AddLogRow(std::to_string(i));
    model.ShowLastLogRow();
    EXPECT_FALSE(model.SelectionHeld());

    model.SelectRow(0);
    EXPECT_TRUE(model.SelectionHeld());
    const uint64_t scrolls = model.ScrollRequests();
    model.ShowLogRow(model.AddLogRow("3"));
    model.ShowLastLogRow();
    EXPECT_EQ(model.SelectedRow(), 0);
    EXPECT_EQ(model.ScrollRequests(), scrolls);

    model.SelectRow(3);  // the newest row: followed again
    EXPECT_FALSE(model.SelectionHeld());
    model.ShowLogRow(model.AddLogRow("4"));
    EXPECT_EQ(model.SelectedRow(), 4);
    EXPECT_EQ(model.ScrollRequests(), scrolls + 1);

    model.HoldSelection();  // scrolled up, the newest row still selected
    model.ShowLogRow(model.AddLogRow("5"));
    EXPECT_EQ(model.SelectedRow(), 4);
    model.FollowNewest();
    EXPECT_FALSE(model.SelectionHeld());
    EXPECT_EQ(model.SelectedRow(), 5);
    model.SelectRow(std::nullopt);  // nothing selected holds nothing
    EXPECT_FALSE(model.SelectionHeld());

    // A hold that has run out: the next row is shown as ever.
    settings.SelectionHoldMs = 0;
    MonitorModel brief(settings);
    brief.AddLogRow("0");
    brief.AddLogRow("1");
    brief.SelectRow(0);
    EXPECT_FALSE(brief.SelectionHeld());
    brief.ShowLogRow(brief.AddLogRow("2"));
    EXPECT_EQ(brief.SelectedRow(), 2);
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

// A connection that outlives the newest rows still writes its own row, and its row is
// there when it ends; once ended, it drops out like any other.
TEST(MonitorModel, RowsOfLiveConnectionsOutliveTheLimit) {
    MonitorModel model(100, 100);
    int64_t slow = model.AddLogRow("5", ConnectionId{1});
    int64_t quick = model.AddLogRow("6", ConnectionId{2});
    model.SetRowLimit(2);
    for (int i = 0; i < 4; ++i) {
        int64_t row = model.AddLogRow(std::to_string(10 + i), ConnectionId{uint64_t(10 + i)});
        model.EndLogRow(row, 0);
    }
    EXPECT_EQ(model.LogRowBase(), 4);
    EXPECT_EQ(model.GetLogRows(0, 10).size(), 2u);
    model.SetLogCell(slow, LogColumn::Status, "Recv ...");
    model.SetLogCell(quick, LogColumn::HTTP, "200");
    model.SetLogBytesSent(quick, 7);
    EXPECT_EQ(model.GetLogCell(slow, LogColumn::Status), "Recv ...");
    EXPECT_EQ(model.GetLogRowInfo(quick).BytesSent, 7u);
    EXPECT_EQ(model.EndLogRow(quick, 9)[std::size_t(LogColumn::HTTP)], "200");
    EXPECT_EQ(model.GetLogRow(quick)[0], "");  // ended and old: gone
    model.SetLogCell(slow, LogColumn::HTTP, "aborted");
    LogRowCells last = model.EndLogRow(slow, 0);
    EXPECT_EQ(last[0], "5");
    EXPECT_EQ(last[std::size_t(LogColumn::Status)], "Recv ...");
    EXPECT_EQ(last[std::size_t(LogColumn::HTTP)], "aborted");
    EXPECT_EQ(model.GetLogCell(slow, LogColumn::Status), "");
    // A row of no connection drops out as before.
    int64_t plain = model.AddLogRow("7");
    model.AddLogRow("8");
    model.AddLogRow("9");
    EXPECT_EQ(model.GetLogCell(plain, LogColumn::ID), "");
}

// What asks for a row that has dropped out, or for a panel that does not exist, changes
// nothing and reads as empty; an empty log has no newest row to show.
TEST(MonitorModel, RowsThatDroppedOutAndPanelsThatDoNotExistReadEmpty) {
    MonitorModel empty(0, 0);  // limits of nothing keep one row and one line
    empty.ShowLastLogRow();
    empty.FollowNewest();
    EXPECT_EQ(empty.SelectedRow(), std::nullopt);
    EXPECT_EQ(empty.ScrollRequests(), 0u);
    empty.AddLogRow("1");
    empty.AddLogRow("2");
    empty.AddSystemLogLine("a");
    empty.AddSystemLogLine("b");
    EXPECT_EQ(empty.GetLogRows(0, 5).size(), 1u);
    EXPECT_EQ(empty.GetSystemLogLines(0, 5), std::vector<std::string>{"b"});

    MonitorModel model(2, 2);
    const int64_t gone = model.AddLogRow("5", ConnectionId{5});
    model.EndLogRow(gone, 0);
    model.SetRowLimit(0);
    model.AddLogRow("6");
    EXPECT_EQ(model.LogRowBase(), 1);
    model.SetLogBytesSent(gone, 9);
    EXPECT_EQ(model.GetLogRowInfo(gone).Connection, ConnectionId::None);
    EXPECT_EQ(model.GetLogRowInfo(gone).BytesSent, 0u);
    EXPECT_EQ(model.EndLogRow(gone, 9), LogRowCells{});
    EXPECT_EQ(model.GetLogRow(gone), LogRowCells{});
    const uint64_t version = model.Version();
    model.SetPanelText(-1, "ignored");
    model.SetPanelText(kPanels, "ignored");
    EXPECT_EQ(model.Version(), version);
    EXPECT_EQ(model.GetPanelText(-1), "");
    EXPECT_EQ(model.GetPanelText(kPanels), "");
    EXPECT_EQ(model.GetPanels(), (std::array<std::string, kPanels>{}));
}

// A row ends once: a second end changes neither its end nor its bytes, and tells
// nothing new (the model's version stays).
TEST(MonitorModel, RowEndedTwiceKeepsItsFirstEnd) {
    MonitorModel model(10, 10);
    const int64_t row = model.AddLogRow("5", ConnectionId{5});
    model.SetLogCell(row, LogColumn::HTTP, "200");
    EXPECT_EQ(model.EndLogRow(row, 7)[std::size_t(LogColumn::HTTP)], "200");
    const LogRowInfo first = model.GetLogRowInfo(row);
    const uint64_t version = model.Version();
    EXPECT_EQ(model.EndLogRow(row, 99)[std::size_t(LogColumn::HTTP)], "200");
    const LogRowInfo second = model.GetLogRowInfo(row);
    EXPECT_FALSE(second.Open);
    EXPECT_EQ(second.BytesSent, 7u);
    EXPECT_EQ(second.Ended, first.Ended);
    EXPECT_EQ(second.Duration, first.Duration);
    EXPECT_EQ(model.Version(), version);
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

Settings SmallLogs() {
    Settings settings;
    settings.MaxLogCellBytes = 8;
    settings.MaxLogBytes = 88;
    settings.MaxSystemLogBytes = 20;
    return settings;
}

TEST(MonitorModel, CellsAndLinesAreCutWithAMark) {
    struct Case {
        std::string text, kept;
    };
    const Case cases[] = {
        {"", ""}, {"1234567", "1234567"}, {"12345678", "12345678"}, {"123456789", "12345..."},
        {std::string(100000, 'x'), "xxxxx..."},
    };
    MonitorModel model(SmallLogs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        int64_t row = model.AddLogRow(c.text);
        EXPECT_EQ(model.GetLogCell(row, LogColumn::ID), c.kept);
        model.SetLogCell(row, LogColumn::Parameter, c.text);
        EXPECT_EQ(model.GetLogCell(row, LogColumn::Parameter), c.kept);
        model.AddSystemLogLine(c.text);
        EXPECT_EQ(model.GetSystemLogLines(model.SystemLogEnd() - 1, 1).at(0), c.kept);
    }
}

TEST(MonitorModel, TextLimitDropsTheOldestRowsAndLines) {
    MonitorModel model(SmallLogs());
    // A new row holds 3 + 6 * 3 = 21 bytes: four fit in 88, the fifth pushes the first out.
    for (int i = 0; i < 4; ++i) model.AddLogRow("id" + std::to_string(i));
    EXPECT_EQ(model.LogRowBase(), 0);
    model.AddLogRow("id4");
    EXPECT_EQ(model.LogRowBase(), 1);
    // A cell that grows counts too: 84 - 3 + 8 > 88, so row 1 goes and row 2 stays.
    model.SetLogCell(2, LogColumn::Parameter, "/a-long-target");
    EXPECT_EQ(model.LogRowBase(), 2);
    EXPECT_EQ(model.GetLogCell(2, LogColumn::Parameter), "/a-lo...");
    EXPECT_EQ(model.GetLogRows(0, 10).size(), 3u);

    for (const char* line : {"\\a.html", "\\b.html", "\\c.html"}) model.AddSystemLogLine(line);
    EXPECT_EQ(model.SystemLogBase(), 1);  // 3 * 8 bytes > 20
    EXPECT_EQ(model.GetSystemLogLines(0, 5), (std::vector<std::string>{"\\b.html", "\\c.html"}));
    model.AddSystemLogLine(std::string(50, 'z'));  // the newest line stays, cut, whatever the limit
    EXPECT_EQ(model.GetSystemLogLines(0, 5), (std::vector<std::string>{"\\c.html", "zzzzz..."}));
}

TEST(LogText, EscapesControlBytesWithinItsRoom) {
    struct Case {
        std::string text;
        ControlBytes mode;
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {Bytes("a\tb\r\nc\x1b[2J\x07\0\x7f\xff"), ControlBytes::EscapeAll, 100,
         "a\\x09b\\x0D\\x0Ac\\x1B[2J\\x07\\x00\\x7F\xff"},
        {Bytes("a\tb\r\nc\rd\ne\r\r\n\0"), ControlBytes::KeepTabsAndLineEnds, 100,
         "a\tb\r\nc\\x0Dd\\x0Ae\\x0D\r\n\\x00"},
        // A CR that ends the text has no LF after it.
        {"a\r", ControlBytes::KeepTabsAndLineEnds, 100, "a\\x0D"},
        // Cut: never half an escape, and the mark within the limit.
        {std::string(10, '\x01'), ControlBytes::EscapeAll, 12, "\\x01\\x01..."},
        {"abcdefgh", ControlBytes::EscapeAll, 8, "abcdefgh"},
        {"abcdefghi", ControlBytes::EscapeAll, 8, "abcde..."},
        // C1 controls: raw bytes outside a character, and the characters U+0080 to U+009F,
        // byte by byte; other characters and other stray bytes stay.
        {"\x9b" "2J \x9d" "0;t\x07 \x80\x9f", ControlBytes::EscapeAll, 100, "\\x9B2J \\x9D0;t\\x07 \\x80\\x9F"},
        {"\xc2\x9b" "2J\xc2\x9d\xc2\x9c\xc2\x80\xc2\x9f", ControlBytes::KeepTabsAndLineEnds, 100,
         "\\xC2\\x9B2J\\xC2\\x9D\\xC2\\x9C\\xC2\\x80\\xC2\\x9F"},
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xa9\xc3", ControlBytes::EscapeAll, 100,
         "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xa9\xc3"},
        // Bytes 0x80 to 0x9F that follow no lead, or a lead that forms no character.
        {"\xe2\x82 \xed\xa0\x80 \xe0\x80\x80", ControlBytes::EscapeAll, 100,
         "\xe2\\x82 \xed\xa0\\x80 \xe0\\x80\\x80"},
        // Four-byte leads: an overlong form and one beyond Unicode form no character.
        {"\xf0\x8f\xbf\xbf \xf4\x90\x80\x80 \xf4\x8f\xbf\xbf", ControlBytes::EscapeAll, 100,
         "\xf0\\x8F\xbf\xbf \xf4\\x90\\x80\\x80 \xf4\x8f\xbf\xbf"},
        // A limit with no room for the mark keeps what fits.
        {"a\x01" "bcdef", ControlBytes::EscapeAll, 2, "a"},
        // A character is never cut in two.
        {"abcd\xe2\x82\xac" "zz", ControlBytes::EscapeAll, 8, "abcd..."},
        {"a\xc2\x9b" "zzzz", ControlBytes::EscapeAll, 10, "a..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(EscapedLogText(c.text, c.mode, c.limit), c.out);
        EXPECT_LE(EscapedLogText(c.text, c.mode, c.limit).size(), c.limit);
    }
}

TEST(LogText, CutKeepsTheStartAndTheMarkWithinTheLimit) {
    EXPECT_EQ(CutLogText("abcdef", 6), "abcdef");
    EXPECT_EQ(CutLogText("abcdefg", 6), "abc...");
    EXPECT_EQ(CutLogText("abcdefg", 3), "...");
    EXPECT_EQ(CutLogText("abcdefg", 2), "ab");
}

// The counters read a connection's outcome off its row's last words: a code only when it
// is three digits within 100 to 599, anything else counts as closed without an answer.
TEST(ServerCounters, TheRowsLastWordsTellTheOutcome) {
    struct Case {
        int line;
        std::string http;
        ConnectionOutcome outcome;
        int statusCode;
    };
    const Case cases[] = {
        {__LINE__, "200", ConnectionOutcome::Served, 200},
        {__LINE__, "100", ConnectionOutcome::Served, 100},
        {__LINE__, "599", ConnectionOutcome::Served, 599},
        {__LINE__, HttpWord::Aborted, ConnectionOutcome::Aborted, 0},
        {__LINE__, HttpWord::NoTarget, ConnectionOutcome::NoTarget, 0},
        {__LINE__, HttpWord::OtherMethod, ConnectionOutcome::UnknownMethod, 0},
        {__LINE__, HttpWord::Working, ConnectionOutcome::Closed, 0},
        {__LINE__, "---", ConnectionOutcome::Closed, 0},
        {__LINE__, "099", ConnectionOutcome::Closed, 0},
        {__LINE__, "600", ConnectionOutcome::Closed, 0},
        {__LINE__, "2000", ConnectionOutcome::Closed, 0},
        {__LINE__, "20", ConnectionOutcome::Closed, 0},
        {__LINE__, "+20", ConnectionOutcome::Closed, 0},
        {__LINE__, "", ConnectionOutcome::Closed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogRowCells row;
        row[std::size_t(LogColumn::HTTP)] = c.http;
        int statusCode = -1;
        EXPECT_EQ(OutcomeOfRow(row, statusCode), c.outcome);
        EXPECT_EQ(statusCode, c.statusCode);
    }
}

TEST(ServerCounters, EachOutcomeHasItsLabelAndOnlyKnownCodesAreCounted) {
    EXPECT_EQ(OutcomeName(ConnectionOutcome::Served), "served");
    EXPECT_EQ(OutcomeName(ConnectionOutcome::Aborted), "aborted");
    EXPECT_EQ(OutcomeName(ConnectionOutcome::NoTarget), "no_target");
    EXPECT_EQ(OutcomeName(ConnectionOutcome::UnknownMethod), "unknown_method");
    EXPECT_EQ(OutcomeName(ConnectionOutcome::Reclaimed), "reclaimed");
    EXPECT_EQ(OutcomeName(ConnectionOutcome::Closed), "closed");

    ServerCounters counters;
    ConnectionReport served;
    served.outcome = ConnectionOutcome::Served;
    served.statusCode = 404;
    served.bytesReceived = 10;
    served.bytesSent = 30;
    counters.ConnectionEnded(served);
    ConnectionReport closed;  // no code, nothing moved
    counters.ConnectionEnded(closed);
    ConnectionReport odd;  // a code outside the range is counted as a connection only
    odd.outcome = ConnectionOutcome::Reclaimed;
    odd.statusCode = 600;
    counters.ConnectionEnded(odd);
    odd.statusCode = 99;
    counters.ConnectionEnded(odd);
    EXPECT_EQ(counters.Connections(ConnectionOutcome::Served), 1u);
    EXPECT_EQ(counters.Connections(ConnectionOutcome::Closed), 1u);
    EXPECT_EQ(counters.Connections(ConnectionOutcome::Reclaimed), 2u);
    EXPECT_EQ(counters.Requests(404), 1u);
    EXPECT_EQ(counters.Requests(100), 0u);
    EXPECT_EQ(counters.Requests(599), 0u);
    EXPECT_EQ(counters.Requests(99), 0u);
    EXPECT_EQ(counters.Requests(600), 0u);
    EXPECT_EQ(counters.BytesReceived(), 10u);
    EXPECT_EQ(counters.BytesSent(), 30u);
}

}  // namespace
}  // namespace velk
