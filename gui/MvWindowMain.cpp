/*
 * Decides whether a graphical window can run here, and runs it. WindowPossible checks the
 * environment's Wayland socket or X11 display before any Qt object exists. RunWindow builds a
 * TMvGuiApplication and the main window and then enters the Qt loop. Control signals reach the
 * loop through the watcher's descriptor: a socket notifier wakes the loop and AnswerSignals maps
 * each pending signal to a window call. An exception thrown from an event handler is caught in
 * notify and logged, so the loop keeps running. Shutdown can be reached from a signal, from
 * aboutToQuit and after exec returns, so it may run more than once in one run.
 */
#include "gui/MvWindowMain.h"
// Before Qt, whose "signals" keyword would otherwise rename a parameter.
#include "platform/MvSignals.h"

#include "app/MvApplication.h"
#include "gui/MvVisual.h"
#include "gui/fMain.h"
#include "log/MvLog.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <xcb/xcb.h>

namespace mv {

namespace {

bool X11DisplayAnswers(const char* display) {
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    // xcb_connect returns an object even when it fails, with the failure in its error flag, so
    // both the pointer and the flag are tested.
    const bool answers = connection != nullptr && xcb_connection_has_error(connection) == 0;
    // A connection that failed must still be disconnected to free it.
    if (connection != nullptr)
        xcb_disconnect(connection);
    return answers;
}

bool WaylandSocketExists(const std::string& display) {
    std::string path = display;
    // A WAYLAND_DISPLAY that is an absolute path names the socket itself. Otherwise it is a name
    // under XDG_RUNTIME_DIR: "wayland-0" with runtime "/run/user/5" gives "/run/user/5/wayland-0".
    if (path.empty() || path[0] != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // Without a runtime directory a relative name cannot be resolved, so Wayland counts as
        // absent.
        if (runtime == nullptr || *runtime == '\0')
            return false;
        path = std::string(runtime) + "/" + display;
    }
    struct stat info {};
    // Only an existing socket counts; a missing path or a regular file fails. Nothing connects to
    // the socket.
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

void AnswerSignals(TfrmMain& window, TMvSignalWatcher& watcher) {
    // Several signals may have arrived since the last wake-up; each one ReadPending returns is
    // answered in the order given.
    for (int signal : watcher.ReadPending()) {
        switch (signal) {
        case SIGTERM:
        case SIGINT:
            window.Shutdown();
            break;
        case SIGHUP:
            window.ReloadConfig();
            break;
        case SIGUSR1:
            window.SendReceive(true, true);
            break;
        default: // SIGUSR2 asks a service manager's question; a window has nothing to report
            break;
        }
    }
}

} // namespace

TMvGuiApplication::TMvGuiApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Every event passes through notify, so catching here keeps an exception in a handler from
// unwinding through Qt's event loop. The event then counts as not handled (false).
bool TMvGuiApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ReportError(error.what());
    } catch (...) {
        ReportError("неизвестная ошибка");
    }
    return false;
}

void TMvGuiApplication::ReportError(const std::string& message) {
    // An error in a handler is the user's to read; the window goes on.
    Log->Add(llError, lsApplication, '!', "Ошибка: " + message);
}

// Wayland is tried first, and X11 only when Wayland is unset or its socket is missing. When both
// are set and both fail, the message names the X11 display: a missing "wayland-0" socket and a
// ":0" that does not answer give "дисплей :0 недоступен".
bool WindowPossible(std::string& whyNot) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    const bool hasWayland = wayland != nullptr && *wayland != '\0';
    const bool hasX11 = x11 != nullptr && *x11 != '\0';
    if (!hasWayland && !hasX11) {
        whyNot = "не задан дисплей (DISPLAY, WAYLAND_DISPLAY)";
        return false;
    }
    if (hasWayland && WaylandSocketExists(wayland))
        return true;
    if (hasX11 && X11DisplayAnswers(x11))
        return true;
    whyNot = std::string("дисплей ") + (hasX11 ? x11 : wayland) + " недоступен";
    return false;
}

int RunWindow(int argc, char** argv, TMvSignalWatcher& watcher) {
    // The application object must exist before any widget. argc is taken by reference because Qt
    // removes the arguments it consumes.
    TMvGuiApplication application(argc, argv);
    QApplication::setApplicationName("MervaneMS");
    // No display name: the platform would append it to every caption ("О программе — ...").
    // The window hides to the tray; only Shutdown ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    TfrmMain window;
    // Whenever the watcher's descriptor becomes readable, the loop wakes and the pending signals
    // are answered on the GUI thread.
    QSocketNotifier notifier(watcher.Descriptor(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &window,
                     [&window, &watcher] { AnswerSignals(window, watcher); });
    // When the session manager asks the program to save before a logout, a window that refuses to
    // shut down cancels the logout.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager& manager) {
                         if (!window.CanShutdown())
                             manager.cancel();
                     });
    // Whatever route quits the loop, Shutdown runs while the window and the event loop are still
    // alive.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &window, [&window] { window.Shutdown(); });

    window.StartUp();
    const int code = QApplication::exec();
    // Shutdown may already have run from aboutToQuit or from a signal; it runs here once more
    // before the window is destroyed.
    window.Shutdown();
    return code;
}

} // namespace mv
