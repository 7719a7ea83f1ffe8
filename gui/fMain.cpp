/*
 * Main window of the mail program: configuration tree, server statistics, connection list, screen
 * log and status bar, plus the tray icon and popup menus. The constructor builds the widgets and
 * menus. StartUp, run once later, creates the application, tray icon, wrappers and status timer,
 * and Shutdown takes them down before quitting. Blocking work (stopping a server, reloading the
 * configuration, freeing the application) goes through RunAside, which runs it on a worker thread
 * while a local event loop keeps the window painting. FAsideDepth marks that state, and most
 * commands return while it is nonzero. Global pointers such as MainWindow, VConnections and the V
 * wrappers are set here and cleared on shutdown.
 */
#include "gui/fMain.h"

#include "app/MvApplication.h"
#include "gui/fAbout.h"
#include "gui/fPassword.h"
#include "platform/MvFiles.h"
#include "service/MvService.h"
#include "ui_fMain.h"

#include "gui/MvListForms.h"
#include "gui/MvSchedulerForms.h"
#include "gui/MvSettingsForms.h"
#include "gui/MvVComponents.h"
#include "gui/fMisc.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>

#include <array>

namespace mv {

// Set at the end of the constructor; the destructor clears it only if it still points at that
// window.
TfrmMain* MainWindow = nullptr;

namespace {

// Holds the node's index into ConfigNodes and FNodeWrappers.
constexpr int WrapperRole = Qt::UserRole;
// True for a node whose properties cannot be opened, such as dial-up without a dial-up manager.
constexpr int GreyedRole = Qt::UserRole + 1;

// The configuration tree: the root and its nine children, with their images.
struct TConfigNode {
    const char* Text;
    int Image;
};
// Entry 0 is the root and the others are its children; each entry's index must match the wrapper
// at the same index in FNodeWrappers built by CreateWrappers.
constexpr std::array<TConfigNode, 10> ConfigNodes = {{
    {"Домен", 0},
    {"Учетные записи", 1},
    {"IP фильтр", 2},
    {"SMTP сервер", 3},
    {"POP3 сервер", 3},
    {"SMTP клиент", 7},
    {"POP3 клиент", 4},
    {"Планировщик", 5},
    {"Удаленный доступ", 6},
    {"Сортировщик", 8},
}};
// Dial-up is entry 8 here and also the ninth wrapper (index 8) in FNodeWrappers.
constexpr int DialUpNode = 8;

QAction* AddItem(QMenu* menu, const char* caption, const std::function<void()>& handler,
                 QKeySequence shortcut = {}) {
    QAction* action = menu->addAction(QString::fromUtf8(caption));
    if (!shortcut.isEmpty()) {
        action->setShortcut(shortcut);
        // Both the log and the connection list bind Delete; with a widget shortcut, each fires
        // only while its own widget has focus, so one key serves two commands.
        action->setShortcutContext(Qt::WidgetShortcut);
    }
    // The handler is copied into the lambda, and the menu is the context, so the connection ends
    // with the menu.
    QObject::connect(action, &QAction::triggered, menu, [handler] { handler(); });
    return action;
}

int CountFiles(const std::string& folder, const char* suffix) {
    // An empty folder name counts as zero files without listing anything.
    return folder.empty() ? 0 : static_cast<int>(ListFiles(folder, suffix).size());
}

} // namespace

QString StatusText(const TMvMailCounts& counts) {
    return QString("Соединений: %1    В очереди: %2    Ошибочных: %3")
        .arg(counts.Sessions)
        .arg(counts.Outbound)
        .arg(counts.Bad);
}

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::TfrmMain>()) {
    ui->setupUi(this);
    new TMvHelpKey(this, "main_win.htm");
    FPassword = std::make_unique<TfrmPassword>();
    FAbout = std::make_unique<TfrmAbout>();
    connect(FPassword.get(), &TfrmPassword::Confirmed, this, [this](const QString& text) {
        // Only a matching password shows the window; TryShow skips the prompt because the sender
        // is the password form.
        if (text == ToQ(Password()))
            TryShow(FPassword.get());
    });

    QFont logFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    logFont.setPixelSize(11);
    ui->libLog->setFont(logFont);
    ui->livConnections->header()->setSectionsClickable(false);
    ui->splVertical->setStretchFactor(1, 1);
    ui->splHorRight->setStretchFactor(1, 1);
    // Starting sizes; LoadWindowState may replace them from saved settings.
    ui->splVertical->setSizes({200, 560});
    ui->splHorLeft->setSizes({230, 150});
    ui->splHorRight->setSizes({140, 260});

    FStatusLabel = new QLabel(ui->stbMain);
    FStatusLabel->setObjectName("lblStatus");
    FStatusLabel->setAccessibleName("Состояние");
    ui->stbMain->addWidget(FStatusLabel, 1);

    BuildToolBar();
    BuildPopupMenus();
    BindCommands();
    BuildConfigTree();

    // The disconnect callback reports failure when the application object does not exist.
    FConnections = std::make_unique<TMvVConnections>(ui->livConnections, [](const std::string& sessionId) {
        return App != nullptr && App->DisconnectSession(sessionId);
    });
    FStatistics = std::make_unique<TMvVStatistics>(ui->trvStatistics, [] {
        return VAccountManager != nullptr ? VAccountManager->Accounts.Count() : size_t{0};
    });
    VConnections = FConnections.get();
    VStatistics = FStatistics.get();
    // The session count in the status bar follows changes in the list between timer ticks.
    connect(FConnections.get(), &TMvVConnections::CountChanged, this, [this] { RefreshStatus(); });
    // The design widths were measured for another font: no caption is cut.
    QHeaderView* header = ui->livConnections->header();
    // The last column is left out by the column + 1 bound; each other column grows to at least its
    // caption's size hint.
    for (int column = 0; column + 1 < ui->livConnections->columnCount(); ++column)
        ui->livConnections->setColumnWidth(
            column, std::max(ui->livConnections->columnWidth(column), header->sectionSizeHint(column)));
    RefreshStatus();

    for (QWidget* control :
         std::initializer_list<QWidget*>{ui->trvConfig, ui->trvStatistics, ui->livConnections, ui->libLog})
        control->setAccessibleName(control->objectName());
    ui->trvConfig->setAccessibleName("Конфигурация");
    ui->trvStatistics->setAccessibleName("Статистика");
    ui->livConnections->setAccessibleName("Соединения");
    ui->libLog->setAccessibleName("Журнал");
    PublishObjectNames(this);
    // Published only after every part of the window exists.
    MainWindow = this;
}

TfrmMain::~TfrmMain() {
    // Shutdown returns at once when it has already run, so destroying the window after a normal
    // stop does nothing more.
    Shutdown();
    if (MainWindow == this)
        MainWindow = nullptr;
}

void TfrmMain::BuildToolBar() {
    auto makeButton = [this](const char* name, const char* caption, const char* hint,
                             QStyle::StandardPixmap image) {
        auto* button = new QToolButton(ui->tlbMain);
        button->setObjectName(name);
        button->setText(QString::fromUtf8(caption));
        button->setToolTip(QString::fromUtf8(hint));
        button->setAccessibleName(button->text());
        button->setIcon(style()->standardIcon(image));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        ui->tlbMain->addWidget(button);
        return button;
    };
    FPropertiesButton = makeButton("tbtProperties", "Свойства", "Свойства", QStyle::SP_FileDialogInfoView);
    ui->tlbMain->addSeparator();
    FSendReceiveButton = makeButton("tbtSendReceive", "Отправить/получить", "Отправить/получить почту",
                                    QStyle::SP_BrowserReload);
    FStopSendReceiveButton = makeButton("tbtStopSendReceive", "Прервать отправку/получение",
                                        "Прервать отправку/получение почты", QStyle::SP_BrowserStop);
    ui->tlbMain->setContextMenuPolicy(Qt::PreventContextMenu);
}

void TfrmMain::BuildPopupMenus() {
    FTrayMenu = new QMenu(this);
    FTrayMenu->setObjectName("pmnTray");
    AddItem(FTrayMenu, "О про&грамме", [this] { ShowAbout(); });
    FTrayMenu->addSeparator();
    AddItem(FTrayMenu, "&Отправить/получить почту", [this] { SendReceive(true, true); });
    AddItem(FTrayMenu, "&Прервать отправку/получение почты", [this] { StopSendReceive(); });
    FTrayMenu->addSeparator();
    AddItem(FTrayMenu, "О&становить", [this] { StopProgram(); });
    FTrayMenu->addSeparator();
    QAction* open = AddItem(FTrayMenu, "От&крыть...", [this] { TryShow(this); });
    FTrayMenu->setDefaultAction(open);

    FConfigMenu = new QMenu(this);
    FConfigMenu->setObjectName("pmnConfig");
    FConfigMenu->setDefaultAction(AddItem(FConfigMenu, "&Свойства", [this] { ShowProperties(); }));

    FLogMenu = new QMenu(this);
    FLogMenu->setObjectName("pmnLog");
    AddItem(
        FLogMenu, "&Копировать", [this] { CopyLog(); }, QKeySequence("Ctrl+C"));
    AddItem(
        FLogMenu, "&Вырезать", [this] { CutLog(); }, QKeySequence("Ctrl+X"));
    AddItem(
        FLogMenu, "&Удалить", [this] { DeleteLog(); }, QKeySequence(Qt::Key_Delete));
    FLogMenu->addSeparator();
    AddItem(
        FLogMenu, "Вы&делить все", [this] { SelectAllLog(); }, QKeySequence("Ctrl+A"));
    ui->libLog->addActions(FLogMenu->actions());
    // Sets the first enabled state: an empty log disables every log command.
    PrepareLogMenu();

    FStatServerMenu = new QMenu(this);
    FStatServerMenu->setObjectName("pmnStatServer");
    // Both items call ToggleServer on FMenuServer, set by StatisticsMenuRequested; that method
    // shows only the item that fits the server's state.
    FStatStart = AddItem(FStatServerMenu, "&Запустить", [this] { ToggleServer(FMenuServer); });
    FStatStop = AddItem(FStatServerMenu, "&Остановить", [this] { ToggleServer(FMenuServer); });

    FMailMenu = new QMenu(this);
    FMailMenu->setObjectName("pmnMail");
    AddItem(FMailMenu, "&Отправить почту", [this] { SendReceive(true, false); });
    AddItem(FMailMenu, "&Получить почту", [this] { SendReceive(false, true); });
    FSendReceiveButton->setMenu(FMailMenu);
    // Clicking the button sends and receives; its arrow opens the send-only and receive-only menu.
    FSendReceiveButton->setPopupMode(QToolButton::MenuButtonPopup);

    FConnectionsMenu = new QMenu(this);
    FConnectionsMenu->setObjectName("pmnConnections");
    FDisconnect = AddItem(
        FConnectionsMenu, "&Отключить",
        [this] {
            // Acts only on a current row that is also selected.
            if (QTreeWidgetItem* row = ui->livConnections->currentItem(); row && row->isSelected())
                VConnections->Disconnect(row);
        },
        QKeySequence(Qt::Key_Delete));
    FConnectionsMenu->setDefaultAction(FDisconnect);
    ui->livConnections->addAction(FDisconnect);
    // Stays disabled until the selection handler in BindCommands sees a selected row.
    FDisconnect->setEnabled(false);

    // Names come from the menu name and the action's index, with separators counted: in the tray
    // menu the open item is at index 7, so it is named pmnTray_7.
    for (QMenu* menu : {FTrayMenu, FConfigMenu, FLogMenu, FStatServerMenu, FMailMenu, FConnectionsMenu})
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                action->setObjectName(menu->objectName() + "_" +
                                      QString::number(menu->actions().indexOf(action)));
}

void TfrmMain::BindCommands() {
    auto bind = [this](QAction* action, const std::function<void()>& handler) {
        connect(action, &QAction::triggered, this, [handler] { handler(); });
    };
    bind(ui->actFileProperties, [this] { ShowProperties(); });
    bind(ui->actFileStop, [this] { StopProgram(); });
    bind(ui->actSettingsLog, [] {
        if (VLog != nullptr)
            VLog->Edit(true);
    });
    bind(ui->actSettingsInterface, [] {
        if (VMisc != nullptr)
            VMisc->Edit(true);
    });
    // The check mark shows whether the service is registered; UpdateServiceItem refreshes it each
    // time the Settings menu opens.
    ui->actSettingsService->setCheckable(true);
    bind(ui->actSettingsService, [this] { ToggleServiceRegistration(); });
    connect(ui->mnuSettings, &QMenu::aboutToShow, this, [this] { UpdateServiceItem(); });
    bind(ui->actSend, [this] { SendReceive(true, false); });
    bind(ui->actReceive, [this] { SendReceive(false, true); });
    bind(ui->actSendReceive, [this] { SendReceive(true, true); });
    bind(ui->actStopSendReceive, [this] { StopSendReceive(); });
    bind(ui->actHelpContents, [] { ShowHelp(""); });
    bind(ui->actHelpAbout, [this] { ShowAbout(); });

    connect(FPropertiesButton, &QToolButton::clicked, this, [this] { ShowProperties(); });
    connect(FSendReceiveButton, &QToolButton::clicked, this, [this] { SendReceive(true, true); });
    connect(FStopSendReceiveButton, &QToolButton::clicked, this, [this] { StopSendReceive(); });

    connect(ui->trvConfig, &QTreeWidget::customContextMenuRequested, this, &TfrmMain::ConfigMenuRequested);
    connect(ui->trvConfig, &QTreeWidget::itemDoubleClicked, this, [this] { ShowProperties(); });
    // Collapsing is undone at once, so both trees always stay fully expanded.
    connect(ui->trvConfig, &QTreeWidget::itemCollapsed, this,
            [](QTreeWidgetItem* node) { node->setExpanded(true); });
    connect(ui->trvStatistics, &QTreeWidget::customContextMenuRequested, this,
            &TfrmMain::StatisticsMenuRequested);
    connect(ui->trvStatistics, &QTreeWidget::itemCollapsed, this,
            [](QTreeWidgetItem* node) { node->setExpanded(true); });
    connect(ui->livConnections, &QTreeWidget::customContextMenuRequested, this,
            &TfrmMain::ConnectionsMenuRequested);
    connect(ui->livConnections, &QTreeWidget::itemSelectionChanged, this,
            [this] { FDisconnect->setEnabled(!ui->livConnections->selectedItems().isEmpty()); });
    connect(ui->libLog, &QListWidget::customContextMenuRequested, this, &TfrmMain::LogMenuRequested);
}

void TfrmMain::BuildConfigTree() {
    ui->trvConfig->clear();
    auto* root = new QTreeWidgetItem(ui->trvConfig);
    for (size_t index = 0; index < ConfigNodes.size(); ++index) {
        // Entry 0 becomes the root and entry i becomes child i-1, the layout that ConfigNode reads
        // back.
        QTreeWidgetItem* node = index == 0 ? root : new QTreeWidgetItem(root);
        node->setText(0, QString::fromUtf8(ConfigNodes[index].Text));
        node->setIcon(0, ConfigImage(ConfigNodes[index].Image));
        node->setData(0, WrapperRole, static_cast<int>(index));
        node->setData(0, GreyedRole, false);
    }
    ui->trvConfig->expandAll();
}

QTreeWidgetItem* TfrmMain::ConfigNode(int index) const {
    QTreeWidgetItem* root = ui->trvConfig->topLevelItem(0);
    // Index 0 is the root; any other index maps to child index-1, e.g. DialUpNode 8 gives child 7.
    if (root == nullptr || index == 0)
        return root;
    return root->child(index - 1);
}

bool TfrmMain::IsGreyed(const QTreeWidgetItem* node) {
    return node != nullptr && node->data(0, GreyedRole).toBool();
}

bool TfrmMain::ConfigNodeUsable(const QTreeWidgetItem* node) const {
    return node != nullptr && !IsGreyed(node);
}

void TfrmMain::ShowProperties() {
    // Nothing opens while RunAside work is running.
    if (FAsideDepth > 0)
        return;
    QTreeWidgetItem* node = ui->trvConfig->currentItem();
    if (!ConfigNodeUsable(node))
        return;
    const auto index = static_cast<size_t>(node->data(0, WrapperRole).toInt());
    // FNodeWrappers is empty before StartUp and after FreeWrappers, so a node then does nothing.
    if (index < FNodeWrappers.size() && FNodeWrappers[index] != nullptr) {
        FNodeWrappers[index]->Edit(true);
        // The statistics include the account count, which an edit may have changed.
        if (VStatistics)
            VStatistics->Refresh();
    }
}

void TfrmMain::ConfigMenuRequested(const QPoint& pos) {
    QTreeWidgetItem* node = ui->trvConfig->itemAt(pos);
    // A right click on a node selects it first; on empty space the current node stays and decides
    // whether the items are enabled.
    if (node)
        ui->trvConfig->setCurrentItem(node);
    const bool usable = ConfigNodeUsable(ui->trvConfig->currentItem());
    for (QAction* action : FConfigMenu->actions())
        action->setEnabled(usable);
    FConfigMenu->popup(ui->trvConfig->viewport()->mapToGlobal(pos));
}

void TfrmMain::StatisticsMenuRequested(const QPoint& pos) {
    QTreeWidgetItem* node = ui->trvStatistics->itemAt(pos);
    if (node == nullptr)
        return;
    ui->trvStatistics->setCurrentItem(node);
    // Only nodes that belong to a server get a menu, and none appears during RunAside work.
    TMvTCPServer* server = VStatistics ? VStatistics->ServerOf(node) : nullptr;
    if (server == nullptr || FAsideDepth > 0)
        return;
    FMenuServer = server;
    FStatStart->setVisible(!server->IsActive());
    FStatStop->setVisible(server->IsActive());
    FStatServerMenu->popup(ui->trvStatistics->viewport()->mapToGlobal(pos));
}

void TfrmMain::ToggleServer(TMvTCPServer* server) {
    if (server == nullptr || FAsideDepth > 0 || FShuttingDown)
        return;
    // Start or stop is decided from the server's state at the click, before the work is handed to
    // the worker thread.
    const bool start = !server->IsActive();
    // Stopping waits for the sessions; the window goes on meanwhile.
    RunAside([server, start] { server->SetActive(start); });
}

void TfrmMain::ConnectionsMenuRequested(const QPoint& pos) {
    QTreeWidgetItem* row = ui->livConnections->itemAt(pos);
    // The menu appears only over a selected row, the same condition the Disconnect action checks.
    if (row == nullptr || !row->isSelected())
        return;
    FConnectionsMenu->popup(ui->livConnections->viewport()->mapToGlobal(pos));
}

void TfrmMain::LogMenuRequested(const QPoint& pos) {
    ui->libLog->setFocus();
    PrepareLogMenu();
    FLogMenu->popup(ui->libLog->viewport()->mapToGlobal(pos));
}

void TfrmMain::PrepareLogMenu() {
    const bool any = ui->libLog->count() > 0;
    for (QAction* action : FLogMenu->actions())
        action->setEnabled(any);
}

// ---- Screen log

void TfrmMain::AddLogLine(const QString& line) {
    ui->libLog->addItem(line);
    // Width of the widest line so far in pixels, plus 4; removing lines never lowers it.
    FLogWidth = std::max(FLogWidth, ui->libLog->fontMetrics().horizontalAdvance(line) + 4);
    TrimLog();
    // A count of one means the log was empty until now, so the log commands become enabled.
    if (ui->libLog->count() == 1)
        PrepareLogMenu();
}

void TfrmMain::TrimLog() {
    // The limit comes from the settings, or 200 before FMisc exists; a negative value is clamped
    // to 0, which empties the log. With a limit of 200, the 201st line drops the oldest.
    const int keep = std::max(0, LogLines());
    if (ui->libLog->count() > keep) {
        // Repainting is off while lines are taken from the top, then turned on once.
        ui->libLog->setUpdatesEnabled(false);
        while (ui->libLog->count() > keep)
            delete ui->libLog->takeItem(0);
        ui->libLog->setUpdatesEnabled(true);
        PrepareLogMenu();
    }
    ui->libLog->scrollToBottom();
}

QString TfrmMain::SelectedLogText() const {
    QString text;
    for (int row = 0; row < ui->libLog->count(); ++row)
        if (QListWidgetItem* item = ui->libLog->item(row); item->isSelected())
            text += item->text() + "\r\n";
    return text;
}

void TfrmMain::CopyLog() {
    QGuiApplication::clipboard()->setText(SelectedLogText());
}

void TfrmMain::CutLog() {
    CopyLog();
    DeleteLog();
}

void TfrmMain::DeleteLog() {
    ui->libLog->setUpdatesEnabled(false);
    // Walking backwards keeps the rows not yet visited at their indexes while items are taken out.
    for (int row = ui->libLog->count() - 1; row >= 0; --row)
        if (ui->libLog->item(row)->isSelected())
            delete ui->libLog->takeItem(row);
    ui->libLog->setUpdatesEnabled(true);
    PrepareLogMenu();
}

void TfrmMain::SelectAllLog() {
    ui->libLog->selectAll();
}

// ---- Showing and hiding

void TfrmMain::TryShow(QObject* sender) {
    if (isVisible() || FShuttingDown)
        return;
    // Any caller but the password form is sent to the prompt when a password is set; with an empty
    // password the window shows directly.
    if (sender != FPassword.get() && !Password().empty()) {
        FPassword->Prompt();
        return;
    }
    if (FAbout->isVisible())
        FAbout->reject();
    showNormal();
    raise();
    activateWindow();
}

void TfrmMain::OnMinimize() {
    hide();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // After Shutdown has finished, a close goes through normally.
    if (FShutDownDone) {
        event->accept();
        return;
    }
    // The close button only hides the window; the program goes on in the tray.
    event->ignore();
    OnMinimize();
}

void TfrmMain::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                OnMinimize();
        });
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    ui->libLog->viewport()->update();
}

void TfrmMain::TrayActivated(int reason) {
    switch (static_cast<QSystemTrayIcon::ActivationReason>(reason)) {
    case QSystemTrayIcon::DoubleClick:
        TryShow(this);
        break;
    case QSystemTrayIcon::Context:
        activateWindow();
        FTrayMenu->popup(QCursor::pos());
        break;
    case QSystemTrayIcon::Trigger:
        if (isVisible())
            raise();
        break;
    default:
        break;
    }
}

// ---- Commands

void TfrmMain::SendReceive(bool send, bool receive) {
    // Ignored until StartUp has finished and while RunAside work is running.
    if (FShuttingDown || FAsideDepth > 0 || Scheduler == nullptr || !FStarted)
        return;
    Scheduler->RunManualTask(send, receive);
}

void TfrmMain::StopSendReceive() {
    // exchange returns the old value; true means a stop is already running, so this call leaves it
    // alone.
    if (FShuttingDown || !FStarted || FInterrupting->exchange(true))
        return; // one interruption at a time: the one running does the same
    if (FInterrupter.joinable())
        FInterrupter.join(); // it has finished: the flag was clear
    // Each Stop may wait for a dialling or a job to notice; the window does not.
    FInterrupter = std::jthread(
        [dialUp = DialUp, smtpClient = SMTPClient, collector = POP3Collector, busy = FInterrupting] {
            if (dialUp)
                dialUp->Stop();
            if (smtpClient)
                smtpClient->Stop();
            if (collector)
                collector->Stop();
            // Clearing the flag lets the next StopSendReceive start a new thread.
            busy->store(false);
        });
}

void TfrmMain::ReloadConfig() {
    if (FShuttingDown || FAsideDepth > 0 || !FApp)
        return;
    // The reload runs on the worker thread; the wrappers are read again on the window's thread
    // only afterwards, and not at all if the reload throws.
    RunAside([this] { FApp->ReloadConfig(); });
    ReadWrappers();
    if (VStatistics)
        VStatistics->Refresh();
}

void TfrmMain::ShowAbout() {
    if (FAbout->isVisible()) {
        FAbout->raise();
        FAbout->activateWindow();
        return;
    }
    ShowModal(*FAbout);
}

void TfrmMain::UpdateServiceItem() {
    // A disabled item is always shown unchecked.
    ui->actSettingsService->setChecked(ui->actSettingsService->isEnabled() && IsInstalled());
}

void TfrmMain::ToggleServiceRegistration() {
    const bool installed = IsInstalled();
    std::string errorText;
    if (!SetInstalled(!installed, errorText))
        ShowMessageBox(TMvBoxIcon::Critical, QMessageBox::Ok, ApplicationTitle, errorText);
    UpdateServiceItem();
}

// ---- Status bar

void TfrmMain::RefreshStatus() {
    TMvMailCounts counts;
    // Sessions are the rows of the connection list. Files are counted only after StartUp, outside
    // shutdown and outside RunAside work.
    counts.Sessions = ui->livConnections->topLevelItemCount();
    if (FStarted && !FShuttingDown && FAsideDepth == 0) {
        if (OutboundStorage) {
            counts.Outbound = CountFiles(OutboundStorage->Folder, ".msg");
            // Bad adds the .bad files of both folders: 3 .msg and 1 .bad outbound with 2 .bad
            // inbound give Outbound 3 and Bad 3.
            counts.Bad += CountFiles(OutboundStorage->Folder, ".bad");
        }
        if (InboundStorage)
            counts.Bad += CountFiles(InboundStorage->Folder, ".bad");
    }
    FStatusLabel->setText(StatusText(counts));
}

// ---- Start and stop

void TfrmMain::StartUp() {
    // Runs once; a second call or a call during shutdown does nothing.
    if (FStarted || FShuttingDown)
        return;
    setWindowTitle(ApplicationTitle);
    // The ini file must exist before LoadWindowState and CreateWrappers, which both read it.
    FIni = std::make_unique<TMvIniFile>();
    LoadWindowState();
    FApp = std::make_unique<TMvApplication>(false, ProgramFolder);
    FTrayIcon = std::make_unique<TMvTrayIcon>();
    TrayIcon = FTrayIcon.get();
    FTrayIcon->Icon()->setToolTip(ApplicationTitle);
    connect(FTrayIcon->Icon(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { TrayActivated(reason); });
    FConnections->Watch(SMTPServer->SessionEvents);
    FConnections->Watch(POP3Server->SessionEvents);
    FConnections->Watch(SMTPClient->SessionEvents);
    FConnections->Watch(POP3Collector->SessionEvents);
    // Lines arrive on any thread with the log's lock held: hand them over and never wait.
    FLogLines = Log->LineEvents.Subscribe([this](const std::string& line) {
        QMetaObject::invokeMethod(
            this, [this, text = ToQ(line)] { AddLogLine(text); }, Qt::QueuedConnection);
    });
    // The wrappers are made before the application starts, and are read only once it has started
    // and FStarted is set.
    CreateWrappers();
    FApp->Start();
    FStarted = true;
    ReadWrappers();
    const bool dialUpAvailable = DialUp != nullptr && DialUp->Available();
    if (QTreeWidgetItem* node = ConfigNode(DialUpNode)) {
        node->setData(0, GreyedRole, !dialUpAvailable);
        // The greyed brush is set first and then removed when dial-up is available, so only an
        // unavailable dial-up node looks disabled.
        node->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        if (dialUpAvailable)
            node->setData(0, Qt::ForegroundRole, QVariant());
    }
    ui->trvConfig->expandAll();
    FStatistics->Watch(SMTPServer, POP3Server);
    ui->trvStatistics->expandAll();
    FStatistics->Refresh();
    FStatusTimer = new QTimer(this);
    connect(FStatusTimer, &QTimer::timeout, this, &TfrmMain::RefreshStatus);
    // The status bar refreshes every 2000 ms.
    FStatusTimer->start(2000);
    RefreshStatus();
    if (ShowOnStart())
        TryShow(this);
}

bool TfrmMain::CanShutdown() {
    if (isVisible()) {
        raise();
        activateWindow();
    }
    // No question is asked when there is no application, when it runs as a service, or when the
    // domain disconnects on its own.
    if (!FApp || FApp->IsService || (Domain != nullptr && Domain->AutoDisconnect))
        return true;
    if (ui->livConnections->topLevelItemCount() == 0)
        return true;
    return AskYesNo(ApplicationTitle, "Идет обмен почтой.\r\nОстановить сервер?", TMvBoxIcon::Question);
}

void TfrmMain::StopProgram() {
    if (FShuttingDown || FAsideDepth > 0)
        return;
    if (CanShutdown())
        Shutdown();
}

void TfrmMain::Shutdown() {
    if (FShutDownDone || FShuttingDown)
        return;
    // Shutdown tries again every 50 ms until the running RunAside work ends.
    if (FAsideDepth > 0) {
        // A server is being stopped or the configuration read: stop right after it.
        QTimer::singleShot(50, this, &TfrmMain::Shutdown);
        return;
    }
    // Set first, so every command and TryShow return from here on.
    FShuttingDown = true;
    hide();
    FPassword->hide();
    if (FAbout->isVisible())
        FAbout->reject();
    if (FStatusTimer)
        FStatusTimer->stop();
    // The global is cleared before the tray icon it points to is freed.
    TrayIcon = nullptr;
    FTrayIcon.reset();
    // Saved while FMisc still exists, because its SaveState flag decides what is written;
    // FreeWrappers frees it later.
    SaveWindowState();
    if (FApp) {
        try {
            // Sessions end while the window keeps applying their hand-overs.
            RunAside([this] {
                if (FInterrupter.joinable())
                    FInterrupter.join();
                FApp->Stop();
            });
        } catch (const std::exception& error) {
            // A failure to stop is logged and shutdown goes on.
            Log->Add(llError, lsApplication, '!', std::string("Ошибка: ") + error.what());
        }
    }
    FConnections->UnwatchAll();
    FStatistics->UnwatchAll();
    // The log subscription ends before the wrappers and the application are freed.
    FLogLines.Reset();
    FreeWrappers();
    // Freeing the components joins their last jobs.
    RunAside([this] { FApp.reset(); });
    VConnections = nullptr;
    VStatistics = nullptr;
    FShutDownDone = true;
    // FShutDownDone is set before quitting, so closeEvent then accepts the close.
    QCoreApplication::quit();
}

// ---- Settings and wrappers

namespace {

// Makes a wrapper, points its global at it and keeps it.
template <class TWrapper, class TComponent>
TWrapper* MakeWrapper(std::vector<std::unique_ptr<TMvVObject>>& wrappers, TWrapper*& global,
                      TComponent* component) {
    // The wrapper gets its component and no form; the global pointer and the kept pointer refer to
    // the same object.
    auto wrapper = std::make_unique<TWrapper>(component, nullptr);
    global = wrapper.get();
    wrappers.push_back(std::move(wrapper));
    return global;
}

} // namespace

void TfrmMain::CreateWrappers() {
    FWrappers.clear();
    MakeWrapper(FWrappers, VLog, Log);
    FMiscForm = std::make_unique<TfrmMisc>();
    // The interface settings wrapper is kept outside FWrappers, so ReadWrappers never reads it; it
    // is read once, just below.
    FMisc = std::make_unique<TMvVMisc>(*FIni, FMiscForm.get());
    VMisc = FMisc.get();
    FMisc->TrimLog = [this] { TrimLog(); };
    connect(&FMisc->GlobalHotKey(), &TMvHotKey::Activated, this, [this] {
        activateWindow();
        TryShow(this);
    });
    FMisc->ReadComponent(); // the hot key, and the tray icon shown or not
    // The order must follow ConfigNodes, since a node's stored index selects its wrapper here.
    FNodeWrappers = {
        MakeWrapper(FWrappers, VDomain, Domain),
        MakeWrapper(FWrappers, VAccountManager, AccountManager),
        MakeWrapper(FWrappers, VIPFilter, IPFilter),
        MakeWrapper(FWrappers, VSMTPServer, SMTPServer),
        MakeWrapper(FWrappers, VPOP3Server, POP3Server),
        MakeWrapper(FWrappers, VSMTPClient, SMTPClient),
        MakeWrapper(FWrappers, VPOP3Client, POP3Collector),
        MakeWrapper(FWrappers, VScheduler, Scheduler),
        MakeWrapper(FWrappers, VDialUp, DialUp),
        MakeWrapper(FWrappers, VRouter, Router),
    };
    // The property forms are made once, as children of the window, and reused for every edit.
    CreateSettingsForms(this);
    CreateListForms(this);
    CreateSchedulerForms(this);
    // Each node, the root included, takes its wrapper's title in place of the text from
    // ConfigNodes.
    for (size_t index = 0; index < FNodeWrappers.size(); ++index)
        if (QTreeWidgetItem* node = ConfigNode(static_cast<int>(index)))
            node->setText(0, ToQ(FNodeWrappers[index]->Title));
}

void TfrmMain::ReadWrappers() {
    for (const auto& wrapper : FWrappers)
        wrapper->ReadComponent();
}

void TfrmMain::FreeWrappers() {
    VMisc = nullptr;
    FMisc.reset(); // releases the hot key
    FMiscForm.reset();
    FNodeWrappers = {};
    VLog = nullptr;
    VDomain = nullptr;
    VAccountManager = nullptr;
    VIPFilter = nullptr;
    VSMTPServer = nullptr;
    VPOP3Server = nullptr;
    VSMTPClient = nullptr;
    VPOP3Client = nullptr;
    VScheduler = nullptr;
    VDialUp = nullptr;
    VRouter = nullptr;
    FWrappers.clear();
}

TMvWindowState TfrmMain::CurrentWindowState() const {
    TMvWindowState state;
    state.Maximized = isMaximized();
    // When maximized, normalGeometry holds the size the window returns to, which is what gets
    // stored.
    const QRect normal = isMaximized() ? normalGeometry() : geometry();
    state.Left = normal.x();
    state.Top = normal.y();
    state.Width = normal.width();
    state.Height = normal.height();
    // value(0) yields 0 when a splitter reports no sizes.
    state.VSplitterPos = ui->splVertical->sizes().value(0);
    state.HSplitterLPos = ui->splHorLeft->sizes().value(0);
    state.HSplitterRPos = ui->splHorRight->sizes().value(0);
    return state;
}

void TfrmMain::LoadWindowState() {
    TMvWindowState state = CurrentWindowState();
    // The state starts from the current values before the settings are read into it.
    if (!ReadWindowState(*FIni, state)) {
        // No settings yet: the design size, centred on the screen.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = geometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
        return;
    }
    // The window gets at least 200 by 150 pixels.
    setGeometry(state.Left, state.Top, std::max(state.Width, 200), std::max(state.Height, 150));
    auto place = [](QSplitter* splitter, int first) {
        const QList<int> sizes = splitter->sizes();
        // The second pane gets the rest of the current total, which is raised to at least
        // first+100, and never less than 100: with sizes 200 and 560 and a first of 300 the result
        // is 300 and 460, and with a first of 700 it is 700 and 100.
        const int total = std::max(sizes.value(0) + sizes.value(1), first + 100);
        splitter->setSizes({first, std::max(total - first, 100)});
    };
    place(ui->splVertical, std::max(state.VSplitterPos, 100));
    place(ui->splHorLeft, std::max(state.HSplitterLPos, 80));
    place(ui->splHorRight, std::max(state.HSplitterRPos, 80));
    if (state.Maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
}

void TfrmMain::SaveWindowState() {
    // Without FMisc, the flag passed to WriteWindowState is true.
    if (FIni)
        WriteWindowState(*FIni, FMisc == nullptr || FMisc->SaveState, CurrentWindowState());
}

bool TfrmMain::ShowOnStart() const {
    return FMisc == nullptr || FMisc->ShowOnStart;
}

std::string TfrmMain::Password() const {
    return FMisc != nullptr ? FMisc->Password : std::string();
}

int TfrmMain::LogLines() const {
    return FMisc != nullptr ? FMisc->LogLines : 200;
}

// ---- Work that waits

void TfrmMain::RunAside(const std::function<void()>& work) {
    // Already inside RunAside, the work runs directly on the calling thread, with no second thread
    // or loop.
    if (FAsideDepth > 0) {
        work();
        return;
    }
    ++FAsideDepth;
    std::exception_ptr error;
    QEventLoop loop;
    // When the worker is done before the check, the loop is never entered; when it finishes later,
    // its posted quit ends exec.
    std::atomic<bool> done{false};
    {
        std::jthread worker([&] {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            done.store(true);
            QMetaObject::invokeMethod(
                &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
        if (!done.load())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    } // joined: the quit posted to the loop may still be pending, and is dropped with the loop
    // The depth is lowered before rethrowing, so a failure in the work does not leave the commands
    // blocked.
    --FAsideDepth;
    if (error)
        std::rethrow_exception(error);
}

} // namespace mv
