#pragma once

// The monitor window: the server's face on a desktop. It shows what the shared
// tables hold, reading them under their own locks, and calls into the server for
// its timer and its buttons. Connection threads never wait on it.

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

#include "core/Server.h"
#include "window/ListModels.h"

class QCollator;

namespace velk {

// What the system log says when the listening port cannot be taken: the whole reason,
// and for a port the program may not bind, how to allow it for program or to choose
// another port.
QStringList BindAdvice(const std::string& bindError, const QString& program);

// The name of the menu entry that `cmake --install` wrote for the program in folder:
// "velk-server-" and the folder's path with every run of other characters than ASCII
// letters and digits made one "-" (install-desktop-entry.cmake makes the same).
QString DesktopEntryName(const std::string& folder);

// A multi-line text box whose Enter key inserts no line break.
class TextBox : public QPlainTextEdit {
public:
    explicit TextBox(QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// The status bar: five panels side by side, the last one taking the rest.
inline constexpr int kFirstPanelWidth = 120;
class StatusBar : public QFrame {
public:
    explicit StatusBar(QWidget* parent);
    QString PanelText(int panel) const;
    void SetPanelText(int panel, const QString& text);
    QLabel* Panel(int panel) const { return panels_[std::size_t(panel)]; }

private:
    std::array<QLabel*, kPanels> panels_{};
};

class MainWindow : public QWidget {
public:
    // Runs SetUp. The server's own creation steps ran when it was made.
    // askOnBindFailure: when the port cannot be bound, ask the operator whether to use
    // a free one, try again or quit (where the user did not choose the port).
    explicit MainWindow(Server& server, bool askOnBindFailure = false, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Components, owned by the window through Qt's parent chain, from top to bottom.
    QFrame* LogPane = nullptr;  // the connection log
    QTableView* Log = nullptr;
    QFrame* ButtonPane = nullptr;  // the buttons right of the log
    QToolButton* CloseServerButton = nullptr;
    QToolButton* CloseSocketButton = nullptr;
    QToolButton* ShowRequestsButton = nullptr;
    QFrame* TablesPane = nullptr;  // the variables, and the visitors right of them
    QTableView* VarList = nullptr;
    QTableView* IPList = nullptr;
    QFrame* HistoryPane = nullptr;     // the newest heads, which ShowRequestsButton hides and shows
    QFrame* HistoryCaption = nullptr;  // the strip above them
    QLabel* RequestsCaption = nullptr;
    QLabel* ResponsesCaption = nullptr;
    TextBox* ReqLog = nullptr;
    TextBox* ResLog = nullptr;
    QFrame* SystemLogPane = nullptr;
    TextBox* SysLog = nullptr;
    StatusBar* Bar = nullptr;
    QTimer* Timer = nullptr;

    // Handlers.
    void SetUp();
    void StartServing();  // the window is first shown: the server binds and listens
    void StopServing();   // the window closes: the server stops
    void FitToWidth();
    void TimerTick();
    void CloseServerClick();
    void CloseSocketClick();
    void ShowRequestsClick();

    // Brings every component up to date with the shared tables. Runs on its own
    // short timer, after each tick, and whenever a test wants it.
    void RefreshView();

    Server& server() { return server_; }
    // The message of the last failed tick while the operator has not closed it.
    QMessageBox* TickErrorBox() const { return tickError_; }
    // The question of a port that could not be bound, while it is asked.
    QMessageBox* BindFailureBox() const { return bindFailure_; }
    // What the program ends with: 1 when the operator quit over a port not bound.
    int ExitStatus() const { return exitStatus_; }

    // What the End key does in the log: select the newest row and follow it again.
    void FollowNewestRow();
    // The tooltip of a list's cell: its whole text when the column cuts it, and in the
    // connection log the row's times and bytes sent. Empty: no tooltip.
    QString CellToolTip(QTableView* list, int viewRow, int column) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildComponents();
    void RefreshLog();
    void RefreshMonitorTexts();
    // Appends to the system log memo and drops its oldest lines beyond the text the
    // model keeps, so the memo is bounded as the model is.
    void AppendSystemLog(const QString& text);
    void RefreshVariables();
    void RefreshVisitors();
    void RefreshHistory();
    void LogSelectionChanged();
    void LogRowPressed(const QModelIndex& index);
    // The operator's pick of a row of the view (-1: none) goes to the model.
    void PickLogRow(int viewRow);
    void ShowTickError(const QString& reason);
    void BindFailed();
    int WidthBeyondStart() const;
    void FitVariableColumns();

    Server& server_;
    window::LogModel* logModel_ = nullptr;
    window::RowsModel* varModel_ = nullptr;
    window::RowsModel* ipModel_ = nullptr;
    QTimer* refresh_ = nullptr;
    QPointer<QMessageBox> tickError_;
    QPointer<QMessageBox> bindFailure_;
    const bool askOnBindFailure_;
    int exitStatus_ = 0;
    std::unique_ptr<QCollator> collator_;

    bool shown_ = false;
    bool closed_ = false;
    bool applyingSelection_ = false;
    bool viewMovedSelection_ = false;  // the list moved its selection itself (rows it showed went)
    bool followingNewest_ = true;
    bool heldShown_ = false;        // the last refresh found the selection held
    bool resumeFollowing_ = false;  // the hold ended: the next row shown is scrolled to
    uint64_t monitorVersion_ = ~uint64_t(0);
    uint64_t variablesVersion_ = ~uint64_t(0);
    uint64_t visitorsVersion_ = ~uint64_t(0);
    uint64_t requestsVersion_ = ~uint64_t(0);
    uint64_t responsesVersion_ = ~uint64_t(0);
    uint64_t scrollsApplied_ = 0;
    std::optional<int64_t> selectionApplied_;
    int64_t sysLogShownEnd_ = 0;
};

}  // namespace velk
