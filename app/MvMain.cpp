// Program entry. The executable's folder becomes the current folder, so that every relative
// folder of the configuration is relative to it. With the switch "service" ("-" or "/", any
// letter case), and whenever no window can be shown, the program runs as a daemon in the
// foreground: it starts the application, tells systemd it is ready, and waits for a signal.
//
// Signals: SIGTERM stops (systemctl stop), SIGINT too (the shutdown request), SIGHUP reads the
// configuration again (systemctl reload), SIGUSR1 sends and receives now, SIGUSR2 reports the
// service state to systemd again.
//
// "--install-service" and "--remove-service" install or remove the autostart (the systemd unit
// mervanems.service, or an XDG autostart entry where systemd is absent) and exit: 0 done, 1 failed.
// "--unit-folder DIR" puts the unit into DIR instead of /etc/systemd/system (a staging folder for a
// package); systemctl is then left alone.
#include "app/MvApplication.h"
#include "app/MvGlobal.h"
#include "platform/MvFiles.h"
#include "service/MvService.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <unistd.h>

namespace {

bool HasServiceSwitch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') && mv::SameTextAscii(arg.substr(1), "service"))
            return true;
    }
    return false;
}

// The argument that asks to install (1) or remove (0) the service, or -1.
int InstallRequest(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--install-service")
            return 1;
        if (arg == "--remove-service")
            return 0;
    }
    return -1;
}

int ChangeInstallation(bool install, int argc, char** argv) {
    mv::TMvServiceSetup setup;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--unit-folder") {
            setup.Kind = mv::TMvServiceSetup::TKind::Systemd;
            setup.UnitFolder = argv[i + 1];
        }
    std::string errorText;
    if (!mv::SetInstalled(install, errorText, setup)) {
        std::fprintf(stderr, "%s\n", errorText.c_str());
        return 1;
    }
    std::printf("%s\n", install ? "MervaneMS: the service is installed (systemctl start mervanems starts it)"
                                : "MervaneMS: the service is removed");
    return 0;
}

// Signals are taken by sigwait on the main thread only; every thread started later inherits the
// mask, so no worker is ever interrupted by them.
sigset_t BlockControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

int RunDaemon(bool isService, const sigset_t& signals) {
    mv::TMvService service;
    mv::Service = &service;
    service.SetState(mv::TMvServiceState::StartPending);
    std::unique_ptr<mv::TMvApplication> app;
    try {
        app = std::make_unique<mv::TMvApplication>(isService);
        mv::Log->SetEchoToStderr(true);
        app->Start();
    } catch (const std::exception& error) {
        mv::TMvService::LogRunError(error.what());
        app.reset();
        service.SetState(mv::TMvServiceState::Stopped);
        throw;
    }
    service.SetState(mv::TMvServiceState::Running);
    for (bool stopping = false; !stopping;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (signal == SIGHUP)
            app->ReloadConfig();
        else if (signal == SIGUSR1)
            app->SendReceiveNow();
        else
            stopping = service.HandleControl(mv::TMvService::ControlForSignal(signal));
    }
    // Stop pending is reported again while the components stop, so that a slow stop shows
    // progress; stopped is reported once everything has stopped.
    app->Stop();
    service.SetState(mv::TMvServiceState::Stopped);
    app.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    sigset_t signals = BlockControlSignals();
    if (int request = InstallRequest(argc, argv); request >= 0)
        return ChangeInstallation(request == 1, argc, argv);
    std::string folder = mv::ExecutableFolder();
    if (chdir(folder.c_str()) != 0) {
        std::fprintf(stderr, "MervaneMS: cannot enter %s: %s\n", folder.c_str(),
                     mv::SystemErrorText(errno).c_str());
        return 1;
    }
    try {
        return RunDaemon(HasServiceSwitch(argc, argv), signals);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "MervaneMS: %s\n", error.what());
        return 1;
    }
}
