// Program entry. The executable's folder becomes the current folder, so that every relative
// folder of the configuration is relative to it. With the switch "service" ("-" or "/", any
// letter case), and whenever no window can be shown, the program runs as a daemon in the
// foreground: it starts the application, tells systemd it is ready, and waits for a signal.
#include "app/MvApplication.h"
#include "app/MvGlobal.h"
#include "platform/MvFiles.h"
#include "platform/MvSystemd.h"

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

// Signals are taken by sigwait on the main thread only; every thread started later inherits the
// mask, so no worker is ever interrupted by them.
sigset_t BlockControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

int RunDaemon(bool isService, const sigset_t& signals) {
    auto app = std::make_unique<mv::TMvApplication>(isService);
    mv::Log->SetEchoToStderr(true);
    app->Start();
    mv::NotifySystemd("READY=1\nSTATUS=Running");
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (signal == SIGTERM || signal == SIGINT)
            break;
        if (signal == SIGHUP)
            app->ReloadConfig();
        else if (signal == SIGUSR1)
            app->SendReceiveNow();
    }
    mv::NotifySystemd("STOPPING=1\nSTATUS=Stopping");
    app->Stop();
    app.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    sigset_t signals = BlockControlSignals();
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
