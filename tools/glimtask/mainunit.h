// The tool's hidden form: it owns the pop-up menu and the tray icon, loads Glimtask.ini and turns
// mouse gestures on the icon into the configured actions.
#pragma once

#include "GtConfig.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <ctime>
#include <memory>
#include <string>

enum class TGtGesture { LeftOne, LeftDouble, RightOne, RightDouble };

class Tmainform : public QWidget {
    Q_OBJECT
public:
    // toolFolder ends without "/"; startup is true when the first argument was "-startup".
    Tmainform(std::string toolFolder, std::string executable, bool startup);
    ~Tmainform() override;

    // True once the tool has ended (no configuration file, or an "exit" action).
    bool Ended() const { return FEnded; }

    void FormCreate();
    void FormDestroy();
    // Kind 0: the "false" icon and hint, 1: the "true" ones, 2: as the control file's existence says.
    void seticon(bool Add, int Kind);
    // Runs actionN; true when it started a program.
    bool doact(int N);
    void WMTRAYICONNOTIFY(TGtGesture gesture);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TDeleteLater {
        void operator()(QObject* object) const { object->deleteLater(); }
    };

    void BuildMenu();
    void WarnAboutReferences();
    void MakeAutostartEntry();
    void WaitForStartupAction(int action);
    bool Perform(const glimtask::TGtAction& action);
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    bool ConfigurationChanged() const;
    QIcon LoadIcon(const std::string& path);

    const std::string FToolFolder;
    const std::string FExecutable;
    const bool FStartup;
    std::string FConfigPath;
    glimtask::TGtIniLines FIni;
    timespec FModified{};
    std::unique_ptr<QMenu, TDeleteLater> menu;
    QSystemTrayIcon FIcon;
    std::string FIconShown;
    std::string FTip;
    std::string FLastBadIcon;
    bool FEnded = false;
    bool FDoubleEnds[2] = {false, false}; // the release that ends a double-click is not a click
};
