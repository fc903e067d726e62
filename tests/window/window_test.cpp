// The monitor window with real widgets over a real server on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolTip>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window/MainWindow.h"
#include "window/Fonts.h"
#include "support/Capabilities.h"
#include "support/TestServer.h"

namespace velk::test {
namespace {

// Generous: a condition that holds at all holds long before this.
constexpr int kLimitMs = 30000;

// qWaitFor runs the event loop between its checks, so refreshes, timers and layouts go on while a
// test waits; a plain sleep would hold them all up. The condition is called on the test's own
// thread, which is the window's thread, and may therefore read widgets. It returns true as soon as
// the condition holds and false once the limit has passed.
template <class Condition>
bool WaitFor(Condition condition) {
    return QTest::qWaitFor(condition, kLimitMs);
}

// The tests also ask for rows that have not arrived yet. Qt's default index() is then invalid and
// its data becomes an empty string, so a wait on such a cell goes on until the row is there.
QString Cell(QTableView* list, int row, int column) { return list->model()->index(row, column).data().toString(); }

QStringList RowOf(QTableView* list, int row) {
    QStringList cells;
    for (int column = 0; column < list->model()->columnCount(); ++column) cells << Cell(list, row, column);
    return cells;
}

QStringList Rows(QTableView* list) {
    QStringList rows;
    for (int row = 0; row < list->model()->rowCount(); ++row) rows << RowOf(list, row).join('|');
    return rows;
}

QStringList Captions(QTableView* list) {
    QStringList captions;
    for (int column = 0; column < list->model()->columnCount(); ++column)
        captions << list->model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    return captions;
}

// Gives -1 both when nothing and when more than one row is selected. The number counts from the
// top of the view. It equals the log row number only until old rows are dropped: with log rows 3
// to 7 kept, log row 6 is view row 3.
int SelectedViewRow(QTableView* list) {
    QModelIndexList rows = list->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows.front().row() : -1;
}

// The client's own end of the connection has the port that the server sees as its peer, so this is
// what the log's Port column should show. The address holds it in network byte order, hence ntohs.
int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Tells whether something listens on the loopback port. The socket is closed before returning, so
// a probe that got through does not stay on as a client of the server.
bool CanConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

Settings WindowSettings() {
    Settings settings = TestSettings();
    // Ticks come only from the tests, by calling the handler.
    settings.TimerIntervalMs = 3600 * 1000;
    return settings;
}

class WindowTest : public ::testing::Test {
protected:
    void Open(Settings settings = WindowSettings(), bool askOnBindFailure = false) {
        server_ = std::make_unique<Server>(dir_.AppDir(), settings);
        window_ = std::make_unique<MainWindow>(*server_, askOnBindFailure);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        ASSERT_GT(server_->Port(), 0);
    }
    void TearDown() override {
        window_.reset();
        server_.reset();
    }

    MainWindow& window() { return *window_; }
    Server& server() { return *server_; }
    int port() { return server_->Port(); }

    // ReadAll ends when the server closes the connection, so the response is complete on return.
    // The window may not have shown it yet, which is why the tests wait for cells afterwards. No
    // widget is touched here, and so the load tests can call this from their own threads.
    std::string Get(const std::string& target) {
        RawClient client(port());
        client.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return client.ReadAll();
    }

    TempAppDir dir_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, ComponentsCarryTheirTextsAndSizes) {
    Open();
    MainWindow& f = window();
    EXPECT_EQ(f.windowTitle(), "Velk - Server");
    EXPECT_EQ(f.frameGeometry().size(), QSize(800, 465));
    const int inside = f.width();
    EXPECT_EQ(Captions(f.Log), QStringList({"ID", "From", "Port", "Status", "Command", "Parameter", "HTTP"}));
    EXPECT_EQ(Captions(f.VarList), QStringList({"Variablename", "Value", "IP"}));
    EXPECT_EQ(Captions(f.IPList), QStringList({"IP", "Timeout"}));
    EXPECT_EQ(f.CloseServerButton->text(), "Close Server");
    EXPECT_EQ(f.CloseSocketButton->text(), "Close Socket");
    EXPECT_EQ(f.ShowRequestsButton->text(), "Show Requests");
    EXPECT_EQ(f.RequestsCaption->text(), " Last Requests:");
    EXPECT_EQ(f.ResponsesCaption->text(), "Last Responsens:  ");
    EXPECT_EQ(f.Timer->interval(), server().settings().TimerIntervalMs);
    EXPECT_TRUE(f.Timer->isActive());

    const std::vector<int> logWidths{50, 100, 50, 80, 70, 180, 110};
    for (int column = 0; column < int(logWidths.size()); ++column)
        EXPECT_EQ(f.Log->horizontalHeader()->sectionSize(column), logWidths[std::size_t(column)]) << column;
    EXPECT_EQ(f.IPList->horizontalHeader()->sectionSize(0), 100);
    EXPECT_EQ(f.IPList->horizontalHeader()->sectionSize(1), 100);

    struct Size {
        const char* name;
        QWidget* widget;
        int width;  // 0: not fixed
        int height;
    };
    const std::vector<Size> sizes{
        {"Bar", f.Bar, inside, 19},           {"SystemLogPane", f.SystemLogPane, inside, 66},  {"HistoryPane", f.HistoryPane, inside, 97},
        {"TablesPane", f.TablesPane, inside, 104},    {"HistoryCaption", f.HistoryCaption, 0, 17},    {"ButtonPane", f.ButtonPane, 123, 0},
        {"IPList", f.IPList, 229, 104},    {"ResLog", f.ResLog, 395, 0},   {"CloseServerButton", f.CloseServerButton, 121, 25},
        {"CloseSocketButton", f.CloseSocketButton, 121, 25}, {"ShowRequestsButton", f.ShowRequestsButton, 121, 25},
        {"Bar panel 1", f.Bar->Panel(1), 100, 0},
        {"Bar panel 2", f.Bar->Panel(2), 120, 0}, {"Bar panel 3", f.Bar->Panel(3), 150, 0},
        // The first panel is 120 wide, or as wide as a five-digit port needs.
        {"Bar panel 4", f.Bar->Panel(4), inside - 370 - f.Bar->Panel(0)->width(), 0},
    };
    for (const Size& size : sizes) {
        if (size.width) {
            EXPECT_EQ(size.widget->width(), size.width) << size.name;
        }
        if (size.height) {
            EXPECT_EQ(size.widget->height(), size.height) << size.name;
        }
    }
    // Docked from the bottom up: Bar, SystemLogPane, HistoryPane, TablesPane; the log and buttons above.
    EXPECT_EQ(f.Bar->geometry().bottom(), f.height() - 1);
    EXPECT_EQ(f.SystemLogPane->geometry().bottom() + 1, f.Bar->geometry().top());
    EXPECT_EQ(f.HistoryPane->geometry().bottom() + 1, f.SystemLogPane->geometry().top());
    EXPECT_EQ(f.TablesPane->geometry().bottom() + 1, f.HistoryPane->geometry().top());
    EXPECT_EQ(f.LogPane->geometry().bottom() + 1, f.TablesPane->geometry().top());
    EXPECT_EQ(f.ButtonPane->geometry().right(), f.width() - 1);
    EXPECT_EQ(f.LogPane->geometry().right() + 1, f.ButtonPane->geometry().left());
    EXPECT_LT(f.CloseServerButton->y(), f.CloseSocketButton->y());
    EXPECT_LT(f.CloseSocketButton->y(), f.ShowRequestsButton->y());
    EXPECT_GE(f.Bar->Panel(0)->width(), 120);
    for (QToolButton* button : {f.CloseServerButton, f.CloseSocketButton, f.ShowRequestsButton})
        EXPECT_FALSE(button->toolTip().isEmpty()) << button->text().toStdString();
}

TEST_F(WindowTest, StatusPanelsFollowTheServer) {
    Open();
    StatusBar* bar = window().Bar;
    auto panels = [&] {
        QStringList texts;
        for (int i = 0; i < kPanels; ++i) texts << bar->PanelText(i);
        return texts;
    };
    const QString running = QString("Running at Port: %1").arg(port());
    EXPECT_EQ(panels(), QStringList({running, "Clients: 0 / 16", "", "", ""}));
    // A five-digit port does not fit the panel's 120 px: its tooltip holds it whole.
    EXPECT_EQ(bar->Panel(0)->toolTip(), running);

    RawClient client(port());
    client.Send("GET /slow HTTP/1.1\r\n");
    const QStringList live{running, "Clients: 1 / 16", "Host: 127.0.0.1", "", "Last ClientID: 1"};
    EXPECT_TRUE(WaitFor([&] { return panels() == live; })) << panels().join(" | ").toStdString();
    client.Send("\r\n");
    client.ReadAll();
    const QStringList ended{running, "Clients: 0 / 16", "Host: 127.0.0.1", "", "Last ClientID: 1"};
    EXPECT_TRUE(WaitFor([&] { return panels() == ended; })) << panels().join(" | ").toStdString();
}

// A port the user chose (VELK_PORT) and cannot be bound: the window stays open and
// says why, whole, in its first panel and in the system log.
TEST_F(WindowTest, TakenPortLeavesTheWindowOpenWithTheReason) {
    TestServer other;
    Settings settings = WindowSettings();
    settings.ServerPort = other.port();
    Open(settings);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().BindFailureBox(), nullptr);
    const QString whole = QString("Port %1 not available: Address already in use").arg(other.port());
    QLabel* panel = window().Bar->Panel(0);
    EXPECT_EQ(panel->text(), whole);
    EXPECT_EQ(window().Bar->PanelText(1), "Clients: 0 / 16");
    EXPECT_GE(panel->contentsRect().width(), panel->fontMetrics().horizontalAdvance(whole));
    EXPECT_EQ(panel->toolTip(), whole);
    window().RefreshView();
    EXPECT_EQ(window().SysLog->toPlainText(), whole);
}

// Otherwise one question with the whole reason: "Use port N" (the first port free from
// the fallback) serves there, "Retry" tries the same port again, "Quit" ends with 1.
TEST_F(WindowTest, BindFailureAsksToUseAFreePortRetryOrQuit) {
    struct Case {
        const char* answer;
        bool freeFirst;  // the taken port is let go before the answer
        int servedPort;  // 0: the offered one; -1: none
        bool asksAgain;
        bool open;
    };
    const std::vector<Case> cases{
        {"Use port", false, 0, false, true},
        {"Retry", false, -1, true, true},
        {"Retry", true, 1, false, true},
        {"Quit", false, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.freeFirst ? ", port let go" : ""));
        auto other = std::make_unique<TestServer>();
        const int taken = other->port();
        Settings settings = WindowSettings();
        settings.ServerPort = taken;
        settings.FallbackPortFrom = taken;  // taken itself: the offer is a later one
        Open(settings, true);
        QMessageBox* box = window().BindFailureBox();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(WaitFor([&] { return box->isVisible(); }));
        EXPECT_EQ(box->text(), QString("Port %1 not available: Address already in use").arg(taken));
        QStringList buttons;
        QAbstractButton* chosen = nullptr;
        int offered = 0;
        for (QAbstractButton* button : box->buttons()) {
            buttons << button->text();
            if (button->text().startsWith(c.answer)) chosen = button;
            if (button->text().startsWith("Use port ")) offered = button->text().mid(9).toInt();
        }
        EXPECT_EQ(buttons.size(), 3) << buttons.join(", ").toStdString();
        EXPECT_TRUE(buttons.contains("Retry") && buttons.contains("Quit")) << buttons.join(", ").toStdString();
        EXPECT_GT(offered, taken);
        ASSERT_NE(chosen, nullptr);
        if (c.freeFirst) other.reset();

        QTest::mouseClick(chosen, Qt::LeftButton);
        const int served = c.servedPort == 0 ? offered : c.servedPort == 1 ? taken : 0;
        if (served) {
            ASSERT_TRUE(WaitFor([&] { return window().Bar->PanelText(0) == QString("Running at Port: %1").arg(served); }))
                << window().Bar->PanelText(0).toStdString();
            EXPECT_EQ(server().Port(), served);
            RawClient client(served);
            client.Send("GET /nothing HTTP/1.1\r\n\r\n");
            EXPECT_FALSE(client.ReadAll().empty());
            EXPECT_EQ(window().BindFailureBox(), nullptr);
        }
        if (c.asksAgain) {
            EXPECT_TRUE(WaitFor([&] { return window().BindFailureBox() && window().BindFailureBox()->isVisible(); }));
            EXPECT_EQ(window().Bar->PanelText(0), QString("Port %1 not available: Address already in use").arg(taken));
        }
        EXPECT_EQ(window().isVisible(), c.open);
        EXPECT_EQ(window().ExitStatus(), c.open ? 0 : 1);
        TearDown();
    }
}

TEST(DesktopEntryName, ComesFromTheProgramsFolder) {
    const std::vector<std::pair<std::string, QString>> cases{
        {"/home/ann/velk-server/", "velk-server-home-ann-velk-server"},
        {"/opt/Velk Server 2/", "velk-server-opt-Velk-Server-2"},
        {"/srv/w\xc3\xa9" "b//x/", "velk-server-srv-w-b-x"},
        {"/", "velk-server"},
        {"/home/ann/my_site~/", "velk-server-home-ann-my-site"},
    };
    for (const auto& [folder, name] : cases) EXPECT_EQ(DesktopEntryName(folder), name) << folder;
}

// Both messages name port 81, so the advice hangs on the reason alone: "Permission denied" brings
// it, "Address already in use" comes back as it was. The program's path goes into the command,
// ready to be copied.
TEST(BindAdvice, APortThatNeedsTheRightToBindItSaysHowToAllowIt) {
    const QString program = "/home/ann/velk-server/velk-server";
    EXPECT_EQ(BindAdvice("Port 81 not available: Address already in use", program),
              QStringList({"Port 81 not available: Address already in use"}));
    // In short lines, the command on one of its own: the system log does not wrap.
    EXPECT_EQ(BindAdvice("Port 81 not available: Permission denied", program),
              QStringList({"Port 81 not available: Permission denied",
                           "Ports below 1024 need root or the right to bind them. To allow it:",
                           "  sudo setcap cap_net_bind_service=+ep /home/ann/velk-server/velk-server",
                           "or set VELK_PORT to a port from 1024 up."}));
}

TEST_F(WindowTest, ServedRequestRowEndsClosedAnd200AndIsSelected) {
    Open();
    dir_.Write("HTML/page.html", "<p>page</p>");
    RawClient client(port());
    const int clientPort = LocalPort(client.fd());
    client.Send("GET /page.html?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(HeadOf(client.ReadAll()).substr(0, 17), "HTTP/1.1 200 OK\r\n");

    QTableView* log = window().Log;
    ASSERT_TRUE(WaitFor([&] { return Cell(log, 0, 3) == "Closed"; })) << RowOf(log, 0).join('|').toStdString();
    QStringList row = RowOf(log, 0);
    EXPECT_EQ(row.mid(1), QStringList({"127.0.0.1", QString::number(clientPort), "Closed", "GET ", "/page.html?x=1", "200"}));
    bool number = false;
    EXPECT_GT(row[0].toInt(&number), 0);
    EXPECT_TRUE(number) << row[0].toStdString();
    EXPECT_EQ(log->model()->rowCount(), 1);
    EXPECT_EQ(SelectedViewRow(log), 0);
}

TEST_F(WindowTest, LogScrollsToFollowTheNewestRow) {
    Open();
    dir_.Write("HTML/n.html", "n");
    const int requests = 40;
    for (int i = 0; i < requests; ++i) Get("/n.html?" + std::to_string(i));
    QTableView* log = window().Log;
    ASSERT_TRUE(WaitFor([&] { return log->model()->rowCount() == requests && Cell(log, requests - 1, 3) == "Closed"; }));
    window().RefreshView();
    QModelIndex newest = log->model()->index(requests - 1, 0);
    EXPECT_TRUE(log->viewport()->rect().intersects(log->visualRect(newest)));
    EXPECT_GT(log->verticalScrollBar()->value(), 0);
    EXPECT_EQ(SelectedViewRow(log), requests - 1);
    EXPECT_EQ(Cell(log, requests - 1, 5), QString("/n.html?%1").arg(requests - 1));
}

// A row that is only partly visible counts as in view. A negative row, as rowCount() - 1 is for an
// empty list, counts as not in view.
bool RowInView(QTableView* list, int row) {
    return row >= 0 && list->viewport()->rect().intersects(list->visualRect(list->model()->index(row, 0)));
}

// Under a steady stream of requests every refresh shows a selected row, and the newest
// row stays in view while the log follows it.
TEST_F(WindowTest, SelectionAndNewestRowStayInViewUnderLoad) {
    Open();
    dir_.Write("HTML/n.html", "n");
    QTableView* log = window().Log;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            while (!stop) Get("/n.html");
        });
    ASSERT_TRUE(WaitFor([&] { return log->model()->rowCount() > 20; }));
    int unselected = 0, selectionHidden = 0, newestHidden = 0;
    for (int refresh = 0; refresh < 100; ++refresh) {
        window().RefreshView();
        QTest::qWait(2);  // lets the view lay out and paint, as between two frames
        int selected = SelectedViewRow(log);
        if (selected < 0) ++unselected;
        else if (!RowInView(log, selected)) ++selectionHidden;
        if (!RowInView(log, log->model()->rowCount() - 1)) ++newestHidden;
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(unselected, 0);
    EXPECT_EQ(selectionHidden, 0);
    EXPECT_EQ(newestHidden, 0);
}

// Under a steady stream of requests the operator's pick of an older row stays selected
// and in its place, and "Close Socket" acts on it; End follows the newest row again.
TEST_F(WindowTest, OperatorsPickHoldsUnderLoadUntilEnd) {
    Settings settings = WindowSettings();
    settings.SelectionHoldMs = 3600 * 1000;  // only End ends this hold, however slow the build
    Open(settings);
    dir_.Write("HTML/n.html", "n");
    QTableView* log = window().Log;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            while (!stop) Get("/n.html");
        });
    ASSERT_TRUE(WaitFor([&] { return log->model()->rowCount() > 40; }));
    window().RefreshView();
    QTest::qWait(2);
    const int picked = log->rowAt(log->viewport()->height() / 2);
    ASSERT_GE(picked, 0);
    ASSERT_LT(picked, log->model()->rowCount() - 1);
    const QString pickedCells = RowOf(log, picked).mid(0, 3).join('|');
    QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, log->visualRect(log->model()->index(picked, 1)).center());
    const int scroll = log->verticalScrollBar()->value();
    const int rowsBefore = log->model()->rowCount();
    int moved = 0, scrolled = 0;
    for (int refresh = 0; refresh < 100; ++refresh) {
        window().RefreshView();
        QTest::qWait(2);
        if (SelectedViewRow(log) != picked || server().monitor().SelectedRow() != std::optional<int64_t>(picked)) ++moved;
        if (log->verticalScrollBar()->value() != scroll) ++scrolled;
    }
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(scrolled, 0);
    EXPECT_EQ(RowOf(log, picked).mid(0, 3).join('|'), pickedCells);
    ASSERT_GT(log->model()->rowCount(), rowsBefore) << "no new rows came in while held";

    // End: the newest row is selected, shown, and followed from then on.
    QTest::keyClick(log, Qt::Key_End);
    EXPECT_FALSE(server().monitor().SelectionHeld());
    int unfollowed = 0;
    for (int refresh = 0; refresh < 20; ++refresh) {
        window().RefreshView();
        // Judged on what this refresh did, before events let more rows in: the selection
        // is at most one row a client behind the newest, and the newest row is shown.
        const int newest = log->model()->rowCount() - 1;
        if (SelectedViewRow(log) < newest - 4 || !RowInView(log, newest)) ++unfollowed;
        QTest::qWait(2);
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(unfollowed, 0);
}

// A scroll up holds too; so does the pick, and either hold ends after the set time with
// no further pick: the next row is selected and scrolled to as before.
TEST_F(WindowTest, ScrollUpHoldsAndTheHoldEndsWithoutAPick) {
    Settings settings = WindowSettings();
    settings.SelectionHoldMs = 200;
    Open(settings);
    MonitorModel& monitor = server().monitor();
    QTableView* log = window().Log;
    auto newRow = [&] { monitor.ShowLogRow(monitor.AddLogRow("r")); window().RefreshView(); };
    for (int i = 0; i < 60; ++i) newRow();
    ASSERT_TRUE(WaitFor([&] { return RowInView(log, 59) && SelectedViewRow(log) == 59; }));

    QWheelEvent wheel(QPointF(10, 10), log->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(log->viewport(), &wheel);
    const int scroll = log->verticalScrollBar()->value();
    ASSERT_LT(scroll, log->verticalScrollBar()->maximum());
    EXPECT_TRUE(monitor.SelectionHeld());
    newRow();
    EXPECT_EQ(log->verticalScrollBar()->value(), scroll);
    EXPECT_EQ(SelectedViewRow(log), 59);

    // The hold runs out: new rows are followed again, from the newest.
    ASSERT_TRUE(WaitFor([&] { return !monitor.SelectionHeld(); }));
    newRow();
    EXPECT_EQ(SelectedViewRow(log), 61);
    EXPECT_TRUE(WaitFor([&] { return RowInView(log, 61); }));
}

// The operator's pick stays selected, and where it was scrolled to, while the rows
// around it change.
TEST_F(WindowTest, OperatorsSelectionAndScrollSurviveRefreshes) {
    Open();
    MonitorModel& monitor = server().monitor();
    for (int i = 0; i < 60; ++i) monitor.AddLogRow(std::to_string(i));
    window().RefreshView();
    QTableView* log = window().Log;
    ASSERT_TRUE(WaitFor([&] { return log->verticalScrollBar()->maximum() > 10; }));
    log->verticalScrollBar()->setValue(10);
    QRect row12 = log->visualRect(log->model()->index(12, 1));
    QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, row12.center());
    ASSERT_EQ(SelectedViewRow(log), 12);
    for (int refresh = 0; refresh < 100; ++refresh) {
        monitor.SetLogCell(refresh % 60, LogColumn::Status, refresh % 2 ? "Recv ..." : "Responding");
        window().RefreshView();
        QTest::qWait(0);
        ASSERT_EQ(SelectedViewRow(log), 12) << "refresh " << refresh;
        ASSERT_EQ(log->verticalScrollBar()->value(), 10) << "refresh " << refresh;
    }
}

TEST_F(WindowTest, ShowRequestsTwiceKeepsTheNewestRowInView) {
    Open();
    dir_.Write("HTML/n.html", "n");
    for (int i = 0; i < 40; ++i) Get("/n.html");
    QTableView* log = window().Log;
    ASSERT_TRUE(WaitFor([&] { return log->model()->rowCount() == 40 && Cell(log, 39, 3) == "Closed"; }));
    window().RefreshView();
    ASSERT_TRUE(WaitFor([&] { return RowInView(log, 39); }));

    // Rows that arrive while the history is hidden, in the taller list, are followed too.
    QTest::mouseClick(window().ShowRequestsButton, Qt::LeftButton);
    for (int i = 0; i < 20; ++i) Get("/n.html");
    ASSERT_TRUE(WaitFor([&] { return log->model()->rowCount() == 60 && Cell(log, 59, 3) == "Closed"; }));
    window().RefreshView();
    ASSERT_TRUE(WaitFor([&] { return RowInView(log, 59); }));
    QTest::mouseClick(window().ShowRequestsButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return window().HistoryPane->isVisible() && log->height() == window().LogPane->height(); }));
    QTest::qWait(50);
    EXPECT_TRUE(RowInView(log, 59));
}

// The lists are laid out for Arial's metrics: without Arial a face with the same
// metrics is taken, the rows stay 15 px, and the Status column holds every word.
TEST_F(WindowTest, ListFontKeepsRowsAndStatusWordsInTheirSizes) {
    Open();
    QTableView* log = window().Log;
    const QStringList installed = QFontDatabase::families();
    QString expected;
    for (const QString& family : window::ListFontFamilies())
        if (installed.contains(family, Qt::CaseInsensitive)) {
            expected = family;
            break;
        }
    ASSERT_FALSE(expected.isEmpty()) << "neither Arial nor Liberation Sans is installed (fonts-liberation2)";
    EXPECT_EQ(QFontInfo(log->font()).family(), expected);
    EXPECT_EQ(window::PickFont({"No Such Face"}, false, false).family(),
              QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());

    MonitorModel& monitor = server().monitor();
    for (int i = 0; i < 3; ++i) monitor.AddLogRow(std::to_string(i));
    window().RefreshView();
    for (int row = 0; row < 3; ++row) EXPECT_EQ(log->rowHeight(row), 15) << row;

    const int margin = log->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, log) + 1;
    const int room = log->columnWidth(int(LogColumn::Status)) - 2 * margin;
    EXPECT_EQ(log->columnWidth(int(LogColumn::Status)), 80);
    QFontMetrics metrics(log->font());
    for (const char* word : {"---", "Connecting", "Recv ...", "Recv File", "Recv File ...", "Responding", "Send Data",
                             "Closed", "aborted"})
        EXPECT_LE(metrics.horizontalAdvance(word), room) << word;
}

// Captions, headers and the status bar take the lists' faces where the window's own
// is missing, not the desktop's wider one.
TEST_F(WindowTest, CaptionsHeadersAndStatusBarUseTheListsFaces) {
    Open();
    MainWindow& f = window();
    const QStringList installed = QFontDatabase::families();
    QString expected;
    for (const QString& family : QStringList{"MS Sans Serif"} + window::ListFontFamilies())
        if (installed.contains(family, Qt::CaseInsensitive)) {
            expected = family;
            break;
        }
    ASSERT_FALSE(expected.isEmpty());
    const std::vector<std::pair<const char*, QWidget*>> parts{
        {"caption", f.RequestsCaption}, {"ResponsesCaption", f.ResponsesCaption},  {"Log header", f.Log->horizontalHeader()},
        {"VarList header", f.VarList->horizontalHeader()}, {"IPList header", f.IPList->horizontalHeader()},
        {"panel 0", f.Bar->Panel(0)}, {"panel 4", f.Bar->Panel(4)}};
    for (const auto& [name, widget] : parts) EXPECT_EQ(QFontInfo(widget->font()).family(), expected) << name;
}

// A cut cell shows its whole text as a tooltip; every row of the log tells when it
// started and ended, how long it took and the bytes sent. The long texts take what the
// window gains beyond 800 pixels.
TEST_F(WindowTest, CutCellsAndRowsHaveTooltipsAndLongColumnsTakeTheWidth) {
    Open();
    MainWindow& f = window();
    const std::string longTarget = "/" + std::string(300, 'p') + ".html";
    dir_.Write("HTML/s.html", "short");
    const std::string response = Get("/s.html");
    Get(longTarget);
    server().variables().SetVariable("note=" + std::string(70, 'v'), "127.0.0.1");
    QTableView* log = f.Log;
    ASSERT_TRUE(WaitFor([&] {
        return log->model()->rowCount() == 2 && Cell(log, 1, 3) != "---" && Cell(log, 0, 6) == "200" &&
               !server().monitor().GetLogRowInfo(1).Open && f.VarList->model()->rowCount() == 1;
    }));
    const int parameter = int(LogColumn::Parameter);

    const QString shortTip = f.CellToolTip(log, 0, parameter);
    EXPECT_FALSE(shortTip.contains("/s.html")) << shortTip.toStdString();  // not cut: no text of its own
    EXPECT_TRUE(shortTip.contains("Started: ")) << shortTip.toStdString();
    EXPECT_TRUE(shortTip.contains("Ended: ")) << shortTip.toStdString();
    EXPECT_TRUE(shortTip.contains("Took: ")) << shortTip.toStdString();
    EXPECT_TRUE(shortTip.contains(QString("Bytes sent: %1").arg(response.size()))) << shortTip.toStdString();
    const QString longTip = f.CellToolTip(log, 1, parameter);
    EXPECT_EQ(QString(longTip).remove('\n').left(int(longTarget.size())), QString::fromStdString(longTarget));
    EXPECT_TRUE(f.CellToolTip(f.VarList, 0, 1).remove('\n') == QString(70, 'v'))
        << f.CellToolTip(f.VarList, 0, 1).toStdString();
    EXPECT_EQ(f.CellToolTip(f.VarList, 0, 0), "");  // "note" fits

    // A live row says so.
    RawClient live(port());
    live.Send("GET /s.html HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return log->model()->rowCount() == 3 && Cell(log, 2, 6) == "working"; }));
    EXPECT_TRUE(f.CellToolTip(log, 2, 0).contains("Still open")) << f.CellToolTip(log, 2, 0).toStdString();

    const int frame = f.frameGeometry().width() - f.width();
    const std::vector<int> fixedLogWidths{50, 100, 50, 80, 70, -1, 110};
    for (int width : {800, 1200}) {
        SCOPED_TRACE(width);
        f.resize(width - frame, f.height());
        ASSERT_TRUE(WaitFor([&] { return f.ResLog->width() == width / 2 - 5; }));
        QTest::qWait(0);
        for (int column = 0; column < kLogColumns; ++column)
            EXPECT_EQ(log->columnWidth(column), column == parameter ? 180 + (width - 800) : fixedLogWidths[std::size_t(column)])
                << column;
        QTableView* vars = f.VarList;
        EXPECT_EQ(vars->columnWidth(0), vars->columnWidth(2));
        EXPECT_NEAR(vars->columnWidth(1) - vars->columnWidth(0), width - 800, 2);
        EXPECT_EQ(vars->columnWidth(0) + vars->columnWidth(1) + vars->columnWidth(2), vars->viewport()->width());
    }
    // Wide enough now: the long value is no longer cut.
    EXPECT_EQ(f.CellToolTip(f.VarList, 0, 1), "");
    live.Send("\r\n");
}

TEST_F(WindowTest, LogKeepsOnlyTheRowsTheModelKeeps) {
    Settings settings = WindowSettings();
    settings.MaxLogRows = 5;
    Open(settings);
    MonitorModel& monitor = server().monitor();
    for (int i = 1; i <= 3; ++i) monitor.AddLogRow(std::to_string(i));
    window().RefreshView();
    EXPECT_EQ(Rows(window().Log).size(), 3);
    for (int i = 4; i <= 8; ++i) monitor.AddLogRow(std::to_string(i));
    monitor.SetLogCell(7, LogColumn::Status, "Recv ...");
    monitor.ShowLogRow(6);
    window().RefreshView();
    QStringList ids;
    for (int row = 0; row < window().Log->model()->rowCount(); ++row) ids << Cell(window().Log, row, 0);
    EXPECT_EQ(ids, QStringList({"4", "5", "6", "7", "8"}));
    EXPECT_EQ(RowOf(window().Log, 4), QStringList({"8", "---", "---", "Recv ...", "---", "---", "---"}));
    EXPECT_EQ(SelectedViewRow(window().Log), 3);  // log row 6 is the fourth kept
}

TEST_F(WindowTest, SystemLogMemoKeepsNoMoreTextThanTheModel) {
    Settings settings = WindowSettings();
    settings.MaxSystemLogBytes = 100;
    Open(settings);
    for (int i = 0; i < 30; ++i) server().monitor().AddSystemLogLine("line " + std::to_string(i) + std::string(10, 'x'));
    window().RefreshView();
    server().monitor().AddSystemLogLine("newest");
    window().RefreshView();
    const QString text = window().SysLog->toPlainText();
    EXPECT_LE(text.size(), 100);
    EXPECT_TRUE(text.endsWith("\nnewest")) << text.toStdString();
    EXPECT_TRUE(text.startsWith("line ")) << text.toStdString();  // whole lines dropped

    // Lines the memo shows already go when newer ones pass its room.
    for (int i = 0; i < 4; ++i) server().monitor().AddSystemLogLine("later " + std::to_string(i) + std::string(10, 'y'));
    window().RefreshView();
    const QString later = window().SysLog->toPlainText();
    EXPECT_LE(later.size(), 100);
    EXPECT_TRUE(later.endsWith("\nlater 3yyyyyyyyyy")) << later.toStdString();
    for (const QString& line : later.split('\n'))
        EXPECT_TRUE(QRegularExpression("^(line \\d+x{10}|newest|later \\dy{10})$").match(line).hasMatch())
            << line.toStdString();
}

// The list shows a cut cell's whole text as a tooltip where the pointer rests, and none
// over a cell that shows all of it.
TEST_F(WindowTest, TooltipAppearsOverACutCellOnly) {
    Open();
    dir_.Write("HTML/s.html", "short");
    Get("/s.html");
    Get("/" + std::string(300, 'p') + ".html");
    QTableView* log = window().Log;
    ASSERT_TRUE(WaitFor([&] { return log->model()->rowCount() == 2 && Cell(log, 1, 6) != "---"; }));
    // Both connections have ended: a row's tooltip tells its end and its bytes, which
    // must not change between the hover and the comparison.
    ASSERT_TRUE(WaitFor([&] {
        return !server().monitor().GetLogRowInfo(0).Open && !server().monitor().GetLogRowInfo(1).Open;
    }));
    const int parameter = int(LogColumn::Parameter);
    const auto hover = [&](int row) {
        const QRect cell = log->visualRect(log->model()->index(row, parameter));
        QHelpEvent help(QEvent::ToolTip, cell.center(), log->viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(log->viewport(), &help);
    };
    hover(1);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), window().CellToolTip(log, 1, parameter));
    EXPECT_TRUE(QToolTip::text().contains("pppp")) << QToolTip::text().toStdString();
    // Outside every row, then over a cell that is not cut and has the row's times only.
    QHelpEvent below(QEvent::ToolTip, QPoint(5, log->viewport()->height() - 2),
                     log->viewport()->mapToGlobal(QPoint(5, log->viewport()->height() - 2)));
    QApplication::sendEvent(log->viewport(), &below);
    EXPECT_TRUE(WaitFor([] { return !QToolTip::isVisible(); }));
    hover(0);
    EXPECT_EQ(QToolTip::text(), window().CellToolTip(log, 0, parameter));
    EXPECT_FALSE(QToolTip::text().contains("/s.html")) << QToolTip::text().toStdString();
}

// While one lives, the item model testers' reports are kept instead of printed (and Qt's
// other messages dropped); at its end the handler before it is back, and the test fails
// with every report kept.
class ModelTestFailures {
public:
    ModelTestFailures() {
        current = this;
        previous_ = qInstallMessageHandler(Collect);
    }
    ~ModelTestFailures() {
        qInstallMessageHandler(previous_);
        current = nullptr;
        EXPECT_TRUE(failures_.isEmpty()) << failures_.join("\n").toStdString();
    }
    ModelTestFailures(const ModelTestFailures&) = delete;
    ModelTestFailures& operator=(const ModelTestFailures&) = delete;

private:
    static void Collect(QtMsgType, const QMessageLogContext& context, const QString& message) {
        if (current && context.category && QByteArray(context.category) == "qt.modeltest")
            current->failures_.append(message);
    }

    static inline ModelTestFailures* current = nullptr;
    QStringList failures_;
    QtMessageHandler previous_ = nullptr;
};

// The three lists' models keep Qt's rules for item models (indexes, counts, headers
// and the signals of rows that come, change and go) while the server's tables change.
TEST_F(WindowTest, ListModelsKeepTheRulesOfItemModels) {
    Settings settings = WindowSettings();
    settings.MaxLogRows = 3;
    Open(settings);
    {
        ModelTestFailures modelTest;
        using Tester = QAbstractItemModelTester;
        Tester log(window().Log->model(), Tester::FailureReportingMode::Warning);
        Tester vars(window().VarList->model(), Tester::FailureReportingMode::Warning);
        Tester ips(window().IPList->model(), Tester::FailureReportingMode::Warning);
        MonitorModel& monitor = server().monitor();
        for (int i = 0; i < 5; ++i) {
            monitor.AddLogRow(std::to_string(i));
            window().RefreshView();
        }
        monitor.SetLogCell(4, LogColumn::Status, "Closed");
        window().RefreshView();
        VariableStore& variables = server().variables();
        server().visitors().TouchVisitor("10.0.0.2");
        server().visitors().TouchVisitor("10.0.0.1");
        variables.SetVariable("b=2", "10.0.0.1");
        variables.SetVariable("a=1", "10.0.0.2");
        window().TimerTick();
        variables.SetVariable("b=changed", "10.0.0.1");
        window().TimerTick();
        for (int tick = 0; tick < 180; ++tick) server().Tick();
        window().TimerTick();
        EXPECT_EQ(window().VarList->model()->rowCount(), 0);
        EXPECT_EQ(window().IPList->model()->rowCount(), 0);
        EXPECT_EQ(window().Log->model()->rowCount(), 3);
        // Asked outside what they hold, they answer nothing.
        for (QAbstractItemModel* model : {window().Log->model(), window().VarList->model()}) {
            EXPECT_FALSE(model->headerData(99, Qt::Horizontal).isValid());
            EXPECT_FALSE(model->headerData(-1, Qt::Horizontal).isValid());
            EXPECT_FALSE(model->data(model->index(99, 0)).isValid());
            EXPECT_EQ(model->flags(QModelIndex()), Qt::NoItemFlags);
        }
    }
}

TEST_F(WindowTest, VariablesAndVisitorsTakeTheirSortedPlacesAndCountDown) {
    Open();
    server().visitors().TouchVisitor("192.168.0.9");
    Get("/visit");  // touches 127.0.0.1
    server().visitors().TouchVisitor("10.0.0.7");
    VariableStore& variables = server().variables();
    variables.SetVariable("beta=2", "127.0.0.1");
    variables.SetVariable("alpha=one=1", "10.0.0.7");
    variables.SetVariable("gamma=3", "127.0.0.1");

    QTableView* ips = window().IPList;
    QTableView* vars = window().VarList;
    const QStringList visitors{"10.0.0.7|180", "127.0.0.1|180", "192.168.0.9|180"};
    ASSERT_TRUE(WaitFor([&] { return Rows(ips) == visitors; })) << Rows(ips).join(", ").toStdString();
    const QStringList sorted{"alpha|one=1|10.0.0.7", "beta|2|127.0.0.1", "gamma|3|127.0.0.1"};
    ASSERT_TRUE(WaitFor([&] { return Rows(vars) == sorted; })) << Rows(vars).join(", ").toStdString();

    window().TimerTick();
    EXPECT_EQ(Rows(ips), QStringList({"10.0.0.7|179", "127.0.0.1|179", "192.168.0.9|179"}));
    window().TimerTick();
    EXPECT_EQ(Rows(ips), QStringList({"10.0.0.7|178", "127.0.0.1|178", "192.168.0.9|178"}));

    // A changed value keeps its row; a new name goes to its place; the operator's
    // selection stays on its row.
    vars->selectRow(2);
    variables.SetVariable("BETA=changed", "127.0.0.1");
    variables.SetVariable("delta=4", "10.0.0.7");
    ASSERT_TRUE(WaitFor([&] { return Rows(vars).size() == 4; }));
    EXPECT_EQ(Rows(vars), QStringList({"alpha|one=1|10.0.0.7", "beta|changed|127.0.0.1", "delta|4|10.0.0.7",
                                       "gamma|3|127.0.0.1"}));
    EXPECT_EQ(SelectedViewRow(vars), 3);

    // A visitor that runs out leaves with its variables.
    server().visitors().TouchVisitor("127.0.0.1");
    for (int tick = 0; tick < 178; ++tick) server().Tick();
    window().TimerTick();
    EXPECT_EQ(Rows(ips), QStringList({"127.0.0.1|1"}));
    EXPECT_EQ(Rows(vars), QStringList({"beta|changed|127.0.0.1", "gamma|3|127.0.0.1"}));
}

TEST_F(WindowTest, ShowRequestsTwiceRestoresTheLayout) {
    Open();
    MainWindow& f = window();
    const std::vector<QWidget*> areas{f.LogPane, f.ButtonPane, f.TablesPane, f.HistoryPane, f.SystemLogPane, f.Bar,
                                      f.Log,    f.ReqLog, f.ResLog, f.ShowRequestsButton};
    auto geometries = [&] {
        std::vector<QRect> rects;
        for (QWidget* area : areas) rects.push_back(area->geometry());
        return rects;
    };
    const std::vector<QRect> before = geometries();

    QTest::mouseClick(f.ShowRequestsButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return f.HistoryPane->isHidden() && f.TablesPane->geometry().bottom() + 1 == f.SystemLogPane->y(); }));
    EXPECT_EQ(f.LogPane->height(), before[0].height() + 97);
    EXPECT_EQ(f.ButtonPane->height(), before[1].height() + 97);
    EXPECT_EQ(f.SystemLogPane->geometry(), before[4]);

    QTest::mouseClick(f.ShowRequestsButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return f.HistoryPane->isVisible() && geometries() == before; }));
}

TEST_F(WindowTest, ResLogTakesHalfTheWidthLessFive) {
    Open();
    MainWindow& f = window();
    // Widths count the window's frame, as the rule does.
    const int frame = f.frameGeometry().width() - f.width();
    const std::vector<std::pair<int, int>> cases{{1000, 495}, {801, 395}, {640, 315}, {800, 395}};
    for (auto [width, expected] : cases) {
        f.resize(width - frame, f.height());
        // ReqLog takes the rest once the layout has run.
        EXPECT_TRUE(WaitFor([&, expected = expected] {
            return f.ResLog->width() == expected &&
                   f.ReqLog->width() + f.ResLog->width() == f.HistoryPane->contentsRect().width() &&
                   f.ResLog->geometry().right() == f.HistoryPane->contentsRect().right();
        })) << width << ": " << f.ReqLog->width() << " + " << f.ResLog->width();
    }
}

TEST_F(WindowTest, CloseSocketCutsTheSelectedLiveConnection) {
    Settings settings = WindowSettings();
    settings.ReadTimeoutMs = 600 * 1000;  // only the cut can end these connections
    Open(settings);
    dir_.Write("HTML/second.html", "second");
    QTableView* log = window().Log;
    RawClient first(port());
    first.Send("GET /first HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return Cell(log, 0, 5) == "/first"; }));
    RawClient second(port());
    second.Send("GET /second.html HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return Cell(log, 1, 5) == "/second.html" && SelectedViewRow(log) == 1; }));

    // Nothing selected: the button does nothing.
    server().monitor().SelectRow(std::nullopt);
    window().RefreshView();
    EXPECT_EQ(SelectedViewRow(log), -1);
    QTest::mouseClick(window().CloseSocketButton, Qt::LeftButton);

    // The operator picks the older connection and cuts it.
    QRect firstRow = log->visualRect(log->model()->index(0, 1));
    QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, firstRow.center());
    EXPECT_EQ(server().monitor().SelectedRow(), std::optional<int64_t>(0));
    QTest::mouseClick(window().CloseSocketButton, Qt::LeftButton);

    EXPECT_TRUE(WaitFor([&] { return Cell(log, 0, 3) == "aborted" && Cell(log, 0, 6) == "aborted"; }))
        << RowOf(log, 0).join('|').toStdString();
    EXPECT_EQ(first.ReadAll(), "");

    // The other connection was left alone and is still served.
    EXPECT_EQ(Cell(log, 1, 6), "working");
    second.Send("Host: x\r\n\r\n");
    EXPECT_EQ(HeadOf(second.ReadAll()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(WaitFor([&] { return Cell(log, 1, 3) == "Closed" && Cell(log, 1, 6) == "200"; }));

    // An ended connection's row: the click is ignored.
    log->selectRow(0);
    QTest::mouseClick(window().CloseSocketButton, Qt::LeftButton);
    EXPECT_EQ(RowOf(log, 0).mid(3, 1), QStringList({"aborted"}));
}

// A row that shows selected while the model has moved on to a newer row (the refresh
// that selects it has not come yet) is still the operator's pick when pressed: it holds.
TEST_F(WindowTest, PressOnTheRowThatShowsSelectedIsAPickThatHolds) {
    Open();
    MonitorModel& monitor = server().monitor();
    QTableView* log = window().Log;
    const int64_t older = monitor.AddLogRow("7");
    monitor.ShowLogRow(older);
    window().RefreshView();
    const int64_t newer = monitor.AddLogRow("8");
    window().RefreshView();  // shows the new row, the older one still selected
    monitor.ShowLogRow(newer);
    ASSERT_EQ(SelectedViewRow(log), int(older));

    QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, log->visualRect(log->model()->index(int(older), 1)).center());
    EXPECT_EQ(monitor.SelectedRow(), std::optional<int64_t>(older));
    EXPECT_TRUE(monitor.SelectionHeld());
    monitor.ShowLogRow(monitor.AddLogRow("9"));
    window().RefreshView();
    EXPECT_EQ(SelectedViewRow(log), int(older));

    // A press on the newest row shown lets the selection follow the newest rows again.
    const int newest = log->model()->rowCount() - 1;
    QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, log->visualRect(log->model()->index(newest, 1)).center());
    EXPECT_FALSE(monitor.SelectionHeld());
    EXPECT_EQ(monitor.SelectedRow(), std::optional<int64_t>(monitor.LogRowEnd() - 1));
    monitor.ShowLogRow(monitor.AddLogRow("10"));
    window().RefreshView();
    EXPECT_EQ(SelectedViewRow(log), log->model()->rowCount() - 1);
}

// Socket numbers are handed out again: an ended row that shows the number of a live
// connection stands for its own connection only, and "Close Socket" on it does nothing.
TEST_F(WindowTest, CloseSocketOnAnEndedRowLeavesTheConnectionWithItsNumberAlone) {
    Settings settings = WindowSettings();
    settings.ReadTimeoutMs = 600 * 1000;
    Open(settings);
    dir_.Write("HTML/a.html", "a");
    QTableView* log = window().Log;
    // The live client's socket is made first, so the server's next accept reuses the
    // number of the connection that has just ended (unless something else took it:
    // then once more).
    std::vector<std::unique_ptr<RawClient>> gone;
    std::unique_ptr<RawClient> live;
    int endedRow = -1;
    for (int attempt = 0; attempt < 5 && !live; ++attempt) {
        int prepared = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        gone.push_back(std::make_unique<RawClient>(port()));
        ::shutdown(gone.back()->fd(), SHUT_WR);  // the server closes at once, sending nothing
        EXPECT_EQ(gone.back()->ReadAll(), "");
        ASSERT_TRUE(server().WaitUntilIdle(std::chrono::seconds(30)));
        endedRow = int(server().monitor().LogRowEnd() - 1);
        auto next = std::make_unique<RawClient>(port(), prepared);
        next->Send("GET /a.html HTTP/1.1\r\n");
        ASSERT_TRUE(WaitFor([&] {
            return log->model()->rowCount() == endedRow + 2 && Cell(log, endedRow + 1, 6) == "working";
        }));
        if (Cell(log, endedRow, 0) == Cell(log, endedRow + 1, 0)) live = std::move(next);
    }
    ASSERT_TRUE(live) << "no socket number was reused";
    const int liveRow = endedRow + 1;

    QTest::mouseClick(log->viewport(), Qt::LeftButton, {},
                      log->visualRect(log->model()->index(endedRow, 1)).center());
    ASSERT_EQ(server().monitor().SelectedRow(), std::optional<int64_t>(endedRow));
    QTest::mouseClick(window().CloseSocketButton, Qt::LeftButton);
    EXPECT_EQ(server().ClientCount(), 1);
    live->Send("Host: x\r\n\r\n");
    EXPECT_EQ(HeadOf(live->ReadAll()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(WaitFor([&] { return Cell(log, liveRow, 3) == "Closed" && Cell(log, liveRow, 6) == "200"; }));
}

TEST_F(WindowTest, HistoryMemosShowTheNewestFiveHeadsNewestFirst) {
    Open();
    for (int i = 1; i <= 6; ++i) dir_.Write("HTML/h" + std::to_string(i) + ".html", "head");
    for (int i = 1; i <= 6; ++i) Get("/h" + std::to_string(i) + ".html");
    QString requests;
    for (int i = 6; i >= 2; --i) requests += QString("GET /h%1.html HTTP/1.1\nHost: x\n\n").arg(i);
    EXPECT_TRUE(WaitFor([&] { return window().ReqLog->toPlainText() == requests; }))
        << window().ReqLog->toPlainText().toStdString();
    EXPECT_EQ(window().ReqLog->textCursor().position(), 0);
    EXPECT_FALSE(window().ReqLog->textCursor().hasSelection());

    ASSERT_TRUE(WaitFor([&] { return window().ResLog->toPlainText().count("HTTP/1.1 200 OK\n") == 5; }))
        << window().ResLog->toPlainText().toStdString();
    QString responses = window().ResLog->toPlainText();
    EXPECT_TRUE(responses.startsWith("HTTP/1.1 200 OK\nDate: ")) << responses.toStdString();
    EXPECT_EQ(responses.count("\nConnection: close\nContent-Type: text/html\n\n\n"), 5);
}

TEST_F(WindowTest, SystemLogShowsTheModelsLinesAndTakesNoEnter) {
    Open();
    server().monitor().AddSystemLogLine("\\docs\\index.velk");
    server().monitor().AddSystemLogLine("\\shop\\list.velk");
    window().RefreshView();
    EXPECT_EQ(window().SysLog->toPlainText(), "\\docs\\index.velk\n\\shop\\list.velk");
    server().monitor().AddSystemLogLine("\\third.html");
    window().RefreshView();
    EXPECT_EQ(window().SysLog->toPlainText(), "\\docs\\index.velk\n\\shop\\list.velk\n\\third.html");

    QTest::keyClick(window().SysLog, Qt::Key_Return);
    QTest::keyClick(window().SysLog, Qt::Key_Enter);
    EXPECT_EQ(window().SysLog->toPlainText().count('\n'), 2);
    EXPECT_TRUE(window().ReqLog->isReadOnly());
    EXPECT_FALSE(window().SysLog->isReadOnly());
}

TEST_F(WindowTest, FailedHistoryWriteIsShownOnceAndLeavesTheWindowWorking) {
    Open();
    // A folder where the request file belongs cannot be replaced by a file.
    std::filesystem::create_directory(dir_.path() / "RequestLog.txt");
    server().visitors().TouchVisitor("10.1.1.1");

    window().TimerTick();
    QMessageBox* box = window().TickErrorBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains("RequestLog.txt")) << box->text().toStdString();
    // The rest of the tick ran: the other file is written and the visitors age.
    EXPECT_EQ(Rows(window().IPList), QStringList({"10.1.1.1|179"}));
    EXPECT_TRUE(dir_.Exists("ResponsenLog.txt"));

    // Nothing blocks the window while the message shows.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(window().isEnabled());
    QTest::mouseClick(window().ShowRequestsButton, Qt::LeftButton);
    EXPECT_FALSE(window().HistoryPane->isVisible());
    QTest::mouseClick(window().ShowRequestsButton, Qt::LeftButton);
    EXPECT_TRUE(window().HistoryPane->isVisible());

    // Still failing: no second message, whether the first is open or closed.
    window().TimerTick();
    EXPECT_EQ(window().findChildren<QMessageBox*>().size(), 1);
    box->accept();
    EXPECT_TRUE(WaitFor([&] { return window().TickErrorBox() == nullptr; }));
    window().TimerTick();
    EXPECT_EQ(window().TickErrorBox(), nullptr);
    EXPECT_EQ(Rows(window().IPList), QStringList({"10.1.1.1|177"}));

    // Cleared: a line in the system log, no message.
    std::filesystem::remove(dir_.path() / "RequestLog.txt");
    window().TimerTick();
    EXPECT_EQ(window().TickErrorBox(), nullptr);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "RequestLog.txt"));
    EXPECT_TRUE(window().SysLog->toPlainText().startsWith("Written again: ")) << window().SysLog->toPlainText().toStdString();
    EXPECT_TRUE(window().SysLog->toPlainText().endsWith("RequestLog.txt"));
    window().TimerTick();
    EXPECT_EQ(window().SysLog->toPlainText().count("Written again"), 1);

    // A new failure gets its one message, and "Close Server" still closes under it.
    std::filesystem::remove(dir_.path() / "ResponsenLog.txt");
    std::filesystem::create_directory(dir_.path() / "ResponsenLog.txt");
    Get("/changes-both-files");
    window().TimerTick();
    ASSERT_NE(window().TickErrorBox(), nullptr);
    EXPECT_TRUE(window().TickErrorBox()->text().contains("ResponsenLog.txt"));
    QTest::mouseClick(window().CloseServerButton, Qt::LeftButton);
    EXPECT_FALSE(window().isVisible());
    EXPECT_TRUE(WaitFor([&] { return window().TickErrorBox() == nullptr; }));
    EXPECT_FALSE(CanConnect(port()));
    EXPECT_NE(dir_.Read("RequestLog.txt").find("GET /changes-both-files "), std::string::npos);
}

TEST_F(WindowTest, ClosingWritesTheHistoryFilesOnceMore) {
    Open();
    window().TimerTick();
    EXPECT_EQ(dir_.Read("RequestLog.txt"), "");
    Get("/just-before-closing");
    EXPECT_TRUE(server().WaitUntilIdle(std::chrono::seconds(30)));
    window().close();
    EXPECT_EQ(dir_.Read("RequestLog.txt"), "GET /just-before-closing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(dir_.Read("ResponsenLog.txt").find("HTTP/1.1 404 Not Found"), std::string::npos);
}

TEST_F(WindowTest, CloseServerAndTheCloseBoxStopTheListener) {
    struct Way {
        const char* name;
        void (*close)(MainWindow&);
    };
    const std::vector<Way> ways{
        {"Close Server", [](MainWindow& f) { QTest::mouseClick(f.CloseServerButton, Qt::LeftButton); }},
        {"close box", [](MainWindow& f) { f.close(); }},
    };
    for (const Way& way : ways) {
        Open();
        ASSERT_TRUE(CanConnect(port())) << way.name;
        way.close(window());
        EXPECT_FALSE(window().isVisible()) << way.name;
        EXPECT_FALSE(CanConnect(port())) << way.name;
        TearDown();
    }
}

int FirstUnprivilegedPort() {
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int port = 1024;
    in >> port;
    return port;
}

// A port that needs the right to bind it: the question tells how to allow it, line by
// line as the system log does, and still offers a free port.
TEST_F(WindowTest, BindFailureForALowPortAsksWithTheCommandThatAllowsIt) {
    const int low = FirstUnprivilegedPort() - 1;
    if (low < 1) GTEST_SKIP() << "every port may be bound here";
    // Root may bind every port: the thread that binds the window's listener may not.
    WithoutCapabilities dropped(kBindLowPorts);
    ASSERT_TRUE(dropped.Held());
    Settings settings = WindowSettings();
    settings.ServerPort = low;
    Open(settings, true);
    QMessageBox* box = window().BindFailureBox();
    ASSERT_NE(box, nullptr);
    const QString reason = QString("Port %1 not available: Permission denied").arg(low);
    const QString command = "  sudo setcap cap_net_bind_service=+ep " + QCoreApplication::applicationFilePath();
    EXPECT_EQ(box->text(), reason);
    EXPECT_EQ(box->textFormat(), Qt::RichText);
    EXPECT_EQ(box->informativeText(),
              "<div style=\"white-space:pre\">Ports below 1024 need root or the right to bind them. To allow it:<br>" +
                  command.toHtmlEscaped() + "<br>or set VELK_PORT to a port from 1024 up.</div>");
    EXPECT_EQ(window().SysLog->toPlainText(),
              QStringList({reason, "Ports below 1024 need root or the right to bind them. To allow it:", command,
                           "or set VELK_PORT to a port from 1024 up."})
                  .join('\n'));
    QStringList buttons;
    for (QAbstractButton* button : box->buttons()) buttons << button->text();
    EXPECT_TRUE(buttons.filter(QRegularExpression("^Use port \\d+$")).size() == 1) << buttons.join(", ").toStdString();
}

// No free port from the fallback on: the question offers none and Retry is the default.
// Closing the window under the question closes the question too, and ends with 0.
TEST_F(WindowTest, BindFailureWithNoFreePortOffersRetryAndClosesWithTheWindow) {
    TestServer other;
    Settings settings = WindowSettings();
    settings.ServerPort = other.port();
    settings.FallbackPortFrom = 65536;
    Open(settings, true);
    QPointer<QMessageBox> box = window().BindFailureBox();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(WaitFor([&] { return box->isVisible(); }));
    QStringList buttons;
    for (QAbstractButton* button : box->buttons()) buttons << button->text();
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"Quit", "Retry"}));
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), "Retry");

    window().close();
    EXPECT_FALSE(window().isVisible());
    EXPECT_TRUE(WaitFor([&] { return !box || !box->isVisible(); }));
    EXPECT_EQ(window().ExitStatus(), 0);
}

// A second file that begins to fail while the first one's message is open: the same
// message tells the new reason, no second one opens.
TEST_F(WindowTest, FailureWhileTheMessageIsOpenIsToldInTheSameMessage) {
    Open();
    std::filesystem::create_directory(dir_.path() / "RequestLog.txt");
    window().TimerTick();
    QMessageBox* box = window().TickErrorBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains("RequestLog.txt")) << box->text().toStdString();

    std::filesystem::remove(dir_.path() / "ResponsenLog.txt");
    std::filesystem::create_directory(dir_.path() / "ResponsenLog.txt");
    Get("/changes-both-files");
    window().TimerTick();
    EXPECT_EQ(window().TickErrorBox(), box);
    EXPECT_EQ(window().findChildren<QMessageBox*>().size(), 1);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains("ResponsenLog.txt")) << box->text().toStdString();
}

// A history file that cannot be written when the window closes is told on standard
// error, as the headless program tells it.
TEST_F(WindowTest, FileThatCannotBeWrittenAtTheEndIsToldOnStandardError) {
    Open();
    std::filesystem::create_directory(dir_.path() / "RequestLog.txt");
    Get("/last");
    ASSERT_TRUE(server().WaitUntilIdle(std::chrono::seconds(30)));
    const std::filesystem::path caught = dir_.path() / "stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    std::FILE* file = std::fopen(caught.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ::dup2(::fileno(file), STDERR_FILENO);
    window().close();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(file);
    const std::string said = dir_.Read("stderr.txt");
    EXPECT_EQ(said.rfind("velk-server: ", 0), 0u) << said;
    EXPECT_NE(said.find("RequestLog.txt"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(dir_.Read("ResponsenLog.txt").find("HTTP/1.1 404 Not Found"), std::string::npos);
}

// Hidden and shown again (minimised and restored): the server goes on as it was and
// is not started a second time.
TEST_F(WindowTest, ShownAgainTheWindowKeepsServingOnItsPort) {
    Open();
    const int served = port();
    window().hide();
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    EXPECT_EQ(port(), served);
    EXPECT_EQ(window().BindFailureBox(), nullptr);
    window().RefreshView();
    EXPECT_EQ(window().SysLog->toPlainText(), "");
    EXPECT_EQ(window().Bar->PanelText(0), QString("Running at Port: %1").arg(served));
    EXPECT_FALSE(Get("/nothing").empty());
}

// The operator's keys and clicks in the log: a move with the arrow keys is a pick that
// holds; a click that clears the selection lets the newest rows be followed again, and
// "Close Socket" then has nothing to act on.
TEST_F(WindowTest, KeysPickARowAndAClearedSelectionFollowsTheNewestAgain) {
    Open();
    MonitorModel& monitor = server().monitor();
    QTableView* log = window().Log;
    for (int i = 0; i < 5; ++i) monitor.ShowLogRow(monitor.AddLogRow(std::to_string(i)));
    window().RefreshView();
    ASSERT_EQ(SelectedViewRow(log), 4);
    log->setFocus();
    QTest::keyClick(log, Qt::Key_Up);
    EXPECT_EQ(SelectedViewRow(log), 3);
    EXPECT_EQ(monitor.SelectedRow(), std::optional<int64_t>(3));
    EXPECT_TRUE(monitor.SelectionHeld());
    monitor.ShowLogRow(monitor.AddLogRow("5"));
    window().RefreshView();
    EXPECT_EQ(SelectedViewRow(log), 3);

    const QPoint row3 = log->visualRect(log->model()->index(3, 1)).center();
    QTest::mouseClick(log->viewport(), Qt::LeftButton, Qt::ControlModifier, row3);
    EXPECT_EQ(SelectedViewRow(log), -1);
    EXPECT_EQ(monitor.SelectedRow(), std::nullopt);
    EXPECT_FALSE(monitor.SelectionHeld());
    monitor.ShowLogRow(monitor.AddLogRow("6"));
    window().RefreshView();
    EXPECT_EQ(SelectedViewRow(log), 6);
}

// The operator's own move of the bar that ends at the newest row does not hold the
// selection: new rows are followed as before.
TEST_F(WindowTest, MovingTheBarToTheNewestRowKeepsFollowing) {
    Open();
    MonitorModel& monitor = server().monitor();
    QTableView* log = window().Log;
    auto newRow = [&] { monitor.ShowLogRow(monitor.AddLogRow("r")); window().RefreshView(); };
    for (int i = 0; i < 60; ++i) newRow();
    QScrollBar* bar = log->verticalScrollBar();
    ASSERT_TRUE(WaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_FALSE(monitor.SelectionHeld());
    newRow();
    EXPECT_EQ(SelectedViewRow(log), 60);
    EXPECT_TRUE(WaitFor([&] { return RowInView(log, 60); }));
}

// Rows that came and went between two refreshes, more than the log showed: the list
// shows the rows kept, and the operator's pick that is no longer kept shows nothing.
TEST_F(WindowTest, RowsGoneBeforeARefreshShowedThemLeaveTheKeptOnes) {
    struct Case {
        const char* name;
        int shownBefore;  // rows added and shown first
        int addedAfter;   // then added before the next refresh
        QStringList ids;  // what the list shows then
    };
    const std::vector<Case> cases{
        {"nothing shown yet", 0, 8, {"3", "4", "5", "6", "7"}},
        {"more gone than shown", 3, 10, {"8", "9", "10", "11", "12"}},
        {"some of those shown gone", 3, 4, {"2", "3", "4", "5", "6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = WindowSettings();
        settings.MaxLogRows = 5;
        Open(settings);
        {
            ModelTestFailures modelTest;
            QAbstractItemModelTester tester(window().Log->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
            MonitorModel& monitor = server().monitor();
            QTableView* log = window().Log;
            int next = 0;
            for (; next < c.shownBefore; ++next) monitor.AddLogRow(std::to_string(next));
            window().RefreshView();
            if (c.shownBefore > 0) {
                QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, log->visualRect(log->model()->index(0, 1)).center());
                ASSERT_EQ(monitor.SelectedRow(), std::optional<int64_t>(0));
            }
            for (int i = 0; i < c.addedAfter; ++i, ++next) monitor.AddLogRow(std::to_string(next));
            window().RefreshView();
            QStringList ids;
            for (int row = 0; row < log->model()->rowCount(); ++row) ids << Cell(log, row, 0);
            EXPECT_EQ(ids, c.ids);
            // Not the row the list would move to of its own accord: "Close Socket" acts on
            // the model's selection, never on another row shown selected.
            EXPECT_EQ(SelectedViewRow(log), -1);
        }
        TearDown();
    }
}

// A log longer than the cells the list keeps at hand between two changes: every row
// still reads its own cells, on the way down and back up.
TEST_F(WindowTest, EveryRowOfALongLogReadsItsOwnCells) {
    Open();
    MonitorModel& monitor = server().monitor();
    const int rows = 5000;
    for (int i = 0; i < rows; ++i) monitor.AddLogRow(std::to_string(i));
    window().RefreshView();
    QAbstractItemModel* model = window().Log->model();
    ASSERT_EQ(model->rowCount(), rows);
    int wrong = 0;
    for (int row = 0; row < rows; ++row)
        if (model->index(row, 0).data().toString() != QString::number(row)) ++wrong;
    for (int row = rows - 1; row >= 0; --row)
        if (model->index(row, 0).data().toString() != QString::number(row)) ++wrong;
    EXPECT_EQ(wrong, 0);
}

// A visitor that leaves as another arrives, between two refreshes: the list shows the
// new one, and the operator's selection of the one that left goes with it.
TEST_F(WindowTest, VisitorReplacedBetweenRefreshesTakesTheRowAndTheSelectionGoes) {
    Open();
    VisitorTable& visitors = server().visitors();
    QTableView* ips = window().IPList;
    visitors.TouchVisitor("10.0.0.1");
    window().TimerTick();
    ASSERT_EQ(Rows(ips), QStringList({"10.0.0.1|179"}));
    ips->selectRow(0);
    ASSERT_EQ(SelectedViewRow(ips), 0);
    for (int tick = 0; tick < 178; ++tick) server().Tick();
    visitors.TouchVisitor("10.0.0.2");
    window().TimerTick();
    EXPECT_EQ(Rows(ips), QStringList({"10.0.0.2|179"}));
    EXPECT_EQ(SelectedViewRow(ips), -1);
}

// A line longer than the system log's room stays whole, as the model keeps it.
TEST_F(WindowTest, SystemLogLineLongerThanItsRoomStaysWhole) {
    Settings settings = WindowSettings();
    settings.MaxSystemLogBytes = 100;
    Open(settings);
    const std::string line(150, 'x');
    server().monitor().AddSystemLogLine(line);
    window().RefreshView();
    EXPECT_EQ(window().SysLog->toPlainText().toStdString(), line);
    server().monitor().AddSystemLogLine("short " + line);
    window().RefreshView();
    EXPECT_EQ(window().SysLog->toPlainText().toStdString(), "short " + line);
}

// The system log takes what the operator types, but no line break.
TEST_F(WindowTest, SystemLogTakesTypedNotes) {
    Open();
    server().monitor().AddSystemLogLine("first");
    window().RefreshView();
    window().SysLog->moveCursor(QTextCursor::End);
    QTest::keyClicks(window().SysLog, " ok");
    QTest::keyClick(window().SysLog, Qt::Key_Return);
    QTest::keyClicks(window().SysLog, "!");
    EXPECT_EQ(window().SysLog->toPlainText(), "first ok!");
}

// A row the log dropped since the last refresh is still shown until the next one: its
// tooltip then tells no times rather than those of no connection.
TEST_F(WindowTest, RowDroppedSinceTheLastRefreshTellsNoTimes) {
    Settings settings = WindowSettings();
    settings.MaxLogRows = 2;
    Open(settings);
    Get("/a");
    ASSERT_TRUE(server().WaitUntilIdle(std::chrono::seconds(30)));
    window().RefreshView();
    QTableView* log = window().Log;
    ASSERT_EQ(log->model()->rowCount(), 1);
    const int parameter = int(LogColumn::Parameter);
    EXPECT_TRUE(window().CellToolTip(log, 0, parameter).startsWith("Started: "))
        << window().CellToolTip(log, 0, parameter).toStdString();
    server().monitor().AddLogRow("x");
    server().monitor().AddLogRow("y");
    ASSERT_EQ(server().monitor().LogRowBase(), 1);
    EXPECT_EQ(log->model()->rowCount(), 1);
    EXPECT_EQ(window().CellToolTip(log, 0, parameter), "");
}

}  // namespace
}  // namespace velk::test
