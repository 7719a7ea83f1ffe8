// Glimtask: one icon in the notification area, and what a plain text file beside the program says
// its menu and clicks do.
#include "mainunit.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

} // namespace

int main(int argc, char** argv) {
    const std::string executable = ExecutablePath();
    const std::string folder = std::filesystem::path(executable).parent_path().string();
    if (executable.empty() || ::chdir(folder.c_str()) != 0) {
        std::fprintf(stderr, "Glimtask: cannot find the program's own folder\n");
        return 1;
    }
    std::error_code error;
    if (!std::filesystem::exists(folder + "/Glimtask.ini", error))
        return 0;
    // Qt would abort without a display; say it plainly instead.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("QT_QPA_PLATFORM") == nullptr) {
        std::fprintf(stderr, "Glimtask: no display (DISPLAY and WAYLAND_DISPLAY are not set)\n");
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Glimtask"));
    // The menu is the only window the tool ever shows; closing it must not end the tool.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "Glimtask: no notification area (system tray) is available on this desktop\n");
        return 1;
    }

    const bool startup = argc > 1 && std::string(argv[1]) == "-startup";
    Tmainform mainform(folder, executable, startup);
    if (mainform.Ended())
        return 0;
    return QApplication::exec();
}
