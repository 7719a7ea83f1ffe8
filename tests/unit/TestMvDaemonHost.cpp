/*
 * Checks how TMvDaemonHost turns signals and requests into the application's start, discard, stop,
 * reload and send-receive operations, and which state strings it reports through TMvService's
 * notifier. FakeApplication supplies the operations, records the order they began and finished in,
 * and can hold or fail any one of them. Outcomes gathers the completion callbacks that arrive on
 * the host's worker thread, and the fixture's Recorder keeps every state string sent. The tests
 * cover the signal-to-operation map, a stop that returns at once, the queueing of one waiting
 * request per kind, failures, and Run driving a real signal watcher.
 */
#include "service/MvDaemonHost.h"

#include "MvBoundedWait.h"
#include "service/MvService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

// These are the exact texts the recorder must hear for the running and stopped states.
const std::string Running = "READY=1\nSTATUS=Running";
const std::string Stopped = "STATUS=Stopped";

// The operations of an application that only record what was asked, in order; each one can be
// held until the test lets it go on.
class FakeApplication {
public:
    // Each operation calls Do with its own name, which is the name Hold, FailOn, AwaitBegun and
    // Done expect.
    TMvDaemonOperations Operations() {
        TMvDaemonOperations operations;
        operations.Start = [this] { Do("start"); };
        operations.Discard = [this] { Do("discard"); };
        operations.Stop = [this] { Do("stop"); };
        operations.Reload = [this] { Do("reload"); };
        operations.SendReceiveNow = [this] { Do("send"); };
        return operations;
    }

    // Only one operation can be held at a time; a new Hold replaces the previous one.
    void Hold(const std::string& operation) {
        std::lock_guard lock(FLock);
        FHeld = operation;
    }
    // Release wakes every Do that waits on FChanged, so the held operation can go on.
    void Release() {
        std::lock_guard lock(FLock);
        FHeld.clear();
        FChanged.notify_all();
    }
    void FailOn(const std::string& operation) {
        std::lock_guard lock(FLock);
        FFailOn = operation;
    }
    // Waits until the operation has begun as often as count.
    void AwaitBegun(const std::string& operation, size_t count = 1) {
        // The wait is bounded by test::WaitMs and labelled with the operation's name. FBegun
        // records every start, so a count of 2 waits for the second call.
        test::EndsWithin(
            [&] {
                std::unique_lock lock(FLock);
                FChanged.wait(lock, [&] {
                    return std::count(FBegun.begin(), FBegun.end(), operation) >=
                           static_cast<std::ptrdiff_t>(count);
                });
            },
            std::chrono::milliseconds(test::WaitMs), operation + " to begin");
    }
    std::vector<std::string> Done() const {
        std::lock_guard lock(FLock);
        return FDone;
    }
    // Called at the end of each operation that went well, on its thread.
    std::function<void(const std::string&)> AfterEach;

private:
    // The start is recorded before the hold, so AwaitBegun sees an operation that is being held. A
    // failing operation throws after it is marked begun and is never added to FDone. AfterEach
    // runs with the lock released, so it may call back into the fake or send signals.
    void Do(const std::string& operation) {
        std::unique_lock lock(FLock);
        FBegun.push_back(operation);
        FChanged.notify_all();
        // The predicate is checked again on each wakeup, so holding a different operation never
        // blocks this one.
        FChanged.wait(lock, [&] { return FHeld != operation; });
        if (operation == FFailOn)
            throw std::runtime_error(operation + " failed");
        FDone.push_back(operation);
        lock.unlock();
        if (AfterEach)
            AfterEach(operation);
    }

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::string FHeld;
    std::string FFailOn;
    std::vector<std::string> FBegun;
    std::vector<std::string> FDone;
};

// Collects the outcomes of completions, which arrive on the host's worker thread.
struct Outcomes {
    TMvCompletion Completion() {
        // Outcome and error are pushed under one lock, so Seen and Errors stay aligned by index.
        return [this](TMvOutcome outcome, std::exception_ptr error) {
            std::lock_guard lock(Lock);
            Seen.push_back(outcome);
            Errors.push_back(error);
        };
    }
    std::vector<TMvOutcome> Get() const {
        std::lock_guard lock(Lock);
        return Seen;
    }
    mutable std::mutex Lock;
    std::vector<TMvOutcome> Seen;
    std::vector<std::exception_ptr> Errors;
};

// Members are built in declaration order, so SentLock and Sent exist before Service is given the
// Recorder that writes to them.
class DaemonHostTest : public ::testing::Test {
protected:
    TMvService::TNotifier Recorder() {
        return [this](const std::string& state) {
            std::lock_guard lock(SentLock);
            Sent.push_back(state);
            return true;
        };
    }
    std::vector<std::string> SentStates() {
        std::lock_guard lock(SentLock);
        return Sent;
    }
    // WaitFinished is polled in 100 ms steps until it returns true, inside EndsWithin so the whole
    // wait stays bounded.
    void AwaitFinished(TMvDaemonHost& host) {
        test::EndsWithin(
            [&host] {
                while (!host.WaitFinished(100ms)) {
                }
            },
            std::chrono::milliseconds(test::WaitMs), "the host to finish");
    }

    std::mutex SentLock;
    std::vector<std::string> Sent;
    FakeApplication App;
    TMvService Service{Recorder(), 0ms};
};

struct SignalCase {
    int Signal;
    std::vector<std::string> Operations; // what the application was asked
    std::vector<std::string> States;     // what the service manager heard
};

// EXTEND_TIMEOUT_USEC is given in microseconds, so 5000000 asks the service manager for five more
// seconds.
const std::string StartPending0 = "STATUS=Start pending, check point 0\nEXTEND_TIMEOUT_USEC=5000000";
const std::string StopPending0 =
    "STOPPING=1\nSTATUS=Stop pending, check point 0\nEXTEND_TIMEOUT_USEC=5000000";

TEST_F(DaemonHostTest, EachSignalRunsItsOwnOperation) {
    // The expected results per signal: SIGHUP reloads and SIGUSR1 sends and receives. SIGUSR2 runs
    // no operation but repeats the running state, SIGTERM and SIGINT stop, and SIGPIPE does
    // nothing.
    const std::vector<SignalCase> cases = {
        {SIGHUP, {"start", "reload"}, {StartPending0, Running}},
        {SIGUSR1, {"start", "send"}, {StartPending0, Running}},
        {SIGUSR2, {"start"}, {StartPending0, Running, Running}},
        {SIGTERM, {"start", "stop"}, {StartPending0, Running, StopPending0, Stopped}},
        {SIGINT, {"start", "stop"}, {StartPending0, Running, StopPending0, Stopped}},
        {SIGPIPE, {"start"}, {StartPending0, Running}},
    };
    for (const SignalCase& one : cases) {
        SCOPED_TRACE(one.Signal);
        // Each case gets its own application, service and host but shares the fixture's Sent list,
        // which is why that list is cleared first.
        FakeApplication app;
        {
            std::lock_guard lock(SentLock);
            Sent.clear();
        }
        TMvService service(Recorder(), 0ms);
        TMvDaemonHost host(service, app.Operations());
        host.Start();
        host.HandleSignal(one.Signal);
        // A case counts as stopping when its last state is Stopped; in every other case the host
        // must still be running after 50 ms.
        const bool stops = one.States.back() == Stopped;
        if (stops)
            AwaitFinished(host);
        else
            EXPECT_FALSE(host.WaitFinished(50ms));
        EXPECT_EQ(SentStates(), one.States);
        // Reload and send run on the worker: the stop waits for them.
        host.RequestStop();
        AwaitFinished(host);
        std::vector<std::string> expected = one.Operations;
        // Cases that did not stop receive their stop from the RequestStop above, so "stop" is
        // added to what the application was asked.
        if (!stops)
            expected.push_back("stop");
        EXPECT_EQ(app.Done(), expected);
    }
}

// With the stop held, RequestStop returns true at once, the host is not finished and no outcome
// has arrived yet. Further requests are refused and a second SIGTERM sends nothing. After the
// release there is one Done outcome and four states, the third beginning with STOPPING=1.
TEST_F(DaemonHostTest, StopDoesNotBlockTheCallerAndReportsItsCompletion) {
    TMvDaemonHost host(Service, App.Operations());
    host.Start();
    App.Hold("stop");
    Outcomes outcomes;
    EXPECT_TRUE(host.RequestStop(outcomes.Completion()));
    App.AwaitBegun("stop");
    EXPECT_FALSE(host.Finished());
    EXPECT_TRUE(outcomes.Get().empty());
    // Everything after the stop is refused, another stop too.
    EXPECT_FALSE(host.RequestStop());
    EXPECT_FALSE(host.RequestReload());
    EXPECT_FALSE(host.RequestSendReceive());
    host.HandleSignal(SIGTERM);
    App.Release();
    AwaitFinished(host);
    EXPECT_EQ(outcomes.Get(), std::vector<TMvOutcome>{TMvOutcome::Done});
    EXPECT_EQ(App.Done(), (std::vector<std::string>{"start", "stop"}));
    const std::vector<std::string> sent = SentStates();
    ASSERT_EQ(sent.size(), 4u) << "a second stop signal reports nothing";
    EXPECT_EQ(sent[2].rfind("STOPPING=1", 0), 0u);
    EXPECT_EQ(sent[3], Stopped);
    EXPECT_EQ(Service.State(), TMvServiceState::Stopped);
}

// A stop requested while a reload is held must wait for it: after 50 ms the host is not finished
// and the stop has no outcome yet. After the release the order is start, reload, stop, and both
// outcomes are Done.
TEST_F(DaemonHostTest, AStopDuringAReloadWaitsForItAndThenStops) {
    TMvDaemonHost host(Service, App.Operations());
    host.Start();
    App.Hold("reload");
    Outcomes reload;
    Outcomes stop;
    ASSERT_TRUE(host.RequestReload(reload.Completion()));
    App.AwaitBegun("reload");
    ASSERT_TRUE(host.RequestStop(stop.Completion()));
    EXPECT_FALSE(host.WaitFinished(50ms));
    EXPECT_TRUE(stop.Get().empty());
    App.Release();
    AwaitFinished(host);
    EXPECT_EQ(App.Done(), (std::vector<std::string>{"start", "reload", "stop"}));
    EXPECT_EQ(reload.Get(), std::vector<TMvOutcome>{TMvOutcome::Done});
    EXPECT_EQ(stop.Get(), std::vector<TMvOutcome>{TMvOutcome::Done});
    EXPECT_EQ(SentStates().back(), Stopped);
}

// While a reload runs, one more reload and one send-receive may wait, and a further one of either
// kind is refused. SIGTERM drops the waiting ones with Dropped at once, while the running reload
// still finishes Done before the stop.
TEST_F(DaemonHostTest, OneMoreOfAKindWaitsBehindTheRunningOneAndAStopDropsWhatWaits) {
    TMvDaemonHost host(Service, App.Operations());
    host.Start();
    App.Hold("reload");
    Outcomes first;
    Outcomes second;
    Outcomes send;
    ASSERT_TRUE(host.RequestReload(first.Completion()));
    App.AwaitBegun("reload");
    EXPECT_TRUE(host.RequestReload(second.Completion())) << "queued behind the running one";
    EXPECT_FALSE(host.RequestReload()) << "one is waiting already";
    EXPECT_TRUE(host.RequestSendReceive(send.Completion()));
    EXPECT_FALSE(host.RequestSendReceive());
    host.HandleSignal(SIGTERM);
    // The waiting ones are dropped at once; the running one finishes before the stop.
    EXPECT_EQ(second.Get(), std::vector<TMvOutcome>{TMvOutcome::Dropped});
    EXPECT_EQ(send.Get(), std::vector<TMvOutcome>{TMvOutcome::Dropped});
    EXPECT_TRUE(first.Get().empty());
    App.Release();
    AwaitFinished(host);
    EXPECT_EQ(first.Get(), std::vector<TMvOutcome>{TMvOutcome::Done});
    EXPECT_EQ(App.Done(), (std::vector<std::string>{"start", "reload", "stop"}));
}

// A reload that throws reports Failed and finishes the host. Its exception is kept in Failure(),
// and afterwards a stop can no longer be requested.
TEST_F(DaemonHostTest, AFailedOperationEndsTheLifeWithItsError) {
    App.FailOn("reload");
    TMvDaemonHost host(Service, App.Operations());
    host.Start();
    Outcomes reload;
    ASSERT_TRUE(host.RequestReload(reload.Completion()));
    AwaitFinished(host);
    ASSERT_EQ(reload.Get(), std::vector<TMvOutcome>{TMvOutcome::Failed});
    ASSERT_TRUE(host.Failure());
    EXPECT_THROW(std::rethrow_exception(host.Failure()), std::runtime_error);
    EXPECT_FALSE(host.RequestStop());
}

// A start that throws lets the exception out of Start. Only discard completes, and the last state
// heard is Stopped.
TEST_F(DaemonHostTest, AFailedStartDiscardsAndReportsStopped) {
    App.FailOn("start");
    TMvDaemonHost host(Service, App.Operations());
    EXPECT_THROW(host.Start(), std::runtime_error);
    EXPECT_EQ(App.Done(), std::vector<std::string>{"discard"});
    EXPECT_EQ(SentStates().back(), Stopped);
}

// The daemon's own loop over a real watcher: each operation sends the next signal to the process,
// as systemctl would.
TEST_F(DaemonHostTest, RunAnswersSignalsFromTheWatcherUntilTheStopHasRun) {
    TMvSignalWatcher watcher(TMvDaemonHost::ControlSignals());
    // AfterEach chains the run: start sends SIGHUP, the reload sends SIGUSR1, and the send-receive
    // sends SIGUSR2 and then SIGTERM, so Run must see start, reload, send and stop in that order
    // and return 0.
    App.AfterEach = [](const std::string& operation) {
        if (operation == "start")
            kill(getpid(), SIGHUP);
        else if (operation == "reload")
            kill(getpid(), SIGUSR1);
        else if (operation == "send") {
            kill(getpid(), SIGUSR2);
            kill(getpid(), SIGTERM);
        }
    };
    TMvDaemonHost host(Service, App.Operations());
    int result = -1;
    test::EndsWithin([&] { result = host.Run(watcher); }, std::chrono::milliseconds(test::WaitMs), "Run");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(App.Done(), (std::vector<std::string>{"start", "reload", "send", "stop"}));
    const std::vector<std::string> sent = SentStates();
    // The five states are start pending, running, the running repeated for SIGUSR2, stop pending,
    // and stopped.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1], Running);
    EXPECT_EQ(sent[2], Running); // SIGUSR2
    EXPECT_EQ(sent[4], Stopped);
}

} // namespace
} // namespace mv
