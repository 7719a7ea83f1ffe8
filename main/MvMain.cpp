// Program entry. The executable's folder becomes the current folder, so that every relative
// folder of the configuration is relative to it. Without switches, on a display, the program
// runs the management window with the mail server inside. With the switch "service" ("-" or "/",
// any letter case), and whenever no window can be shown, the program runs as a daemon in the
// foreground: it starts the application, tells systemd it is ready, and waits for a signal; its
// log then says why there is no window.
//
// Signals: SIGTERM stops (systemctl stop), SIGINT too (the shutdown request), SIGHUP reads the
// configuration again (systemctl reload), SIGUSR1 sends and receives now, SIGUSR2 reports the
// service state to systemd again.
//
// "--install-service" and "--remove-service" install or remove the autostart (the systemd unit
// mervanems.service, or an XDG autostart entry where systemd is absent) and exit: 0 done, 1 failed.
// "--unit-folder DIR" puts the unit into DIR instead of /etc/systemd/system (a staging folder for a
// package); systemctl is then left alone. "--help" (or "-h") and "--version" print and exit 0; any
// other argument prints the usage and exits 2, so that nothing unintended starts a server.
//
// Only one copy runs per program folder (a lock on MervaneMS.lock there, naming its process).
#include "app/MvApplication.h"
#include "base/MvText.h"
#include "platform/MvFileLock.h"
#include "platform/MvFiles.h"
#include "platform/MvSignals.h"
#include "service/MvDaemonHost.h"
#include "service/MvService.h"

#if defined(MV_WITH_WINDOW) && MV_WITH_WINDOW
#include "gui/MvWindowMain.h"
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <malloc.h>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

constexpr int ExitUsage = 2;

const char* const UsageText =
    "Usage: MervaneMS [-service | /service]\n"
    "       MervaneMS --install-service [--unit-folder DIR]\n"
    "       MervaneMS --remove-service [--unit-folder DIR]\n"
    "       MervaneMS --help | -h | --version\n"
    "\n"
    "Runs the mail server of the folder this program lies in (MervaneMS.cfg, Mail/, Log/);\n"
    "one copy per folder. On a display (DISPLAY or WAYLAND_DISPLAY) it shows the management\n"
    "window and an icon in the notification area; closing the window keeps the server running.\n"
    "  -service, /service  run as a daemon for systemd (any letter case), without a window;\n"
    "                      without a display the program always runs this way\n"
    "  --install-service   install and enable the systemd unit mervanems.service (an XDG\n"
    "                      autostart entry where systemd is absent)\n"
    "  --remove-service    remove it\n"
    "  --unit-folder DIR   put the unit into DIR instead of /etc/systemd/system and leave\n"
    "                      systemctl alone\n"
    "  --help, -h          this text\n"
    "  --version           the program's version\n"
    "Signals: SIGTERM and SIGINT stop, SIGHUP reads the configuration again, SIGUSR1 sends\n"
    "and receives now.\n";

struct TCommandLine {
    bool Service = false;
    int Install = -1; // 1 install, 0 remove, -1 neither
    bool HasUnitFolder = false;
    std::string UnitFolder;
    bool Help = false;
    bool Version = false;
    std::string Error;
};

TCommandLine ParseCommandLine(int argc, char** argv) {
    TCommandLine line;
    auto refuse = [&line](std::string text) {
        if (line.Error.empty())
            line.Error = std::move(text);
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') && mv::SameTextAscii(arg.substr(1), "service"))
            line.Service = true;
        else if (arg == "--install-service" || arg == "--remove-service") {
            int request = arg == "--install-service" ? 1 : 0;
            if (line.Install >= 0 && line.Install != request)
                refuse("--install-service and --remove-service exclude each other");
            line.Install = request;
        } else if (arg == "--unit-folder") {
            if (i + 1 == argc)
                refuse("--unit-folder needs a folder");
            else
                line.UnitFolder = argv[++i];
            line.HasUnitFolder = true;
        } else if (arg == "--help" || arg == "-h")
            line.Help = true;
        else if (arg == "--version")
            line.Version = true;
        else
            refuse("unknown argument \"" + std::string(arg) + "\"");
    }
    if (line.HasUnitFolder && line.Install < 0)
        refuse("--unit-folder goes with --install-service or --remove-service");
    return line;
}

int ChangeInstallation(const TCommandLine& line) {
    mv::TMvServiceSetup setup;
    if (line.HasUnitFolder) {
        setup.Kind = mv::TMvServiceSetup::TKind::Systemd;
        setup.UnitFolder = line.UnitFolder;
    }
    std::string errorText;
    const bool install = line.Install == 1;
    if (!mv::SetInstalled(install, errorText, setup)) {
        std::fprintf(stderr, "%s\n", errorText.c_str());
        return 1;
    }
    std::printf("%s\n", install ? "MervaneMS: the service is installed (systemctl start mervanems starts it)"
                                : "MervaneMS: the service is removed");
    return 0;
}

// One copy per program folder: two would run two routers over one spool and hand out the same
// names. The lock lasts as long as the process; the file tells a second copy who holds it.
bool LockProgramFolder(const std::string& folder, mv::TMvFileLock& lock) {
    const std::string path = folder + "MervaneMS.lock";
    int error = 0;
    if (lock.TryAcquire(path, error)) {
        lock.WriteProcessId(getpid()); // only for the message below; the lock is what counts
        return true;
    }
    if (error != EWOULDBLOCK) {
        std::fprintf(stderr, "MervaneMS: cannot lock %s: %s\n", path.c_str(),
                     mv::SystemErrorText(error).c_str());
        return false;
    }
    // The holder writes its process id right after taking the lock: wait a moment for it.
    pid_t owner = 0;
    for (int attempt = 0; attempt < 20 && owner == 0; ++attempt) {
        owner = mv::ReadLockOwner(path);
        if (owner == 0)
            usleep(25000);
    }
    if (owner != 0)
        std::fprintf(stderr, "MervaneMS: another copy (process %d) is already running in %s\n",
                     static_cast<int>(owner), folder.c_str());
    else
        std::fprintf(stderr, "MervaneMS: another copy is already running in %s\n", folder.c_str());
    return false;
}

// The daemon's life is the host's; the application is known to it only by its operations.
// noWindow, when not empty, is logged once the log exists: why this start has no window.
int RunDaemon(bool isService, mv::TMvSignalWatcher& signals, const std::string& noWindow) {
    mv::TMvService service;
    mv::Service = &service;
    std::unique_ptr<mv::TMvApplication> app;
    mv::TMvDaemonOperations operations;
    operations.Start = [&app, isService, &noWindow] {
        app = std::make_unique<mv::TMvApplication>(isService);
        mv::Log->SetEchoToStderr(true);
        app->Start();
        // After the start: the log writes where the configuration says, or nowhere.
        if (!noWindow.empty())
            mv::Log->Add(mv::llEvent, mv::lsApplication, ' ', "Окно управления не показано: " + noWindow);
    };
    operations.Discard = [&app] { app.reset(); };
    operations.Stop = [&app] { app->Stop(); };
    operations.Reload = [&app] { app->ReloadConfig(); };
    operations.SendReceiveNow = [&app] { app->SendReceiveNow(); };
    mv::TMvDaemonHost host(service, std::move(operations));
    return host.Run(signals);
}

} // namespace

int main(int argc, char** argv) {
    // Every session has a thread of its own. Left alone, the allocator gives up to eight heaps per
    // processor to such threads, and each keeps what it once held after a burst of sessions; one
    // heap per processor serves as fast here and keeps a few megabytes less.
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    const TCommandLine line = ParseCommandLine(argc, argv);
    if (!line.Error.empty()) {
        std::fprintf(stderr, "MervaneMS: %s\n\n%s", line.Error.c_str(), UsageText);
        return ExitUsage;
    }
    if (line.Help) {
        std::fputs(UsageText, stdout);
        return 0;
    }
    if (line.Version) {
        std::printf("MervaneMS %s\n", mv::ProgramVersion);
        return 0;
    }
    // Before any thread starts (the environment is not guarded), and whether or not it is needed:
    // the password must not stay readable in /proc for as long as the server runs.
    mv::TakeInitialPasswordFromEnvironment();
    // Before any thread starts: every thread inherits the mask, so no worker is ever
    // interrupted by the control signals.
    std::optional<mv::TMvSignalWatcher> signals;
    try {
        signals.emplace(mv::TMvDaemonHost::ControlSignals());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "MervaneMS: %s\n", error.what());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (line.Install >= 0)
        return ChangeInstallation(line);
    std::string folder = mv::ExecutableFolder();
    if (chdir(folder.c_str()) != 0) {
        std::fprintf(stderr, "MervaneMS: cannot enter %s: %s\n", folder.c_str(),
                     mv::SystemErrorText(errno).c_str());
        return 1;
    }
    mv::TMvFileLock folderLock;
    if (!LockProgramFolder(folder, folderLock))
        return 1;
    int code = 1;
    try {
        std::string noWindow;
        if (line.Service)
            noWindow = "программа запущена как служба";
#if defined(MV_WITH_WINDOW) && MV_WITH_WINDOW
        else if (mv::WindowPossible(noWindow))
            std::exit(mv::RunWindow(argc, argv, *signals));
#else
        else
            noWindow = "программа собрана без окна управления";
#endif
        code = RunDaemon(line.Service, *signals, noWindow);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "MervaneMS: %s\n", error.what());
    }
    // Ends here, with the control signals still blocked: restoring the mask on the way out of
    // main would let a late SIGTERM turn a clean exit into death by signal. The kernel closes the
    // descriptors and releases the folder's lock.
    std::exit(code);
}
