// Reading the configuration again while the servers run: sessions already open keep their
// settings, new ones see the new settings, and nothing races (this file is meant for
// ThreadSanitizer too).
#include "app/MvApplication.h"

#include "MvTestUtil.h"
#include "platform/MvSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace mv {
namespace {

constexpr int WaitMs = 10000;

class TLineClient {
public:
    explicit TLineClient(int port) {
        std::string error;
        FConnection = TMvConnection::Connect("127.0.0.1", port, WaitMs, error);
        EXPECT_NE(FConnection, nullptr) << error;
        Greeting = Reply();
    }

    std::string ReadLine() {
        for (;;) {
            size_t end = FBuffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            size_t received = 0;
            if (!FConnection ||
                FConnection->Read(chunk, sizeof chunk, WaitMs, received) != TMvReadStatus::Data)
                return "<closed>";
            FBuffer.append(chunk, received);
        }
    }

    // A reply with its continuation lines ("250-..."), joined by "\n".
    std::string Reply() {
        std::string reply = ReadLine();
        for (std::string line = reply; line.size() > 3 && line[3] == '-';) {
            line = ReadLine();
            reply += "\n" + line;
        }
        return reply;
    }

    std::string Command(const std::string& line) {
        EXPECT_TRUE(FConnection && FConnection->Write(line + "\r\n", WaitMs));
        return Reply();
    }

    std::string Greeting;

private:
    std::unique_ptr<TMvConnection> FConnection;
    std::string FBuffer;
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
        Log->SetOnLine([this](const std::string& line) {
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
};

TEST_F(ReloadTest, OpenSessionsKeepTheirSettingsNewOnesSeeTheReloadedOnes) {
    TLineClient before(SMTPServer->BoundPort());
    WriteChangedConfig();

    // A session keeps talking while the file is read again, several times over.
    std::atomic<bool> done{false};
    std::thread busy([&] {
        TLineClient client(SMTPServer->BoundPort());
        for (int i = 0; i < 200 && !done.load(); ++i)
            EXPECT_EQ(client.Command("NOOP"), "250 OK");
    });
    for (int i = 0; i < 5; ++i)
        App.ReloadConfig();
    done.store(true);
    busy.join();
    EXPECT_EQ(Reloads.load(), 5);

    TLineClient after(SMTPServer->BoundPort());
    // The domain is no setting of a session: the open one greets with the new name too.
    EXPECT_EQ(before.Command("EHLO old"), "250-reloaded.test greets old\n250 8BITMIME");
    EXPECT_EQ(before.Command("MAIL FROM:<a@old.test>"), "250 OK - mail from <a@old.test>");
    EXPECT_EQ(after.Greeting, "220 reloaded.test Mervane ESMTP server ready");
    EXPECT_EQ(after.Command("EHLO new"),
              "250-reloaded.test greets new\n250-AUTH PLAIN LOGIN CRAM-MD5\n250 8BITMIME");
    EXPECT_EQ(after.Command("MAIL FROM:<a@new.test>"), "530 Authentication required");
}

TEST_F(ReloadTest, AMailboxInUseStaysLockedAcrossTheReload) {
    TLineClient first(POP3Server->BoundPort());
    EXPECT_EQ(first.Command("USER postmaster"), "+OK name accepted");
    EXPECT_EQ(first.Command("PASS Admin-Pass").substr(0, 3), "+OK");
    App.ReloadConfig(); // new account objects, while the session holds the old one's mailbox

    TLineClient second(POP3Server->BoundPort());
    EXPECT_EQ(second.Command("USER postmaster"), "+OK name accepted");
    EXPECT_EQ(second.Command("PASS Admin-Pass"), "-ERR mailbox postmaster already locked");
    EXPECT_EQ(first.Command("QUIT").substr(0, 3), "+OK");

    TLineClient third(POP3Server->BoundPort());
    EXPECT_EQ(third.Command("USER postmaster"), "+OK name accepted");
    EXPECT_EQ(third.Command("PASS Admin-Pass").substr(0, 3), "+OK");
}

} // namespace
} // namespace mv
