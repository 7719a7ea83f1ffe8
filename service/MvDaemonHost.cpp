/*
 * Runs a daemon's service life: Run starts the operations, then polls the signal watcher in 50 ms
 * steps and turns signals into queued stop, reload and send/receive requests until the host is
 * finished, rethrowing the first failure at the end. Requests are queued under FLock and performed
 * one at a time by the worker thread with the lock released. Each request's completion is called
 * outside the lock with Done, Failed or Dropped. A stop, or any operation that throws, ends the
 * host: waiting requests are dropped and no new one is accepted.
 */
#include "service/MvDaemonHost.h"

#include "service/MvService.h"

#include <csignal>

namespace mv {

namespace {

// How long the daemon's loop sleeps between looks at whether the stop has run.
constexpr std::chrono::milliseconds LoopTick{50};

} // namespace

// The worker starts here and sleeps on FChanged until a request is queued or its stop token fires.
TMvDaemonHost::TMvDaemonHost(TMvService& service, TMvDaemonOperations operations)
    : FService(service), FOperations(std::move(operations)),
      FWorker([this](std::stop_token stop) { Work(stop); }) {}

TMvDaemonHost::~TMvDaemonHost() {
    // Waiting requests are completed as Dropped outside the lock, so a completion may call back
    // into the host; the join then waits for an operation already under way.
    std::deque<TRequest> dropped;
    {
        std::lock_guard lock(FLock);
        dropped.swap(FWaiting);
    }
    for (const TRequest& request : dropped)
        Complete(request.Completion, TMvOutcome::Dropped, nullptr);
    FWorker.request_stop();
    FWorker.join();
}

std::initializer_list<int> TMvDaemonHost::ControlSignals() {
    static constexpr std::initializer_list<int> signals = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
    return signals;
}

int TMvDaemonHost::Run(TMvSignalWatcher& watcher) {
    Start();
    // FFinished is set by the worker after a stop or a failure; with no signal arriving, the 50 ms
    // wait bounds how late the loop notices it.
    while (!Finished()) {
        if (watcher.WaitReadable(LoopTick))
            for (int signal : watcher.ReadPending())
                HandleSignal(signal);
    }
    if (std::exception_ptr failure = Failure())
        std::rethrow_exception(failure);
    return 0;
}

void TMvDaemonHost::Start() {
    FService.SetState(TMvServiceState::StartPending);
    // Only std::exception is caught: the service is reported Stopped, and Discard, when set, runs
    // before the error goes on to Run's caller.
    try {
        FOperations.Start();
    } catch (const std::exception& error) {
        TMvService::LogRunError(error.what());
        if (FOperations.Discard)
            FOperations.Discard();
        FService.SetState(TMvServiceState::Stopped);
        throw;
    }
    FService.SetState(TMvServiceState::Running);
}

void TMvDaemonHost::HandleSignal(int signal) {
    switch (signal) {
    case SIGHUP:
        RequestReload();
        break;
    case SIGUSR1:
        RequestSendReceive();
        break;
    case SIGTERM:
    case SIGINT: {
        {
            // A second stop signal would only report stop pending again without progress.
            std::lock_guard lock(FLock);
            if (FStopAsked || FFinished)
                break;
        }
        // The service reports stop pending (or, for a stop whose report failed, refuses).
        if (FService.HandleControl(TMvService::ControlForSignal(signal)))
            Enqueue(TMvOperation::Stop, {});
        break;
    }
    // Other signals, such as SIGUSR2, reach the service only when ControlForSignal maps them to a
    // nonzero control.
    default:
        if (const uint32_t control = TMvService::ControlForSignal(signal))
            FService.HandleControl(control);
        break;
    }
}

bool TMvDaemonHost::RequestStop(TMvCompletion completion) {
    {
        std::lock_guard lock(FLock);
        // This early check keeps a stop arriving after the end from reporting StopPending; Enqueue
        // checks again under the lock, so racing stops still queue only one.
        if (FStopAsked || FFinished)
            return false;
    }
    FService.SetState(TMvServiceState::StopPending);
    return Enqueue(TMvOperation::Stop, std::move(completion));
}

bool TMvDaemonHost::RequestReload(TMvCompletion completion) {
    return Enqueue(TMvOperation::Reload, std::move(completion));
}

bool TMvDaemonHost::RequestSendReceive(TMvCompletion completion) {
    return Enqueue(TMvOperation::SendReceive, std::move(completion));
}

bool TMvDaemonHost::Enqueue(TMvOperation operation, TMvCompletion completion) {
    std::deque<TRequest> dropped;
    {
        std::lock_guard lock(FLock);
        if (FStopAsked || FFinished)
            return false;
        // A stop takes over the queue and drops whatever waits. Other operations are refused while
        // one of the same kind waits: two SIGUSR1 before the worker wakes queue one send/receive,
        // while one already running does not count.
        if (operation == TMvOperation::Stop) {
            FStopAsked = true;
            dropped.swap(FWaiting);
        } else {
            for (const TRequest& waiting : FWaiting)
                if (waiting.Operation == operation)
                    return false;
        }
        FWaiting.push_back({operation, std::move(completion)});
        FChanged.notify_all();
    }
    for (const TRequest& request : dropped)
        Complete(request.Completion, TMvOutcome::Dropped, nullptr);
    return true;
}

void TMvDaemonHost::Work(std::stop_token stop) {
    std::unique_lock lock(FLock);
    // The wait returns false once the stop token fires with the queue empty, which ends the
    // worker.
    while (FChanged.wait(lock, stop, [this] { return !FWaiting.empty(); })) {
        TRequest request = std::move(FWaiting.front());
        FWaiting.pop_front();
        // Unlocked while performing, so signals and requests can still be queued.
        lock.unlock();
        std::exception_ptr error;
        try {
            Perform(request.Operation);
        } catch (...) {
            error = std::current_exception();
        }
        Complete(request.Completion, error ? TMvOutcome::Failed : TMvOutcome::Done, error);
        lock.lock();
        // Only the first failure is kept for Run to rethrow.
        if (error && !FFailure)
            FFailure = error;
        if (error || request.Operation == TMvOperation::Stop) {
            // The life is over: nothing waiting runs any more.
            FFinished = true;
            std::deque<TRequest> dropped;
            dropped.swap(FWaiting);
            // Wakes WaitFinished callers.
            FChanged.notify_all();
            lock.unlock();
            for (const TRequest& left : dropped)
                Complete(left.Completion, TMvOutcome::Dropped, nullptr);
            lock.lock();
        }
    }
}

void TMvDaemonHost::Perform(TMvOperation operation) {
    switch (operation) {
    case TMvOperation::Stop:
        // Stop pending is reported again while the components stop (their progress); stopped
        // once everything has stopped.
        FOperations.Stop();
        // Stopped is reported only when Stop returns; if it throws, Work ends the host with that
        // failure instead.
        FService.SetState(TMvServiceState::Stopped);
        break;
    case TMvOperation::Reload:
        FOperations.Reload();
        break;
    case TMvOperation::SendReceive:
        FOperations.SendReceiveNow();
        break;
    }
}

void TMvDaemonHost::Complete(const TMvCompletion& completion, TMvOutcome outcome, std::exception_ptr error) {
    if (completion)
        completion(outcome, std::move(error));
}

bool TMvDaemonHost::Finished() const {
    std::lock_guard lock(FLock);
    return FFinished;
}

// True once finished, false when the timeout passes first.
bool TMvDaemonHost::WaitFinished(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [this] { return FFinished; });
}

std::exception_ptr TMvDaemonHost::Failure() const {
    std::lock_guard lock(FLock);
    return FFailure;
}

} // namespace mv
