// The management window: the configuration tree, the statistics tree, the open connections, the
// screen log and the commands to send, receive and stop. It lives in the notification area:
// closing or minimizing it only hides it, and it comes back through the tray icon, the hot key or
// the tray menu, after the password when one is set.
//
// Everything here runs on the window's thread. Log lines and session events come from workers:
// they are posted to this thread in the order they happened. What may wait for sessions or jobs
// (stopping a server, the application or a send/receive) runs on a worker of its own while this
// thread keeps applying those events.
#pragma once

#include "base/MvEvents.h"
#include "gui/MvVisual.h"

#include <QApplication>
#include <QMainWindow>
#include <QPointer>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QLabel;
class QMenu;
class QTimer;
class QToolButton;
class QTreeWidgetItem;

namespace Ui {
class TfrmMain;
}

namespace mv {

class TfrmAbout;
class TfrmMisc;
class TfrmPassword;
class TMvIniFile;
class TMvVMisc;
struct TMvWindowState;
class TMvApplication;
class TMvTCPServer;

// What the status bar shows, counted from the spool folders and the connections list.
struct TMvMailCounts {
    int Sessions = 0;
    int Outbound = 0; // waiting in the outbound queue
    int Bad = 0;      // set aside as ".bad", inbound and outbound
};
QString StatusText(const TMvMailCounts& counts);

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Creates and starts the application and the window's parts; once, on the window's thread.
    void StartUp();
    // The folder of the configuration file; empty: the executable's folder. Set before StartUp.
    std::string ProgramFolder;
    // Whether the program may stop now; asks when mail is being exchanged.
    bool CanShutdown();
    // Stops and frees everything, then asks the application to quit; runs once.
    void Shutdown();
    bool ShutDownDone() const { return FShutDownDone; }

    // Shows the window, or the password prompt first when a password is set (unless sender is
    // the prompt itself).
    void TryShow(QObject* sender);
    void OnMinimize();
    // The user's stop: CanShutdown, then Shutdown.
    void StopProgram();

    // Screen log.
    void AddLogLine(const QString& line);
    void TrimLog();
    void CopyLog();
    void CutLog();
    void DeleteLog();
    void SelectAllLog();
    // The selected lines, each followed by "\r\n".
    QString SelectedLogText() const;

    // Send/receive by hand (the scheduler's manual task) and its interruption.
    void SendReceive(bool send, bool receive);
    void StopSendReceive();
    // Reads the configuration file again (SIGHUP).
    void ReloadConfig();

    // The configuration node of a wrapper index (0 root, 1..9 children), for tests and helpers.
    QTreeWidgetItem* ConfigNode(int index) const;
    static bool IsGreyed(const QTreeWidgetItem* node);
    TfrmPassword* PasswordPrompt() const { return FPassword.get(); }
    QMenu* TrayMenu() const { return FTrayMenu; }
    QMenu* LogMenu() const { return FLogMenu; }
    // Sets the enabled state of the log menu as when it pops up.
    void PrepareLogMenu();
    void RefreshStatus();

    // The interface settings the window follows.
    bool ShowOnStart() const;
    std::string Password() const;
    int LogLines() const;

    // Runs work on a worker thread while this thread goes on with its events; returns when the
    // work has ended and rethrows what it threw. Nested calls run the work directly.
    void RunAside(const std::function<void()>& work);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildToolBar();
    void BuildPopupMenus();
    void BindCommands();
    void BuildConfigTree();
    void ShowProperties();
    void ConfigMenuRequested(const QPoint& pos);
    void StatisticsMenuRequested(const QPoint& pos);
    void ConnectionsMenuRequested(const QPoint& pos);
    void LogMenuRequested(const QPoint& pos);
    void ToggleServer(TMvTCPServer* server);
    void ShowAbout();
    void UpdateServiceItem();
    void ToggleServiceRegistration();
    void TrayActivated(int reason);
    TMvWindowState CurrentWindowState() const;
    void LoadWindowState();
    void SaveWindowState();
    void CreateWrappers();
    void ReadWrappers();
    void FreeWrappers();
    bool ConfigNodeUsable(const QTreeWidgetItem* node) const;

    std::unique_ptr<Ui::TfrmMain> ui;
    std::unique_ptr<TMvApplication> FApp;
    std::unique_ptr<TMvTrayIcon> FTrayIcon;
    std::unique_ptr<TMvVConnections> FConnections;
    std::unique_ptr<TMvVStatistics> FStatistics;
    std::vector<std::unique_ptr<TMvVObject>> FWrappers; // in the order they were made
    std::array<TMvVObject*, 10> FNodeWrappers{};        // of the configuration tree's nodes
    std::unique_ptr<TMvIniFile> FIni;                   // the interface settings and the geometry share it
    std::unique_ptr<TfrmMisc> FMiscForm;
    std::unique_ptr<TMvVMisc> FMisc;
    std::unique_ptr<TfrmPassword> FPassword;
    std::unique_ptr<TfrmAbout> FAbout;
    TMvSubscription FLogLines;

    QToolButton* FPropertiesButton = nullptr;
    QToolButton* FSendReceiveButton = nullptr;
    QToolButton* FStopSendReceiveButton = nullptr;
    QMenu* FTrayMenu = nullptr;
    QMenu* FConfigMenu = nullptr;
    QMenu* FLogMenu = nullptr;
    QMenu* FStatServerMenu = nullptr;
    QMenu* FMailMenu = nullptr;
    QMenu* FConnectionsMenu = nullptr;
    QAction* FStatStart = nullptr;
    QAction* FStatStop = nullptr;
    QAction* FDisconnect = nullptr;
    QLabel* FStatusLabel = nullptr;
    QTimer* FStatusTimer = nullptr;
    TMvTCPServer* FMenuServer = nullptr;

    int FLogWidth = 0;
    int FAsideDepth = 0;
    bool FStarted = false;
    bool FShuttingDown = false;
    bool FShutDownDone = false;
    bool FClosing = false;
    // The interruption of send/receive: its Stop calls may wait, so they run here.
    std::jthread FInterrupter;
    std::shared_ptr<std::atomic<bool>> FInterrupting = std::make_shared<std::atomic<bool>>(false);
};

// Turns an error escaping an event handler into a log line; the program goes on.
class TMvGuiApplication : public QApplication {
    Q_OBJECT
public:
    TMvGuiApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
    static void ReportError(const std::string& message);
};

// The window of this process while it lives, for the program entry and the exception handler.
extern TfrmMain* MainWindow;

} // namespace mv
