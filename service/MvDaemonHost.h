// The daemon's life around the application: start, then one operation per control signal until a
// stop has run, with the service states reported on the way. The host knows the application only
// by the operations it is given, so it sits below the application.
//
// Signals: SIGTERM stops (STOP), SIGINT too (SHUTDOWN), SIGHUP reloads, SIGUSR1 sends and
// receives now, SIGUSR2 reports the service state again (INTERROGATE).
//
// Stop, reload and send/receive run on the host's own worker thread, one at a time in the order
// asked, so that the caller's loop never waits on them and keeps answering signals. Rules:
//   - a reload or send/receive asked while another of its kind is still waiting (not yet begun)
//     is refused: the one waiting does the same work; while one runs, one more is queued;
//   - a stop waits for the operation running, drops the ones still waiting, and then stops; it
//     is never lost;
//   - once a stop is asked for, every further request is refused.
// Completions are called on the worker thread; a window hands them over to its own thread.
#pragma once

#include "platform/MvSignals.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace mv {

class TMvService;

struct TMvDaemonOperations {
    // Makes and starts the application; may throw, and then nothing runs.
    std::function<void()> Start;
    // Frees what a failed Start left, before the stopped state is reported. Optional.
    std::function<void()> Discard;
    std::function<void()> Stop;
    std::function<void()> Reload;
    std::function<void()> SendReceiveNow;
};

enum class TMvOperation { Stop, Reload, SendReceive };
enum class TMvOutcome { Done, Failed, Dropped };
using TMvCompletion = std::function<void(TMvOutcome outcome, std::exception_ptr error)>;

class TMvDaemonHost {
public:
    // The service must outlive the host.
    TMvDaemonHost(TMvService& service, TMvDaemonOperations operations);
    // Lets the operation running finish, drops the waiting ones and joins the worker.
    ~TMvDaemonHost();
    TMvDaemonHost(const TMvDaemonHost&) = delete;
    TMvDaemonHost& operator=(const TMvDaemonHost&) = delete;

    // The signals the host answers; a watcher over them is made before any thread starts.
    static std::initializer_list<int> ControlSignals();

    // The daemon: starts, then answers the watcher's signals until the stop has run. Returns 0;
    // throws what the start or an operation threw (a failed operation ends the run).
    int Run(TMvSignalWatcher& watcher);

    // For a caller with its own loop. Start reports start pending, runs the start and reports
    // running; on failure it logs, discards, reports stopped and throws.
    void Start();
    // One signal, one operation; never waits for the operation.
    void HandleSignal(int signal);
    // True when queued, false when refused (see the rules above).
    bool RequestStop(TMvCompletion completion = {});
    bool RequestReload(TMvCompletion completion = {});
    bool RequestSendReceive(TMvCompletion completion = {});

    // The stop has run, or an operation failed: the life is over.
    bool Finished() const;
    bool WaitFinished(std::chrono::milliseconds timeout) const;
    // The first failure of an operation run by the worker, or null.
    std::exception_ptr Failure() const;

private:
    struct TRequest {
        TMvOperation Operation;
        TMvCompletion Completion;
    };

    bool Enqueue(TMvOperation operation, TMvCompletion completion);
    void Work(std::stop_token stop);
    void Perform(TMvOperation operation);
    static void Complete(const TMvCompletion& completion, TMvOutcome outcome, std::exception_ptr error);

    TMvService& FService;
    TMvDaemonOperations FOperations;
    mutable std::mutex FLock;
    mutable std::condition_variable_any FChanged;
    std::deque<TRequest> FWaiting;
    bool FStopAsked = false;
    bool FFinished = false;
    std::exception_ptr FFailure;
    std::jthread FWorker; // last: started when everything it uses exists
};

} // namespace mv
