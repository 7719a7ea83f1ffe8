// What observers see: sessions of a real server and of a relay job as values in order, server
// starts and stops. Ending a session by its id ends a client job.
#include "app/MvApplication.h"
#include "base/MvEvents.h"
#include "log/MvLog.h"
#include "net/client/MvSMTPClient.h"
#include "store/MvMailStorage.h"

#include "MvBoundedWait.h"
#include "MvFakePeer.h"
#include "MvLineClient.h"
#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

using test::WaitMs;

// Collects the events an observer receives and lets the test wait, boundedly, for a number of them.
template <class TEvent>
class TRecorder {
public:
    // Runs on whichever thread the event source calls it from, so the append happens under the
    // lock, and every waiter is woken to recheck its count.
    void operator()(const TEvent& event) {
        std::lock_guard lock(FLock);
        FEvents.push_back(event);
        FChanged.notify_all();
    }
    // Returns a copy of everything recorded once at least count events are in or WaitMs has
    // passed, whichever comes first. On a timeout the copy is shorter than count, which is why
    // callers assert the size before indexing. It may also hold more than count.
    std::vector<TEvent> WaitFor(size_t count) {
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, std::chrono::milliseconds(WaitMs), [&] { return FEvents.size() >= count; });
        return FEvents;
    }

private:
    // FLock guards FEvents, and FChanged is notified on each append.
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TEvent> FEvents;
};

// Runs a whole application in a throwaway working folder and records the server and session events
// of its SMTP server.
class SMTPSessionEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port; the tests read the real one back through
        // BoundPort.
        SMTPServer->Port = 0;
        POP3Server->Port = 0;
        App.SaveConfig();
        // Both subscriptions are made before App.Start, so the Started server event is recorded as
        // the first one.
        ServerSubscription =
            SMTPServer->ServerEvents.Subscribe([this](const TMvServerEvent& e) { Servers(e); });
        SessionSubscription =
            SMTPServer->SessionEvents.Subscribe([this](const TMvSessionEvent& e) { Sessions(e); });
        App.Start();
        ASSERT_TRUE(SMTPServer->IsActive());
    }
    // In the first test App.Stop has already run, so this is a second call there.
    void TearDown() override { App.Stop(); }

    // Members are built in declaration order, so the folder exists, is the current directory and
    // the variable is set before App is constructed. They are torn down in reverse order.
    test::TempDir Dir{"mvevents"};
    test::ScopedChdir Cwd{Dir.Path()};
    test::ScopedEnv Password{"MERVANE_INITIAL_PASSWORD", "Admin-Pass"};
    TMvApplication App{false, Dir.Folder()};
    TRecorder<TMvServerEvent> Servers;
    TRecorder<TMvSessionEvent> Sessions;
    // Declared after the recorders, the subscriptions are destroyed before the recorders they call
    // into.
    TMvSubscription ServerSubscription, SessionSubscription;
};

TEST_F(SMTPSessionEventsTest, ObserversSeeTheSessionAsValuesInOrder) {
    const int port = SMTPServer->BoundPort();
    {
        test::TLineClient client(port);
        // Only the three-digit reply code is compared, not the text after it.
        EXPECT_EQ(client.Reply().substr(0, 3), "220");
        client.Send("HELO observer.test\r\n");
        EXPECT_EQ(client.Reply().substr(0, 3), "250");
        client.Send("QUIT\r\n");
        EXPECT_EQ(client.Reply().substr(0, 3), "221");
    }
    // The assertion on exactly three means no extra event had arrived by the time the wait ended.
    const auto events = Sessions.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    const TMvSessionChange expected[] = {TMvSessionChange::Connected, TMvSessionChange::Identified,
                                         TMvSessionChange::Disconnected};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].Change, expected[i]);
        EXPECT_EQ(events[i].Side, TMvSessionSide::Server);
        EXPECT_EQ(events[i].Protocol, "SMTP");
        EXPECT_EQ(events[i].RemoteAddress, "127.0.0.1");
        // Every event of one connection carries the id of its first event.
        EXPECT_EQ(events[i].SessionId, events[0].SessionId);
    }
    EXPECT_FALSE(events[0].SessionId.empty());
    // The Identified event carries the HELO argument in Text.
    EXPECT_EQ(events[1].Text, "observer.test");

    // The Stopped event only comes from stopping, so the app is stopped here rather than left to
    // TearDown.
    App.Stop();
    const auto servers = Servers.WaitFor(2);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].Change, TMvServerChange::Started);
    EXPECT_TRUE(servers[0].Listening);
    // Both events report the bound port, not the configured 0.
    EXPECT_EQ(servers[0].Port, port);
    EXPECT_EQ(servers[0].Protocol, "SMTP");
    EXPECT_EQ(servers[1].Change, TMvServerChange::Stopped);
    EXPECT_EQ(servers[1].Port, port);
}

TEST_F(SMTPSessionEventsTest, TheApplicationEndsAServerSessionByItsId) {
    test::TLineClient client(SMTPServer->BoundPort());
    EXPECT_EQ(client.Reply().substr(0, 3), "220");
    // The Connected event is waited for because it is where the id to end comes from.
    const auto connected = Sessions.WaitFor(1);
    ASSERT_EQ(connected.size(), 1u);

    // An id with one extra character matches no session and returns false. Only the exact id then
    // ends the connection.
    EXPECT_FALSE(App.DisconnectSession(connected[0].SessionId + "x"));
    EXPECT_TRUE(App.DisconnectSession(connected[0].SessionId));
    // ReadLine yields test::Closed once the server side has closed the socket.
    EXPECT_EQ(client.ReadLine(), test::Closed);
    const auto events = Sessions.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].Change, TMvSessionChange::Disconnected);
    // The Disconnected event names the same session that was ended.
    EXPECT_EQ(events[1].SessionId, connected[0].SessionId);
}

// The relay client against a scripted relay in a spool folder of its own.
class RelayJobEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // OutboundStorage is shared, so its folder is saved here and put back in TearDown. Other
        // tests keep their spool that way.
        FOldOutbound = OutboundStorage->Folder;
        OutboundStorage->SetFolder(Dir.Folder());
        Client.Host = "127.0.0.1";
        // The job's time-out equals WaitMs, which the disconnect test measures against.
        Client.Timeout = WaitMs;
        Subscription = Client.SessionEvents.Subscribe([this](const TMvSessionEvent& e) { Sessions(e); });
        // The client connects only for a queue that is not empty.
        ASSERT_TRUE(CommitMessage(Dir.Folder(), "00000001", "Subject: test\r\n\r\nHello\r\n", true,
                                  "alice@here.test", {"bob@there.test"}));
    }
    void TearDown() override {
        // The client is stopped first, so no job is still using the temporary spool when the old
        // folder returns.
        Client.StopAndWait();
        OutboundStorage->SetFolder(FOldOutbound);
    }

    test::TempDir Dir{"mveventsrelay"};
    TMvSMTPClient Client;
    TRecorder<TMvSessionEvent> Sessions;
    TMvSubscription Subscription;

private:
    // The outbound folder in use before SetUp, restored by TearDown.
    std::string FOldOutbound;
};

TEST_F(RelayJobEventsTest, ObserversSeeTheJobConnectAndDisconnect) {
    // The scripted relay answers 250 to every command. After DATA it reads the body up to the lone
    // "." and then falls through to the 250 that accepts the message. It ends on QUIT or on a
    // closed connection, and the bounds of 20 and 100 keep its loops finite.
    test::TFakeServer relay([](test::TPeer& peer) {
        peer.Reply("220 relay.test ready");
        for (int i = 0; i < 20; ++i) {
            const std::string line = peer.ReadLine();
            if (line == test::Closed)
                return;
            if (line == "DATA") {
                peer.Reply("354 go on");
                for (int body = 0; body < 100 && peer.ReadLine() != "."; ++body) {
                }
            } else if (line == "QUIT") {
                peer.Reply("221 bye");
                // After 221 the relay waits for the client to close its end.
                peer.WaitClosed();
                return;
            }
            peer.Reply("250 ok");
        }
    });
    Client.Port = relay.Port();
    Client.Start();
    // EndsWithin fails the test if WaitIdle does not return within JoinLimit, instead of hanging.
    test::EndsWithin([this] { Client.WaitIdle(); }, test::JoinLimit, "the relay job");
    // The relay thread is joined before the events are checked, so the script has fully run.
    relay.Join();

    const auto events = Sessions.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Change, TMvSessionChange::Connected);
    EXPECT_EQ(events[1].Change, TMvSessionChange::Disconnected);
    for (const auto& event : events) {
        EXPECT_EQ(event.Side, TMvSessionSide::Client);
        EXPECT_EQ(event.Protocol, "SMTP");
        EXPECT_EQ(event.RemoteAddress, "127.0.0.1:" + std::to_string(relay.Port()));
        EXPECT_FALSE(event.SessionId.empty());
        EXPECT_EQ(event.SessionId, events[0].SessionId);
    }
}

TEST_F(RelayJobEventsTest, DisconnectSessionByIdEndsTheJob) {
    test::TFakeServer relay([](test::TPeer& peer) {
        peer.Reply("220 relay.test ready");
        peer.ReadLine(); // EHLO, left unanswered: the job waits for the reply
        peer.WaitClosed();
    });
    Client.Port = relay.Port();
    Client.Start();
    // Connected arrives while the job sits waiting for the EHLO reply that never comes.
    const auto events = Sessions.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    const std::string id = events[0].SessionId;

    // A wrong id returns false and leaves the job running, as IsBusy confirms.
    EXPECT_FALSE(Client.DisconnectSession(id + "x"));
    EXPECT_TRUE(Client.IsBusy());
    EXPECT_TRUE(Client.DisconnectSession(id));
    // Well before the job's own time-out would end it.
    test::EndsWithin([this] { Client.WaitIdle(); }, std::chrono::milliseconds(WaitMs / 2), "the ended job");
    relay.Join();
    // After the wait, the last recorded event is the Disconnected of the ended job.
    EXPECT_EQ(Sessions.WaitFor(2).back().Change, TMvSessionChange::Disconnected);
    // Once the job has ended, its id no longer matches anything.
    EXPECT_FALSE(Client.DisconnectSession(id));
}

} // namespace
} // namespace mv
