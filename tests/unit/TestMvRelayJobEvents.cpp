// A relay job's session events name the job's greeting, so a watcher can show who the job said
// it was: the own EHLO name when it is set, else the local domain's name.
#include "base/MvEvents.h"
#include "model/MvDomain.h"
#include "net/client/MvSMTPClient.h"
#include "store/MvMailStorage.h"

#include "MvBoundedWait.h"
#include "MvFakePeer.h"
#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace mv {
namespace {

using test::WaitMs;

// Points the outbound spool at a temporary folder holding one committed message, so a started
// client has a relay job. Every session event is kept under Lock for the test to read.
class RelayJobGreetingEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept so TearDown can give the spool its old folder back.
        FOldOutbound = OutboundStorage->Folder;
        OutboundStorage->SetFolder(Dir.Folder());
        Client.Host = "127.0.0.1";
        Client.Timeout = WaitMs;
        Client.UserName = "relayuser";
        Subscription = Client.SessionEvents.Subscribe([this](const TMvSessionEvent& event) {
            std::lock_guard lock(Lock);
            Events.push_back(event);
        });
        // The message has an envelope, with one sender and one recipient, so the client has a job
        // to send.
        ASSERT_TRUE(CommitMessage(Dir.Folder(), "00000001", "Subject: test\r\n\r\nHello\r\n", true,
                                  "alice@here.test", {"bob@there.test"}));
    }
    void TearDown() override {
        // The client is stopped before the spool folder is restored, so no job reads the folder
        // while it changes.
        Client.StopAndWait();
        OutboundStorage->SetFolder(FOldOutbound);
    }

    // Runs one job against a relay that closes at once: the job says who it is and leaves.
    std::string RunJob() {
        std::string greeting;
        // The fake relay greets, records the first command, then answers 421 up to five times
        // until the client closes.
        test::TFakeServer relay([&greeting](test::TPeer& peer) {
            peer.Reply("220 relay.test ready");
            greeting = peer.ReadLine();
            for (int i = 0; i < 5; ++i) {
                peer.Reply("421 closing");
                if (peer.ReadLine() == test::Closed)
                    return;
            }
        });
        Client.Port = relay.Port();
        Client.Start();
        // Waits, within a bound, for the job to end. Join then ensures the relay thread has
        // finished writing greeting before it is returned.
        test::EndsWithin([this] { Client.WaitIdle(); }, test::JoinLimit, "the relay job");
        relay.Join();
        return greeting;
    }

    test::TempDir Dir{"mvrelaygreeting"};
    TMvSMTPClient Client;
    std::mutex Lock;
    std::vector<TMvSessionEvent> Events;
    TMvSubscription Subscription;

private:
    std::string FOldOutbound;
};

TEST_F(RelayJobGreetingEventsTest, EventsCarryTheNameTheJobGreetsWith) {
    struct TCase {
        bool UseEHLOName;
        std::string EHLOName;
        std::string Expected;
    };
    for (const TCase& test :
         {TCase{false, "ignored.test", Domain->GetName()}, TCase{true, "mx.branch.test", "mx.branch.test"}}) {
        SCOPED_TRACE(test.Expected);
        {
            std::lock_guard lock(Lock);
            Events.clear();
        }
        Client.UseEHLOName = test.UseEHLOName;
        Client.EHLOName = test.EHLOName;
        EXPECT_EQ(RunJob(), "EHLO " + test.Expected);

        std::lock_guard lock(Lock);
        // One job gives exactly two session events, and each carries the greeting name, the user
        // name and the protocol.
        ASSERT_EQ(Events.size(), 2u);
        for (const auto& event : Events) {
            EXPECT_EQ(event.Text, test.Expected);
            EXPECT_EQ(event.UserName, "relayuser");
            EXPECT_EQ(event.Protocol, "SMTP");
        }
    }
}

} // namespace
} // namespace mv
