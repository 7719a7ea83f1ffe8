/*
 * Turns chosen signals into readable data: the constructor blocks them and then opens a
 * non-blocking signalfd for them, and the read methods drain it one siginfo record at a time. The
 * destructor empties it before the saved mask comes back.
 */
#include "platform/MvSignals.h"

#include "platform/MvFd.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace mv {

void BlockSignalsInThisThread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

TMvSignalWatcher::TMvSignalWatcher(std::initializer_list<int> signals) {
    sigemptyset(&FWatched);
    for (int signal : signals)
        sigaddset(&FWatched, signal);
    // Blocked before the signalfd exists, so none arrives with its default action in between; the
    // old mask is kept for the destructor and the failure path.
    pthread_sigmask(SIG_BLOCK, &FWatched, &FPrevious);
    FFd = signalfd(-1, &FWatched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (FFd < 0) {
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &FPrevious, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
}

TMvSignalWatcher::~TMvSignalWatcher() {
    // What is pending would strike with its default action (SIGTERM ends the process) as soon as
    // the mask is restored.
    ReadPending();
    pthread_sigmask(SIG_SETMASK, &FPrevious, nullptr);
    close(FFd);
}

std::optional<int> TMvSignalWatcher::ReadSignal() {
    signalfd_siginfo info{};
    const ssize_t got = ReadSome(FFd, reinterpret_cast<char*>(&info), sizeof info);
    if (got == static_cast<ssize_t>(sizeof info))
        return static_cast<int>(info.ssi_signo);
    // A non-blocking read with nothing pending returns -1, which also ends the loop in
    // ReadPending.
    return std::nullopt;
}

std::vector<int> TMvSignalWatcher::ReadPending() {
    std::vector<int> signals;
    while (const std::optional<int> signal = ReadSignal())
        signals.push_back(*signal);
    return signals;
}

bool TMvSignalWatcher::WaitReadable(std::chrono::milliseconds timeout) const {
    pollfd watched{FFd, POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(timeout.count()));
    return ready > 0 && (watched.revents & POLLIN) != 0;
}

} // namespace mv
