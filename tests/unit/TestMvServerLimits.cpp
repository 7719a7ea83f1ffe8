// Limits at the network edge of the SMTP and POP3 servers: recipients, message size, free space,
// sessions, failed logins, per-line deadlines, goodbyes, HELO arguments, masked digests, unique
// challenges, AUTH for roaming users, unknown local mailboxes, and an acceptor that survives.
#include "net/server/MvPOP3Server.h"
#include "net/server/MvSMTPServer.h"

#include "MvLineClient.h"
#include "MvTestUtil.h"
#include "base/MvGlobal.h"
#include "codec/MvMD5.h"
#include "codec/MvMIMECoder.h"
#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace mv {
namespace {

using namespace std::string_literals;
using test::WaitMs;
using TClient = test::TLineClient;
using TClock = std::chrono::steady_clock;

// Drives the SMTP and POP3 servers over loopback sockets and checks how they enforce their limits.
// SetUp points the inbound storage at a temporary folder, adds the accounts alice and postmaster,
// and collects every log line through a subscription. It then builds both servers on port 0 with a
// short time-out, no login delay and a hand-moved clock. Each test sets its limits and calls
// Restart, talks to the server through TLineClient, and then checks replies, spool files and
// counts of log lines. TearDown destroys the servers before it drops the subscription, then
// removes the added accounts and restores the log level and the spool folder.
const std::string Password = "s3cret";
const std::string SmtpGreeting = "220 office.local Mervane ESMTP server ready";

// A clock the tests move by hand.
struct TFakeClock {
    std::mutex Lock;
    // The clock starts at a fixed point, so the ban windows the tests cross depend only on Advance
    // and never on real time.
    TClock::time_point Now = TClock::time_point{} + std::chrono::hours(1000);
    // Takes the lock because session threads read the time while the test thread calls Advance.
    TClock::time_point Get() {
        std::lock_guard lock(Lock);
        return Now;
    }
    void Advance(std::chrono::minutes minutes) {
        std::lock_guard lock(Lock);
        Now += minutes;
    }
};

// Both servers with fresh settings, an account "alice" and the administrator "postmaster", the
// inbound spool in a temporary folder and the log lines collected.
class ServerLimitsTest : public ::testing::Test {
protected:
    // The spool is moved before any server exists, so no session can write into the real inbound
    // folder.
    void SetUp() override {
        FOldInbound = InboundStorage->Folder;
        InboundStorage->SetFolder(Dir.Folder() + "in/");
        // Spool is read back from InboundStorage after SetFolder, so SpoolFiles lists the folder
        // exactly as the storage holds it.
        Spool = InboundStorage->Folder;
        // TearDown deletes accounts from the end back down to this count, so only the two accounts
        // added here are removed.
        FAccountCount = AccountManager->AccountCount();
        FOldLevel = Log->GetLevel();
        // The detail level is needed so that the per-session lines, such as the logged client
        // commands the masking test inspects, reach the collector.
        Log->SetLevel(llDetail);
        TMvAccount& alice = AccountManager->AddAccount();
        alice.MailboxName = "alice";
        alice.Password = Password;
        alice.Mailbox->Folder = Dir.Folder() + "alice/";
        std::filesystem::create_directories(alice.Mailbox->Folder);
        AccountManager->AddAccount().MailboxName = "postmaster";
        // The observer locks because log events can arrive from session threads while the test
        // thread reads LogLines.
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            std::lock_guard lock(FLogLock);
            FLogLines.push_back(line);
        });
        Smtp = std::make_unique<TMvSMTPServer>();
        Pop3 = std::make_unique<TMvPOP3Server>();
        // Both servers are configured through their common base, so every test starts from the
        // same transport settings.
        for (TMvTCPServer* server :
             {static_cast<TMvTCPServer*>(Smtp.get()), static_cast<TMvTCPServer*>(Pop3.get())}) {
            // Port 0 lets the system choose a free port, so tests always connect through BoundPort
            // and never to a fixed number.
            server->Port = 0;
            server->TimeOut = WaitMs;
            // Failed logins are answered at once unless a test sets a delay of its own, which
            // keeps the ban tests fast.
            server->LoginFailureDelayMs = 0;
            // FakeClock is declared before both servers, so it outlives them and this capture
            // stays valid for as long as any session can call it.
            server->Clock = [this] { return FakeClock.Get(); };
        }
    }

    // The servers go first, so no session can log into the collector after the subscription has
    // been reset.
    void TearDown() override {
        Smtp.reset();
        Pop3.reset();
        LogSubscription.Reset();
        Log->SetLevel(FOldLevel);
        while (AccountManager->Accounts.Count() > FAccountCount)
            AccountManager->Accounts.Delete(AccountManager->Accounts.Count() - 1);
        InboundStorage->SetFolder(FOldInbound);
    }

    // The ASSERT ends only this helper. The failure is still recorded, but the calling test
    // continues unless it checks HasFatalFailure.
    static void Restart(TMvTCPServer& server) {
        server.Stop();
        server.Start();
        ASSERT_TRUE(server.IsActive());
    }

    // A wrong greeting is only an EXPECT, so the caller still gets the client and can report its
    // later replies.
    std::unique_ptr<TClient> ConnectSmtp() {
        auto client = std::make_unique<TClient>(Smtp->BoundPort());
        EXPECT_EQ(client->Reply(), SmtpGreeting);
        return client;
    }

    // The error_code overload turns a missing or unreadable folder into an empty list instead of
    // an exception.
    std::vector<std::string> SpoolFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(Spool, ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::vector<std::string> LogLines() {
        std::lock_guard lock(FLogLock);
        return FLogLines;
    }

    // Counts lines that contain the text anywhere, so a line is counted once even if the text
    // appears in it twice.
    size_t LogCount(const std::string& text) {
        auto lines = LogLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // Sessions end on their own threads some time after the client closes, so the count is polled
    // every 5 ms until it matches or WaitMs runs out.
    static void WaitForSessions(TMvTCPServer& server, size_t count) {
        auto deadline = TClock::now() + std::chrono::milliseconds(WaitMs);
        while (server.SessionCount() != count && TClock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(server.SessionCount(), count);
    }

    // Dir is declared first, so it is destroyed last, after both servers that write into it.
    test::TempDir Dir{"mvlimits"};
    std::string Spool;
    TFakeClock FakeClock;
    std::unique_ptr<TMvSMTPServer> Smtp;
    std::unique_ptr<TMvPOP3Server> Pop3;

private:
    std::string FOldInbound;
    size_t FAccountCount = 0;
    uint8_t FOldLevel = llDetail;
    std::mutex FLogLock;
    std::vector<std::string> FLogLines;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// ---- recipients, size, free space ----

TEST_F(ServerLimitsTest, RecipientsBeyondTheLimitGet452) {
    // With a limit of 3, the first three RCPTs are accepted. The fourth and fifth get 452 whatever
    // the address, including postmaster. RSET then starts a new count, so the second round gives
    // the same answers.
    Smtp->MaxRecipients = 3;
    Restart(*Smtp);
    auto client = ConnectSmtp();
    EXPECT_EQ(client->Command("HELO client"), "250 office.local greets client");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"),
                      "250 OK - Recipient <alice@office.local>");
        EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "452 Too many recipients");
        EXPECT_EQ(client->Command("RCPT TO:<postmaster@office.local>"), "452 Too many recipients");
        EXPECT_EQ(client->Command("RSET"), "250 OK - Reset"); // a new transaction counts afresh
    }
}

TEST_F(ServerLimitsTest, MessageSizeIsAnnouncedCheckedAtMailAndEnforcedOnData) {
    // The limit is advertised in EHLO as SIZE 1000. MAIL is refused when its declared SIZE exceeds
    // the limit: 1001 is refused and 1000 is accepted.
    Smtp->MaxMessageSize = 1000;
    Restart(*Smtp);
    auto client = ConnectSmtp();
    EXPECT_EQ(client->Command("EHLO client"),
              "250-office.local greets client\n250-AUTH PLAIN LOGIN CRAM-MD5\n250-SIZE 1000\n250 8BITMIME");
    const std::string tooBig = "552 Message size exceeds fixed maximum message size";
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com> SIZE=1001"), tooBig);
    // A 23-digit size cannot fit in 64 bits, yet it still gets 552 rather than wrapping to a small
    // value. The parameter is also matched in lower case and after BODY.
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com> BODY=8BITMIME size=99999999999999999999999"),
              tooBig);
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com> SIZE=1000"),
              "250 OK - mail from <joe@example.com>");
    EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "250 OK - Recipient <alice@office.local>");
    EXPECT_EQ(client->Command("DATA"), "354 Send data. End with CRLF.CRLF");
    // Far more than the limit, with the end line in the same packet: read to its end, dropped.
    std::string big;
    // Each line is 70 bytes plus CRLF, so the loop stops after 2778 lines, at 200016 bytes.
    while (big.size() < 200000)
        big += std::string(70, 'x') + "\r\n";
    // The end-of-data line and a NOOP travel in one write, so the server has to keep reading past
    // the limit up to the dot line rather than drop the connection.
    client->Send(big + ".\r\nNOOP\r\n");
    EXPECT_EQ(client->Reply(), tooBig);
    EXPECT_EQ(client->Reply(), "250 OK"); // in step: the NOOP behind the data is answered
    EXPECT_TRUE(SpoolFiles().empty()) << ::testing::PrintToString(SpoolFiles());

    // Exactly at the limit is fine.
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
    EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "250 OK - Recipient <alice@office.local>");
    EXPECT_EQ(client->Command("DATA"), "354 Send data. End with CRLF.CRLF");
    // 998 bytes plus CRLF make exactly 1000, and the message is stored. The one accepted message
    // leaves two files in the spool.
    client->Send(std::string(998, 'y') + "\r\n.\r\n");
    EXPECT_EQ(client->Reply(), "250 OK");
    EXPECT_EQ(SpoolFiles().size(), 2u);
}

// A small tmpfs stands in for a disk that fills up.
class TSmallFileSystem {
public:
    // The mount needs the privilege to mount filesystems. On failure FMounted stays false and the
    // destructor leaves the path alone.
    TSmallFileSystem(const std::string& path, int sizeMB) : FPath(path) {
        std::filesystem::create_directories(path);
        std::string options = "size=" + std::to_string(sizeMB) + "m";
        FMounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TSmallFileSystem() {
        // MNT_DETACH unmounts lazily, so the mount is still removed if a file under it is still
        // open.
        if (FMounted)
            ::umount2(FPath.c_str(), MNT_DETACH);
    }
    TSmallFileSystem(const TSmallFileSystem&) = delete;
    TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;
    bool Mounted() const { return FMounted; }

private:
    std::string FPath;
    bool FMounted = false;
};

TEST_F(ServerLimitsTest, MailIsRefusedWhileTheSpoolsFileSystemIsBelowTheFloor) {
    // An 8 MB filesystem with a 4 MB floor. Before the filler nearly all 8 MB are free and MAIL
    // passes. The 6 MB filler leaves about 2 MB, which is below the floor.
    TSmallFileSystem disk(Dir / "disk", 8);
    ASSERT_TRUE(disk.Mounted()) << "mounting a tmpfs needs root";
    InboundStorage->SetFolder(Dir / "disk/in/");
    std::filesystem::create_directories(InboundStorage->Folder);
    Smtp->MinFreeSpaceMB = 4;
    Restart(*Smtp);
    auto client = ConnectSmtp();
    EXPECT_EQ(client->Command("HELO client"), "250 office.local greets client");
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
    EXPECT_EQ(client->Command("RSET"), "250 OK - Reset");

    test::WriteFileBytes(Dir / "disk/filler", std::string(6 * 1024 * 1024, 'f'));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "452 Insufficient system storage");
        // The refused MAIL opened no transaction, so RCPT is out of sequence.
        EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "503 Bad sequence of commands");
    }
    // Two refusals in a row produce a single log line.
    EXPECT_EQ(LogCount("Мало места для входящей почты: свободно "), 1u);
    EXPECT_EQ(LogCount(" МБ, нужно не меньше 4 МБ"), 1u);

    // Free space is checked again at each MAIL, so removing the filler lets mail through at once
    // in the same session.
    std::filesystem::remove(Dir / "disk/filler");
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
}

// ---- sessions ----

TEST_F(ServerLimitsTest, SessionsOverTheLimitsAreToldAndClosed) {
    struct TCase {
        int32_t Total, PerAddress;
    };
    // The cases are a total limit of 2 alone, a per-address limit of 2 alone, and both together.
    // In the last case the per-address limit binds, because every client comes from 127.0.0.1. A
    // zero means that limit is not applied.
    for (const TCase& c : {TCase{2, 0}, TCase{0, 2}, TCase{5, 2}}) {
        SCOPED_TRACE(std::to_string(c.Total) + "/" + std::to_string(c.PerAddress));
        for (TMvTCPServer* server :
             {static_cast<TMvTCPServer*>(Smtp.get()), static_cast<TMvTCPServer*>(Pop3.get())}) {
            server->MaxSessions = c.Total;
            server->MaxSessionsPerAddress = c.PerAddress;
            Restart(*server);
        }
        struct TProtocol {
            TMvTCPServer& Server;
            std::string Greeting, Busy;
        };
        for (const TProtocol& p :
             {TProtocol{*Smtp, SmtpGreeting, "421 Too many connections, try again later"},
              TProtocol{*Pop3, "+OK Mervane POP3 server ready",
                        "-ERR Too many connections, try again later"}}) {
            // Two open sessions fill the limit, so each further connection hears the busy reply
            // and is closed without a greeting.
            TClient first(p.Server.BoundPort()), second(p.Server.BoundPort());
            EXPECT_EQ(first.ReadLine().substr(0, p.Greeting.size()), p.Greeting);
            EXPECT_EQ(second.ReadLine().substr(0, p.Greeting.size()), p.Greeting);
            for (int i = 0; i < 2; ++i) {
                TClient refused(p.Server.BoundPort());
                EXPECT_EQ(refused.ReadLine(), p.Busy);
                EXPECT_EQ(refused.ReadLine(), test::Closed);
            }
            // Closing one session and waiting until the server has counted it gone frees exactly
            // one slot for the next client.
            first.Close();
            WaitForSessions(p.Server, 1);
            TClient again(p.Server.BoundPort());
            EXPECT_EQ(again.ReadLine().substr(0, p.Greeting.size()), p.Greeting);
        }
    }
    // One line per episode of refusals, not one per refused connection.
    EXPECT_EQ(LogCount("Отказано в подключении SMTP клиента [127.0.0.1]: слишком много соединений"), 3u);
    // Three cases with two refusals each give three log lines per protocol, one line per case.
    EXPECT_EQ(LogCount("Отказано в подключении POP3 клиента [127.0.0.1]: слишком много соединений"), 3u);
}

// ---- failed logins ----

TEST_F(ServerLimitsTest, ThreeFailedAuthsEndTheSmtpSession) {
    // The per-session limit is the default of three failures. The wrong password counts once and
    // the invalid base64 counts once. The "*" abort does not count. So the third failure, the
    // second wrong password, closes the session.
    Restart(*Smtp);
    auto client = ConnectSmtp();
    EXPECT_EQ(client->Command("EHLO client").substr(0, 4), "250-");
    const std::string bad = "AUTH PLAIN " + EncodeBase64("\0alice\0wrong"s);
    EXPECT_EQ(client->Command(bad), "535 Authentication failed");
    EXPECT_EQ(client->Command("AUTH PLAIN"), "334 " + EncodeBase64("Send your data"));
    EXPECT_EQ(client->Command("*"), "501 Authentication aborted"); // an abort guesses nothing
    EXPECT_EQ(client->Command("AUTH PLAIN !!!"), "535 Authentication failed");
    EXPECT_EQ(client->Command(bad), "535 Authentication failed");
    EXPECT_EQ(client->ReadLine(), "421 Too many failed logins, closing connection");
    EXPECT_EQ(client->ReadLine(), test::Closed);
}

TEST_F(ServerLimitsTest, RepeatedFailuresFromOneAddressBanItForAWhile) {
    // A per-session limit of 0 lets a single session keep failing, which isolates the address ban:
    // by default 5 failures within 10 minutes ban the address for 15 minutes.
    Smtp->MaxLoginFailures = 0;
    Restart(*Smtp);
    const std::string bad = "AUTH PLAIN " + EncodeBase64("\0alice\0wrong"s);
    const std::string good = "AUTH PLAIN " + EncodeBase64("\0alice\0"s + Password);
    auto fail = [&](int count) {
        auto client = ConnectSmtp();
        EXPECT_EQ(client->Command("EHLO client").substr(0, 4), "250-");
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(client->Command(bad), "535 Authentication failed");
    };
    // Failures spread wider than the window never add up to a ban.
    for (int i = 0; i < 6; ++i) {
        fail(1);
        FakeClock.Advance(std::chrono::minutes(4));
    }
    fail(2);
    // Opened while the address is still allowed, so it shows what a ban does to a session that
    // already exists.
    auto stillWelcome = ConnectSmtp();
    {
        auto client = ConnectSmtp();
        EXPECT_EQ(client->Command("EHLO client").substr(0, 4), "250-");
        EXPECT_EQ(client->Command(bad), "535 Authentication failed"); // the fifth within ten minutes
        // Banned now: the session's own next guess is refused too, and it ends.
        EXPECT_EQ(client->Command(bad), "421 Too many failed logins, try again later");
        EXPECT_EQ(client->ReadLine(), test::Closed);
    }
    TClient banned(Smtp->BoundPort());
    EXPECT_EQ(banned.ReadLine(), "421 Too many failed logins, try again later");
    EXPECT_EQ(banned.ReadLine(), test::Closed);
    EXPECT_EQ(LogCount("Адрес [127.0.0.1] заблокирован на 15 мин.: 5 неудачных попыток входа за 10 мин."),
              1u);
    // A session that was already open is refused at its next login, right password or not, and ends.
    EXPECT_EQ(stillWelcome->Command("EHLO client").substr(0, 4), "250-");
    EXPECT_EQ(stillWelcome->Command(good), "421 Too many failed logins, try again later");
    EXPECT_EQ(stillWelcome->ReadLine(), test::Closed);
    EXPECT_EQ(LogCount("Вход с заблокированного адреса [127.0.0.1] отклонён, сеанс закрыт"), 2u);

    // The ban began at minute 24. At 38 it is still in force; at 40, sixteen minutes after it
    // began, the right password is accepted again.
    FakeClock.Advance(std::chrono::minutes(14));
    TClient stillBanned(Smtp->BoundPort());
    EXPECT_EQ(stillBanned.ReadLine(), "421 Too many failed logins, try again later");
    FakeClock.Advance(std::chrono::minutes(2));
    auto back = ConnectSmtp();
    EXPECT_EQ(back->Command("EHLO client").substr(0, 4), "250-");
    EXPECT_EQ(back->Command(good), "235 Authentication successful");
}

TEST_F(ServerLimitsTest, Pop3LoginFailuresCountTowardsTheBan) {
    Restart(*Pop3);
    // Five failed logins, with known and unknown names and through both USER/PASS and APOP. Each
    // session closes after its first failure, and together they reach the address ban.
    const std::vector<std::vector<std::string>> attempts = {
        {"USER alice", "PASS wrong"},
        {"USER nobody", "PASS wrong"},
        {"APOP alice 0123456789abcdef0123456789abcdef"},
        {"USER alice", "PASS wrong"},
        {"APOP nobody 0123456789abcdef0123456789abcdef"},
    };
    for (const auto& lines : attempts) {
        TClient client(Pop3->BoundPort());
        EXPECT_EQ(client.ReadLine().substr(0, 3), "+OK");
        // Every line before the last is a USER, and it is accepted even for an unknown name, so
        // USER never shows whether a mailbox exists.
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(client.Command(lines[i]), "+OK name accepted");
        EXPECT_EQ(client.Command(lines.back()), "-ERR access denied");
        EXPECT_EQ(client.ReadLine(), test::Closed);
    }
    TClient banned(Pop3->BoundPort());
    EXPECT_EQ(banned.ReadLine(), "-ERR Too many failed logins, try again later");
    EXPECT_EQ(banned.ReadLine(), test::Closed);
    EXPECT_EQ(LogCount("Адрес [127.0.0.1] заблокирован на 15 мин."), 1u);
}

// Sessions opened before the ban, at each step of a POP3 login: the next USER, PASS or APOP is
// refused with the right password too, and the session ends.
TEST_F(ServerLimitsTest, ABanEndsThePop3SessionsAlreadyOpenAtTheirNextLoginStep) {
    Restart(*Pop3);
    auto open = [&] {
        auto client = std::make_unique<TClient>(Pop3->BoundPort());
        EXPECT_EQ(client->ReadLine().substr(0, 3), "+OK");
        return client;
    };
    auto atUser = open();
    auto atPass = open();
    EXPECT_EQ(atPass->Command("USER alice"), "+OK name accepted");
    TClient atApop(Pop3->BoundPort());
    // The APOP digest is the MD5 of the greeting's text from '<' to its end followed by the
    // password, in lower-case hex, so this session must keep its own greeting.
    const std::string greeting = atApop.ReadLine();
    const std::string digest = LowerAscii(MD5HexStr(greeting.substr(greeting.find('<')) + Password));
    // Five wrong passwords from the same address set off the ban while the three earlier sessions
    // wait at USER, at PASS and at APOP.
    for (int i = 0; i < 5; ++i) {
        auto guess = open();
        EXPECT_EQ(guess->Command("USER alice"), "+OK name accepted");
        EXPECT_EQ(guess->Command("PASS wrong"), "-ERR access denied");
    }
    ASSERT_EQ(LogCount("Адрес [127.0.0.1] заблокирован на 15 мин."), 1u);
    const std::string banned = "-ERR Too many failed logins, try again later";
    EXPECT_EQ(atUser->Command("USER alice"), banned);
    EXPECT_EQ(atPass->Command("PASS " + Password), banned);
    EXPECT_EQ(atApop.Command("APOP alice " + digest), banned);
    for (TClient* client : {atUser.get(), atPass.get(), &atApop})
        EXPECT_EQ(client->ReadLine(), test::Closed);
    // One log line for each of the three sessions refused at its login step.
    EXPECT_EQ(LogCount("Вход с заблокированного адреса [127.0.0.1] отклонён, сеанс закрыт"), 3u);
}

TEST_F(ServerLimitsTest, AFailedLoginCostsTimeButAStopDoesNotWaitForIt) {
    Pop3->LoginFailureDelayMs = 300;
    Restart(*Pop3);
    {
        TClient client(Pop3->BoundPort());
        EXPECT_EQ(client.ReadLine().substr(0, 3), "+OK");
        EXPECT_EQ(client.Command("USER alice"), "+OK name accepted");
        auto start = TClock::now();
        EXPECT_EQ(client.Command("PASS wrong"), "-ERR access denied");
        // The reply comes only after the configured 300 ms pause.
        EXPECT_GE(TClock::now() - start, std::chrono::milliseconds(300));
    }
    // An hour-long pause: the test can finish only if Stop cuts the pause short.
    Smtp->LoginFailureDelayMs = 3600 * 1000;
    Restart(*Smtp);
    auto client = ConnectSmtp();
    EXPECT_EQ(client->Command("EHLO client").substr(0, 4), "250-");
    // Sent without reading the reply, so the session goes into its pause while the test keeps
    // control.
    client->Send("AUTH PLAIN " + EncodeBase64("\0alice\0wrong"s) + "\r\n");
    WaitForSessions(*Smtp, 1);
    // The stop comes while the session is in its hour-long pause, not before it.
    auto deadline = TClock::now() + std::chrono::milliseconds(WaitMs);
    while (Smtp->PausingSessions() != 1 && TClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Smtp->PausingSessions(), 1u);
    Smtp->Stop();
    // Even when cut short, the session still sends its failure reply and then the closing line, in
    // that order.
    EXPECT_EQ(client->ReadLine(), "535 Authentication failed");
    EXPECT_EQ(client->ReadLine(), "421 Service closing transmission channel");
    EXPECT_EQ(client->ReadLine(), test::Closed);
}

// ---- time-outs and goodbyes ----

TEST_F(ServerLimitsTest, ATrickleOfBytesDoesNotKeepASessionAlive) {
    // A one-second time-out against one byte every 100 ms with no line end: 50 bytes would take
    // five seconds, so the deadline has to count from the start of the line and not from the last
    // byte received.
    Smtp->TimeOut = 1000;
    Restart(*Smtp);
    std::string error;
    auto connection = TMvConnection::Connect("127.0.0.1", Smtp->BoundPort(), WaitMs, error);
    ASSERT_TRUE(connection) << error;
    std::atomic<bool> stop{false}, trickledToTheEnd{false};
    std::thread trickle([&] {
        // Far longer than the time-out, one byte well within it each time.
        for (int i = 0; i < 50; ++i) {
            // The trickle ends when the reader has finished or when a write fails because the
            // server has closed.
            if (stop.load() || !connection->Write("N", WaitMs))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        trickledToTheEnd.store(true);
    });
    std::string received;
    for (size_t got = 0; received.find("421") == std::string::npos;) {
        char buffer[512];
        if (connection->Read(buffer, sizeof buffer, WaitMs, got) != TMvReadStatus::Data)
            break;
        received.append(buffer, got);
    }
    stop.store(true);
    trickle.join();
    // Only the greeting and the closing line arrive; the unfinished line gets no answer.
    EXPECT_EQ(received, SmtpGreeting + "\r\n421 Service closing transmission channel\r\n");
    EXPECT_FALSE(trickledToTheEnd.load()) << "the session outlived the trickle";
    EXPECT_EQ(LogCount("Ошибка: Время ожидания истекло"), 1u);
}

TEST_F(ServerLimitsTest, IdleAndStoppedSmtpSessionsHearWhyTheyClose) {
    // A 200 ms time-out with no command sent: the greeted but silent session hears 421 and is
    // closed.
    Smtp->TimeOut = 200;
    Restart(*Smtp);
    auto idle = ConnectSmtp();
    EXPECT_EQ(idle->ReadLine(), "421 Service closing transmission channel");
    EXPECT_EQ(idle->ReadLine(), test::Closed);

    Smtp->TimeOut = WaitMs;
    Restart(*Smtp);
    auto greeted = ConnectSmtp();
    EXPECT_EQ(greeted->Command("HELO client"), "250 office.local greets client");
    auto fresh = ConnectSmtp();
    WaitForSessions(*Smtp, 2);
    // Stop reaches both sessions: one after HELO and one that has only been greeted.
    Smtp->Stop();
    for (TClient* client : {greeted.get(), fresh.get()}) {
        EXPECT_EQ(client->ReadLine(), "421 Service closing transmission channel");
        EXPECT_EQ(client->ReadLine(), test::Closed);
    }
}

// ---- HELO, masking, challenges ----

TEST_F(ServerLimitsTest, HeloArgumentsWithControlBytesOrTooLongAreRefused) {
    Restart(*Smtp);
    auto client = ConnectSmtp();
    // Covers SOH, NUL, CR, LF, TAB and DEL inside the argument, and a 256-byte argument. The s
    // suffix keeps the NUL, which a plain literal would end at.
    const std::vector<std::string> bad = {
        "HELO a\x01z",
        "EHLO a\0z"s,
        "HELO a\rz",
        "EHLO a\nz",
        "HELO a\tz",
        "HELO a\x7fz",
        "EHLO " + std::string(256, 'h'),
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(::testing::PrintToString(line));
        client->Send(line + "\r\n");
        EXPECT_EQ(client->Reply(), "501 Syntax error in parameters or arguments");
    }
    // 251 bytes plus ".com" make 255, one less than the refused 256, and this name is accepted.
    const std::string longest = std::string(251, 'h') + ".com";
    EXPECT_EQ(client->Command("HELO " + longest), "250 office.local greets " + longest);
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
    EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "250 OK - Recipient <alice@office.local>");
    EXPECT_EQ(client->Command("DATA"), "354 Send data. End with CRLF.CRLF");
    EXPECT_EQ(client->Command("Subject: x\r\n\r\nbody\r\n."), "250 OK");
    std::vector<std::string> files = SpoolFiles();
    auto msg =
        std::find_if(files.begin(), files.end(), [](const std::string& n) { return n.ends_with(".msg"); });
    ASSERT_NE(msg, files.end());
    std::string stored = test::ReadFileBytes(Spool + *msg);
    // The accepted HELO name reaches the stored message's Received line, together with the
    // client's address.
    EXPECT_TRUE(stored.starts_with("Received: from " + longest + " [127.0.0.1]")) << stored.substr(0, 80);
}

TEST_F(ServerLimitsTest, ApopDigestsAndCramResponsesAreMaskedInTheLog) {
    Restart(*Pop3);
    Restart(*Smtp);
    TClient pop(Pop3->BoundPort());
    std::string greeting = pop.ReadLine();
    std::string stamp = greeting.substr(greeting.find('<'));
    // The same digest rule as APOP elsewhere: MD5 of the greeting's timestamp followed by the
    // password.
    std::string apop = LowerAscii(MD5HexStr(stamp + Password));
    EXPECT_EQ(pop.Command("APOP alice " + apop).substr(0, 3), "+OK");
    EXPECT_EQ(pop.Command("QUIT").substr(0, 3), "+OK");

    auto smtp = ConnectSmtp();
    EXPECT_EQ(smtp->Command("EHLO client").substr(0, 4), "250-");
    std::string prompt = smtp->Command("AUTH CRAM-MD5");
    std::string challenge;
    // The prompt is "334 " followed by base64, so the challenge starts at offset 4. The CRAM-MD5
    // response is the base64 of the user name, a space and the HMAC-MD5 of the challenge keyed
    // with the password.
    ASSERT_TRUE(DecodeBase64Strict(prompt.substr(4), challenge)) << prompt;
    std::string digest = LowerAscii(HMACMD5Hex(Password, challenge));
    std::string response = EncodeBase64("alice " + digest);
    EXPECT_EQ(smtp->Command(response), "235 Authentication successful");
    EXPECT_EQ(smtp->Command("QUIT").substr(0, 3), "221");
    // Waiting for both sessions to end makes sure all their log lines have been written before the
    // log is searched.
    WaitForSessions(*Pop3, 0);
    WaitForSessions(*Smtp, 0);

    for (const std::string& line : LogLines()) {
        // The digest is checked in both cases, and the CRAM response in its encoded form, so none
        // of these forms may appear on any log line.
        for (const std::string& secret : {apop, UpperAscii(apop), digest, response})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(LogCount("APOP alice ********"), 1u);
    auto lines = LogLines();
    // Exactly one client line ends in the mask without naming AUTH or APOP: the bare CRAM-MD5
    // response line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.front() == '>' && line.ends_with(" ********") &&
                                       line.find("AUTH") == std::string::npos &&
                                       line.find("APOP") == std::string::npos;
                            }),
              1);
}

TEST_F(ServerLimitsTest, ChallengesNeverRepeat) {
    // Closed sessions may end a little after their clients have gone: no limits in the way.
    for (TMvTCPServer* server :
         {static_cast<TMvTCPServer*>(Smtp.get()), static_cast<TMvTCPServer*>(Pop3.get())}) {
        // Zero means no limit, so sessions whose clients have gone but which have not yet ended
        // cannot block the thousands of new connections.
        server->MaxSessions = 0;
        server->MaxSessionsPerAddress = 0;
    }
    Restart(*Pop3);
    Restart(*Smtp);
    Log->SetLevel(llError); // thousands of sessions: keep their lines out of the collection
    std::set<std::string> seen;
    size_t count = 0;
    for (int i = 0; i < 2000; ++i) {
        TClient pop(Pop3->BoundPort());
        std::string greeting = pop.ReadLine();
        ASSERT_NE(greeting.find('<'), std::string::npos) << greeting;
        // The POP3 timestamps and the CRAM challenges go into one set, so a repeat within either
        // protocol or across the two shows up as a set smaller than the count.
        seen.insert(greeting.substr(greeting.find('<')));
        ++count;
    }
    for (int i = 0; i < 1000; ++i) {
        auto smtp = ConnectSmtp();
        EXPECT_EQ(smtp->Command("EHLO client").substr(0, 4), "250-");
        std::string challenge;
        ASSERT_TRUE(DecodeBase64Strict(smtp->Command("AUTH CRAM-MD5").substr(4), challenge));
        // Still the documented shape.
        ASSERT_TRUE(challenge.starts_with("<") && challenge.ends_with("@office.local>")) << challenge;
        seen.insert(challenge);
        ++count;
    }
    EXPECT_EQ(seen.size(), count);
}

// ---- over-long command lines ----

// A line the reader must cut is answered once and dropped to its CR LF: no piece of it runs, and
// the command behind it is answered in step. Lines within the reader's size still run.
TEST_F(ServerLimitsTest, AnOverLongCommandLineIsAnsweredOnceAndNothingOfItRuns) {
    Restart(*Smtp);
    Restart(*Pop3);
    const std::string rcpt = "RCPT TO:<alice@office.local>";
    struct TCase {
        std::string Name, Line, Expect;
    };
    // "NOOP " plus 8186 bytes makes 8191, the longest line that runs, and one byte more is cut. In
    // the tail case the cut falls just before the RCPT, which would run if the remainder were read
    // as a new line.
    const std::vector<TCase> cases = {
        // The tail of the cut would be a command of its own.
        {"tail", "NOOP " + std::string(8187, 'X') + rcpt, "500 Line too long"},
        {"many pieces", "NOOP " + std::string(100000, 'X') + rcpt, "500 Line too long"},
        {"longest whole line", "NOOP " + std::string(8186, 'X'), "250 OK"},
        {"one byte more", "NOOP " + std::string(8187, 'X'), "500 Line too long"},
        {"CR at the cut", "NOOP " + std::string(8186, 'X') + "\r" + rcpt, "500 Line too long"},
    };
    auto smtp = ConnectSmtp();
    EXPECT_EQ(smtp->Command("HELO client"), "250 office.local greets client");
    EXPECT_EQ(smtp->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // After each case RSET and MAIL must get their own replies, in order, which shows that no
        // piece of the cut line produced an answer.
        smtp->Send(c.Line + "\r\nRSET\r\nMAIL FROM:<joe@example.com>\r\n");
        EXPECT_EQ(smtp->Reply(), c.Expect);
        EXPECT_EQ(smtp->Reply(), "250 OK - Reset");
        EXPECT_EQ(smtp->Reply(), "250 OK - mail from <joe@example.com>");
    }
    // An answer inside an AUTH exchange ends the exchange the same way.
    EXPECT_EQ(smtp->Command("RSET"), "250 OK - Reset");
    EXPECT_EQ(smtp->Command("AUTH LOGIN"), "334 " + EncodeBase64("Username:"));
    // The cut line ends the AUTH LOGIN exchange, so the following NOOP is handled as an ordinary
    // command.
    EXPECT_EQ(smtp->Command(std::string(9000, 'Q') + EncodeBase64("alice")), "500 Line too long");
    EXPECT_EQ(smtp->Command("NOOP"), "250 OK");

    TClient pop(Pop3->BoundPort());
    EXPECT_EQ(pop.ReadLine().substr(0, 3), "+OK");
    // Each cut line ends in QUIT. The following commands are answered, so that QUIT never ran, and
    // the cut PASS does not lose the name given by USER.
    EXPECT_EQ(pop.Command("USER " + std::string(8187, 'X') + "QUIT"), "-ERR line too long");
    EXPECT_EQ(pop.Command("USER alice"), "+OK name accepted");
    EXPECT_EQ(pop.Command("PASS " + std::string(20000, 'X') + "QUIT"), "-ERR line too long");
    EXPECT_EQ(pop.Command("PASS " + Password).substr(0, 3), "+OK");

    // 5 + 100000 + 28 bytes make the 100033 in the log. The seven lines are the four cut SMTP
    // cases, the AUTH answer and the two POP3 lines.
    EXPECT_EQ(LogCount("Отброшена слишком длинная строка (100033 байт)"), 1u);
    EXPECT_EQ(LogCount("Отброшена слишком длинная строка"), 7u);
}

// ---- who may send ----

TEST_F(ServerLimitsTest, RoamingUsersLogInAndRelayWithoutAuthBeingRequired) {
    // No address is trusted. An anonymous client can still deliver to a local mailbox but cannot
    // relay, while a client that logs in may relay even though AUTH is not required. The
    // advertised size is the default of 50 MiB.
    Smtp->IsTrustedClient = [](uint32_t) { return false; };
    Restart(*Smtp);
    auto anonymous = ConnectSmtp();
    EXPECT_EQ(anonymous->Command("EHLO away"),
              "250-office.local greets away\n250-AUTH PLAIN LOGIN CRAM-MD5\n250-SIZE 52428800\n250 8BITMIME");
    EXPECT_EQ(anonymous->Command("MAIL FROM:<alice@office.local>"),
              "250 OK - mail from <alice@office.local>");
    EXPECT_EQ(anonymous->Command("RCPT TO:<x@elsewhere.example>"), "550 Relaying denied");
    EXPECT_EQ(anonymous->Command("RCPT TO:<alice@office.local>"), "250 OK - Recipient <alice@office.local>");

    auto roaming = ConnectSmtp();
    EXPECT_EQ(roaming->Command("EHLO away").substr(0, 4), "250-");
    EXPECT_EQ(roaming->Command("AUTH PLAIN " + EncodeBase64("\0alice\0"s + Password)),
              "235 Authentication successful");
    EXPECT_EQ(roaming->Command("MAIL FROM:<alice@office.local>"), "250 OK - mail from <alice@office.local>");
    EXPECT_EQ(roaming->Command("RCPT TO:<x@elsewhere.example>"), "250 OK - Recipient <x@elsewhere.example>");
}

TEST_F(ServerLimitsTest, UnknownLocalMailboxIsRefusedWhileNoAdministratorCanTakeIt) {
    const std::string oldAdministrator = Domain->Administrator;
    struct TCase {
        std::string Administrator, Path, Expect;
    };
    // With the administrator set to boss, unknown local addresses get 550, including bare names
    // without a domain. ALICE in capitals matches alice, so the lookup ignores case, and remote
    // addresses are accepted. With postmaster, which has an account, unknown local mail is
    // accepted.
    const std::vector<TCase> cases = {
        {"boss", "<nobody@office.local>", "550 No such user here"},
        {"boss", "<postmaster>", "550 No such user here"},
        {"boss", "<nobody>", "550 No such user here"},
        {"boss", "<ALICE@office.local>", "250 OK - Recipient <ALICE@office.local>"},
        {"boss", "<x@elsewhere.example>", "250 OK - Recipient <x@elsewhere.example>"},
        {"postmaster", "<nobody@office.local>", "250 OK - Recipient <nobody@office.local>"},
        {"postmaster", "<postmaster>", "250 OK - Recipient <postmaster>"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Administrator + " " + c.Path);
        Domain->Administrator = c.Administrator; // no session runs while it changes
        Restart(*Smtp);
        auto client = ConnectSmtp();
        EXPECT_EQ(client->Command("HELO client").substr(0, 3), "250");
        EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
        EXPECT_EQ(client->Command("RCPT TO:" + c.Path), c.Expect);
        EXPECT_EQ(client->Command("QUIT").substr(0, 3), "221");
        EXPECT_EQ(client->ReadLine(), test::Closed);
        // Stopping at the end of each case means no session is running when the next case changes
        // Administrator.
        Smtp->Stop();
    }
    Domain->Administrator = oldAdministrator;
    EXPECT_EQ(LogCount("Получатель <nobody@office.local> отклонён: п/я не найден, п/я администратора нет"),
              1u);
}

// ---- the acceptor ----

// A server whose session factory fails for the first connections, as a lack of memory would.
class TFaultySMTPServer : public TMvSMTPServer {
public:
    std::atomic<int> Faults{2};

protected:
    std::unique_ptr<TMvServerThread> CreateSession(std::unique_ptr<TMvConnection> connection) override {
        // fetch_sub returns the value before the decrement. The first connection sees 2 and throws
        // a std::exception, the second sees 1 and throws an int, and every later one sees 0 or
        // less and gets a real session.
        int left = Faults.fetch_sub(1);
        if (left == 2)
            throw std::runtime_error("no session to be had");
        if (left == 1)
            throw 42; // not even a std::exception
        return TMvSMTPServer::CreateSession(std::move(connection));
    }
};

TEST_F(ServerLimitsTest, TheAcceptorSurvivesWhatASessionStartThrows) {
    TFaultySMTPServer server;
    server.Port = 0;
    server.Start();
    ASSERT_TRUE(server.IsActive());
    for (int i = 0; i < 2; ++i) {
        TClient lost(server.BoundPort());
        // A failed session start closes the connection without a greeting, and the acceptor keeps
        // running.
        EXPECT_EQ(lost.ReadLine(), test::Closed);
    }
    TClient served(server.BoundPort());
    EXPECT_EQ(served.ReadLine(), SmtpGreeting);
    // Only the std::exception has a message to log; the int is counted by no log line.
    EXPECT_EQ(LogCount("Ошибка: no session to be had"), 1u);
    server.Stop();
}

// ---- sockets ----

TEST(SocketKeepAlive, AcceptedAndConnectedSocketsProbeTheirPeers) {
    TMvListener listener;
    std::string error;
    ASSERT_TRUE(listener.Open(0, error)) << error;
    auto connected = TMvConnection::Connect("127.0.0.1", listener.BoundPort(), WaitMs, error);
    ASSERT_TRUE(connected) << error;
    int errorCode = 0;
    auto accepted = listener.Accept(WaitMs, errorCode);
    ASSERT_TRUE(accepted) << errorCode;
    for (TMvConnection* connection : {connected.get(), accepted.get()}) {
        int on = 0;
        socklen_t length = sizeof on;
        // Both the connecting and the accepting side must have keep-alive on, with probing
        // starting after 300 idle seconds. TCP_KEEPIDLE is a Linux option.
        ASSERT_EQ(getsockopt(connection->Handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &length), 0);
        EXPECT_EQ(on, 1);
        int idle = 0;
        length = sizeof idle;
        ASSERT_EQ(getsockopt(connection->Handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length), 0);
        EXPECT_EQ(idle, 300);
    }
}

// ---- settings ----

TEST(ServerLimitSettings, NewRecordsRoundTripAndOlderFilesKeepTheDefaults) {
    TMvSMTPServer smtp;
    // The defaults are checked first, so the values set below differ from all of them and a field
    // that failed to load would show.
    EXPECT_EQ(smtp.MaxRecipients, 1000);
    EXPECT_EQ(smtp.MaxMessageSize, 50 * 1024 * 1024);
    EXPECT_EQ(smtp.MinFreeSpaceMB, 100);
    EXPECT_EQ(smtp.MaxSessions, 500);
    EXPECT_EQ(smtp.MaxSessionsPerAddress, 20);
    EXPECT_EQ(smtp.MaxLoginFailures, 3);
    EXPECT_EQ(smtp.BanFailures, 5);
    EXPECT_EQ(smtp.BanWindowMinutes, 10);
    EXPECT_EQ(smtp.BanMinutes, 15);

    smtp.MaxRecipients = 7;
    smtp.MaxMessageSize = 12345;
    smtp.MinFreeSpaceMB = 0;
    smtp.MaxSessions = 9;
    smtp.MaxSessionsPerAddress = 8;
    smtp.MaxLoginFailures = 6;
    smtp.BanFailures = 4;
    smtp.BanWindowMinutes = 3;
    smtp.BanMinutes = 2;
    TMvStream stream;
    smtp.SaveToStream(stream);
    // The stream is rewound to the start before loading, because saving leaves its position at the
    // end.
    stream.Seek(0);
    TMvSMTPServer loaded;
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.MaxRecipients, 7);
    EXPECT_EQ(loaded.MaxMessageSize, 12345);
    EXPECT_EQ(loaded.MinFreeSpaceMB, 0);
    EXPECT_EQ(loaded.MaxSessions, 9);
    EXPECT_EQ(loaded.MaxSessionsPerAddress, 8);
    EXPECT_EQ(loaded.MaxLoginFailures, 6);
    EXPECT_EQ(loaded.BanFailures, 4);
    EXPECT_EQ(loaded.BanWindowMinutes, 3);
    EXPECT_EQ(loaded.BanMinutes, 2);
    // The settings snapshot published after loading already holds the loaded values, without a
    // call to Start.
    auto published = std::dynamic_pointer_cast<const TMvSMTPServerSnapshot>(loaded.CurrentSettings());
    ASSERT_TRUE(published);
    EXPECT_EQ(published->MaxRecipients, 7);
    EXPECT_EQ(published->MaxMessageSize, 12345);
    EXPECT_EQ(published->MaxSessionsPerAddress, 8);
    EXPECT_EQ(published->BanMinutes, 2);

    // The POP3 server saves and loads the same session and ban fields, with values that differ
    // from both the defaults and the SMTP values above.
    TMvPOP3Server pop3;
    pop3.MaxSessions = 11;
    pop3.MaxSessionsPerAddress = 12;
    pop3.BanFailures = 13;
    pop3.BanWindowMinutes = 14;
    pop3.BanMinutes = 16;
    TMvStream popStream;
    pop3.SaveToStream(popStream);
    popStream.Seek(0);
    TMvPOP3Server popLoaded;
    popLoaded.LoadFromStream(popStream);
    EXPECT_EQ(popLoaded.MaxSessions, 11);
    EXPECT_EQ(popLoaded.MaxSessionsPerAddress, 12);
    EXPECT_EQ(popLoaded.BanFailures, 13);
    EXPECT_EQ(popLoaded.BanWindowMinutes, 14);
    EXPECT_EQ(popLoaded.BanMinutes, 16);
}

} // namespace
} // namespace mv
