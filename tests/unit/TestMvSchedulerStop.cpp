// A stop reaches the work of the scheduler's tasks: a task that was about to dial dials nothing, a
// dialling in its pause ends at once, and a stopped scheduler runs nothing until it starts again.
#include "scheduler/MvDialUp.h"
#include "scheduler/MvScheduler.h"

#include "log/MvLog.h"
#include "model/MvDomain.h"

#include "MvBoundedWait.h"
#include "MvRASScripted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Generous: without the stop these waits take the dialling's pauses, many seconds each.
constexpr auto Prompt = 3s;

template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = TClock::now() + limit;
    while (!predicate()) {
        if (TClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A gate a task thread waits at until the test opens it (never longer than ten seconds).
class TGate {
public:
    void Pass() {
        std::unique_lock lock(FLock);
        FReached = true;
        FChanged.notify_all();
        FChanged.wait_for(lock, 10s, [this] { return FOpen; });
    }
    bool WaitReached() {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, 10s, [this] { return FReached; });
    }
    void Open() {
        std::lock_guard lock(FLock);
        FOpen = true;
        FChanged.notify_all();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FReached = false, FOpen = false;
};

class SchedulerStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto ras = std::make_unique<TMvRasScripted>();
        Ras = ras.get();
        // Every attempt fails, so a dialling goes through its attempts and five-second pauses.
        Ras->SetDefaultDial({{{RasStateOpenPort}, {RasStateConnectDevice}, {2, 678}}, 0});
        DialUp = std::make_unique<TMvDialUp>(std::move(ras));
        TMvDialUpEntry& entry = DialUp->Entries.Add();
        entry.Name = "Home";
        entry.Phones = {"111"};
        entry.TryCount = 5;
        entry.PauseSeconds = 5;
        Ras->SetEntry("Home", "111");

        FOldDomain = {Domain->UseDialUp, Domain->DialNamed, Domain->ConnectionName, Domain->UseAnyConnection};
        Domain->UseDialUp = true;
        Domain->DialNamed = true;
        Domain->ConnectionName = "Home";
        Domain->UseAnyConnection = false;

        TMvSchedulerHooks hooks;
        hooks.HasQueue = [this] {
            if (UseGate)
                Gate.Pass();
            return true;
        };
        hooks.HasAccounts = [] { return false; };
        hooks.HasDialUp = [] { return true; };
        hooks.Connect = [this](bool useEntry, const std::string& name, bool any, uint64_t stopsSeen) {
            return DialUp->Connect(useEntry, name, any, stopsSeen);
        };
        hooks.DialUpStops = [this] { return DialUp->StopCount(); };
        hooks.StartSending = [this](bool) { ++Started; };
        hooks.StartReceiving = [this](bool) { ++Started; };
        Scheduler.SetHooks(hooks);
    }

    void TearDown() override {
        Gate.Open();
        DialUp->Stop();
        Scheduler.Stop();
        test::EndsWithin([this] { Scheduler.WaitTasks(); }, test::JoinLimit, "the scheduler's task threads");
        Domain->UseDialUp = FOldDomain.UseDialUp;
        Domain->DialNamed = FOldDomain.DialNamed;
        Domain->ConnectionName = FOldDomain.ConnectionName;
        Domain->UseAnyConnection = FOldDomain.UseAnyConnection;
    }

    // Whether the scheduler's task threads all end within the prompt bound.
    bool TasksEndPromptly(const std::source_location& where = std::source_location::current()) {
        return test::EndsWithin([this] { Scheduler.WaitTasks(); }, Prompt, "the scheduler's task threads",
                                where);
    }

    TMvRasScripted* Ras = nullptr;
    std::unique_ptr<TMvDialUp> DialUp;
    TMvScheduler Scheduler;
    TGate Gate;
    bool UseGate = false;
    std::atomic<int> Started{0};

private:
    struct {
        bool UseDialUp, DialNamed;
        std::string ConnectionName;
        bool UseAnyConnection;
    } FOldDomain{};
};

// The parameter: the program stops (true), or only the dial-up manager does (the abort command).
class SchedulerStopParamTest : public SchedulerStopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SchedulerStopParamTest, ATaskAboutToDialDialsNothingAfterAStop) {
    Scheduler.Start();
    UseGate = true;
    Scheduler.RunManualTask(true, false);
    ASSERT_TRUE(Gate.WaitReached()); // the task thread has begun and is about to dial
    DialUp->Stop();
    if (GetParam())
        Scheduler.Stop();
    Gate.Open();
    EXPECT_TRUE(TasksEndPromptly());
    EXPECT_TRUE(Ras->DialRequests().empty()) << "dialled after the stop";
    EXPECT_EQ(Started.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(AbortOrProgramStop, SchedulerStopParamTest, ::testing::Bool());

TEST_F(SchedulerStopTest, ADiallingInItsPauseEndsAtOnce) {
    Scheduler.Start();
    Scheduler.RunManualTask(true, false);
    // The first attempt has failed and been hung up: the dialling waits out its pause.
    ASSERT_TRUE(WaitUntil([this] { return Ras->HangUpCount() >= 1; }));
    DialUp->Stop();
    Scheduler.Stop();
    EXPECT_TRUE(TasksEndPromptly());
    EXPECT_EQ(Ras->DialRequests().size(), 1u);
    EXPECT_EQ(Started.load(), 0);
}

// A task past its stop check when the program stops finishes its start before Stop returns: the
// program stops the clients right after the scheduler, and a start after that would leave a client
// running in a stopped program. The seams hold the task between the check and the start while
// another thread stops the scheduler, until that Stop has either returned or is seen waiting.
TEST_F(SchedulerStopTest, AStartUnderWayEndsBeforeStopReturns) {
    Domain->UseDialUp = false;
    std::atomic<bool> stopReturned{false}, stopWaits{false}, startedAfterStop{false};
    std::jthread stopper;
    TMvSchedulerHooks hooks;
    hooks.HasQueue = [] { return true; };
    hooks.HasAccounts = [] { return false; };
    hooks.HasDialUp = [] { return false; };
    hooks.BeforeStart = [&] {
        stopper = std::jthread([&] {
            Scheduler.Stop();
            stopReturned = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return stopReturned.load() || stopWaits.load(); }));
    };
    hooks.StopWaitsForStart = [&] { stopWaits = true; };
    hooks.StartSending = [&](bool) {
        startedAfterStop = stopReturned.load();
        ++Started;
    };
    Scheduler.SetHooks(hooks);
    Scheduler.Start();
    Scheduler.RunManualTask(true, false);
    ASSERT_TRUE(TasksEndPromptly());
    test::EndsWithin([&] { stopper = std::jthread(); }, Prompt, "the stopping thread");
    EXPECT_EQ(Started.load(), 1);
    EXPECT_FALSE(startedAfterStop.load()) << "a client started after Stop had returned";
    EXPECT_TRUE(Scheduler.IsStopped());
}

TEST_F(SchedulerStopTest, AStoppedSchedulerRunsNothingUntilItStartsAgain) {
    Domain->UseDialUp = false;
    Scheduler.Start();
    Scheduler.Stop();
    Scheduler.RunManualTask(true, false);
    Scheduler.WaitTasks();
    EXPECT_EQ(Started.load(), 0);

    // A stop of earlier work does not hold for work asked for after it.
    Scheduler.Start();
    Scheduler.RunManualTask(true, false);
    Scheduler.WaitTasks();
    EXPECT_EQ(Started.load(), 1);
}

} // namespace
} // namespace mv
