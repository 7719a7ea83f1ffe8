// Reading the configuration again while the servers run: sessions already open keep their
// settings, new ones see the new settings, and nothing races (this file is meant for
// ThreadSanitizer too).
#include "app/MvApplication.h"

#include "MvLineClient.h"
#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace mv {
namespace {

// A client that has read the server's greeting.
class TGreetedClient : public test::TLineClient {
public:
    explicit TGreetedClient(int port) : TLineClient(port), Greeting(Reply()) {}

    std::string Greeting;
};

class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first start makes the administrator; the servers listen on ports of the system's choice.
        SMTPServer->Port = 0;
        POP3Server->Port = 0;
        App.SaveConfig();
        App.Start();
        ASSERT_TRUE(SMTPServer->IsActive());
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            if (line.find("Конфигурация перечитана") != std::string::npos)
                ++Reloads;
        });
    }
    void TearDown() override { App.Stop(); }

    // Sets the domain name the way a load does, under the domain's guard: sessions may read it.
    static void SetDomainName(const std::string& name) {
        TMvDomain copy;
        TMvStream stream;
        Domain->SaveToStream(stream);
        stream.Seek(0);
        copy.LoadFromStream(stream);
        copy.Name = name;
        TMvStream changed;
        copy.SaveToStream(changed);
        changed.Seek(0);
        Domain->LoadFromStream(changed);
    }

    // Writes the file with changes made in memory, then puts memory back as it was: only a reload
    // can bring the changes in. The server's fields are read by no session.
    void WriteChangedConfig() {
        const std::string name = Domain->GetName();
        SMTPServer->AuthRequired = true;
        SetDomainName("reloaded.test");
        App.SaveConfig();
        SMTPServer->AuthRequired = false;
        SetDomainName(name);
    }

    test::TempDir Dir{"mvreload"};
    test::ScopedChdir Cwd{Dir.Path()};
    test::ScopedEnv Password{"MERVANE_INITIAL_PASSWORD", "Admin-Pass"};
    TMvApplication App{false, Dir.Folder()};
    std::atomic<int> Reloads{0};
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

TEST_F(ReloadTest, OpenSessionsKeepTheirSettingsNewOnesSeeTheReloadedOnes) {
    TGreetedClient before(SMTPServer->BoundPort());
    WriteChangedConfig();

    // A session keeps talking while the file is read again, several times over.
    std::atomic<bool> done{false};
    std::thread busy([&] {
        TGreetedClient client(SMTPServer->BoundPort());
        for (int i = 0; i < 200 && !done.load(); ++i)
            EXPECT_EQ(client.Command("NOOP"), "250 OK");
    });
    for (int i = 0; i < 5; ++i)
        App.ReloadConfig();
    done.store(true);
    busy.join();
    EXPECT_EQ(Reloads.load(), 5);

    TGreetedClient after(SMTPServer->BoundPort());
    // The domain is no setting of a session: the open one greets with the new name too.
    // AUTH is offered to both; only whether MAIL needs it differs.
    EXPECT_EQ(before.Command("EHLO old"),
              "250-reloaded.test greets old\n250-AUTH PLAIN LOGIN CRAM-MD5\n250-SIZE 52428800\n250 8BITMIME");
    EXPECT_EQ(before.Command("MAIL FROM:<a@old.test>"), "250 OK - mail from <a@old.test>");
    EXPECT_EQ(after.Greeting, "220 reloaded.test Mervane ESMTP server ready");
    EXPECT_EQ(after.Command("EHLO new"),
              "250-reloaded.test greets new\n250-AUTH PLAIN LOGIN CRAM-MD5\n250-SIZE 52428800\n250 8BITMIME");
    EXPECT_EQ(after.Command("MAIL FROM:<a@new.test>"), "530 Authentication required");
}

TEST_F(ReloadTest, AMailboxInUseStaysLockedAcrossTheReload) {
    TGreetedClient first(POP3Server->BoundPort());
    EXPECT_EQ(first.Command("USER postmaster"), "+OK name accepted");
    EXPECT_EQ(first.Command("PASS Admin-Pass").substr(0, 3), "+OK");
    App.ReloadConfig(); // new account objects, while the session holds the old one's mailbox

    TGreetedClient second(POP3Server->BoundPort());
    EXPECT_EQ(second.Command("USER postmaster"), "+OK name accepted");
    EXPECT_EQ(second.Command("PASS Admin-Pass"), "-ERR mailbox postmaster already locked");
    EXPECT_EQ(first.Command("QUIT").substr(0, 3), "+OK");

    TGreetedClient third(POP3Server->BoundPort());
    EXPECT_EQ(third.Command("USER postmaster"), "+OK name accepted");
    EXPECT_EQ(third.Command("PASS Admin-Pass").substr(0, 3), "+OK");
}

} // namespace
} // namespace mv
