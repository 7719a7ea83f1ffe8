// Loading a component again and again from a saved stream while its threads work: the scheduler's
// clock and task threads, a dialling, a relay job and a collector job. Nothing is paused for the
// load; the threads go on with what they took when their work began. Meant for ThreadSanitizer.
#include "app/MvApplication.h"
#include "model/MvDomain.h"
#include "net/client/MvPOP3Client.h"
#include "net/client/MvSMTPClient.h"
#include "scheduler/MvDialUp.h"
#include "scheduler/MvScheduler.h"
#include "store/MvMailStorage.h"

#include "MvFakePeer.h"
#include "MvRASScripted.h"
#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace mv {
namespace {

using namespace std::chrono_literals;
using test::EndsInTime;
using test::TFakeServer;
using test::TLines;
using test::TPeer;
using test::TSignal;

// Loads done after the peer has accepted but before it greets, alternating streams, so loads race
// the job while it starts up.
constexpr int LoadsBeforeTheSession = 50;
// Caps the loads made while a job is still busy, so the loop ends even if the job never goes idle.
constexpr int MaxLoads = 2000;

template <class T>
TMvStream Saved(T& component) {
    // Holds the component's saved state, loaded back many times by the test.
    TMvStream stream;
    component.SaveToStream(stream);
    return stream;
}

template <class T>
void LoadFrom(T& component, TMvStream& stream) {
    // Rewinds first, because each stream is loaded again and again; otherwise every load after the
    // first would begin at the end of the stream.
    stream.Seek(0);
    component.LoadFromStream(stream);
}

bool HasLineStartingWith(const TLines& lines, const std::string& start) {
    // The fake server's received lines carry varying arguments, so they are matched by their
    // start.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
}

// ---- the scheduler ----

// A clock on which every look is second 0 of the next minute, so the clock thread ticks at each.
class TMinuteClock {
public:
    explicit TMinuteClock(std::chrono::system_clock::time_point start) : FStart(start) {}
    // fetch_add returns the count before adding, so look k returns start + k minutes: with a start
    // at second 0, each look falls on a new minute. It is atomic because the scheduler's clock
    // thread calls it while the test reads Looks.
    std::chrono::system_clock::time_point operator()() { return FStart + 1min * FLooks.fetch_add(1); }
    int64_t Looks() const { return FLooks.load(); }

private:
    std::chrono::system_clock::time_point FStart;
    std::atomic<int64_t> FLooks{0};
};

TMvSchedule& AddEveryMinute(TMvScheduler& scheduler, const std::string& name) {
    TMvSchedule& task = scheduler.Tasks.Add();
    task.Name = name;
    task.OwnConnectSettings = true; // never asks for a dial-up
    return task;
}

// Polls every millisecond until the condition holds or test::WaitMs has passed; returns false on
// timeout, so the caller's ASSERT fails instead of hanging.
bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::WaitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(MvLiveLoadTest, SchedulerLoadsWhileItsClockTicksAndTasksRunAndTheNextLookTakesTheLoad) {
    // one holds one task, two holds two, off holds one task with Enabled false; the test loads off
    // last to check that a later look obeys it.
    TMvScheduler one, two, off;
    AddEveryMinute(one, "Одно");
    AddEveryMinute(two, "Первое");
    AddEveryMinute(two, "Второе");
    AddEveryMinute(off, "Выключенное");
    off.Enabled = false;
    TMvStream streams[] = {Saved(one), Saved(two)};
    TMvStream disabled = Saved(off);

    TMvScheduler scheduler;
    std::atomic<int> runs{0};
    TMvSchedulerHooks hooks;
    // There is always a queue and never an account or a dial-up, and both start hooks count into
    // runs, so runs counts every sending or receiving start the scheduler asks for.
    hooks.HasQueue = [] { return true; };
    hooks.HasAccounts = [] { return false; };
    hooks.HasDialUp = [] { return false; };
    hooks.DialUpStops = [] { return uint64_t{0}; };
    hooks.StartSending = [&runs](bool) { ++runs; };
    hooks.StartReceiving = [&runs](bool) { ++runs; };
    scheduler.SetHooks(hooks);
    // Shared so the lambda handed to SetClock keeps the clock alive for the scheduler's thread
    // while the test still reads Looks.
    auto clock = std::make_shared<TMinuteClock>(test::LocalMoment(2024, 1, 15, 9, 0, 0));
    scheduler.SetClock([clock] { return (*clock)(); });
    scheduler.SetClockSteps(1ms, 1ms);
    // Loaded before Start, so the first look already sees a task.
    LoadFrom(scheduler, streams[0]);
    scheduler.Start();

    // Bounded by the wait as well as by the count: the clock thread may be slow to get going.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::WaitMs);
    // Goes on for at least 200 loads and until 20 runs have been counted, but gives up at the
    // deadline; the EXPECT_GE below then reports the shortfall.
    for (int i = 0; (i < 200 || runs.load() < 20) && std::chrono::steady_clock::now() < deadline; ++i) {
        LoadFrom(scheduler, streams[i % 2]);
        std::this_thread::yield();
    }
    EXPECT_GE(runs.load(), 20);

    // A look that begins after the load works on it: a disabled scheduler starts nothing more.
    LoadFrom(scheduler, disabled);
    // Waiting for two more looks makes sure at least one look began after the disabled load;
    // WaitTasks then lets task threads started earlier finish before runs is sampled.
    const int64_t looked = clock->Looks();
    ASSERT_TRUE(WaitFor([&] { return clock->Looks() >= looked + 2; }));
    ASSERT_TRUE(EndsInTime([&] { scheduler.WaitTasks(); }, "the task threads"));
    const int before = runs.load();
    ASSERT_TRUE(WaitFor([&] { return clock->Looks() >= looked + 20; }));
    scheduler.Stop();
    ASSERT_TRUE(EndsInTime([&] { scheduler.WaitTasks(); }, "the task threads"));
    // Eighteen more looks ran on the disabled scheduler, and runs must not have grown during them.
    EXPECT_EQ(runs.load(), before);
    // The loaded task list replaces the old one rather than being merged with it: one task, the
    // disabled one.
    ASSERT_EQ(scheduler.Tasks.Count(), 1u);
    EXPECT_EQ(scheduler.Tasks.Items(0).Name, "Выключенное");
}

// ---- the dial-up manager ----

TEST(MvLiveLoadTest, DialUpLoadsWhileDiallingsRunAndEachDiallingKeepsTheEntryItStartedWith) {
    auto ras = std::make_unique<TMvRasScripted>();
    // The manager takes ownership of the scripted service; this reference is kept to read its dial
    // requests afterwards and is valid while manager lives.
    TMvRasScripted& service = *ras;
    service.SetEntry("Провайдер", "111");
    constexpr int NoAnswer = 678;
    // Each default dial opens the port, connects the device, and then fails with NoAnswer, so
    // every dialling uses both of its TryCount attempts, as the request count below requires.
    service.SetDefaultDial({{{RasStateOpenPort}, {RasStateConnectDevice}, {2, NoAnswer}}, 0});
    TMvDialUp manager(std::move(ras));

    // Two attempts a dialling, with the pause between them in which a load lands.
    auto entryWith = [](TMvDialUp& owner, const std::string& phone) {
        TMvDialUpEntry& entry = owner.Entries.Add();
        entry.Name = "Провайдер";
        entry.Phones = {phone};
        entry.TryCount = 2;
        entry.PauseSeconds = 0;
    };
    // changed differs from manager only in its phone, 222 against 111, so a dialling that took a
    // load between its two attempts would show two different numbers.
    TMvDialUp changed(std::make_unique<TMvRasScripted>());
    entryWith(changed, "222");
    TMvStream changedStream = Saved(changed);
    entryWith(manager, "111");
    TMvStream originalStream = Saved(manager);

    constexpr int Diallings = 10;
    std::atomic<bool> done{false};
    std::thread dialling([&] {
        for (int i = 0; i < Diallings; ++i)
            manager.Dial("Провайдер");
        done.store(true);
    });
    // Alternates the two entries every 100 microseconds until the diallings finish, bounded by 10
    // * MaxLoads loads.
    for (int i = 0; i < 10 * MaxLoads && !done.load(); ++i) {
        LoadFrom(manager, i % 2 == 0 ? changedStream : originalStream);
        std::this_thread::sleep_for(100us);
    }
    EXPECT_TRUE(EndsInTime([&] { dialling.join(); }, "the diallings"));

    const auto requests = service.DialRequests();
    ASSERT_EQ(requests.size(), size_t{2 * Diallings});
    // One thread dials in sequence, so each dialling's two requests sit next to each other and
    // must name the same phone, whichever entry that dialling began with.
    for (size_t i = 0; i < requests.size(); i += 2)
        EXPECT_EQ(requests[i].PhoneNumber, requests[i + 1].PhoneNumber) << "dialling " << i / 2 + 1;
}

// ---- the relay client ----

// Serves one SMTP session once go is raised; AUTH is refused, every other command accepted.
void ServeRelay(TPeer& peer, TSignal& accepted, TSignal& go) {
    // Signals the accept at once but holds back the greeting until go, so the test can load while
    // the job waits for the 220 reply.
    accepted.Raise();
    if (!go.Wait())
        return;
    peer.Reply("220 relay.test ESMTP");
    for (std::string line = peer.ReadLine(); line != test::Closed; line = peer.ReadLine()) {
        if (line.starts_with("AUTH")) {
            peer.Reply("535 not here");
        } else if (line == "DATA") {
            peer.Reply("354 go on");
            // Reads the message up to its lone "." line without checking it.
            for (std::string data = peer.ReadLine(); data != "." && data != test::Closed;
                 data = peer.ReadLine()) {
            }
            peer.Reply("250 queued");
        } else if (line == "QUIT") {
            peer.Reply("221 bye");
            return;
        } else {
            peer.Reply("250 OK");
        }
    }
}

TEST(MvLiveLoadTest, RelayClientLoadsWhileItsJobSendsAndTheJobKeepsItsRelayAndLogin) {
    test::TempDir dir{"mvliveload"};
    // OutboundStorage is global; its folder is pointed at the temporary folder here and restored
    // at the end of the test.
    const std::string oldOutbound = OutboundStorage->Folder;
    OutboundStorage->SetFolder(dir.Folder() + "out/");
    ASSERT_TRUE(CommitMessage(OutboundStorage->Folder, "00100001", "Subject: t\r\n\r\nHello\r\n", true,
                              "a@x.org", {"b@y.org"}));

    // changed differs in every setting the session would use: host, port, login, password and
    // greeting name, so any of them reaching the running job would show in the received lines.
    TMvSMTPClient changed;
    changed.Host = "relay.changed.example";
    changed.Port = 1;
    changed.Timeout = 1000;
    changed.UseAuth = true;
    changed.UserName = "other";
    changed.Password = "secret";
    changed.UseEHLOName = true;
    changed.EHLOName = "changed.example";
    TMvStream changedStream = Saved(changed);

    TSignal accepted, go;
    TFakeServer relay([&](TPeer& peer) { ServeRelay(peer, accepted, go); });
    {
        TMvSMTPClient client;
        client.Host = "127.0.0.1";
        client.Port = relay.Port();
        client.Timeout = test::WaitMs;
        TMvStream originalStream = Saved(client);
        client.Start();
        ASSERT_TRUE(accepted.Wait());
        for (int i = 0; i < LoadsBeforeTheSession; ++i)
            LoadFrom(client, i % 2 == 0 ? changedStream : originalStream);
        // The last load before go leaves the changed settings in place, so the component's fields
        // differ from the job's throughout the session.
        LoadFrom(client, changedStream);
        go.Raise();
        for (int i = 0; i < MaxLoads && client.IsBusy(); ++i)
            LoadFrom(client, changedStream);
        EXPECT_TRUE(EndsInTime([&] { client.WaitIdle(); }, "the relay job"));
        // The component now holds the loaded settings, while the checks below show the session
        // used the ones it started with.
        EXPECT_EQ(client.Host, "relay.changed.example");
        EXPECT_TRUE(client.UseAuth);
    }
    relay.Join();
    const TLines& received = relay.Received();
    EXPECT_TRUE(HasLineStartingWith(received, "EHLO ")) << "the job greets";
    EXPECT_FALSE(HasLineStartingWith(received, "EHLO changed.example"));
    EXPECT_FALSE(HasLineStartingWith(received, "AUTH")) << "the job logs in as it started: not at all";
    EXPECT_TRUE(HasLineStartingWith(received, "QUIT"));
    // A count of 0 shows the message was sent and taken out of the folder.
    EXPECT_EQ(OutboundStorage->Count(), 0) << "the message went out";
    OutboundStorage->SetFolder(oldOutbound);
}

// ---- the collector ----

// Serves one POP3 session with an empty mailbox once go is raised.
void ServeEmptyMailbox(TPeer& peer, TSignal& accepted, TSignal& go) {
    // Same pattern as ServeRelay: accept at once, greet only after go.
    accepted.Raise();
    if (!go.Wait())
        return;
    peer.Reply("+OK ready");
    for (std::string line = peer.ReadLine(); line != test::Closed; line = peer.ReadLine()) {
        if (line == "STAT") {
            peer.Reply("+OK 0 0");
        } else if (line == "QUIT") {
            peer.Reply("+OK bye");
            return;
        } else {
            peer.Reply("+OK");
        }
    }
}

TEST(MvLiveLoadTest, CollectorLoadsWhileAJobFetchesAndTheJobKeepsItsAccount) {
    test::TempDir dir{"mvliveload"};
    const std::string oldInbound = InboundStorage->Folder;
    InboundStorage->SetFolder(dir.Folder() + "in/");

    TMvPOP3Collector changed;
    // changed has another host, a login, and UseAPOP, so the job taking any of them would show as
    // an APOP command or a different USER line.
    TMvPOP3Client& other = changed.ExternalAccounts.Add().Client();
    other.Host = "pop.other.net";
    other.Port = 1;
    other.Enabled = true;
    other.UserName = "other";
    other.Password = "secret";
    other.UseAPOP = true;
    TMvStream changedStream = Saved(changed);

    TSignal accepted, go;
    TFakeServer peer([&](TPeer& session) { ServeEmptyMailbox(session, accepted, go); });
    {
        TMvPOP3Collector collector;
        TMvPOP3Client& account = collector.ExternalAccounts.Add().Client();
        account.Host = "127.0.0.1";
        account.Port = peer.Port();
        account.Timeout = test::WaitMs;
        account.Enabled = true;
        account.UserName = "user";
        account.Password = "pw";
        account.DeliveryTarget = "alice";
        TMvStream originalStream = Saved(collector);
        collector.Start();
        ASSERT_TRUE(accepted.Wait());
        for (int i = 0; i < LoadsBeforeTheSession; ++i)
            LoadFrom(collector, i % 2 == 0 ? changedStream : originalStream);
        LoadFrom(collector, changedStream);
        go.Raise();
        // Loads for as long as the job runs, bounded by MaxLoads.
        for (int i = 0; i < MaxLoads && collector.IsRunning(); ++i)
            LoadFrom(collector, changedStream);
        EXPECT_TRUE(EndsInTime([&] { collector.WaitIdle(); }, "the collector's job"));
        ASSERT_EQ(collector.ExternalAccounts.Count(), 1u);
        // The collector's account list is the loaded one, even though the job logged in as "user".
        EXPECT_EQ(collector.ExternalAccounts.Items(0).Client().Host, "pop.other.net");
    }
    peer.Join();
    const TLines& received = peer.Received();
    EXPECT_TRUE(HasLineStartingWith(received, "USER user"));
    EXPECT_TRUE(HasLineStartingWith(received, "PASS pw"));
    EXPECT_FALSE(HasLineStartingWith(received, "APOP"));
    EXPECT_TRUE(HasLineStartingWith(received, "QUIT"));
    InboundStorage->SetFolder(oldInbound);
}

// ---- reading the configuration again ----

TEST(MvLiveLoadTest, ReloadDoesNotWaitForTheRelayJobWhichKeepsItsOwnRelay) {
    test::TempDir dir{"mvliveload"};
    test::ScopedChdir cwd{dir.Path()};
    test::ScopedEnv password{"MERVANE_INITIAL_PASSWORD", "Admin-Pass"};
    // The application works out of the temporary folder, which the ScopedChdir above made the
    // working folder.
    TMvApplication app{false, dir.Folder()};
    SMTPServer->Port = 0;
    POP3Server->Port = 0;
    app.SaveConfig();
    app.Start();
    ASSERT_TRUE(CommitMessage(OutboundStorage->Folder, "00100001", "Subject: t\r\n\r\nHello\r\n", true,
                              "a@x.org", {"b@y.org"}));

    TSignal accepted, go;
    TFakeServer relay([&](TPeer& peer) { ServeRelay(peer, accepted, go); });
    SMTPClient->Host = "127.0.0.1";
    SMTPClient->Port = relay.Port();
    SMTPClient->Timeout = test::WaitMs;
    SMTPClient->Start();
    ASSERT_TRUE(accepted.Wait());

    // The file names the default relay; the running job keeps the one it started with.
    EXPECT_TRUE(EndsInTime([&] { app.ReloadConfig(); }, "a reload while the relay job runs"));
    EXPECT_TRUE(SMTPClient->IsBusy()) << "the reload waited for the job";
    // The reload replaced the component's host with the saved one, while the job still holds the
    // fake relay's address.
    EXPECT_NE(SMTPClient->Host, "127.0.0.1");
    go.Raise();
    EXPECT_TRUE(EndsInTime([&] { SMTPClient->WaitIdle(); }, "the relay job"));
    relay.Join();
    // QUIT shows the held job finished its session against the host it started with.
    EXPECT_TRUE(HasLineStartingWith(relay.Received(), "QUIT"));
    EXPECT_EQ(OutboundStorage->Count(), 0) << "the message went out";
    app.Stop();
}

} // namespace
} // namespace mv
