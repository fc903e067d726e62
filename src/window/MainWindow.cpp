#include "window/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCollator>
#include <QDateTime>
#include <QHelpEvent>
#include <QPushButton>
#include <QToolTip>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>

#include "window/Fonts.h"
#include "window/Pictures.h"

namespace velk {

using window::Text;

namespace {

// Qt's parent chain owns every component: the parent deletes its children.
template <class T>
T* Child(QWidget* parent) {
    return new T(parent);
}

// The same for objects made with more arguments; the last one is the owner.
template <class T, class... Args>
T* Owned(Args&&... args) {
    return new T(std::forward<Args>(args)...);
}

void PaintBlue(QWidget* widget, QPalette::ColorRole role) {
    QPalette palette = widget->palette();
    palette.setColor(role, Qt::blue);
    widget->setPalette(palette);
}

// A row or a column of components side by side, with no room between them.
template <class Layout>
Layout* Packed(QWidget* owner, int margin) {
    auto* layout = Child<Layout>(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(0);
    return layout;
}

QHBoxLayout* Row(QWidget* owner, int margin = 0) { return Packed<QHBoxLayout>(owner, margin); }
QVBoxLayout* Column(QWidget* owner, int margin = 0) { return Packed<QVBoxLayout>(owner, margin); }

QFrame* MakePanel(QWidget* parent, const char* name, bool sunken) {
    auto* panel = Child<QFrame>(parent);
    panel->setObjectName(name);
    if (sunken) {
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setLineWidth(1);
    }
    return panel;
}

// A report-style list: whole rows selected one at a time, nothing edited, the
// selection still plain to see while another component has the focus.
QTableView* MakeList(QWidget* parent, const char* name, QAbstractItemModel* model) {
    auto* list = Child<QTableView>(parent);
    list->setObjectName(name);
    list->setModel(model);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setFocusPolicy(Qt::ClickFocus);
    list->setShowGrid(true);
    list->setWordWrap(false);
    list->setAutoScroll(false);  // selecting a row must not scroll; scrolling is asked for
    list->setTabKeyNavigation(false);
    list->verticalHeader()->hide();
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows stay 15 px whatever face was found: the header would otherwise grow them to
    // its own font's height.
    list->verticalHeader()->setMinimumSectionSize(15);
    list->verticalHeader()->setDefaultSectionSize(15);
    list->horizontalHeader()->setHighlightSections(false);
    list->horizontalHeader()->setStretchLastSection(false);
    list->setFont(window::PickFont(window::ListFontFamilies(), true, false));
    list->horizontalHeader()->setFont(parent->window()->font());
    QPalette palette = list->palette();
    palette.setColor(QPalette::Text, Qt::blue);
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    list->setPalette(palette);
    return list;
}

void SetColumns(QTableView* list, const std::vector<window::ListColumn>& columns) {
    QHeaderView* header = list->horizontalHeader();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].Width > 0) {
            header->setSectionResizeMode(int(i), QHeaderView::Interactive);
            header->resizeSection(int(i), columns[i].Width);
        } else {
            header->setSectionResizeMode(int(i), QHeaderView::Stretch);
        }
    }
}

QToolButton* MakeButton(QWidget* parent, const char* name, const QString& text, const QPixmap& picture) {
    auto* button = Child<QToolButton>(parent);
    button->setObjectName(name);
    button->setText(text);
    button->setIcon(QIcon(picture));
    button->setIconSize(QSize(16, 16));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(121, 25);
    button->setFont(window::PickFont(window::ListFontFamilies(), true, true));
    PaintBlue(button, QPalette::ButtonText);
    return button;
}

TextBox* MakeMemo(QWidget* parent, const char* name, bool readOnly) {
    auto* memo = Child<TextBox>(parent);
    memo->setObjectName(name);
    memo->setReadOnly(readOnly);
    if (readOnly) memo->setFocusPolicy(Qt::ClickFocus);
    return memo;
}

// Heads keep their CR LF; the memo wants one line break per line.
QString MemoText(const std::string& text) {
    QString shown = Text(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

// Keeps the operator's selected row (by key) and scroll position across a change of rows.
void SetRowsKeepingPlace(QTableView* list, window::RowsModel* model, std::vector<window::RowsModel::Row> rows) {
    QModelIndexList selected = list->selectionModel()->selectedRows();
    QString key = selected.isEmpty() ? QString() : model->KeyOf(selected.front().row());
    int scroll = list->verticalScrollBar()->value();
    int before = model->rowCount();
    model->SetRows(std::move(rows));
    int row = selected.isEmpty() ? -1 : model->RowOf(key);
    bool moved = selected.isEmpty() ? false : row != selected.front().row();
    if (moved || before != model->rowCount()) {
        if (row >= 0)
            list->selectionModel()->select(model->index(row, 0),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        list->verticalScrollBar()->setValue(scroll);
    }
}

// Whether a table's version has moved on from the one shown, which then becomes it.
bool Moved(uint64_t version, uint64_t& shown) {
    if (version == shown) return false;
    shown = version;
    return true;
}

std::vector<window::RowsModel::Row> SortedRows(std::vector<window::RowsModel::Row> rows, const QCollator& collator) {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        return collator.compare(a.Cells.front(), b.Cells.front()) < 0;
    });
    return rows;
}

}  // namespace

QStringList BindAdvice(const std::string& bindError, const QString& program) {
    QStringList lines{QString::fromLocal8Bit(bindError.c_str())};
    // Short lines: the system log does not wrap, and the command must be read whole.
    if (bindError.find("Permission denied") != std::string::npos)
        lines << QStringLiteral("Ports below 1024 need root or the right to bind them. To allow it:")
              << QStringLiteral("  sudo setcap cap_net_bind_service=+ep %1").arg(program)
              << QStringLiteral("or set VELK_PORT to a port from 1024 up.");
    return lines;
}

QString DesktopEntryName(const std::string& folder) {
    QString id;
    for (char c : folder) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain) id += QChar(c);
        else if (!id.isEmpty() && !id.endsWith('-')) id += '-';
    }
    while (id.endsWith('-')) id.chop(1);
    return id.isEmpty() ? QStringLiteral("velk-server") : QStringLiteral("velk-server-") + id;
}

TextBox::TextBox(QWidget* parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void TextBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

StatusBar::StatusBar(QWidget* parent) : QFrame(parent) {
    static constexpr std::array<int, kPanels> kWidths{kFirstPanelWidth, 100, 120, 150, 0};
    QHBoxLayout* layout = Row(this);
    for (int i = 0; i < kPanels; ++i) {
        auto* panel = Child<QLabel>(this);
        panel->setObjectName(QStringLiteral("BarPanel%1").arg(i));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setAlignment((i < 3 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
        // A long text is cut rather than widening the bar.
        if (kWidths[std::size_t(i)] > 0)
            panel->setFixedWidth(kWidths[std::size_t(i)]);
        else
            panel->setMinimumWidth(1);
        layout->addWidget(panel, kWidths[std::size_t(i)] > 0 ? 0 : 1);
        panels_[std::size_t(i)] = panel;
    }
}

QString StatusBar::PanelText(int panel) const { return panels_[std::size_t(panel)]->text(); }

void StatusBar::SetPanelText(int panel, const QString& text) {
    QLabel* label = panels_[std::size_t(panel)];
    if (label->text() == text) return;
    label->setText(text);
    // The first panel takes the width its text needs, a five-digit port or a failed
    // bind's whole reason, and never less than its own; the last panel gives it up.
    if (panel == 0) {
        const int margins = 2 * label->frameWidth() + 2 * label->margin() + 8;
        label->setFixedWidth(std::max(kFirstPanelWidth, label->fontMetrics().horizontalAdvance(text) + margins));
    }
    // A fixed panel cuts a long text (a failed bind's reason, a five-digit port): the
    // tooltip holds it whole.
    label->setToolTip(text);
}

MainWindow::MainWindow(Server& server, bool askOnBindFailure, QWidget* parent)
    : QWidget(parent), server_(server), askOnBindFailure_(askOnBindFailure) {
    SetUp();
}

MainWindow::~MainWindow() {
    // The components go in QWidget's destructor, when this is no longer a MainWindow; a
    // window that is still shown hides them there first, and what the log's bar and
    // selection signal on their way out must not reach this.
    Log->verticalScrollBar()->disconnect(this);
    Log->selectionModel()->disconnect(this);
    Log->disconnect(this);
}

void MainWindow::SetUp() {
    setObjectName("MainWindow");
    setWindowTitle("Velk - Server");
    // Captions, headers and the status bar: where the face the window was drawn for is
    // missing, the lists' faces, which are as wide as their letters were meant to be.
    setFont(window::PickFont(QStringList{QStringLiteral("MS Sans Serif")} + window::ListFontFamilies(), false, false));
    collator_ = std::make_unique<QCollator>(QLocale());
    collator_->setCaseSensitivity(Qt::CaseSensitive);
    BuildComponents();

    resize(800, 465);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(400, 232));
    FitToWidth();

    Timer = Child<QTimer>(this);
    Timer->setObjectName("Timer");
    Timer->setInterval(server_.settings().TimerIntervalMs);
    connect(Timer, &QTimer::timeout, this, &MainWindow::TimerTick);
    Timer->start();

    refresh_ = Child<QTimer>(this);
    refresh_->setInterval(std::max(1, server_.settings().WindowRefreshMs));
    connect(refresh_, &QTimer::timeout, this, &MainWindow::RefreshView);
    refresh_->start();
    RefreshView();
}

void MainWindow::BuildComponents() {
    QVBoxLayout* whole = Column(this);

    // Top: the connection log, and the buttons at the right.
    QHBoxLayout* top = Row(nullptr);
    whole->addLayout(top, 1);
    LogPane = MakePanel(this, "LogPane", false);
    logModel_ = Owned<window::LogModel>(server_.monitor(), this);
    Log = MakeList(LogPane, "Log", logModel_);
    SetColumns(Log, window::LogModel::Columns());
    Column(LogPane)->addWidget(Log);
    top->addWidget(LogPane, 1);

    ButtonPane = MakePanel(this, "ButtonPane", false);
    ButtonPane->setFixedWidth(123);
    QVBoxLayout* buttons = Column(ButtonPane, 1);
    CloseServerButton = MakeButton(ButtonPane, "CloseServerButton", "Close Server", window::CloseServerPicture());
    CloseSocketButton = MakeButton(ButtonPane, "CloseSocketButton", "Close Socket", window::CloseSocketPicture());
    ShowRequestsButton = MakeButton(ButtonPane, "ShowRequestsButton", "Show Requests", window::ShowRequestsPicture());
    CloseServerButton->setToolTip("Stop the server and close this window");
    CloseSocketButton->setToolTip("Cut the connection of the selected row (nothing if it has ended)");
    ShowRequestsButton->setToolTip("Show or hide the newest request and response heads");
    for (QToolButton* button : {CloseServerButton, CloseSocketButton, ShowRequestsButton}) buttons->addWidget(button);
    buttons->addStretch(1);
    top->addWidget(ButtonPane);
    connect(CloseServerButton, &QToolButton::clicked, this, &MainWindow::CloseServerClick);
    connect(CloseSocketButton, &QToolButton::clicked, this, &MainWindow::CloseSocketClick);
    connect(ShowRequestsButton, &QToolButton::clicked, this, &MainWindow::ShowRequestsClick);

    // The variables, and the visitors at the right.
    TablesPane = MakePanel(this, "TablesPane", false);
    TablesPane->setFixedHeight(104);
    QHBoxLayout* tables = Row(TablesPane);
    varModel_ = Owned<window::RowsModel>(std::vector<window::ListColumn>{{"Variablename", 0, Qt::AlignLeft},
                                        {"Value", 0, Qt::AlignHCenter},
                                        {"IP", 0, Qt::AlignLeft}},
                                       this);
    VarList = MakeList(TablesPane, "VarList", varModel_);
    SetColumns(VarList, varModel_->Columns());
    for (int column = 0; column < 3; ++column) VarList->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
    ipModel_ = Owned<window::RowsModel>(
        std::vector<window::ListColumn>{{"IP", 100, Qt::AlignLeft}, {"Timeout", 100, Qt::AlignLeft}}, this);
    IPList = MakeList(TablesPane, "IPList", ipModel_);
    SetColumns(IPList, ipModel_->Columns());
    IPList->setFixedWidth(229);
    tables->addWidget(VarList, 1);
    tables->addWidget(IPList);
    whole->addWidget(TablesPane);

    // The history: a caption strip, then the newest requests and responses.
    HistoryPane = MakePanel(this, "HistoryPane", true);
    HistoryPane->setFixedHeight(97);
    QVBoxLayout* history = Column(HistoryPane);
    HistoryCaption = MakePanel(HistoryPane, "HistoryCaption", true);
    HistoryCaption->setFixedHeight(17);
    QHBoxLayout* caption = Row(HistoryCaption);
    RequestsCaption = Child<QLabel>(HistoryCaption);
    RequestsCaption->setObjectName("RequestsCaption");
    RequestsCaption->setText(" Last Requests:");
    RequestsCaption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ResponsesCaption = Child<QLabel>(HistoryCaption);
    ResponsesCaption->setObjectName("ResponsesCaption");
    ResponsesCaption->setText("Last Responsens:  ");
    ResponsesCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    caption->addWidget(RequestsCaption);
    caption->addStretch(1);
    caption->addWidget(ResponsesCaption);
    history->addWidget(HistoryCaption);
    QHBoxLayout* heads = Row(nullptr);
    ReqLog = MakeMemo(HistoryPane, "ReqLog", true);
    ResLog = MakeMemo(HistoryPane, "ResLog", true);
    ReqLog->setMinimumWidth(1);
    heads->addWidget(ReqLog, 1);
    heads->addWidget(ResLog);
    history->addLayout(heads, 1);
    whole->addWidget(HistoryPane);

    // The system log.
    SystemLogPane = MakePanel(this, "SystemLogPane", false);
    SystemLogPane->setFixedHeight(66);
    SysLog = MakeMemo(SystemLogPane, "SysLog", false);
    SysLog->setMaximumBlockCount(int(std::min<std::size_t>(server_.settings().MaxSystemLogLines, INT_MAX)));
    Column(SystemLogPane)->addWidget(SysLog);
    whole->addWidget(SystemLogPane);

    Bar = Child<StatusBar>(this);
    Bar->setObjectName("Bar");
    Bar->setFixedHeight(19);
    whole->addWidget(Bar);

    connect(Log->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MainWindow::LogSelectionChanged);
    connect(Log, &QAbstractItemView::pressed, this, &MainWindow::LogRowPressed);

    // While the log shows its newest row it keeps showing it: when rows arrive after the
    // scroll that asked for them, and when the list changes its height. Scrolled up by
    // the operator, it stays where it was put, and so does the selection.
    QScrollBar* logBar = Log->verticalScrollBar();
    connect(logBar, &QScrollBar::valueChanged, this,
            [this, logBar](int value) { followingNewest_ = value >= logBar->maximum(); });
    connect(logBar, &QScrollBar::rangeChanged, this, [this, logBar](int, int maximum) {
        if (followingNewest_ && !server_.monitor().SelectionHeld()) logBar->setValue(maximum);
    });
    // Only the operator's own moves of the bar (wheel, drag, clicks) trigger an action.
    connect(logBar, &QScrollBar::actionTriggered, this, [this, logBar](int) {
        if (logBar->sliderPosition() < logBar->maximum()) server_.monitor().HoldSelection();
    });
    Log->installEventFilter(this);
    for (QTableView* list : {Log, VarList, IPList}) list->viewport()->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Log && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_End) {
        FollowNewestRow();
        return true;
    }
    if (watched == VarList->viewport() && event->type() == QEvent::Resize) FitVariableColumns();
    for (QTableView* list : {Log, VarList, IPList}) {
        if (watched != list->viewport() || event->type() != QEvent::ToolTip) continue;
        auto* help = static_cast<QHelpEvent*>(event);
        QModelIndex index = list->indexAt(help->pos());
        QString tip = index.isValid() ? CellToolTip(list, index.row(), index.column()) : QString();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, list->viewport(), list->visualRect(index));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::FollowNewestRow() {
    server_.monitor().FollowNewest();
    RefreshLog();
    QScrollBar* bar = Log->verticalScrollBar();
    bar->setValue(bar->maximum());
    followingNewest_ = true;
}

void MainWindow::StartServing() {
    // The start size counts the frame, as the resize rule does; where the frame is
    // known only later, the inside gets the size.
    QSize frame = frameGeometry().size() - size();
    if (!frame.isEmpty()) {
        resize(QSize(800, 465) - frame);
        if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - QPoint(400, 232));
    }
    if (!server_.Start()) BindFailed();
    RefreshView();
}

void MainWindow::BindFailed() {
    // The system log holds what to do about it, and so does standard error.
    const QStringList advice = BindAdvice(server_.BindError(), QCoreApplication::applicationFilePath());
    for (const QString& line : advice) {
        std::fprintf(stderr, "velk-server: %s\n", line.toLocal8Bit().constData());
        server_.monitor().AddSystemLogLine(line.toLocal8Bit().toStdString());
    }
    if (!askOnBindFailure_) return;

    // One question, with the whole reason: another port, the same one again, or quit.
    // There is none yet: the first comes when the window is first shown, and an answer
    // lets its question go before it asks again.
    bindFailure_ = Child<QMessageBox>(this);
    bindFailure_->setObjectName("BindFailure");
    bindFailure_->setIcon(QMessageBox::Warning);
    bindFailure_->setWindowTitle(QApplication::applicationName());
    bindFailure_->setText(advice.front());
    if (advice.size() > 1) {
        // Line by line as in the system log: a command broken over two lines is easily
        // typed wrong.
        QStringList lines;
        for (const QString& line : advice.mid(1)) lines << line.toHtmlEscaped();
        bindFailure_->setTextFormat(Qt::RichText);
        bindFailure_->setInformativeText(QStringLiteral("<div style=\"white-space:pre\">%1</div>").arg(lines.join("<br>")));
    }
    const int freePort = server_.FirstFreePort(server_.settings().FallbackPortFrom);
    QPushButton* usePort = nullptr;
    if (freePort > 0)
        usePort = bindFailure_->addButton(QStringLiteral("Use port %1").arg(freePort), QMessageBox::AcceptRole);
    QPushButton* retry = bindFailure_->addButton(QStringLiteral("Retry"), QMessageBox::ActionRole);
    QPushButton* quit = bindFailure_->addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
    bindFailure_->setDefaultButton(usePort ? usePort : retry);
    bindFailure_->setEscapeButton(quit);
    bindFailure_->setWindowModality(Qt::WindowModal);
    const int port = server_.settings().ServerPort;
    connect(bindFailure_, &QMessageBox::buttonClicked, this, [this, usePort, retry, freePort, port](QAbstractButton* button) {
        // Answered once: the box goes, and a new one comes if the port fails again.
        bindFailure_->deleteLater();
        bindFailure_ = nullptr;
        if (button == usePort || button == retry) {
            const int wanted = button == usePort ? freePort : port;
            if (server_.Listen(wanted)) {
                if (wanted != port)
                    server_.monitor().AddSystemLogLine("Running at Port: " + std::to_string(server_.Port()) +
                                                       " instead of " + std::to_string(port));
            } else {
                QTimer::singleShot(0, this, &MainWindow::BindFailed);
            }
            RefreshView();
            return;
        }
        exitStatus_ = 1;
        close();
    });
    bindFailure_->open();
}

void MainWindow::StopServing() {
    if (closed_) return;
    closed_ = true;
    // An open message would keep the application running after its main window.
    if (tickError_) tickError_->close();
    if (bindFailure_) bindFailure_->close();
    for (const std::string& reason : server_.Stop().failed)
        std::fprintf(stderr, "velk-server: %s\n", reason.c_str());
}

void MainWindow::FitToWidth() {
    // Half the outer width, frame included, remainder dropped, less 5.
    ResLog->setFixedWidth(std::max(0, frameGeometry().width() / 2 - 5));
    // What the window gains beyond its start width goes to the long texts: the target.
    Log->horizontalHeader()->resizeSection(int(LogColumn::Parameter), 180 + WidthBeyondStart());
    FitVariableColumns();
}

int MainWindow::WidthBeyondStart() const { return std::max(0, frameGeometry().width() - 800); }

void MainWindow::FitVariableColumns() {
    // The three columns share the list's width as at the start size; the value takes
    // what the window gained beyond it.
    const int width = VarList->viewport()->width();
    const int third = std::max(0, width - WidthBeyondStart()) / 3;
    QHeaderView* header = VarList->horizontalHeader();
    header->resizeSection(0, third);
    header->resizeSection(2, third);
    header->resizeSection(1, std::max(0, width - 2 * third));
}

QString MainWindow::CellToolTip(QTableView* list, int viewRow, int column) const {
    QModelIndex index = list->model()->index(viewRow, column);
    if (!index.isValid()) return {};
    QStringList parts;
    // A cut cell: its whole text, in lines short enough to read.
    const QString text = index.data().toString();
    const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    if (list->fontMetrics().horizontalAdvance(text) > list->columnWidth(column) - 2 * margin) {
        constexpr int kLine = 100;
        QStringList lines;
        for (qsizetype at = 0; at < text.size(); at += kLine) lines << text.mid(at, kLine);
        parts << lines.join('\n');
    }
    if (list == Log) {
        const LogRowInfo info = server_.monitor().GetLogRowInfo(logModel_->LogRow(viewRow));
        if (info.Connection != ConnectionId::None) {
            auto shown = [](std::chrono::system_clock::time_point at) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
                return QDateTime::fromMSecsSinceEpoch(qint64(ms)).toString("yyyy-MM-dd HH:mm:ss.zzz");
            };
            const double seconds = std::chrono::duration<double>(info.Duration).count();
            QStringList times{QStringLiteral("Started: ") + shown(info.Started)};
            if (info.Open) {
                times << QStringLiteral("Still open, for %1 s").arg(seconds, 0, 'f', 3);
            } else {
                times << QStringLiteral("Ended: ") + shown(info.Ended);
                times << QStringLiteral("Took: %1 s").arg(seconds, 0, 'f', 3);
            }
            times << QStringLiteral("Bytes sent: %1").arg(info.BytesSent);
            parts << times.join('\n');
        }
    }
    return parts.join(QStringLiteral("\n\n"));
}

void MainWindow::TimerTick() {
    TickEvents events = server_.Tick();
    if (!events.failed.empty()) {
        QStringList reasons;
        for (const std::string& reason : events.failed) reasons << QString::fromLocal8Bit(reason);
        ShowTickError(reasons.join('\n'));
    }
    for (const std::string& line : events.recovered) server_.monitor().AddSystemLogLine(line);
    RefreshView();
}

void MainWindow::ShowTickError(const QString& reason) {
    // Shown once when a file begins to fail, not on every tick while it fails. It is
    // not modal: the buttons, the close box and the stop signals keep working under it.
    if (!tickError_) {
        tickError_ = Child<QMessageBox>(this);
        tickError_->setAttribute(Qt::WA_DeleteOnClose);
        tickError_->setIcon(QMessageBox::Critical);
        tickError_->setWindowTitle(QApplication::applicationName());
        tickError_->setStandardButtons(QMessageBox::Ok);
        tickError_->setModal(false);
        tickError_->setWindowModality(Qt::NonModal);
    }
    tickError_->setText(reason);
    tickError_->show();
    tickError_->raise();
}

void MainWindow::CloseServerClick() { close(); }

void MainWindow::CloseSocketClick() {
    MonitorModel& monitor = server_.monitor();
    std::optional<int64_t> row = monitor.SelectedRow();
    if (!row) return;
    // The row's own connection, never whoever holds the socket number of its ID cell now.
    server_.CutConnection(monitor.GetLogRowInfo(*row).Connection);
}

void MainWindow::ShowRequestsClick() { HistoryPane->setVisible(!HistoryPane->isVisible()); }

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_) return;
    shown_ = true;
    StartServing();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    StopServing();
    event->accept();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FitToWidth();
}

void MainWindow::RefreshView() {
    RefreshLog();
    RefreshMonitorTexts();
    RefreshVariables();
    RefreshVisitors();
    RefreshHistory();
}

void MainWindow::RefreshLog() {
    MonitorModel& monitor = server_.monitor();
    applyingSelection_ = true;
    // The wanted row is read before the rows are taken in, so the rows include it: read
    // after, under load it would always be a row newer than those shown, and the
    // selection would lag behind by many rows.
    std::optional<int64_t> wanted = monitor.SelectedRow();
    // A list that loses its selected row selects the next one of its own accord: the
    // model's selection is then shown again below.
    viewMovedSelection_ = false;
    logModel_->Refresh();

    // A hold that has ended (by time, or by a pick of the newest row) takes the view
    // back to the newest row with the next row shown.
    const bool held = monitor.SelectionHeld();
    if (heldShown_ && !held) resumeFollowing_ = true;
    heldShown_ = held;

    // Each ShowLogRow scrolls the view down by one row; those asked for before the
    // operator took hold are dropped.
    uint64_t scrolls = monitor.ScrollRequests();
    if (held) scrollsApplied_ = scrolls;
    if (scrolls != scrollsApplied_) {
        Log->doItemsLayout();
        QScrollBar* bar = Log->verticalScrollBar();
        uint64_t rows = scrolls - scrollsApplied_;
        if (resumeFollowing_) {
            bar->setValue(bar->maximum());
            followingNewest_ = true;
            resumeFollowing_ = false;
        } else {
            bar->setValue(int(std::min<uint64_t>(uint64_t(bar->value()) + rows, INT_MAX)));
        }
        scrollsApplied_ = scrolls;
    }

    if (wanted != selectionApplied_ || viewMovedSelection_) {
        int viewRow = wanted ? logModel_->ViewRow(*wanted) : -1;
        // A row not taken in yet is selected by a later refresh.
        bool notYetShown = wanted && viewRow < 0 && *wanted >= logModel_->LogRow(logModel_->rowCount());
        if (!notYetShown) {
            QItemSelectionModel* selection = Log->selectionModel();
            if (viewRow < 0) {
                selection->clearSelection();
            } else {
                QModelIndex index = logModel_->index(viewRow, 0);
                selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
                selection->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            }
            selectionApplied_ = wanted;
        }
    }
    applyingSelection_ = false;
}

void MainWindow::LogSelectionChanged() {
    if (applyingSelection_) {
        viewMovedSelection_ = true;
        return;
    }
    QModelIndexList rows = Log->selectionModel()->selectedRows();
    PickLogRow(rows.isEmpty() ? -1 : rows.front().row());
}

// A press on a row is the operator's pick even when that row shows selected already (a
// refresh had not yet moved the selection on to a newer row): the selection does not
// change then, and without this the pick would not hold.
void MainWindow::LogRowPressed(const QModelIndex& index) {
    if (index.isValid()) PickLogRow(index.row());
}

void MainWindow::PickLogRow(int viewRow) {
    std::optional<int64_t> row;
    if (viewRow >= 0) row = logModel_->LogRow(viewRow);
    // The newest row shown is the newest the operator knows of: picking it follows the
    // newest row again, even when a newer one has come in since the last refresh.
    if (row && viewRow == logModel_->rowCount() - 1)
        server_.monitor().FollowNewest(row);
    else
        server_.monitor().SelectRow(row);
    selectionApplied_ = row;
}

void MainWindow::RefreshMonitorTexts() {
    MonitorModel& monitor = server_.monitor();
    if (!Moved(monitor.Version(), monitorVersion_)) return;

    std::array<std::string, kPanels> panels = monitor.GetPanels();
    for (int i = 0; i < kPanels; ++i) Bar->SetPanelText(i, Text(panels[std::size_t(i)]));

    int64_t end = monitor.SystemLogEnd();
    if (end > sysLogShownEnd_) {
        int64_t first = std::max(sysLogShownEnd_, monitor.SystemLogBase());
        std::vector<std::string> lines = monitor.GetSystemLogLines(first, std::size_t(end - first));
        if (!lines.empty()) {
            QString text;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i) text += '\n';
                text += Text(lines[i]);
            }
            AppendSystemLog(text);
        }
        sysLogShownEnd_ = first + int64_t(lines.size());
    }
}

void MainWindow::AppendSystemLog(const QString& text) {
    SysLog->appendPlainText(text);
    const std::size_t limit = server_.settings().MaxSystemLogBytes;
    QTextDocument* document = SysLog->document();
    // characterCount counts one separator a line, as the model counts its texts.
    std::size_t excess = std::size_t(std::max(document->characterCount(), 0));
    if (excess <= limit) return;
    excess -= limit;
    QTextBlock keep = document->firstBlock();
    std::size_t dropped = 0;
    while (keep.isValid() && keep != document->lastBlock() && dropped < excess) {
        dropped += std::size_t(keep.length());
        keep = keep.next();
    }
    if (keep == document->firstBlock()) return;
    QTextCursor cursor(document);
    cursor.setPosition(0);
    cursor.setPosition(keep.position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void MainWindow::RefreshVariables() {
    VariableStore& variables = server_.variables();
    if (!Moved(variables.Version(), variablesVersion_)) return;
    std::vector<window::RowsModel::Row> rows;
    // Long values come cut, as the log cells are: the view holds no megabyte values.
    for (const VariableRow& variable : variables.Rows(server_.settings().MaxLogCellBytes)) {
        QString name = Text(variable.Name);
        QString ip = Text(variable.IP);
        rows.push_back({name + QChar(0) + ip, {name, Text(variable.Value), ip}});
    }
    SetRowsKeepingPlace(VarList, varModel_, SortedRows(std::move(rows), *collator_));
}

void MainWindow::RefreshVisitors() {
    VisitorTable& visitors = server_.visitors();
    if (!Moved(visitors.Version(), visitorsVersion_)) return;
    std::vector<window::RowsModel::Row> rows;
    for (const VisitorRow& visitor : visitors.Rows()) {
        QString ip = Text(visitor.IP);
        rows.push_back({ip, {ip, QString::number(visitor.Timeout)}});
    }
    SetRowsKeepingPlace(IPList, ipModel_, SortedRows(std::move(rows), *collator_));
}

void MainWindow::RefreshHistory() {
    History& history = server_.history();
    auto show = [](TextBox* memo, HistorySide& side, uint64_t& shownVersion) {
        if (!Moved(side.Version(), shownVersion)) return;
        memo->setPlainText(MemoText(side.ShownText()));
        memo->moveCursor(QTextCursor::Start);
    };
    show(ReqLog, history.requests, requestsVersion_);
    show(ResLog, history.responses, responsesVersion_);
}

}  // namespace velk
