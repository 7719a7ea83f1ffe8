/*
 * Runs the tray icon whose menu, clicks and hints come from Glimtask.ini in the tool folder.
 * FormCreate reads the file into FIni, builds the menu and runs the start-up actions. Later
 * gestures arrive either through eventFilter (XEmbed trays) or OnActivated (other hosts), and both
 * lead to WMTRAYICONNOTIFY. That method reloads the file when its modification time changed,
 * refreshes the icon, then pops up the menu or calls doact, which starts the program through
 * runwick::StartDetached. Any action may end the tool, so FEnded is checked after each step that
 * can run one.
 */
#include "mainunit.h"

#include "RwCommandLine.h"
#include "RwLaunch.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* ConfigName = "Glimtask.ini";
constexpr const char* WaitName = "GlimtaskWait.ini";
// Qt's XEmbed tray icon is a widget of its own with this object name; its mouse events are read
// here because Qt's own signal cannot tell a right double-click from a right click.
constexpr const char* XEmbedIconName = "QSystemTrayIconSys";

// Returns nullptr when no XEmbed icon widget exists, as under a StatusNotifierItem host;
// OnActivated uses that to decide whether it must translate gestures itself.
QWidget* XEmbedIconWidget() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(XEmbedIconName))
            return widget;
    }
    return nullptr;
}

void Warn(const std::string& text) {
    std::fprintf(stderr, "Glimtask: %s\n", text.c_str());
}

bool Exists(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

// Keeps the full st_mtim, nanoseconds included, so ConfigurationChanged also notices two saves
// within the same second.
bool ModificationTime(const std::string& path, timespec& time) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    time = st.st_mtim;
    return true;
}

// Shown whenever a configured icon cannot be loaded, so there is always something to click.
QIcon BuiltInIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x5D, 0x40, 0x37), 2));
    painter.setBrush(QColor(0xF5, 0x7C, 0x00));
    painter.drawEllipse(QRectF(2, 2, 28, 28));
    return QIcon(pixmap);
}

const char* GestureKey(TGtGesture gesture) {
    switch (gesture) {
    case TGtGesture::LeftOne:
        return "leftone";
    case TGtGesture::LeftDouble:
        return "leftdouble";
    case TGtGesture::RightOne:
        return "rightone";
    case TGtGesture::RightDouble:
        return "rightdouble";
    }
    return "";
}

// Any verb other than Hide, Minimize and Maximize starts the program in the normal state.
runwick::TRwShowState ShowState(glimtask::TGtVerb verb) {
    switch (verb) {
    case glimtask::TGtVerb::Hide:
        return runwick::TRwShowState::Hidden;
    case glimtask::TGtVerb::Minimize:
        return runwick::TRwShowState::Minimized;
    case glimtask::TGtVerb::Maximize:
        return runwick::TRwShowState::Maximized;
    default:
        return runwick::TRwShowState::Normal;
    }
}

} // namespace

// The filter is installed on the whole application because the XEmbed icon widget is created by
// Qt, not by this class; eventFilter narrows the events down by object name.
Tmainform::Tmainform(std::string toolFolder, std::string executable, bool startup)
    : FToolFolder(std::move(toolFolder)), FExecutable(std::move(executable)), FStartup(startup) {
    setObjectName(QStringLiteral("mainform"));
    setWindowTitle(QStringLiteral("Glimtask"));
    qApp->installEventFilter(this);
    connect(&FIcon, &QSystemTrayIcon::activated, this, &Tmainform::OnActivated);
    FormCreate();
}

Tmainform::~Tmainform() {
    qApp->removeEventFilter(this);
}

// Runs once from the constructor and again after every change to the file. When the file is gone
// it ends the tool instead, so deleting Glimtask.ini stops it at the next click.
void Tmainform::FormCreate() {
    ::chdir(FToolFolder.c_str());
    FConfigPath = FToolFolder + "/" + ConfigName;
    if (!Exists(FConfigPath)) {
        FormDestroy();
        return;
    }
    // The time is taken before the read, so a save that lands during the read still differs from
    // FModified at the next click and causes one more reload.
    ModificationTime(FConfigPath, FModified);
    std::ifstream in(FConfigPath, std::ios::binary);
    FIni = glimtask::TGtIniLines::FromText(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));

    BuildMenu();
    WarnAboutReferences();
    if (FIni.Value("startup") == "true")
        MakeAutostartEntry();
    // onstartup only runs when the tool was started with -startup, which is the argument the
    // autostart entry passes.
    if (const auto onstartup = glimtask::ParseReference(FIni.Value("onstartup"));
        FStartup && onstartup.Kind == glimtask::TGtRefKind::Action)
        WaitForStartupAction(onstartup.Action);
    // An exit action in onstartup has already called FormDestroy, so nothing more may run or be
    // shown.
    if (FEnded)
        return;
    if (const auto onload = glimtask::ParseReference(FIni.Value("onload"));
        onload.Kind == glimtask::TGtRefKind::Action)
        doact(onload.Action);
    if (FEnded)
        return;
    // The only call with Add true, so the icon appears only after the start-up actions have
    // finished or been waited for.
    seticon(true, 2);
}

void Tmainform::BuildMenu() {
    if (!menu)
        menu.reset(new QMenu());
    menu->setObjectName(QStringLiteral("menu"));
    const auto plan = glimtask::PlanMenu(FIni);
    for (const auto& warning : plan.Warnings)
        Warn(std::string(ConfigName) + ": " + warning);
    // Indexed like plan.Entries, so this relies on each parent being listed before its children; a
    // separator or an action leaves its slot null.
    std::vector<QMenu*> submenus(plan.Entries.size(), nullptr);
    for (size_t i = 0; i < plan.Entries.size(); ++i) {
        const auto& entry = plan.Entries[i];
        QMenu* into = entry.Parent < 0 ? menu.get() : submenus[entry.Parent];
        const QString caption = QString::fromStdString(entry.Caption);
        if (entry.Caption == "-") {
            into->addSeparator();
        } else if (entry.HasChildren) {
            submenus[i] = into->addMenu(caption);
        } else {
            const int action = entry.Action;
            // Only the number is captured, so a click looks the action up in whatever FIni holds
            // at that moment, including after a reload.
            connect(into->addAction(caption), &QAction::triggered, this, [this, action] { doact(action); });
        }
    }
}

void Tmainform::WarnAboutReferences() {
    for (const char* key : {"leftone", "leftdouble", "rightone", "rightdouble", "onstartup", "onload"}) {
        const std::string value = FIni.Value(key);
        if (glimtask::ParseReference(value).Kind == glimtask::TGtRefKind::Invalid)
            Warn(std::string(ConfigName) + ": ignored " + key + "=" + value +
                 ": the action number is not a decimal number from 1 to 99");
    }
}

void Tmainform::MakeAutostartEntry() {
    const std::string name = std::filesystem::path(FExecutable).filename().string();
    // An existing entry is never rewritten, so it keeps whatever program path it was first made
    // with.
    const std::string linkPath = glimtask::AutostartFolder() + "/" + name;
    if (Exists(linkPath + ".desktop"))
        return;
    if (glimtask::CreateShotCut(FExecutable, linkPath, "-startup").empty())
        Warn("cannot write the autostart entry " + linkPath + ".desktop");
}

// Blocks before the event loop runs: the started program is expected to delete GlimtaskWait.ini,
// which is a relative name and therefore lives in the tool folder because doact always changes
// back to it. The first check comes after 2 s, then one check every second.
void Tmainform::WaitForStartupAction(int action) {
    { std::ofstream(WaitName, std::ios::binary | std::ios::trunc); }
    if (!doact(action)) {
        // Nothing was started that could ever delete the file: waiting would hang the tool unseen.
        Warn(std::string("onstartup started nothing; not waiting for ") + WaitName);
        std::error_code error;
        std::filesystem::remove(WaitName, error);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    while (Exists(WaitName))
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

// The quit is queued, so when this runs inside the constructor main sees Ended() and returns
// before exec.
void Tmainform::FormDestroy() {
    FIcon.hide();
    if (menu)
        menu->hide();
    FEnded = true;
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

// seticon runs on every gesture, so FLastBadIcon limits the warning to once per bad path. A
// success clears it, so a path that breaks again is reported again.
QIcon Tmainform::LoadIcon(const std::string& path) {
    if (!path.empty()) {
        QIcon icon(QString::fromStdString(path));
        if (!icon.isNull() && !icon.pixmap(32, 32).isNull()) {
            FLastBadIcon.clear();
            return icon;
        }
        if (path != FLastBadIcon)
            Warn("cannot load the icon \"" + path + "\"; showing the built-in icon");
        FLastBadIcon = path;
    }
    return BuiltInIcon();
}

// Example: Kind 2 with the control file present gives trueicon and truehint, Kind 0 always gives
// the false pair. The hint is cut by ClipHint before it is used.
void Tmainform::seticon(bool Add, int Kind) {
    const bool state = Kind == 2 ? Exists(FIni.Value("controlfile")) : Kind == 1;
    const std::string iconPath = FIni.Value(state ? "trueicon" : "falseicon");
    FTip = glimtask::ClipHint(FIni.Value(state ? "truehint" : "falsehint"));
    FIcon.setIcon(LoadIcon(iconPath));
    FIconShown = iconPath;
    FIcon.setToolTip(QString::fromStdString(FTip));
    if (Add)
        FIcon.show();
    // The icon's window carries the hint as its title too: tray hosts and tools that list the
    // icons read it there.
    if (QWidget* window = XEmbedIconWidget())
        window->setWindowTitle(QString::fromStdString(FTip));
}

// An On or Off switch changes the icon before the command runs, even when it then starts nothing.
// The folder change lasts only for Perform, and the tool folder is restored afterwards.
bool Tmainform::doact(int N) {
    const std::string value = FIni.Value("action" + std::to_string(N));
    if (value.empty())
        return false;
    const auto action = glimtask::SplitAction(value);
    if (action.Switch == glimtask::TGtSwitch::On)
        seticon(false, 1);
    else if (action.Switch == glimtask::TGtSwitch::Off)
        seticon(false, 0);
    // Programs named with a full path start in their own folder.
    const std::string folder = glimtask::CommandFolder(action.CommandLine);
    std::error_code error;
    if (!folder.empty() && std::filesystem::is_directory(folder, error))
        ::chdir(folder.c_str());
    const bool started = Perform(action);
    ::chdir(FToolFolder.c_str());
    return started;
}

// Exit and unknown verbs both return false, so WaitForStartupAction does not wait for them.
bool Tmainform::Perform(const glimtask::TGtAction& action) {
    const auto verb = glimtask::VerbOf(action.Verb);
    if (verb == glimtask::TGtVerb::Exit) {
        FormDestroy();
        return false;
    }
    if (verb == glimtask::TGtVerb::Unknown) {
        if (!action.Verb.empty())
            Warn("unknown verb \"" + action.Verb + "\"");
        return false;
    }
    const auto words = runwick::SplitCommandLine(action.CommandLine);
    // A line SplitCommandLine refuses, for example one with an unclosed quote, starts nothing.
    return words && runwick::StartDetached(*words, ShowState(verb));
}

bool Tmainform::ConfigurationChanged() const {
    timespec now{};
    if (!ModificationTime(FConfigPath, now))
        return true;
    return now.tv_sec != FModified.tv_sec || now.tv_nsec != FModified.tv_nsec;
}

// Example: Glimtask.ini was deleted, so stat fails and this counts as a change; FormCreate then
// finds no file and ends the tool. The menu is replaced before FormCreate so BuildMenu does not
// append to old entries.
void Tmainform::WMTRAYICONNOTIFY(TGtGesture gesture) {
    if (FEnded)
        return;
    if (ConfigurationChanged()) {
        if (menu)
            menu->hide();
        menu.reset(new QMenu());
        FormCreate();
        if (FEnded)
            return;
    }
    seticon(false, 2);
    const auto reference = glimtask::ParseReference(FIni.Value(GestureKey(gesture)));
    if (reference.Kind == glimtask::TGtRefKind::Menu) {
        menu->popup(QCursor::pos());
        menu->activateWindow();
    } else if (reference.Kind == glimtask::TGtRefKind::Action) {
        doact(reference.Action);
    }
}

// Mouse events on the icon are consumed (true), including other buttons, so Qt's own handling
// never sees them. Qt sends press, release, double-click, release for a double click. The first
// release therefore still fires a single click, and FDoubleEnds keeps the closing release from
// firing a second one, separately for each button.
bool Tmainform::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick)
        return false;
    if (!watched->isWidgetType() || watched->objectName() != QLatin1String(XEmbedIconName))
        return false;
    const auto button = static_cast<QMouseEvent*>(event)->button();
    if (button != Qt::LeftButton && button != Qt::RightButton)
        return true;
    const bool left = button == Qt::LeftButton;
    bool& endsDouble = FDoubleEnds[left ? 0 : 1];
    if (type == QEvent::MouseButtonDblClick) {
        endsDouble = true;
        WMTRAYICONNOTIFY(left ? TGtGesture::LeftDouble : TGtGesture::RightDouble);
    } else if (type == QEvent::MouseButtonRelease) {
        if (endsDouble)
            endsDouble = false;
        else
            WMTRAYICONNOTIFY(left ? TGtGesture::LeftOne : TGtGesture::RightOne);
    }
    return true;
}

// Context maps to a right click and a right double-click never arrives here, so rightdouble works
// only on XEmbed trays.
void Tmainform::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    // On an XEmbed tray the event filter has already seen this gesture.
    if (XEmbedIconWidget() != nullptr)
        return;
    // A StatusNotifierItem host reports activations only: a click, perhaps a double-click, and
    // the request for a context menu.
    if (reason == QSystemTrayIcon::Trigger)
        WMTRAYICONNOTIFY(TGtGesture::LeftOne);
    else if (reason == QSystemTrayIcon::DoubleClick)
        WMTRAYICONNOTIFY(TGtGesture::LeftDouble);
    else if (reason == QSystemTrayIcon::Context)
        WMTRAYICONNOTIFY(TGtGesture::RightOne);
}
