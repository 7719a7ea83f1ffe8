#include "scheduler/MvScheduler.h"

#include "base/MvProgress.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "net/client/MvPOP3Client.h"
#include "net/client/MvSMTPClient.h"
#include "platform/MvTime.h"
#include "scheduler/MvDialUp.h"
#include "store/MvMailStorage.h"

#include <algorithm>
#include <exception>
#include <glob.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {

TMvScheduler* Scheduler = nullptr;

namespace {

constexpr int32_t MsPerMinute = 60000;

// Monday-first index into Days of a Sunday-first weekday.
size_t DayIndex(int weekday) {
    return static_cast<size_t>((weekday + 6) % 7);
}

bool DialUpAvailable() {
    return DialUp != nullptr && DialUp->Available();
}

// The first regular file that matches the pattern, or empty. A "\" is read as a separator, as in
// the folder settings, so there is no escape character. Wildcards do not match hidden (dot) names.
std::string FindFlagFile(std::string pattern) {
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    glob_t found{};
    std::string first;
    if (::glob(pattern.c_str(), GLOB_NOESCAPE, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            struct stat st {};
            if (::stat(found.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode)) {
                first = found.gl_pathv[i];
                break;
            }
        }
    }
    ::globfree(&found);
    return first;
}

bool QueueCountHolds(int32_t msgCount) {
    return OutboundStorage != nullptr && OutboundStorage->Count() >= msgCount;
}

bool QueueSizeHolds(int32_t msgSizeKB) {
    return OutboundStorage != nullptr && OutboundStorage->TotalSize() >= int64_t{msgSizeKB} * 1024;
}

// An empty queue has no waiting message, whatever the clock says.
bool QueueWaitHolds(int32_t msgWaitMs, std::chrono::system_clock::time_point now) {
    if (OutboundStorage == nullptr || OutboundStorage->Count() == 0)
        return false;
    return now - OutboundStorage->OldestTime() >= std::chrono::milliseconds(msgWaitMs);
}

bool FlagFileHolds(const std::string& pattern, bool deleteIt) {
    std::string path = FindFlagFile(pattern);
    if (path.empty())
        return false;
    // Deleted as the task becomes due, so it makes one run per appearance of the file.
    if (deleteIt)
        ::unlink(path.c_str());
    return true;
}

struct TConnectionChoice {
    bool UseRAS = false;
    bool UseEntry = false;
    std::string EntryName;
    bool AnyConnection = true;
};

TConnectionChoice ConnectionOf(const TMvSchedule& task) {
    if (task.OwnConnectSettings)
        return {task.UseRAS, task.UseRASConnection, task.RASConnection, task.UseAnyRASConnection};
    if (Domain == nullptr)
        return {};
    TMvDomain::TConnection domain = Domain->GetConnection();
    return {domain.UseDialUp, domain.DialNamed, domain.ConnectionName, domain.UseAnyConnection};
}

} // namespace

// ---- TMvSchedule ----

TMvSchedule::TMvSchedule() {
    Enabled = true;
    if (Domain != nullptr)
        UseConnectionOf(Domain->GetConnection());
}

void TMvSchedule::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvScheduleSettings>(filer, *this);
    // A system without dial-up always uses the local network.
    if (!DialUpAvailable())
        UseRAS = false;
}

TMvMinute TMvMinute::Of(std::chrono::system_clock::time_point moment) {
    TMvLocalTime local = LocalTimeOf(moment);
    TMvMinute minute;
    minute.weekday = local.Tm.tm_wday;
    minute.msOfDay = (local.Tm.tm_hour * 60 + local.Tm.tm_min) * MsPerMinute;
    minute.now = moment;
    return minute;
}

// ---- TMvScheduler ----

TMvScheduler::TMvScheduler() : FClock([] { return std::chrono::system_clock::now(); }) {
    SetHooks({});
    Publish();
}

TMvScheduler::~TMvScheduler() {
    Stop();
    WaitTasks();
    if (Scheduler == this)
        Scheduler = nullptr;
}

void TMvScheduler::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvSchedulerSettings>(filer, *this);
}

void TMvScheduler::LoadFromStream(TMvStream& stream) {
    TMvComponent::LoadFromStream(stream);
    Publish();
}

void TMvScheduler::Publish() {
    auto settings = std::make_shared<TSettings>();
    static_cast<TMvSchedulerSettings&>(*settings) = *this;
    for (const auto& task : Tasks.All())
        settings->Tasks.push_back(std::make_shared<const TMvSchedule>(*task));
    std::lock_guard lock(FSettingsLock);
    FSettings = std::move(settings);
}

std::shared_ptr<const TMvScheduler::TSettings> TMvScheduler::CurrentSettings() const {
    std::lock_guard lock(FSettingsLock);
    return FSettings;
}

void TMvScheduler::Start() {
    Publish();
    FStopped = false;
    if (FClockThread.joinable())
        return;
    FClockThread = std::jthread([this](std::stop_token stopToken) { RunClock(stopToken); });
    Active = true;
}

void TMvScheduler::Stop() {
    {
        // Under the start lock: a task between its stop check and the clients' start finishes that
        // start before Stop returns, so the clients the caller stops next include what it started.
        std::unique_lock lock(FStartLock, std::try_to_lock);
        if (!lock.owns_lock()) {
            if (FHooks.StopWaitsForStart)
                FHooks.StopWaitsForStart();
            lock.lock();
        }
        FStopped = true;
    }
    if (!FClockThread.joinable())
        return;
    // The request wakes the thread's pause at once; a Tick in progress only starts threads.
    FClockThread.request_stop();
    FClockThread.join();
    FClockThread = std::jthread();
    Active = false;
}

void TMvScheduler::RunClock(std::stop_token stopToken) {
    bool firstLook = true;
    while (!stopToken.stop_requested()) {
        const auto now = FClock();
        const int64_t minute = std::chrono::floor<std::chrono::minutes>(now).time_since_epoch().count();
        if (firstLook)
            LookFirst(now, minute);
        else
            CatchUp(minute);
        firstLook = false;
        auto pause = LocalTimeOf(now).Tm.tm_sec == 0 ? FTickStep : FIdleStep;
        std::unique_lock lock(FClockLock);
        FClockWake.wait_for(lock, stopToken, pause, [] { return false; });
    }
}

// A clock thread that starts in the middle of a minute leaves that minute alone: its second 0
// came before the start.
void TMvScheduler::LookFirst(std::chrono::system_clock::time_point now, int64_t minute) {
    if (LocalTimeOf(now).Tm.tm_sec == 0 && minute != FLastTickMinute)
        TickAt(MinuteStart(minute));
    FLastTickMinute = minute;
}

// Every minute since the last look, so a wake-up that lands late (a busy or suspended machine)
// still runs the minute it passed. A clock set back starts counting again from there.
void TMvScheduler::CatchUp(int64_t minute) {
    const int64_t last = FLastTickMinute.value_or(minute);
    if (minute <= last) {
        FLastTickMinute = minute;
        return;
    }
    for (int64_t next = std::max(last + 1, minute - MaxCatchUpMinutes + 1); next <= minute; ++next)
        TickAt(MinuteStart(next));
    FLastTickMinute = minute;
}

std::chrono::system_clock::time_point TMvScheduler::MinuteStart(int64_t minute) {
    return std::chrono::system_clock::time_point(std::chrono::minutes(minute));
}

void TMvScheduler::Tick() {
    Publish();
    TickAt(FClock());
}

void TMvScheduler::TickAt(std::chrono::system_clock::time_point now) {
    ReapFinishedTasks();
    // Taken once for the whole look: a load meanwhile counts from the next one.
    const std::shared_ptr<const TSettings> settings = CurrentSettings();
    if (!settings->Enabled)
        return;
    TMvMinute minute = TMvMinute::Of(now);
    for (const auto& task : settings->Tasks)
        if (task->Enabled && IsDue(*task, minute))
            RunTask(*task);
}

bool TMvScheduler::IsDue(const TMvSchedule& task, const TMvMinute& minute) {
    if (minute.weekday < 0 || minute.weekday > 6 || !task.Days[DayIndex(minute.weekday)])
        return false;
    if (task.IsOneTime()) {
        if (minute.msOfDay != task.TimeFrom)
            return false;
    } else if (minute.msOfDay < task.TimeFrom || minute.msOfDay > task.TimeTo ||
               (minute.msOfDay - task.TimeFrom) % task.Period != 0) {
        return false;
    }
    return !task.HasConditions() || ConditionsHold(task, minute);
}

// The first condition that holds decides; later ones, the flag file above all, are not touched.
bool TMvScheduler::ConditionsHold(const TMvSchedule& task, const TMvMinute& minute) {
    if (task.MsgCount > 0 && QueueCountHolds(task.MsgCount))
        return true;
    if (task.MsgSize > 0 && QueueSizeHolds(task.MsgSize))
        return true;
    if (task.MsgWait > 0 && QueueWaitHolds(task.MsgWait, minute.now))
        return true;
    return !task.FlagFile.empty() && FlagFileHolds(task.FlagFile, task.DeleteFlagFile);
}

void TMvScheduler::RunTask(const TMvSchedule& task) {
    ReapFinishedTasks();
    if (FStopped)
        return;
    auto snapshot = std::make_shared<TMvSchedule>(task);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Taken now: a stop of the dial-up manager after this moment holds for this task.
    const uint64_t dialUpStops = FHooks.DialUpStops();
    std::thread thread([this, snapshot, done, dialUpStops] {
        try {
            PerformTask(*snapshot, dialUpStops);
        } catch (const std::exception& error) {
            Log->AddFmt(llError, lsScheduler, '!', "Ошибка: %s", {error.what()});
        }
        NoteProgress(); // a stop waiting for this task is a step further
        done->store(true);
    });
    std::lock_guard lock(FTasksLock);
    FTaskThreads.push_back({std::move(thread), std::move(done)});
}

void TMvScheduler::PerformTask(TMvSchedule& task) {
    PerformTask(task, FHooks.DialUpStops());
}

void TMvScheduler::PerformTask(TMvSchedule& task, uint64_t dialUpStops) {
    Log->AddFmt(llEvent, lsScheduler, ' ', "Выполняется задание \"%s\"", {task.Name});
    bool sending = task.Send && FHooks.HasQueue();
    bool receiving = task.Receive && FHooks.HasAccounts();
    if (!sending && !receiving)
        return;
    TConnectionChoice choice = ConnectionOf(task);
    bool useDialUp = choice.UseRAS && FHooks.HasDialUp();
    if (FStopped)
        return;
    // The dial-up manager logs why it could not provide the connection.
    if (useDialUp && !FHooks.Connect(choice.UseEntry, choice.EntryName, choice.AnyConnection, dialUpStops))
        return;
    // Two task threads may start the same clients; each sets UseDialUp and starts in one step.
    std::lock_guard lock(FStartLock);
    if (FStopped)
        return; // the program stops: nothing new is started
    if (FHooks.BeforeStart)
        FHooks.BeforeStart();
    if (sending)
        FHooks.StartSending(useDialUp);
    if (receiving)
        FHooks.StartReceiving(useDialUp);
}

void TMvScheduler::RunManualTask(bool send, bool receive) {
    if (!send && !receive)
        return;
    ManualTask.Name = send && receive ? "Ручная отправка/прием" : send ? "Ручная отправка" : "Ручной прием";
    ManualTask.Send = send;
    ManualTask.Receive = receive;
    RunTask(ManualTask);
}

void TMvScheduler::ReapFinishedTasks() {
    std::lock_guard lock(FTasksLock);
    for (auto it = FTaskThreads.begin(); it != FTaskThreads.end();) {
        if (it->Done->load()) {
            it->Thread.join(); // its body has returned: the join is immediate
            it = FTaskThreads.erase(it);
        } else {
            ++it;
        }
    }
}

void TMvScheduler::WaitTasks() {
    // Joined outside the lock, so that a task thread may be added meanwhile; taken in rounds
    // until none is left.
    for (;;) {
        std::list<TTaskThread> threads;
        {
            std::lock_guard lock(FTasksLock);
            threads.swap(FTaskThreads);
        }
        if (threads.empty())
            return;
        for (TTaskThread& task : threads)
            task.Thread.join();
    }
}

void TMvScheduler::SetClock(TClock clock) {
    FClock = clock ? std::move(clock) : TClock([] { return std::chrono::system_clock::now(); });
}

void TMvScheduler::SetClockSteps(std::chrono::milliseconds idle, std::chrono::milliseconds afterTick) {
    FIdleStep = idle;
    FTickStep = afterTick;
}

void TMvScheduler::SetHooks(TMvSchedulerHooks hooks) {
    if (!hooks.HasQueue)
        hooks.HasQueue = [] { return SMTPClient != nullptr && SMTPClient->HasQueue(); };
    if (!hooks.HasAccounts)
        hooks.HasAccounts = [] { return POP3Collector != nullptr && POP3Collector->HasAccounts(); };
    if (!hooks.HasDialUp)
        hooks.HasDialUp = [] { return DialUp != nullptr; };
    if (!hooks.Connect)
        hooks.Connect = [](bool useEntry, const std::string& entryName, bool anyConnection,
                           uint64_t stopsSeen) {
            return DialUp != nullptr && DialUp->Connect(useEntry, entryName, anyConnection, stopsSeen);
        };
    if (!hooks.DialUpStops)
        hooks.DialUpStops = [] { return DialUp != nullptr ? DialUp->StopCount() : uint64_t{0}; };
    if (!hooks.StartSending)
        hooks.StartSending = [](bool useDialUp) {
            if (SMTPClient == nullptr)
                return;
            SMTPClient->UseDialUp = useDialUp;
            SMTPClient->Start();
        };
    if (!hooks.StartReceiving)
        hooks.StartReceiving = [](bool useDialUp) {
            if (POP3Collector == nullptr)
                return;
            POP3Collector->UseDialUp = useDialUp;
            POP3Collector->Start();
        };
    FHooks = std::move(hooks);
}

} // namespace mv
