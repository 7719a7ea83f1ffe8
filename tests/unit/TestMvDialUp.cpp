/*
 * Tests the dial-up manager TMvDialUp against a scripted remote-access service. Each fixture gives
 * the manager a TMvRasScripted whose dials fail by default, and records the manager's DIAL-UP log
 * lines. Tests add entries, queue scripted dials, call Connect, Dial, HangUp, Stop or the
 * job-count methods, and then check the numbers dialled, the hang-ups, the open handles and the
 * exact log lines. Timing tests swap in a manual clock, so pauses and the three-minute limit pass
 * only when the test moves it on, while bounded real-time waits keep a failing test from hanging.
 * The last tests cover refreshing entries from the phone book and saving and loading them.
 */
#include "scheduler/MvDialUp.h"

#include "log/MvLog.h"

#include "MvBoundedWait.h"
#include "MvRASScripted.h"

#include <gtest/gtest.h>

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

// Error code that the failing script ends with; SetUp gives it an error text, and the log shows
// that text followed by "[678]".
constexpr int NoAnswer = 678;

template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = TClock::now() + limit;
    while (!predicate()) {
        if (TClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Steady time that stands still until the test moves it on. Every look at it is counted, so a test
// can tell that a waiting dialling has seen the time it was given.
class TManualClock {
public:
    // The manager calls this function for every time reading, so this object must outlive the
    // manager; the fixture declares Clock before Manager, so Manager is destroyed first.
    TMvDialUp::TClock Reader() {
        return [this] { return Now(); };
    }
    // Every call counts as a look, and after RunOut each call moves the time an hour on before
    // returning, so a deadline the caller waits for passes at its next look.
    TClock::time_point Now() {
        std::lock_guard lock(FLock);
        ++FLooks;
        if (FRunOut)
            FNow += 1h;
        return FNow;
    }
    void Advance(TClock::duration by) {
        std::lock_guard lock(FLock);
        FNow += by;
    }
    // From now on every look finds an hour gone, so every wait of a dialling left behind ends.
    void RunOut() {
        std::lock_guard lock(FLock);
        FRunOut = true;
    }
    uint64_t Looks() const {
        std::lock_guard lock(FLock);
        return FLooks;
    }
    // Waits (bounded, in real time) until the clock has been looked at count more times.
    bool WaitForLooks(uint64_t count) {
        // The target counts from the looks made so far, so count new looks are needed after this
        // call, not a total.
        const uint64_t target = Looks() + count;
        return WaitUntil([&] { return Looks() >= target; });
    }

private:
    mutable std::mutex FLock;
    TClock::time_point FNow{};
    uint64_t FLooks = 0;
    bool FRunOut = false;
};

// Connect of one entry in a thread of its own. Leaving the test with it still running (a failed
// assertion) lets the clock run out first, so that the dialling ends and the test reports instead
// of hanging.
class TBackgroundConnect {
public:
    // The task holds manager by reference and entry by value; the manager must outlive this
    // object, because the future from std::async waits for the task when it is destroyed.
    TBackgroundConnect(TMvDialUp& manager, TManualClock& clock, std::string entry)
        : FClock(clock), FResult(std::async(std::launch::async, [&manager, entry] {
              return manager.Connect(true, entry, false);
          })) {}
    // The body runs before FResult is destroyed, and FResult's destructor blocks until Connect
    // returns; running the clock out first lets that block end.
    ~TBackgroundConnect() {
        // valid() is false once Result() has called get(), and wait_for(0s) only checks without
        // waiting.
        if (FResult.valid() && FResult.wait_for(0s) != std::future_status::ready)
            FClock.RunOut();
    }
    TBackgroundConnect(const TBackgroundConnect&) = delete;
    TBackgroundConnect& operator=(const TBackgroundConnect&) = delete;

    // Whether the dialling ended within the limit of real time: a bound against hanging, not a
    // measure of speed.
    bool Ended(std::chrono::seconds limit = 10s) {
        return FResult.wait_for(limit) == std::future_status::ready;
    }
    // get() may be called only once; after it the future is no longer valid, which the destructor
    // checks.
    bool Result() { return FResult.get(); }

private:
    TManualClock& FClock;
    std::future<bool> FResult;
};

// The second value, 0, is the result of starting the dial; the last step carries NoAnswer, which
// the manager logs as an error and treats as a failed attempt.
TMvRasScriptedDial Failing() {
    return {{{RasStateOpenPort}, {RasStateConnectDevice}, {2, NoAnswer}}, 0};
}
TMvRasScriptedDial Connecting() {
    return {{{RasStateOpenPort}, {RasStateConnected}}, 0};
}

// A manager over the scripted service, and its log lines as "kind + text".
class MvDialUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ras is taken before ownership moves into the manager, so a test can script the service
        // the manager owns; the pointer is good only while that manager lives.
        auto ras = std::make_unique<TMvRasScripted>();
        Ras = ras.get();
        Ras->SetErrorText(NoAnswer, "Нет ответа");
        Ras->SetDefaultDial(Failing());
        Manager = std::make_unique<TMvDialUp>(std::move(ras));
        FOldLevel = Log->GetLevel();
        // Detail level is needed for the state lines; the old level is restored in TearDown
        // because Log is shared by every test.
        Log->SetLevel(llDetail);
        // Keeps only the lines that carry the tag, stored as their first character (the kind
        // marker: '*', '+', '-' or ' ' in these tests) followed by the text starting one character
        // past the tag.
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            const std::string tag = " DIAL-UP      ";
            size_t at = line.find(tag);
            if (at == std::string::npos)
                return;
            std::lock_guard lock(FLinesLock);
            FLines.push_back(line.substr(0, 1) + line.substr(at + tag.size() + 1));
        });
    }

    void TearDown() override {
        // The manager is destroyed while the subscription still records lines, and DialUpJobs is
        // cleared because one test points it at this manager.
        Manager.reset();
        LogSubscription.Reset();
        Log->SetLevel(FOldLevel);
        DialUpJobs = nullptr;
    }

    // Registers the name with the scripted phone book using its first phone (empty when there is
    // none), and returns a reference into Manager->Entries that tests go on changing.
    TMvDialUpEntry& AddEntry(const std::string& name, std::vector<std::string> phones, int32_t tryCount = 1,
                             int32_t pauseSeconds = 0) {
        TMvDialUpEntry& entry = Manager->Entries.Add();
        entry.Name = name;
        entry.Phones = std::move(phones);
        entry.TryCount = tryCount;
        entry.PauseSeconds = pauseSeconds;
        Ras->SetEntry(name, entry.Phones.empty() ? "" : entry.Phones.front());
        return entry;
    }

    std::vector<std::string> Lines() {
        std::lock_guard lock(FLinesLock);
        return FLines;
    }
    bool HasLine(const std::string& line) {
        auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    size_t CountLines(const std::string& line) {
        auto lines = Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // The manager's pauses and limits then pass only as the test moves the clock on.
    void UseManualClock() { Manager->SetClock(Clock.Reader()); }
    // The number text of each dial request, in order; it includes the dial letter, T for tone and
    // P for pulse.
    std::vector<std::string> DialledNumbers() {
        std::vector<std::string> numbers;
        for (const auto& request : Ras->DialRequests())
            numbers.push_back(request.PhoneNumber);
        return numbers;
    }

    TManualClock Clock;
    TMvRasScripted* Ras = nullptr;
    std::unique_ptr<TMvDialUp> Manager;

private:
    uint8_t FOldLevel = 2;
    std::mutex FLinesLock;
    std::vector<std::string> FLines;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

TEST_F(MvDialUpTest, NumbersAreTriedInTurnUntilTheAttemptsAreUsedUp) {
    // Three tries over two numbers: the numbers wrap round the list (111, 222, 111), while the
    // attempt number runs from 1 to 3.
    AddEntry("Home", {"111", "222"}, 3);
    EXPECT_FALSE(Manager->Connect(true, "Home", false));

    // Entries added here dial with the letter T, so tone dialling is what these entries use by
    // default.
    EXPECT_EQ(DialledNumbers(), (std::vector<std::string>{"T111", "T222", "T111"}));
    std::vector<std::string> attempt = {" Открытие порта", " Соединение устройства", "*Нет ответа [678]",
                                        " Установка связи прервана"};
    std::vector<std::string> expected;
    for (auto [number, i] : {std::pair{"T111", 1}, {"T222", 2}, {"T111", 3}}) {
        expected.push_back(std::string(" Дозвон на \"Home\" по номеру ") + number + ", попытка " +
                           std::to_string(i) + " из 3");
        expected.insert(expected.end(), attempt.begin(), attempt.end());
    }
    expected.push_back("*Не удалось установить соединение \"Home\"");
    EXPECT_EQ(Lines(), expected);
    // The fourth line of each attempt is logged after the error; after all three attempts, one
    // failure line with '*' ends the dialling.
    EXPECT_EQ(Ras->HangUpCount(), 3) << "every failed attempt is ended at the service";
    EXPECT_EQ(Ras->OpenHandles(), 0u);
}

TEST_F(MvDialUpTest, AttemptsArePausedButNotAfterTheLast) {
    // Two tries with a 1 s pause: the test moves the clock 1 s, sees no second dial, then moves it
    // 100 ms more, reaching the 1.1 s pause, and sees it.
    UseManualClock();
    AddEntry("Home", {"111"}, 2, 1);
    TBackgroundConnect connect(*Manager, Clock, "Home");
    ASSERT_TRUE(WaitUntil([&] { return Ras->HangUpCount() == 1; })) << "the first attempt did not end";
    // A few looks more and the pause has surely taken its start time.
    ASSERT_TRUE(Clock.WaitForLooks(5)) << "the pause does not look at the clock";

    Clock.Advance(1s);
    // Two more looks show that the pause has read the new time, so the count below is not one just
    // because the waiting thread had not yet woken.
    ASSERT_TRUE(Clock.WaitForLooks(2)) << "the pause does not look at the clock";
    EXPECT_EQ(Ras->DialRequests().size(), 1u) << "the pause is PauseSeconds plus a tenth of a second";

    Clock.Advance(100ms);
    ASSERT_TRUE(WaitUntil([&] { return Ras->DialRequests().size() == 2; }))
        << "the second attempt was not dialled after the pause";
    // The clock stands still from here: a pause after the last attempt would never end.
    ASSERT_TRUE(connect.Ended()) << "the dialling paused after its last attempt";
    EXPECT_FALSE(connect.Result());
}

// Each case is traced as the letter T or P, then the prefix, then the phone: tone with "9," gives
// "T9,5551234", and pulse with "8w" gives "P8w123".
TEST_F(MvDialUpTest, NumberTextIsDialLetterPrefixAndNumber) {
    struct Case {
        bool Tone;
        std::string Prefix, Phone, Dialled;
    };
    for (const Case& c : {Case{true, "9,", "5551234", "T9,5551234"}, Case{false, "", "5551234", "P5551234"},
                          Case{false, "8w", "123", "P8w123"}}) {
        SCOPED_TRACE(c.Dialled);
        // The entry is added afresh for each case, and HangUp ends each case so that the next Dial
        // starts without a connection.
        Manager->Entries.Clear();
        TMvDialUpEntry& entry = AddEntry("Home", {c.Phone});
        entry.ToneDialing = c.Tone;
        entry.Prefix = c.Prefix;
        // A queued script is used for one dial before the default failing one; when several are
        // queued, they are used in order.
        Ras->QueueDial(Connecting());
        ASSERT_TRUE(Manager->Dial("Home"));
        EXPECT_EQ(Ras->DialRequests().back().PhoneNumber, c.Dialled);
        EXPECT_TRUE(HasLine(" Дозвон на \"Home\" по номеру " + c.Dialled + ", попытка 1 из 1"));
        EXPECT_TRUE(Manager->HangUp());
    }
}

TEST_F(MvDialUpTest, AbortCutsThePauseShort) {
    // Three tries with a 5 s pause on a clock that never moves; only Stop can end the pause, and
    // the attempt count stays at one.
    UseManualClock();
    AddEntry("Home", {"111"}, 3, 5);
    TBackgroundConnect connect(*Manager, Clock, "Home");
    // The first attempt has failed and been hung up: the dialling is in its five-second pause, which
    // the standing clock never ends.
    ASSERT_TRUE(WaitUntil([&] { return Ras->HangUpCount() == 1; })) << "the first attempt did not end";
    Manager->Stop();
    ASSERT_TRUE(connect.Ended()) << "the pause was not cut short";
    EXPECT_FALSE(connect.Result());
    EXPECT_EQ(Ras->DialRequests().size(), 1u);
    EXPECT_EQ(Lines().back(), "*Не удалось установить соединение \"Home\"");

    // Nothing of the abort is left over for the next dialling.
    Ras->QueueDial(Connecting());
    EXPECT_TRUE(Manager->Connect(true, "Home", false));
}

TEST_F(MvDialUpTest, AbortEndsADiallingThatNeverFinishes) {
    // The dial never reaches a final state, and the standing clock never reaches the three-minute
    // limit, so only Stop ends this attempt; no open handles afterwards shows the abort released
    // the dial.
    UseManualClock();
    AddEntry("Home", {"111"}, 3, 5);
    Ras->QueueDial({{{RasStateOpenPort}}, 0}); // the service goes quiet after opening the port
    TBackgroundConnect connect(*Manager, Clock, "Home");
    ASSERT_TRUE(WaitUntil([&] { return HasLine(" Открытие порта"); })) << "the dialling did not start";
    Manager->Stop();
    ASSERT_TRUE(connect.Ended()) << "the abort did not end the dialling";
    EXPECT_FALSE(connect.Result());
    EXPECT_EQ(Ras->DialRequests().size(), 1u);
    EXPECT_EQ(Ras->OpenHandles(), 0u);
}

// A service that stops reporting cannot hold a task, and the lock, for ever: after three minutes
// the attempt counts as failed and the next one goes on.
TEST_F(MvDialUpTest, AttemptThatNeverFinishesIsGivenUpAfterThreeMinutes) {
    // Trace: the first dial goes quiet; at 3 min minus 1 s there is no hang-up, and at 3 min it is
    // hung up. The 0 s pause still waits 100 ms, after which the second number connects and
    // Connect returns true.
    UseManualClock();
    AddEntry("Home", {"111", "222"}, 2, 0);
    Ras->QueueDial({{{RasStateOpenPort}}, 0});
    Ras->QueueDial(Connecting());
    TBackgroundConnect connect(*Manager, Clock, "Home");
    ASSERT_TRUE(WaitUntil([&] { return HasLine(" Открытие порта"); })) << "the dialling did not start";
    // The attempt must read its start time before the clock moves; otherwise the limit would be
    // measured from the later time and would not pass at the second advance.
    ASSERT_TRUE(Clock.WaitForLooks(2)) << "the attempt does not look at the clock";

    Clock.Advance(3min - 1s);
    ASSERT_TRUE(Clock.WaitForLooks(2)) << "the attempt does not look at the clock";
    EXPECT_EQ(Ras->HangUpCount(), 0) << "given up before three minutes";

    Clock.Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return Ras->HangUpCount() == 1; })) << "the silent attempt was not given up";
    ASSERT_TRUE(Clock.WaitForLooks(5)) << "the pause does not look at the clock";
    // PauseSeconds is 0, yet the pause still lasts a tenth of a second.
    Clock.Advance(100ms);
    ASSERT_TRUE(connect.Ended()) << "the second attempt did not follow";
    EXPECT_TRUE(connect.Result());
    EXPECT_EQ(DialledNumbers(), (std::vector<std::string>{"T111", "T222"}));
}

TEST_F(MvDialUpTest, StatesAreLoggedOnceEachInOrder) {
    AddEntry("Home", {"111"});
    // States repeated in a row are logged once; unknown state 77 gets a generic line with its
    // number; reaching the connected state adds a '+' success line and sets the active connection.
    Ras->QueueDial({{{0}, {0}, {2}, {2}, {77}, {14}, {14}, {RasStateConnected}}, 0});
    ASSERT_TRUE(Manager->Connect(true, "Home", false));
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{" Дозвон на \"Home\" по номеру T111, попытка 1 из 1",
                                        " Открытие порта", " Соединение устройства",
                                        " Состояние неопределено (77)", " Авторизация успешно завершена",
                                        " Связь установлена", "+Соединение \"Home\" установлено"}));
    EXPECT_EQ(Manager->ActiveConnectionName(), "Home");
}

TEST_F(MvDialUpTest, StateLinesAreDetailLevel) {
    // At event level only the attempt line and the outcome line remain, so the state lines are
    // detail level; TearDown restores the level.
    Log->SetLevel(llEvent);
    AddEntry("Home", {"111"});
    Ras->QueueDial(Connecting());
    ASSERT_TRUE(Manager->Connect(true, "Home", false));
    EXPECT_EQ(Lines(), (std::vector<std::string>{" Дозвон на \"Home\" по номеру T111, попытка 1 из 1",
                                                 "+Соединение \"Home\" установлено"}));
}

// With "Office" up: allowing any connection gives true; insisting on "Home" without any gives
// false and a failure line naming Home; not using the entry but naming "Office" gives true. With
// nothing up and UseEntry false, the result is false. No case dials.
TEST_F(MvDialUpTest, ConnectUsesAConnectionThatIsUpWhenTheSettingsAllow) {
    struct Case {
        std::string Foreign;
        bool UseEntry;
        std::string Entry;
        bool Any, Expected;
    };
    AddEntry("Home", {"111"});
    for (const Case& c :
         {Case{"Office", true, "Home", true, true}, Case{"Office", true, "Home", false, false},
          Case{"Office", false, "Office", false, true}, Case{"", false, "Home", true, false}}) {
        SCOPED_TRACE(c.Foreign + "/" + c.Entry + (c.Any ? " any" : "") + (c.UseEntry ? " use" : ""));
        if (!c.Foreign.empty())
            Ras->AddForeignConnection(c.Foreign);
        size_t before = Lines().size();
        EXPECT_EQ(Manager->Connect(c.UseEntry, c.Entry, c.Any), c.Expected);
        EXPECT_TRUE(Ras->DialRequests().empty()) << "no second connection is ever dialled";
        auto lines = Lines();
        if (c.Expected)
            EXPECT_EQ(lines.size(), before);
        else
            EXPECT_EQ(lines.back(), "*Не удалось установить соединение \"" + c.Entry + "\"");
        Ras->RemoveForeignConnection(c.Foreign);
    }
}

TEST_F(MvDialUpTest, ForeignConnectionIsNotHungUpAfterTheJobs) {
    // The connection was up before Connect, so when the only job ends the manager neither hangs it
    // up nor logs a disconnect line, and it stays active.
    AddEntry("Home", {"111"});
    Ras->AddForeignConnection("Office");
    ASSERT_TRUE(Manager->Connect(true, "Home", true));
    EXPECT_TRUE(Manager->TryJobStarted());
    EXPECT_EQ(Manager->JobCount(), 1);
    Manager->JobEnded();
    EXPECT_EQ(Manager->JobCount(), 0);
    EXPECT_EQ(Ras->HangUpCount(), 0);
    EXPECT_EQ(Manager->ActiveConnectionName(), "Office");
    EXPECT_EQ(CountLines("-Соединение \"Office\" разорвано"), 0u);
}

// Client jobs as the job threads run them: count in at the start, count out at the end.
class Job {
public:
    // The thread counts in, blocks until Finish, then counts out; join in Finish makes JobEnded
    // complete before Finish returns, so a test can check counts right after.
    explicit Job(IMvDialUpJobs& jobs)
        : FThread([this, &jobs] {
              jobs.JobStarted();
              std::unique_lock lock(FLock);
              FRelease.wait(lock, [this] { return FReleased; });
              lock.unlock();
              jobs.JobEnded();
          }) {}
    ~Job() { Finish(); }
    void Finish() {
        {
            // The flag is set under the lock before notifying, so the thread cannot check it and
            // then miss the wakeup.
            std::lock_guard lock(FLock);
            FReleased = true;
        }
        FRelease.notify_all();
        if (FThread.joinable())
            FThread.join();
    }

private:
    std::mutex FLock;
    std::condition_variable FRelease;
    bool FReleased = false;
    // Declared last so that the thread starts only after the mutex, condition and flag it uses are
    // built.
    std::thread FThread;
};

TEST_F(MvDialUpTest, DialledConnectionIsHungUpAfterTheLastOfThreeJobs) {
    AddEntry("Home", {"111"});
    Ras->QueueDial(Connecting());
    ASSERT_TRUE(Manager->Connect(true, "Home", false));
    // Jobs reach the manager through the global DialUpJobs, as job threads would; TearDown clears
    // it.
    DialUpJobs = Manager.get();
    Job pop3First(*DialUpJobs), pop3Second(*DialUpJobs), smtp(*DialUpJobs);
    // JobStarted runs on the job threads, so the count of 3 has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return Manager->JobCount() == 3; }));

    pop3First.Finish();
    smtp.Finish();
    EXPECT_EQ(Manager->JobCount(), 1);
    EXPECT_EQ(Ras->HangUpCount(), 0) << "hung up before the last job ended";
    EXPECT_EQ(Manager->ActiveConnectionName(), "Home");

    pop3Second.Finish();
    EXPECT_EQ(Manager->JobCount(), 0);
    // Only the last of the three jobs ending makes the manager hang up its own dialled connection,
    // once, with one disconnect line.
    EXPECT_EQ(Ras->HangUpCount(), 1);
    EXPECT_EQ(Ras->OpenHandles(), 0u);
    EXPECT_EQ(Manager->ActiveConnectionName(), "");
    EXPECT_EQ(CountLines("-Соединение \"Home\" разорвано"), 1u);
}

TEST_F(MvDialUpTest, JobWithoutConnectionIsNotCounted) {
    // Without a connection a job is not counted, and a JobEnded with no matching start leaves the
    // count at 0 rather than below it.
    EXPECT_FALSE(Manager->TryJobStarted());
    EXPECT_EQ(Manager->JobCount(), 0);
    Manager->JobEnded();
    EXPECT_EQ(Manager->JobCount(), 0);
    EXPECT_EQ(Ras->HangUpCount(), 0);
}

TEST_F(MvDialUpTest, TwoTasksShareOneDialling) {
    AddEntry("Home", {"111"});
    // The connected step comes 200 ms late, so the second Connect arrives mid-dial; it waits for
    // the same outcome instead of dialling again, leaving one dial request.
    Ras->QueueDial({{{RasStateOpenPort}, {RasStateConnected, 0, 200ms}}, 0});
    auto first = std::async(std::launch::async, [&] { return Manager->Connect(true, "Home", false); });
    auto second = std::async(std::launch::async, [&] { return Manager->Connect(true, "Home", false); });
    test::EndsWithin(
        [&] {
            first.wait();
            second.wait();
        },
        std::chrono::milliseconds(test::WaitMs), "the two tasks' Connect");
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(Ras->DialRequests().size(), 1u);
}

TEST_F(MvDialUpTest, StopHangsUpButLeavesTheJobCount) {
    // Stop hangs up at once whatever the job count, which stays 1; the later JobEnded finds
    // nothing to hang up, so there is no second hang-up and no disconnect line.
    AddEntry("Home", {"111"});
    Ras->QueueDial(Connecting());
    ASSERT_TRUE(Manager->Connect(true, "Home", false));
    ASSERT_TRUE(Manager->TryJobStarted());
    Manager->Stop();
    EXPECT_EQ(Ras->HangUpCount(), 1);
    EXPECT_EQ(Manager->JobCount(), 1);
    EXPECT_EQ(Manager->ActiveConnectionName(), "");
    Manager->JobEnded();
    EXPECT_EQ(Manager->JobCount(), 0);
    EXPECT_EQ(Ras->HangUpCount(), 1);
    EXPECT_EQ(CountLines("-Соединение \"Home\" разорвано"), 0u) << "nothing was left to hang up";
}

TEST_F(MvDialUpTest, DialStartRefusedIsLoggedAndTheNextAttemptGoesOn) {
    // A refused dial start is logged with its code and uses up attempt 1; attempt 2 moves on to
    // 222 and connects.
    AddEntry("Home", {"111", "222"}, 2);
    Ras->QueueDial({{}, RasErrorCannotStart});
    Ras->QueueDial(Connecting());
    EXPECT_TRUE(Manager->Connect(true, "Home", false));
    EXPECT_TRUE(HasLine("*Не удалось начать соединение [633]"));
    EXPECT_EQ(DialledNumbers(), (std::vector<std::string>{"T111", "T222"}));
}

TEST_F(MvDialUpTest, CredentialsAreTheEntrysOwnOrThePhoneBooks) {
    // With no own user name, the phone book's saved credentials go into the request; setting the
    // entry's user name, with UseOwnAuth left unset, makes its own go in instead. Clearing it
    // again falls back to the phone book, whose read fails here, so Dial fails before any request.
    TMvDialUpEntry& entry = AddEntry("Home", {"111"});
    Ras->SetSavedCredentials("Home", "saved", "savedpass", "SAVED");
    Ras->QueueDial(Connecting());
    ASSERT_TRUE(Manager->Dial("Home"));
    auto saved = Ras->DialRequests().back();
    EXPECT_EQ(saved.EntryName, "Home");
    EXPECT_EQ(saved.UserName + "/" + saved.Password + "/" + saved.Domain, "saved/savedpass/SAVED");
    Manager->HangUp();

    entry.UserName = "own";
    entry.Password = "ownpass";
    entry.AuthDomain = "OWN";
    Ras->QueueDial(Connecting());
    ASSERT_TRUE(Manager->Dial("Home"));
    auto own = Ras->DialRequests().back();
    EXPECT_EQ(own.UserName + "/" + own.Password + "/" + own.Domain, "own/ownpass/OWN");
    Manager->HangUp();

    entry.UserName.clear();
    Ras->FailDialParams(RasErrorCannotOpenPhoneBook);
    EXPECT_FALSE(Manager->Dial("Home"));
    EXPECT_EQ(Ras->DialRequests().size(), 2u);
    EXPECT_EQ(Lines().back(), "*Не удалось открыть телефонную книгу [621]");
}

TEST_F(MvDialUpTest, EntriesThatCannotBeDialledAreNotDialled) {
    // Zero tries, no phones, and a name not among the entries each make Dial fail without a single
    // dial request.
    AddEntry("NoTries", {"111"}, 0);
    AddEntry("NoPhones", {}, 3);
    for (const char* name : {"NoTries", "NoPhones", "Unknown"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Manager->Dial(name));
    }
    EXPECT_TRUE(Ras->DialRequests().empty());
}

TEST_F(MvDialUpTest, MoreThanOneActiveConnectionIsAnError) {
    // Two connections up makes ActiveConnectionName return empty and log the error with code 603.
    Ras->AddForeignConnection("Office");
    Ras->AddForeignConnection("Branch");
    EXPECT_EQ(Manager->ActiveConnectionName(), "");
    EXPECT_EQ(Lines().back(), "*Установлено более одного соединения [603]");
}

TEST_F(MvDialUpTest, RefreshEntriesFollowsThePhoneBookAcrossARestart) {
    // Trace: "Home" saved as 111, arranged, 333 with 4 tries; the phone book now has 100, 200,
    // 300, 400. The result takes 100 first, keeps arranged and 333, and adds 400. "Old" is
    // dropped, "New" gets defaults, and nothing is logged.
    TMvDialUpEntry& home = AddEntry("Home", {"111", "arranged", "333"});
    home.TryCount = 4;
    AddEntry("Old", {"999"});
    TMvStream saved;
    Manager->SaveToStream(saved);

    // Next start: "Old" left the phone book, "New" joined it, "Home" got other numbers.
    auto ras = std::make_unique<TMvRasScripted>();
    ras->SetEntry("Home", "100", {"200", "300", "400"});
    ras->SetEntry("New", "500", {"600", "700"});
    // A new manager over a new scripted service stands for the restart; only Manager is used from
    // here on.
    Manager = std::make_unique<TMvDialUp>(std::move(ras));
    saved.Seek(0);
    Manager->LoadFromStream(saved);
    Manager->RefreshEntries();

    ASSERT_EQ(Manager->Entries.Count(), 2u);
    const TMvDialUpEntry& refreshed = Manager->Entries.Items(0);
    EXPECT_EQ(refreshed.Name, "Home");
    EXPECT_EQ(refreshed.Phones, (std::vector<std::string>{"100", "arranged", "333", "400"}));
    EXPECT_EQ(refreshed.TryCount, 4);
    const TMvDialUpEntry& added = Manager->Entries.Items(1);
    EXPECT_EQ(added.Name, "New");
    EXPECT_EQ(added.Phones, (std::vector<std::string>{"500", "600", "700"}));
    EXPECT_TRUE(added.ToneDialing);
    EXPECT_EQ(added.TryCount, 10);
    EXPECT_EQ(added.PauseSeconds, 5);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(MvDialUpTest, RefreshEntriesStopsAtAnErrorAndRemovesNothing) {
    // The phone book lists A, B and C, and reading B's properties fails: A is added with its
    // phone, B with none, and C is never reached. "Old" stays although it left the phone book.
    // Listing failure then changes nothing and is logged.
    AddEntry("Old", {"999"});
    Ras->SetEntry("A", "1");
    Ras->SetEntry("B", "2");
    Ras->SetEntry("C", "3");
    Ras->RemoveEntry("Old");
    Ras->FailEntryProperties("B", RasErrorEntryNotFound);
    Manager->RefreshEntries();

    std::vector<std::string> names;
    for (const auto& entry : Manager->Entries.All())
        names.push_back(entry->Name + ":" + std::to_string(entry->Phones.size()));
    EXPECT_EQ(names, (std::vector<std::string>{"Old:1", "A:1", "B:0"}));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"*Запись не найдена в телефонной книге [623]"}));

    Ras->FailEnumEntries(RasErrorCannotOpenPhoneBook);
    Manager->RefreshEntries();
    EXPECT_EQ(Manager->Entries.Count(), 3u);
    EXPECT_EQ(Lines().back(), "*Не удалось открыть телефонную книгу [621]");
}

TEST(MvDialUp, WithoutTheServiceNothingIsRefreshed) {
    // The false argument makes the service unavailable; refreshing then adds nothing even though
    // the phone book lists Home.
    auto ras = std::make_unique<TMvRasScripted>(false);
    ras->SetEntry("Home", "100");
    TMvDialUp manager(std::move(ras));
    EXPECT_FALSE(manager.Available());
    manager.RefreshEntries();
    EXPECT_EQ(manager.Entries.Count(), 0u);
}

TEST(MvDialUp, EntriesKeepEveryFieldThroughSaveAndLoad) {
    TMvDialUp original(std::make_unique<TMvRasScripted>());
    TMvDialUpEntry& entry = original.Entries.Add();
    entry.Name = "Home";
    entry.Phones = {"111", "222"};
    entry.ToneDialing = false;
    entry.TryCount = 3;
    entry.PauseSeconds = 7;
    entry.UseOwnAuth = true;
    entry.UserName = "user";
    entry.Password = "secret";
    entry.AuthDomain = "DOM";
    entry.Prefix = "9,";
    TMvStream stream;
    original.SaveToStream(stream);
    // The password round-trips below, yet its plain text never appears in the saved bytes.
    EXPECT_EQ(stream.Data.find("secret"), std::string::npos) << "the password is stored encoded";

    TMvDialUp loaded(std::make_unique<TMvRasScripted>());
    stream.Seek(0);
    loaded.LoadFromStream(stream);
    ASSERT_EQ(loaded.Entries.Count(), 1u);
    const TMvDialUpEntry& copy = loaded.Entries.Items(0);
    EXPECT_EQ(copy.Name, "Home");
    EXPECT_EQ(copy.Phones, entry.Phones);
    EXPECT_FALSE(copy.ToneDialing);
    EXPECT_EQ(copy.TryCount, 3);
    EXPECT_EQ(copy.PauseSeconds, 7);
    EXPECT_TRUE(copy.UseOwnAuth);
    EXPECT_EQ(copy.UserName, "user");
    EXPECT_EQ(copy.Password, "secret");
    EXPECT_EQ(copy.AuthDomain, "DOM");
    EXPECT_EQ(copy.Prefix, "9,");
}

} // namespace
} // namespace mv
