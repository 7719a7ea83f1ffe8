// The scheduler: decides when the outbound queue is sent and the external mailboxes are fetched.
//
// A clock thread looks at the tasks at second 0 of each minute, and evaluates every minute that
// passed since its last look (a late wake-up loses none, up to a few), starting every due task on
// a thread of its own. A task thread only decides what is wanted, provides the dial-up connection
// when one is needed and starts the client jobs, which then run on their own threads. The same
// runner serves the manual task of the send/receive commands.
//
// Threads: the clock thread is owned by the scheduler and joined by Stop, which cuts its pause
// short. Task threads are owned by the scheduler too: Stop does not wait for them, finished ones
// are joined on the next Tick or RunTask, and WaitTasks and the destructor join them all.
// A Stop holds until the next Start: no task runs meanwhile, a task thread that has not started
// the clients yet starts nothing, and one that is starting them finishes before Stop returns. A
// dialling in progress is ended by the dial-up manager's own Stop; a task never dials after it,
// since it asks with the manager's stop count of the moment the task was started. A task thread
// works on a copy of its task taken when it started, so the editor or a second manual command may
// change the task meanwhile.
//
// Settings: Tasks and Enabled belong to the thread that loads the scheduler. LoadFromStream, Start
// and Tick publish a copy of them; each look of the clock thread takes the copy published last,
// so a load while the clock runs needs no pause.
#pragma once

#include "base/MvClasses.h"
#include "scheduler/MvSchedulerSettings.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mv {

// One send/receive task: what, when, under which conditions and over which connection.
class TMvSchedule : public TMvCollectionItem, public TMvScheduleSettings {
public:
    // Enabled, with the connection choice of the domain as it is now.
    TMvSchedule();
    void Describe(TMvFiler& filer) override;

    bool IsOneTime() const { return Period <= 0; }
    bool HasConditions() const { return MsgCount > 0 || MsgSize > 0 || MsgWait > 0 || !FlagFile.empty(); }
};

// A minute as the due test sees it.
struct TMvMinute {
    int weekday = 0;                           // 0 = Sunday .. 6 = Saturday
    int32_t msOfDay = 0;                       // local time of day cut down to the whole minute
    std::chrono::system_clock::time_point now; // the moment itself, for the age of the queue

    // The local minute of a moment.
    static TMvMinute Of(std::chrono::system_clock::time_point moment);
};

// What a task thread asks of the rest of the program. Every hook left empty uses the program's
// global components; a missing component means there is nothing to do (no queue, no accounts, no
// dial-up on this system). Tests replace them with fakes.
struct TMvSchedulerHooks {
    std::function<bool()> HasQueue;    // SMTPClient->HasQueue(): logs the empty queue itself
    std::function<bool()> HasAccounts; // POP3Collector->HasAccounts(): logs the empty list itself
    std::function<bool()> HasDialUp;   // a dial-up manager exists
    // stopsSeen: the dial-up manager's StopCount when the task was started.
    std::function<bool(bool useEntry, const std::string& entryName, bool anyConnection, uint64_t stopsSeen)>
        Connect;
    std::function<uint64_t()> DialUpStops;              // DialUp->StopCount()
    std::function<void(bool useDialUp)> StartSending;   // sets SMTPClient->UseDialUp and starts it
    std::function<void(bool useDialUp)> StartReceiving; // the same for POP3Collector
    // Test seams, empty in the program: between a task's last stop check and the clients' start,
    // and when Stop finds such a start under way and waits for it.
    std::function<void()> BeforeStart;
    std::function<void()> StopWaitsForStart;
};

class TMvScheduler : public TMvComponent, public TMvSchedulerSettings {
public:
    using TClock = std::function<std::chrono::system_clock::time_point()>;

    TMvScheduler();
    ~TMvScheduler() override;
    TMvScheduler(const TMvScheduler&) = delete;
    TMvScheduler& operator=(const TMvScheduler&) = delete;

    // Records 1 Tasks, 2 Enabled.
    void Describe(TMvFiler& filer) override;
    // Loads and publishes the settings in one step.
    void LoadFromStream(TMvStream& stream) override;

    // Starts the clock thread unless it runs.
    void Start() override;
    // Ends the clock thread and joins it; running task threads are not waited for.
    void Stop() override;

    // Publishes the settings, evaluates every task for the current minute of the clock and runs
    // the due ones.
    void Tick();
    // Whether the task is due at the minute: weekday, time, then the conditions in their order.
    // A flag file that makes the task due is deleted here when the task says so.
    bool IsDue(const TMvSchedule& task, const TMvMinute& minute);
    // Starts a task thread on a copy of the task and returns at once; nothing while stopped.
    void RunTask(const TMvSchedule& task);
    // The body of a task thread; dialUpStops is the dial-up manager's stop count when the task was
    // started (by default the count now).
    void PerformTask(TMvSchedule& task);
    void PerformTask(TMvSchedule& task, uint64_t dialUpStops);
    bool IsStopped() const { return FStopped.load(); }
    // Fills the manual task for the send/receive commands and runs it; does nothing when neither
    // is asked for.
    void RunManualTask(bool send, bool receive);
    // Joins all task threads, waiting for the running ones.
    void WaitTasks();

    // Set these before Start and before any task runs; they are read by other threads.
    void SetClock(TClock clock);
    // The clock thread's pauses: between looks while the second is not 0, and after a Tick.
    void SetClockSteps(std::chrono::milliseconds idle, std::chrono::milliseconds afterTick);
    void SetHooks(TMvSchedulerHooks hooks);

    TMvCollection<TMvSchedule> Tasks;
    // Never persisted; uses the domain's connection settings.
    TMvSchedule ManualTask;

private:
    // What the clock thread works on: copies, never the items the loader replaces.
    struct TSettings : TMvSchedulerSettings {
        std::vector<std::shared_ptr<const TMvSchedule>> Tasks;
    };

    struct TTaskThread {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };

    void RunClock(std::stop_token stopToken);
    void LookFirst(std::chrono::system_clock::time_point now, int64_t minute);
    void CatchUp(int64_t minute);
    static std::chrono::system_clock::time_point MinuteStart(int64_t minute);
    void TickAt(std::chrono::system_clock::time_point now);
    bool ConditionsHold(const TMvSchedule& task, const TMvMinute& minute);
    void Publish();
    std::shared_ptr<const TSettings> CurrentSettings() const;
    void ReapFinishedTasks();

    TClock FClock;
    std::chrono::milliseconds FIdleStep{500};
    std::chrono::milliseconds FTickStep{1000};
    TMvSchedulerHooks FHooks;

    std::mutex FClockLock;
    std::condition_variable_any FClockWake;
    std::jthread FClockThread;
    // Minutes a late look still evaluates: a machine that slept for hours runs the last few,
    // not every task of the night.
    static constexpr int64_t MaxCatchUpMinutes = 5;
    // Minute (since the epoch) of the last look: a clock looked at twice within a minute, or a
    // clock thread restarted by Stop and Start, still evaluates each minute once. Used by the
    // clock thread only; Stop joins it before a new one starts.
    std::optional<int64_t> FLastTickMinute;

    mutable std::mutex FSettingsLock;
    std::shared_ptr<const TSettings> FSettings;

    std::atomic<bool> FStopped{false};
    std::mutex FStartLock;
    std::mutex FTasksLock;
    std::list<TTaskThread> FTaskThreads;
};

// The program's scheduler; nullptr until the application creates it.
extern TMvScheduler* Scheduler;

} // namespace mv
