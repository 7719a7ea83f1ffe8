// Signals taken as data instead of handlers: the chosen signals are blocked and read from a
// signalfd, so any event loop (a poll loop, a socket notifier of a window) can watch them.
//
// The mask is per thread and inherited by every thread started later, so the watcher must be made
// on the main thread before any other thread starts; a thread started earlier would still take the
// signals with their default action. The destructor drops what is still pending, restores the
// previous mask and closes the descriptor.
#pragma once

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <vector>

namespace mv {

// For helper threads that live as long as the process (a resolver's workers, the log's writer):
// they take no signal meant for the process, whenever they were started, so a signal is read
// from the watcher's descriptor and never strikes one of them with its default action.
void BlockSignalsInThisThread();

class TMvSignalWatcher {
public:
    // Blocks the signals in the calling thread and opens the descriptor (non-blocking, closed on
    // exec). Throws std::system_error when the descriptor cannot be made; nothing stays blocked.
    explicit TMvSignalWatcher(std::initializer_list<int> signals);
    ~TMvSignalWatcher();
    TMvSignalWatcher(const TMvSignalWatcher&) = delete;
    TMvSignalWatcher& operator=(const TMvSignalWatcher&) = delete;

    // Readable while a watched signal is pending.
    int Descriptor() const { return FFd; }
    // The next pending signal, or none; never blocks.
    std::optional<int> ReadSignal();
    // Every pending signal, in the order the kernel hands them out.
    std::vector<int> ReadPending();
    // Waits until a signal is pending or the time is up; true when one is pending.
    bool WaitReadable(std::chrono::milliseconds timeout) const;

private:
    sigset_t FWatched{};
    sigset_t FPrevious{};
    int FFd = -1;
};

} // namespace mv
