/*
 * Exercises the mail scheduler: which minutes a task is due at, its queue, age and flag-file
 * conditions, manual runs, what a task thread starts over which connection, saving and loading,
 * and the clock thread's ticking. The fixture points the outbound storage at a temporary folder,
 * raises the log level, collects every log line and installs hooks that record connect, send and
 * receive requests instead of reaching the mail clients. TearDown stops the scheduler, waits for
 * its task threads and then restores the global state that SetUp changed. Runs are observed
 * through the scheduler's log lines, which RunsOf counts, and decisions through the recorded
 * events. Clock-driven tests inject a clock with SetClock: either a fixed moment for a single
 * Tick, or a fake clock class whose looks the test polls until the clock thread has seen enough.
 */
#include "scheduler/MvScheduler.h"

#include "MvTestUtil.h"
#include "base/MvGlobal.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "net/client/MvSMTPClient.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using test::LocalMoment;

// Weekday numbers as TMvMinute takes them, with Sunday as 0. A task's Days array instead starts
// with Monday at index 0 and ends with Sunday at 6, as the Days literals below show.
constexpr int Sunday = 0, Monday = 1, Friday = 5, Saturday = 6;

// 15 January 2024 is a Monday; the 19th a Friday, the 20th and 21st the weekend.
Clock::time_point January2024(int day, const char* hhmm) {
    // TimeStrToMs gives milliseconds since midnight. For "10:00" that is 36000000, so the hour is
    // 36000000 / 3600000 = 10 and the minute is 36000000 / 60000 % 60 = 0.
    int32_t ms = TimeStrToMs(hhmm);
    // Seconds are always 0 here; callers add seconds with chrono literals, such as + 30s.
    return LocalMoment(2024, 1, day, ms / 3600000, ms / 60000 % 60, 0);
}

TMvMinute At(int weekday, const char* hhmm) {
    // The third field is the real present moment. This matches QueueAged, which sets file times
    // relative to Clock::now(), so a file aged 11 minutes is 11 minutes old at this moment too.
    return {weekday, TimeStrToMs(hhmm), Clock::now()};
}

// Every minute of a day at which the task is due, as "hh:mm".
std::vector<std::string> DueMinutesOfDay(TMvScheduler& scheduler, TMvSchedule& task, int weekday) {
    // Asks IsDue for each of the 1440 minutes of the day. A flag-file task that deletes its flag
    // would use the flag up at its first due minute, so no flag task is passed here.
    std::vector<std::string> due;
    // Ms runs from 0 to 86340000 in steps of 60000. MsToTimeStr(ms, false) yields zero-padded
    // "hh:mm", so 8:00 is "08:00", as the expected lists show.
    for (int32_t ms = 0; ms < 86400000; ms += 60000)
        if (scheduler.IsDue(task, {weekday, ms, Clock::now()}))
            due.push_back(MsToTimeStr(ms, false));
    return due;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class MvSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The outbound folder, log level and four domain connection fields are process-wide. They
        // are saved here before anything changes them, so TearDown can put them back for the next
        // test.
        FOldOutbound = OutboundStorage->Folder;
        FOldLevel = Log->GetLevel();
        FOldDomain = {Domain->UseDialUp, Domain->DialNamed, Domain->ConnectionName, Domain->UseAnyConnection};
        // Creates the out/ folder inside the temporary dir first, so that queue checks see an
        // existing empty folder rather than a missing one.
        ForceFolder(Outbound());
        OutboundStorage->SetFolder(Outbound());
        Log->SetLevel(llDetail);
        // The observer runs on whichever thread logs, including task threads, so each append is
        // taken under FLinesLock.
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            std::lock_guard lock(FLinesLock);
            FLines.push_back(line);
        });
        // The fake hooks are set before any Tick or RunManualTask, so no task thread of this
        // scheduler reaches the real clients. The one test that needs the program's own hooks
        // builds a second TMvScheduler.
        scheduler.SetHooks(FakeHooks());
    }

    void TearDown() override {
        // Stop ends the clock thread first so that no new task starts. WaitTasks then lets running
        // task threads finish before the subscription and the fields their hooks write to go away.
        scheduler.Stop();
        scheduler.WaitTasks();
        // Drops the observer before the log level is restored, so later lines no longer reach
        // FLines.
        LogSubscription.Reset();
        Log->SetLevel(FOldLevel);
        OutboundStorage->SetFolder(FOldOutbound);
        Domain->UseDialUp = FOldDomain.UseDialUp;
        Domain->DialNamed = FOldDomain.DialNamed;
        Domain->ConnectionName = FOldDomain.ConnectionName;
        Domain->UseAnyConnection = FOldDomain.UseAnyConnection;
    }

    // Hooks that record what a task thread asked for instead of reaching the clients.
    TMvSchedulerHooks FakeHooks() {
        TMvSchedulerHooks hooks;
        // Every hook reads an atomic, because task threads call the hooks while the test thread
        // may still be setting these values.
        hooks.HasQueue = [this] { return hasQueue.load(); };
        hooks.HasAccounts = [this] { return hasAccounts.load(); };
        hooks.HasDialUp = [this] { return hasDialUp.load(); };
        // The fourth argument is ignored. Std::to_string of a bool prints 1 or 0, so a named
        // connection without "any" records as "connect 1 Провайдер 0". The returned value decides
        // whether sending and receiving follow; see the "dialling failed" case.
        hooks.Connect = [this](bool useEntry, const std::string& name, bool any, uint64_t) {
            Record("connect " + std::to_string(useEntry) + " " + name + " " + std::to_string(any));
            return connectSucceeds.load();
        };
        // The recorded flag says whether the run goes over dial-up: "send 1" after a connect,
        // "send 0" on a local network.
        hooks.StartSending = [this](bool useDialUp) { Record("send " + std::to_string(useDialUp)); };
        hooks.StartReceiving = [this](bool useDialUp) { Record("receive " + std::to_string(useDialUp)); };
        return hooks;
    }

    void Record(const std::string& event) {
        // FEvents shares FLinesLock with FLines; both are filled from task threads.
        std::lock_guard lock(FLinesLock);
        FEvents.push_back(event);
    }

    std::vector<std::string> Events() {
        std::lock_guard lock(FLinesLock);
        // Returns a copy taken under the lock, so callers can compare it while task threads may
        // still be recording.
        return FEvents;
    }

    // Lines of the scheduler's source, without kind and time stamp, kind first: " Выполняется ...".
    std::vector<std::string> LinesOf(const char* tag) {
        // A line counts only if it contains " tag NoPrefix ". It is kept as its first character
        // followed by everything after that marker. For the lines checked here, that first
        // character is a space, which is why the expected strings begin with " ".
        std::lock_guard lock(FLinesLock);
        std::vector<std::string> result;
        std::string marker = std::string(" ") + tag + " " + NoPrefix + " ";
        for (const std::string& line : FLines)
            if (size_t at = line.find(marker); at != std::string::npos)
                result.push_back(line.substr(0, 1) + line.substr(at + marker.size()));
        return result;
    }

    size_t RunsOf(const std::string& name) {
        // Counts only exact run lines for the name, so "Ручная отправка" does not also count the
        // runs of "Ручная отправка/прием".
        auto lines = LinesOf("SCHEDULE");
        return static_cast<size_t>(
            std::count(lines.begin(), lines.end(), " Выполняется задание \"" + name + "\""));
    }

    // Ends with a slash so file names can be appended directly.
    std::string Outbound() const { return dir.Folder() + "out/"; }

    void Queue(int count, size_t bytes) {
        // FQueued keeps numbering across calls, so Queue and QueueAged never overwrite each
        // other's files, even after the folder is emptied. Each file holds bytes copies of 'x', so
        // Queue(3, 50 * 1024) puts 153600 bytes in the queue.
        for (int i = 0; i < count; ++i)
            test::WriteFileBytes(Outbound() + "Q" + std::to_string(FQueued++) + ".msg",
                                 std::string(bytes, 'x'));
    }

    void QueueAged(std::chrono::minutes age) {
        std::string path = Outbound() + "A" + std::to_string(FQueued++) + ".msg";
        test::WriteFileBytes(path, "old\r\n");
        // Both the access and the modification time are set to now minus age, with whole seconds
        // and 0 microseconds. If utimes fails, the ASSERT returns only from this helper; the test
        // itself goes on.
        time_t when = Clock::to_time_t(Clock::now() - age);
        timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }

    TMvSchedule& AddTask(const std::string& name, const char* from, const char* to, const char* period) {
        TMvSchedule& task = scheduler.Tasks.Add();
        task.Name = name;
        // "23:59:59" keeps its seconds, which is how the around-the-clock windows end just before
        // midnight.
        task.TimeFrom = TimeStrToMs(from);
        task.TimeTo = TimeStrToMs(to);
        // A null period makes a one-time task, with Period 0, that is due at TimeFrom only.
        task.Period = period ? TimeStrToMs(period) : 0;
        return task;
    }

    // Declared before scheduler, so the scheduler is destroyed first and its threads never outlive
    // the folder.
    test::TempDir dir{"mvsched"};
    TMvScheduler scheduler;
    // All four flags default to true, so the fake hooks report a queue, accounts and a dial-up
    // manager, and a connect that succeeds.
    std::atomic<bool> hasQueue{true}, hasAccounts{true}, hasDialUp{true}, connectSucceeds{true};

private:
    std::string FOldOutbound;
    uint8_t FOldLevel = 2;
    // Snapshot of the four domain fields that the perform and persistence tests overwrite.
    struct {
        bool UseDialUp, DialNamed;
        std::string ConnectionName;
        bool UseAnyConnection;
    } FOldDomain{};
    std::mutex FLinesLock;
    std::vector<std::string> FLines, FEvents;
    int FQueued = 0;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// ---- time and weekdays ----

TEST_F(MvSchedulerTest, OneTimeTaskIsDueAtItsMinuteOnChosenWeekdaysOnly) {
    // From equal to To with no period makes a one-time task, due only at 12:30.
    TMvSchedule& task = AddTask("Обед", "12:30", "12:30", nullptr);
    task.Days = {true, true, true, true, true, false, false}; // Monday to Friday
    for (int weekday = 0; weekday < 7; ++weekday) {
        SCOPED_TRACE(weekday);
        // Weekday here uses the Sunday-is-0 numbering, while Days above is Monday-first. The
        // expectation holds only if IsDue maps one onto the other.
        bool workday = weekday != Saturday && weekday != Sunday;
        EXPECT_EQ(DueMinutesOfDay(scheduler, task, weekday),
                  workday ? std::vector<std::string>{"12:30"} : std::vector<std::string>{});
    }
}

// One window: From and To as time strings, Period as a time string, the exact number of due
// minutes on a Monday, and sample minutes that must and must not be among them.
struct TWindowCase {
    const char* From;
    const char* To;
    const char* Period;
    size_t RunsPerDay;
    std::vector<std::string> Due;
    std::vector<std::string> NotDue;
};

class MvSchedulerWindowTest : public MvSchedulerTest, public ::testing::WithParamInterface<TWindowCase> {};

TEST_P(MvSchedulerWindowTest, PeriodicTaskRunsOnTheGridOfItsWindow) {
    const TWindowCase& c = GetParam();
    TMvSchedule& task = AddTask("Окно", c.From, c.To, c.Period);
    std::vector<std::string> due = DueMinutesOfDay(scheduler, task, Monday);
    // The count check catches extra minutes that the sample lists would miss.
    EXPECT_EQ(due.size(), c.RunsPerDay);
    for (const std::string& minute : c.Due)
        EXPECT_TRUE(Contains(due, minute)) << minute;
    for (const std::string& minute : c.NotDue)
        EXPECT_FALSE(Contains(due, minute)) << minute;
}

// How the counts follow. 8:00 to 18:00 every 0:30 gives (18 - 8) * 2 + 1 = 21 minutes, both ends
// included. Hourly up to 23:59:59 gives 0:00 through 23:00, so 24. From 8:10 every 0:20, the span
// to 23:50 is 940 minutes, and 940 / 20 + 1 = 48. Every minute gives all 1440.
INSTANTIATE_TEST_SUITE_P(
    Windows, MvSchedulerWindowTest,
    ::testing::Values(
        // Both ends of the window are included.
        TWindowCase{"8:00", "18:00", "0:30", 21, {"08:00", "08:30", "17:30", "18:00"}, {"07:30", "18:30"}},
        // Around the clock ends at 23:59:59, so the last full hour is 23:00.
        TWindowCase{"0:00", "23:59:59", "1:00", 24, {"00:00", "01:00", "23:00"}, {"00:30", "23:59"}},
        // The grid starts at the window's start, not at the full hour.
        TWindowCase{"8:10", "23:59:59", "0:20", 48, {"08:10", "08:30", "08:50", "23:50"}, {"08:00", "08:20"}},
        TWindowCase{"0:00", "23:59:59", "0:01", 1440, {"00:00", "23:59"}, {}}));

TEST_F(MvSchedulerTest, WeekendTaskDoesNotRunOnFriday) {
    // A one-time 10:00 task that is due only where Days is true, here Saturday and Sunday at
    // indexes 5 and 6.
    TMvSchedule& task = AddTask("Выходные", "10:00", "10:00", nullptr);
    task.Days = {false, false, false, false, false, true, true};
    EXPECT_FALSE(scheduler.IsDue(task, At(Friday, "10:00")));
    EXPECT_FALSE(scheduler.IsDue(task, At(Monday, "10:00")));
    EXPECT_TRUE(scheduler.IsDue(task, At(Saturday, "10:00")));
    EXPECT_TRUE(scheduler.IsDue(task, At(Sunday, "10:00")));
}

TEST_F(MvSchedulerTest, TickMapsTheClockToTheTasksMondayFirstWeekdays) {
    AddTask("Воскресенье", "10:00", "10:00", nullptr).Days = {false, false, false, false, false, false, true};
    AddTask("Понедельник", "10:00", "10:00", nullptr).Days = {true, false, false, false, false, false, false};
    Clock::time_point now;
    // The lambda reads now by reference, so each Tick below sees the moment just set.
    scheduler.SetClock([&now] { return now; });
    // The 19th to 22nd are Friday to Monday. The Sunday task may match only on the 21st and the
    // Monday task only on the 22nd. A wrong mapping between the two weekday numberings would run
    // either task on another day, or twice.
    for (int day : {19, 20, 21, 22}) {         // Friday to Monday
        now = January2024(day, "10:00") + 30s; // the minute is cut to its start
        // Tick is called directly, with no clock thread, and starts the due tasks on task threads.
        scheduler.Tick();
    }
    // Without this wait, the run lines of the task threads could arrive after they are counted.
    scheduler.WaitTasks();
    EXPECT_EQ(RunsOf("Воскресенье"), 1u);
    EXPECT_EQ(RunsOf("Понедельник"), 1u);
}

TEST_F(MvSchedulerTest, TickRunsEnabledDueTasksOnly) {
    AddTask("Включено", "0:00", "23:59:59", "0:01");
    AddTask("Выключено", "0:00", "23:59:59", "0:01").Enabled = false;
    AddTask("Не время", "13:00", "13:00", nullptr);
    // The 15th is a Monday. At 12:00 the every-minute task is due, the disabled one is skipped,
    // and the 13:00 one-time task is not yet due.
    scheduler.SetClock([] { return January2024(15, "12:00"); });
    scheduler.Tick();
    scheduler.WaitTasks();
    EXPECT_EQ(RunsOf("Включено"), 1u);
    EXPECT_EQ(RunsOf("Выключено"), 0u);
    EXPECT_EQ(RunsOf("Не время"), 0u);
}

// ---- conditions ----

TEST_F(MvSchedulerTest, CountOrSizeConditionDecidesOverTheQueue) {
    TMvSchedule& task = AddTask("Объем", "0:00", "23:59:59", "0:01");
    // MsgSize counts in KB, as the size cases below show: 1 is met by 1024 bytes but not by 1023.
    task.MsgCount = 5;
    task.MsgSize = 100;
    Queue(3, 1024);
    // 3 messages are below a count of 5, and 3 * 1024 bytes is 3 KB, below 100 KB.
    EXPECT_FALSE(scheduler.IsDue(task, At(Monday, "9:00"))) << "3 messages of 1 KB meet neither";
    // Removes and recreates the folder to empty the queue. FQueued keeps counting, so the new
    // names still do not collide.
    std::filesystem::remove_all(Outbound());
    ForceFolder(Outbound());
    // 3 * 51200 = 153600 bytes = 150 KB, at least 100 KB, so the size condition alone makes the
    // task due.
    Queue(3, 50 * 1024);
    EXPECT_TRUE(scheduler.IsDue(task, At(Monday, "9:00"))) << "150 KB meet the size condition";
}

// One condition case: the task's three thresholds (0 leaves a threshold out), the number and size
// of fresh queued messages, the age of one extra aged message when above 0, and whether the task
// should be due.
struct TConditionCase {
    const char* Name;
    int32_t MsgCount, MsgSize, MsgWaitMinutes;
    int QueuedMessages;
    size_t MessageBytes;
    int AgeMinutes; // of one more message, when above 0
    bool Due;
};

class MvSchedulerConditionTest : public MvSchedulerTest,
                                 public ::testing::WithParamInterface<TConditionCase> {};

TEST_P(MvSchedulerConditionTest, SingleConditionHoldsAtItsThreshold) {
    const TConditionCase& c = GetParam();
    TMvSchedule& task = AddTask(c.Name, "0:00", "23:59:59", "0:01");
    task.MsgCount = c.MsgCount;
    task.MsgSize = c.MsgSize;
    // MsgWait is stored in milliseconds, so 10 minutes become 600000.
    task.MsgWait = c.MsgWaitMinutes * 60000;
    Queue(c.QueuedMessages, c.MessageBytes);
    if (c.AgeMinutes > 0)
        QueueAged(std::chrono::minutes(c.AgeMinutes));
    EXPECT_EQ(scheduler.IsDue(task, At(Monday, "9:00")), c.Due);
}

// A threshold of 0 does not count as met: "size short" has MsgCount 0 with one message queued and
// is still not due. "waited long enough" has an 11-minute-old message against a 10-minute wait.
// "waited too short" has only a 5-minute-old one. "any condition suffices" meets neither count 100
// nor 100 KB, but its 11-minute age alone is enough.
INSTANTIATE_TEST_SUITE_P(Conditions, MvSchedulerConditionTest,
                         ::testing::Values(TConditionCase{"count met", 2, 0, 0, 2, 10, 0, true},
                                           TConditionCase{"count short", 2, 0, 0, 1, 10, 0, false},
                                           TConditionCase{"size met", 0, 1, 0, 1, 1024, 0, true},
                                           TConditionCase{"size short", 0, 1, 0, 1, 1023, 0, false},
                                           TConditionCase{"waited long enough", 0, 0, 10, 1, 10, 11, true},
                                           TConditionCase{"waited too short", 0, 0, 10, 0, 10, 5, false},
                                           TConditionCase{"empty queue never waits", 0, 0, 1, 0, 0, 0, false},
                                           TConditionCase{"any condition suffices", 100, 100, 10, 0, 0, 11,
                                                          true}),
                         [](const auto& info) {
                             std::string name = info.param.Name;
                             // Test names may hold only letters, digits and underscores, so spaces
                             // become underscores.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(MvSchedulerTest, FlagFileIsDeletedWhenTheTaskBecomesDueSoItRunsOncePerAppearance) {
    std::string flag = dir / "go.flag";
    TMvSchedule& task = AddTask("Флаг", "0:00", "23:59:59", "0:01");
    // The pattern "go*.flag" also matches the plain "go.flag".
    task.FlagFile = dir / "go*.flag";
    Clock::time_point now = January2024(15, "10:00");
    scheduler.SetClock([&now] { return now; });

    test::WriteFileBytes(flag, "");
    // The flag is checked and deleted inside Tick itself, before any task thread has run, so the
    // check below it needs no WaitTasks.
    scheduler.Tick();
    EXPECT_FALSE(test::PathExists(flag));
    now += 1min;
    // At 10:01 there is no flag, so nothing runs. At 10:02 the recreated flag makes a second run:
    // two runs in total.
    scheduler.Tick();
    now += 1min;
    test::WriteFileBytes(flag, "");
    scheduler.Tick();
    scheduler.WaitTasks();
    EXPECT_EQ(RunsOf("Флаг"), 2u);
}

TEST_F(MvSchedulerTest, FlagFileIsKeptWithoutDeleteFlagFile) {
    std::string flag = dir / "go.flag";
    TMvSchedule& task = AddTask("Флаг", "0:00", "23:59:59", "0:01");
    task.FlagFile = flag;
    task.DeleteFlagFile = false;
    // Without a flag file on disk, the task is not due at all, even though it runs every minute.
    EXPECT_FALSE(scheduler.IsDue(task, At(Monday, "10:00")));
    test::WriteFileBytes(flag, "");
    EXPECT_TRUE(scheduler.IsDue(task, At(Monday, "10:00")));
    // With DeleteFlagFile off, the flag keeps the task due at every minute of its grid.
    EXPECT_TRUE(scheduler.IsDue(task, At(Monday, "10:01")));
    EXPECT_TRUE(test::PathExists(flag));
}

TEST_F(MvSchedulerTest, FlagFileMatchesOnlyRegularFilesAndDeletesTheFirstMatch) {
    TMvSchedule& task = AddTask("Флаг", "0:00", "23:59:59", "0:01");
    task.FlagFile = dir / "*.flag";
    std::filesystem::create_directory(dir / "a.flag");
    // A folder named a.flag matches the pattern but is not a regular file, so it does not make the
    // task due.
    EXPECT_FALSE(scheduler.IsDue(task, At(Monday, "10:00"))) << "a folder is no flag";
    test::WriteFileBytes(dir / "b.flag", "");
    test::WriteFileBytes(dir / "c.flag", "");
    // Of the two matching files, only b.flag is deleted, so c.flag stays for a later due minute.
    EXPECT_TRUE(scheduler.IsDue(task, At(Monday, "10:00")));
    EXPECT_TRUE(test::PathExists(dir / "a.flag"));
    EXPECT_FALSE(test::PathExists(dir / "b.flag"));
    EXPECT_TRUE(test::PathExists(dir / "c.flag")) << "one file per due minute";
}

TEST_F(MvSchedulerTest, EarlierConditionLeavesTheFlagFileUntouched) {
    std::string flag = dir / "go.flag";
    TMvSchedule& task = AddTask("Порядок", "0:00", "23:59:59", "0:01");
    task.MsgCount = 1;
    task.FlagFile = flag;
    test::WriteFileBytes(flag, "");
    Queue(1, 10);
    // The count condition of 1 is met by one queued message, so the flag file is never consulted
    // and stays on disk.
    EXPECT_TRUE(scheduler.IsDue(task, At(Monday, "10:00")));
    EXPECT_TRUE(test::PathExists(flag)) << "the count condition held first";

    std::filesystem::remove_all(Outbound());
    ForceFolder(Outbound());
    // Now the queue is empty and only the flag can make the task due, so the flag is used up.
    EXPECT_TRUE(scheduler.IsDue(task, At(Monday, "10:01")));
    EXPECT_FALSE(test::PathExists(flag)) << "only the flag file held";
}

TEST_F(MvSchedulerTest, WeekdayAndTimeAreCheckedBeforeTheFlagFile) {
    std::string flag = dir / "go.flag";
    // Monday only, with a grid of 10:00, 11:00 and 12:00.
    TMvSchedule& task = AddTask("Флаг", "10:00", "12:00", "1:00");
    task.Days = {true, false, false, false, false, false, false};
    task.FlagFile = flag;
    test::WriteFileBytes(flag, "");
    // 10:30 lies off the hourly grid and Friday is not a chosen day. In both cases the flag file
    // must stay, so it is checked only after weekday and time match.
    EXPECT_FALSE(scheduler.IsDue(task, At(Monday, "10:30")));
    EXPECT_FALSE(scheduler.IsDue(task, At(Friday, "11:00")));
    EXPECT_TRUE(test::PathExists(flag));
}

// ---- enabled flag and manual task ----

TEST_F(MvSchedulerTest, DisabledSchedulerRunsNoTaskButTheManualOne) {
    AddTask("Каждую минуту", "0:00", "23:59:59", "0:01");
    // Scheduler Enabled false keeps Tick from starting scheduled tasks, but not manual runs.
    scheduler.Enabled = false;
    scheduler.SetClock([] { return January2024(15, "12:00"); });
    scheduler.Tick();
    // With send only, the run is "Ручная отправка" and starts sending alone.
    scheduler.RunManualTask(true, false);
    scheduler.WaitTasks();
    EXPECT_EQ(RunsOf("Каждую минуту"), 0u);
    EXPECT_EQ(RunsOf("Ручная отправка"), 1u);
    EXPECT_EQ(Events(), std::vector<std::string>{"send 0"});
}

// A stop waits for the task threads; each one that ends is a step.
TEST_F(MvSchedulerTest, EveryEndedTaskIsOneStepOfProgress) {
    // ScopedProgressCount counts progress steps while it lives. The two manual runs must give
    // exactly two.
    test::ScopedProgressCount progress;
    scheduler.RunManualTask(true, false);
    scheduler.RunManualTask(false, true);
    scheduler.WaitTasks();
    EXPECT_EQ(progress.Steps(), 2);
}

TEST_F(MvSchedulerTest, ManualCommandsNameTheTaskAndEachRunKeepsItsOwnCopy) {
    // Send, receive and both give the three named runs. Neither gives no event at all: the four
    // events are two sends and two receives from the first three calls.
    scheduler.RunManualTask(true, false);
    scheduler.RunManualTask(false, true);
    scheduler.RunManualTask(true, true);
    scheduler.RunManualTask(false, false);
    scheduler.WaitTasks();
    EXPECT_EQ(RunsOf("Ручная отправка"), 1u);
    EXPECT_EQ(RunsOf("Ручной прием"), 1u);
    EXPECT_EQ(RunsOf("Ручная отправка/прием"), 1u);
    auto events = Events();
    // The runs are concurrent, so only the multiset of events is compared, not their order.
    EXPECT_EQ(std::multiset<std::string>(events.begin(), events.end()),
              (std::multiset<std::string>{"send 0", "send 0", "receive 0", "receive 0"}));
}

TEST_F(MvSchedulerTest, ManualSendWithEmptyQueueStartsNoConnection) {
    // Port 1 means any connection attempt would fail.
    TMvSMTPClient client;
    client.Port = 1; // nothing may be contacted
    TMvSMTPClient* previous = SMTPClient;
    // The global client is swapped for a local one and restored before this function ends, so the
    // global never points at a destroyed object.
    SMTPClient = &client;
    // Uses the program's own hooks instead of FakeHooks; the fixture's outbound folder is empty.
    TMvScheduler real; // the program's hooks
    real.RunManualTask(true, false);
    real.WaitTasks();
    SMTPClient = previous;
    // The client never became busy, and only the SMTP client's empty-queue line shows that a send
    // was attempted.
    EXPECT_FALSE(client.IsBusy());
    EXPECT_EQ(LinesOf("SCHEDULE"), std::vector<std::string>{" Выполняется задание \"Ручная отправка\""});
    EXPECT_EQ(LinesOf("SMTPCLNT"), std::vector<std::string>{" Очередь отправки пуста"});
}

// ---- a task thread's decisions ----

struct TPerformCase {
    // Own selects the task's own connection settings. UseRAS goes to the domain when Own is false
    // and to the task when Own is true. HasDialUp and ConnectSucceeds feed the fake hooks.
    const char* Name;
    bool Send, Receive, HasQueue, HasAccounts;
    bool Own, UseRAS, HasDialUp, ConnectSucceeds;
    std::vector<std::string> Events;
};

class MvSchedulerPerformTest : public MvSchedulerTest, public ::testing::WithParamInterface<TPerformCase> {};

TEST_P(MvSchedulerPerformTest, DecidesWhatToStartAndOverWhichConnection) {
    const TPerformCase& c = GetParam();
    Domain->UseDialUp = !c.Own && c.UseRAS;
    // The domain dials a named entry and not any connection; the task's own settings do the
    // opposite. So the connect line shows which side was used: "connect 1 Провайдер 0" for the
    // domain, "connect 0 Своё 1" for the task.
    Domain->DialNamed = true;
    Domain->ConnectionName = "Провайдер";
    Domain->UseAnyConnection = false;
    TMvSchedule task;
    task.Name = c.Name;
    task.Send = c.Send;
    task.Receive = c.Receive;
    task.OwnConnectSettings = c.Own;
    task.UseRAS = c.Own && c.UseRAS;
    task.UseRASConnection = false;
    task.RASConnection = "Своё";
    task.UseAnyRASConnection = true;
    hasQueue = c.HasQueue;
    hasAccounts = c.HasAccounts;
    hasDialUp = c.HasDialUp;
    connectSucceeds = c.ConnectSucceeds;

    // PerformTask runs on the test thread, so every event is recorded before it returns and no
    // WaitTasks is needed.
    scheduler.PerformTask(task);
    EXPECT_EQ(Events(), c.Events);
    EXPECT_EQ(LinesOf("SCHEDULE"),
              std::vector<std::string>{" Выполняется задание \"" + std::string(c.Name) + "\""});
}

// Without a queue, sending is skipped; without accounts, receiving is skipped. With neither, not
// even the dial-up connect happens. A failed connect stops the run after the connect. Without a
// dial-up manager, the run goes on locally and flags both starts with 0.
INSTANTIATE_TEST_SUITE_P(
    Decisions, MvSchedulerPerformTest,
    ::testing::Values(
        TPerformCase{"nothing to do", true, true, false, false, false, true, true, true, {}},
        TPerformCase{"send only wanted", true, false, true, true, false, false, true, true, {"send 0"}},
        TPerformCase{"receive only wanted", false, true, true, true, false, false, true, true, {"receive 0"}},
        TPerformCase{"queue empty", true, true, false, true, false, false, true, true, {"receive 0"}},
        TPerformCase{"domain dial-up",
                     true,
                     true,
                     true,
                     true,
                     false,
                     true,
                     true,
                     true,
                     {"connect 1 Провайдер 0", "send 1", "receive 1"}},
        TPerformCase{
            "own dial-up", true, false, true, true, true, true, true, true, {"connect 0 Своё 1", "send 1"}},
        TPerformCase{"own local network", true, false, true, true, true, false, true, true, {"send 0"}},
        TPerformCase{
            "dialling failed", true, true, true, true, false, true, true, false, {"connect 1 Провайдер 0"}},
        TPerformCase{
            "no dial-up manager", true, true, true, true, false, true, false, true, {"send 0", "receive 0"}}),
    [](const auto& info) {
        std::string name = info.param.Name;
        std::replace(name.begin(), name.end(), ' ', '_');
        // "dial-up" also contains a hyphen, which test names may not hold.
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// ---- persistence ----

TEST_F(MvSchedulerTest, NewTaskTakesTheDomainsConnectionChoice) {
    // A new TMvSchedule takes its UseRAS, UseRASConnection, RASConnection and UseAnyRASConnection
    // from these four domain fields.
    Domain->UseDialUp = true;
    Domain->DialNamed = true;
    Domain->ConnectionName = "Провайдер";
    Domain->UseAnyConnection = false;
    TMvSchedule task;
    EXPECT_TRUE(task.Enabled);
    EXPECT_TRUE(task.UseRAS);
    EXPECT_TRUE(task.UseRASConnection);
    EXPECT_EQ(task.RASConnection, "Провайдер");
    EXPECT_FALSE(task.UseAnyRASConnection);
}

TEST_F(MvSchedulerTest, TaskRecordsUseTheirIdsAndDialUpIsClearedWithoutAManager) {
    TMvSchedule task;
    task.Name = "Ночь";
    task.Send = false;
    task.TimeFrom = TimeStrToMs("22:00");
    task.TimeTo = TimeStrToMs("23:00");
    task.Period = TimeStrToMs("0:15");
    task.MsgCount = 3;
    task.MsgSize = 40;
    task.MsgWait = 600000;
    task.FlagFile = "/var/run/go.flag";
    task.DeleteFlagFile = false;
    // Monday is off and Sunday is on, so the record at 12 (Monday) must read false and the one at
    // 18 (Sunday) true.
    task.Days = {false, true, true, true, true, true, true};
    task.OwnConnectSettings = true;
    task.UseRAS = true;
    task.UseRASConnection = true;
    task.RASConnection = "Своё";
    task.UseAnyRASConnection = false;
    TMvStream stream;
    task.SaveToStream(stream);
    // SaveToStream writes UseRAS as it is and then clears it, because the test setup has no
    // dial-up manager.
    EXPECT_FALSE(task.UseRAS) << "no dial-up manager in this test";

    stream.Seek(0);
    TMvReader reader(stream);
    std::string name, flagFile, connection;
    // Each target starts at the opposite of its expected value, so a record that is missing from
    // the stream fails its check.
    int32_t timeFrom = 0, period = 0, msgWait = 0;
    bool monday = true, sunday = false, deleteFlag = true, useRAS = false;
    // Property ids: 2 name, 5 TimeFrom, 7 Period, 10 MsgWait, 11 FlagFile, 12 to 18 Days from
    // Monday to Sunday, 20 UseRAS, 22 RASConnection, 24 DeleteFlagFile.
    reader.PropString(2, name);
    reader.PropInteger(5, timeFrom);
    reader.PropInteger(7, period);
    reader.PropInteger(10, msgWait);
    reader.PropString(11, flagFile);
    reader.PropBoolean(12, monday);
    reader.PropBoolean(18, sunday);
    reader.PropBoolean(20, useRAS);
    reader.PropString(22, connection);
    reader.PropBoolean(24, deleteFlag);
    EXPECT_EQ(name, "Ночь");
    EXPECT_EQ(timeFrom, 22 * 3600000);
    EXPECT_EQ(period, 15 * 60000);
    EXPECT_EQ(msgWait, 600000);
    EXPECT_EQ(flagFile, "/var/run/go.flag");
    EXPECT_FALSE(monday);
    EXPECT_TRUE(sunday);
    EXPECT_TRUE(useRAS) << "written as it was, cleared after writing";
    EXPECT_EQ(connection, "Своё");
    EXPECT_FALSE(deleteFlag);

    stream.Seek(0);
    TMvSchedule loaded;
    // Loading clears UseRAS again, even though the stream holds true.
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.Name, "Ночь");
    EXPECT_FALSE(loaded.Send);
    EXPECT_EQ(loaded.TimeTo, 23 * 3600000);
    EXPECT_EQ(loaded.MsgCount, 3);
    EXPECT_EQ(loaded.MsgSize, 40);
    EXPECT_EQ(loaded.Days, task.Days);
    EXPECT_TRUE(loaded.OwnConnectSettings);
    EXPECT_FALSE(loaded.UseRAS);
    EXPECT_TRUE(loaded.UseRASConnection);
    EXPECT_FALSE(loaded.UseAnyRASConnection);
}

TEST_F(MvSchedulerTest, SchedulerPersistsTasksAndEnabled) {
    AddTask("Первое", "8:00", "8:00", nullptr);
    // Receive is changed on the second task only, to show that each task keeps its own values
    // through the round trip.
    AddTask("Второе", "8:00", "18:00", "0:30").Receive = false;
    scheduler.Enabled = false;
    TMvStream stream;
    scheduler.SaveToStream(stream);
    stream.Seek(0);
    TMvScheduler loaded;
    loaded.LoadFromStream(stream);
    // Enabled and the task order both survive saving and loading.
    EXPECT_FALSE(loaded.Enabled);
    ASSERT_EQ(loaded.Tasks.Count(), 2u);
    EXPECT_EQ(loaded.Tasks.Items(0).Name, "Первое");
    EXPECT_EQ(loaded.Tasks.Items(0).Period, 0);
    EXPECT_EQ(loaded.Tasks.Items(1).Name, "Второе");
    EXPECT_FALSE(loaded.Tasks.Items(1).Receive);
}

// ---- the clock thread ----

// A clock that runs 400 ms per look, so each second 0 is seen two or three times, and halts at a
// limit so the test knows when it has seen enough.
class TFastClock {
public:
    // Each look returns a moment 400 ms after the previous one, capped at the limit. FLooks is
    // atomic because the clock thread calls this while the test thread polls Halted.
    TFastClock(Clock::time_point start, Clock::time_point limit) : FStart(start), FLimit(limit) {}
    Clock::time_point operator()() { return std::min(FStart + 400ms * FLooks.fetch_add(1), FLimit); }
    // Halted is true once the next look would be at or past the limit. From then on the clock
    // stands still and nothing new can become due.
    bool Halted() const { return FStart + 400ms * FLooks.load() >= FLimit; }

private:
    Clock::time_point FStart, FLimit;
    std::atomic<int64_t> FLooks{0};
};

TEST_F(MvSchedulerTest, ClockThreadTicksOnceAtSecondZeroOfEveryMinute) {
    AddTask("Каждую минуту", "0:00", "23:59:59", "0:01");
    AddTask("В 12:01", "12:01", "12:01", nullptr);
    // Starting at 11:58:59, the looks at 11:59:00.2 and 11:59:00.6 both fall in second 0. The tick
    // must still count only once. The limit at 12:03:30 leaves 12:03 as the last minute.
    auto clock = std::make_shared<TFastClock>(January2024(15, "11:58") + 59s, January2024(15, "12:03") + 30s);
    scheduler.SetClock([clock] { return (*clock)(); });
    // Both clock-thread waits are set to 1 ms, so the fake clock is looked at many times per real
    // second.
    scheduler.SetClockSteps(1ms, 1ms);
    scheduler.Start();
    EXPECT_TRUE(scheduler.IsActive());
    // A 30-second real-time bound keeps a stuck clock thread from hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!clock->Halted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    scheduler.Stop();
    EXPECT_FALSE(scheduler.IsActive());
    scheduler.WaitTasks();
    ASSERT_TRUE(clock->Halted());
    // The 12:01 task runs once, although second 0 of 12:01 is seen two or three times.
    EXPECT_EQ(RunsOf("Каждую минуту"), 5u) << "11:59, 12:00, 12:01, 12:02 and 12:03";
    EXPECT_EQ(RunsOf("В 12:01"), 1u);
}

// A clock that answers each look with the next of its moments and then stays at the last. The
// look after the last moment means the ticks of that moment are done.
class TSteppedClock {
public:
    explicit TSteppedClock(std::vector<Clock::time_point> moments) : FMoments(std::move(moments)) {}
    Clock::time_point operator()() {
        // Atomic, because the clock thread looks while the test thread polls Done.
        size_t look = FLooks.fetch_add(1);
        return FMoments[std::min(look, FMoments.size() - 1)];
    }
    // A look index equal to the number of moments means the thread came back after the last
    // moment, so its ticks for that moment have finished.
    bool Done() const { return FLooks.load() > FMoments.size(); }

private:
    std::vector<Clock::time_point> FMoments;
    std::atomic<size_t> FLooks{0};
};

struct TLateLookCase {
    const char* Name;
    std::vector<Clock::time_point> Looks;
    std::vector<const char*> Runs, Skips; // one-time tasks, named by their minute
    // Printing the case by name keeps gtest from dumping the vector of time points.
    friend void PrintTo(const TLateLookCase& param, std::ostream* out) { *out << param.Name; }
};

class MvSchedulerLateLookTest : public MvSchedulerTest,
                                public ::testing::WithParamInterface<TLateLookCase> {};

// Looks that never land in second 0 (a busy or suspended machine) still evaluate each minute they
// passed, a few at most; the minute the clock thread starts in is not one of them.
TEST_P(MvSchedulerLateLookTest, ALateLookRunsTheMinutesItPassed) {
    const TLateLookCase& param = GetParam();
    for (const char* minute : param.Runs)
        AddTask(minute, minute, minute, nullptr);
    for (const char* minute : param.Skips)
        AddTask(minute, minute, minute, nullptr);
    auto clock = std::make_shared<TSteppedClock>(param.Looks);
    scheduler.SetClock([clock] { return (*clock)(); });
    scheduler.SetClockSteps(1ms, 1ms);
    scheduler.Start();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!clock->Done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    scheduler.Stop();
    scheduler.WaitTasks();
    ASSERT_TRUE(clock->Done());
    for (const char* minute : param.Runs)
        EXPECT_EQ(RunsOf(minute), 1u) << minute;
    for (const char* minute : param.Skips)
        EXPECT_EQ(RunsOf(minute), 0u) << minute;
}

// OneSecondLate starts in 12:00 and next looks at 12:01:01, so only 12:01 runs. ThreeMinutesLate
// catches up 12:01 to 12:03. AnHourAsleep evaluates only the last five minutes, 12:56 to 13:00,
// and skips 12:55 and earlier. StartInMidMinute stays within its starting minute, so nothing runs.
INSTANTIATE_TEST_SUITE_P(
    Looks, MvSchedulerLateLookTest,
    ::testing::Values(TLateLookCase{"OneSecondLate",
                                    {January2024(15, "12:00") + 30s, January2024(15, "12:01") + 1s},
                                    {"12:01"},
                                    {"12:00", "12:02"}},
                      TLateLookCase{"ThreeMinutesLate",
                                    {January2024(15, "12:00") + 30s, January2024(15, "12:03") + 20s},
                                    {"12:01", "12:02", "12:03"},
                                    {"12:00", "12:04"}},
                      TLateLookCase{"AnHourAsleep",
                                    {January2024(15, "12:00") + 30s, January2024(15, "13:00") + 10s},
                                    {"12:56", "13:00"},
                                    {"12:30", "12:55"}},
                      TLateLookCase{"StartInMidMinute",
                                    {January2024(15, "12:01") + 30s, January2024(15, "12:01") + 50s},
                                    {},
                                    {"12:01"}}),
    [](const ::testing::TestParamInfo<TLateLookCase>& info) { return std::string(info.param.Name); });

TEST_F(MvSchedulerTest, StopEndsTheClockThreadAndStartWorksAgain) {
    // Stop on a scheduler that is not running must not block or fail.
    scheduler.Stop(); // not running: nothing happens
    scheduler.Start();
    scheduler.Start(); // a second start keeps the one thread
    scheduler.Stop();
    EXPECT_FALSE(scheduler.IsActive());
    // A start after a stop must bring the clock thread back, as IsActive shows.
    scheduler.Start();
    EXPECT_TRUE(scheduler.IsActive());
    scheduler.Stop();
    EXPECT_FALSE(scheduler.IsActive());
}

} // namespace
} // namespace mv
