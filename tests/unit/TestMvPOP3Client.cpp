/*
 * Tests TMvPOP3Collector, which runs one POP3 client job per enabled external account. Each test
 * points the shared InboundStorage at a temporary spool and lets a TMailbox script, run by a fake
 * server on loopback, act as the provider. The test then checks the commands the client sent, the
 * .msg and .inf files left in the spool, and the captured log lines. Further tests cover the
 * choice between USER/PASS and APOP, refusing clear-text passwords without TLS, errors, jobs
 * running side by side, settings saved to and loaded from a stream, and stopping a stalled job.
 */
#include "net/client/MvPOP3Client.h"

#include "MvFakePeer.h"
#include "MvTestUtil.h"
#include "base/MvGlobal.h"
#include "codec/MvMD5.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "platform/MvSocket.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace mv {
namespace {

using namespace std::string_literals;
using test::Closed;
using test::EndsInTime;
using test::ReadFileBytes;
using test::TempDir;
using test::TFakeServer;
using test::TLines;
using test::TLogCapture;
using test::TLogLine;
using test::TPeer;
using test::TSignal;
using test::WaitMs;

// The APOP example of RFC 1939.
constexpr const char* ApopGreeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";
constexpr const char* ApopUser = "mrose";
constexpr const char* ApopSecret = "tanstaaf";
// The only APOP login the mailbox accepts is ApopUser followed by this digest. The client has to
// derive it from the greeting's timestamp and ApopSecret.
constexpr const char* ApopDigest = "c4c9334bac560ecc979e58001b3e22fb";

// How a mailbox session ended, seen from the server.
enum class TEnd { Quit, ClosedByClient, TimedOut };

// A provider's mailbox: the server side of a POP3 session, strict about every command.
struct TMailbox {
    std::string Greeting = "+OK POP3 ready";
    std::string User = "user";
    std::string Password = "pw";
    // The script appends the closing ".\r\n" itself, so any dot-stuffing a message needs must
    // already be in its text.
    TLines Messages; // in transmission form, each ending with CR LF, without the final "."
    // The number whose RETR is refused; 0 refuses none, because message numbers start at 1.
    int RefusedRetr = 0;

    // Answers one command per line and returns how the session ended. Closed from the peer means a
    // timeout or the client's close. After 100 commands the session counts as timed out.
    TEnd Serve(TPeer& peer) const {
        peer.Reply(Greeting);
        bool userKnown = false;
        for (int i = 0; i < 100; ++i) {
            std::string line = peer.ReadLine();
            if (line == Closed)
                return peer.TimedOut ? TEnd::TimedOut : TEnd::ClosedByClient;
            size_t blank = line.find(' ');
            std::string verb = line.substr(0, blank);
            std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (verb == "USER") {
                // Each USER resets userKnown, so PASS is accepted only right after a USER naming
                // this mailbox's user.
                userKnown = argument == User;
                peer.Reply(userKnown ? "+OK" : "-ERR unknown user");
            } else if (verb == "PASS") {
                peer.Reply(userKnown && argument == Password ? "+OK logged in" : "-ERR invalid password");
            } else if (verb == "APOP") {
                // APOP is checked against the fixed user and digest, not against the User and
                // Password fields.
                peer.Reply(argument == std::string(ApopUser) + " " + ApopDigest ? "+OK logged in"
                                                                                : "-ERR denied");
            } else if (verb == "STAT") {
                // Reports the message count and the sum of the message sizes in transmission form.
                size_t total = 0;
                for (const std::string& message : Messages)
                    total += message.size();
                peer.Reply("+OK " + std::to_string(Messages.size()) + " " + std::to_string(total));
            } else if (verb == "RETR") {
                // The refusal check comes first, so a valid number equal to RefusedRetr is still
                // answered with -ERR.
                size_t number = std::stoul(argument);
                if (static_cast<int>(number) == RefusedRetr || number < 1 || number > Messages.size())
                    peer.Reply("-ERR no such message");
                else
                    peer.Send("+OK\r\n" + Messages[number - 1] + ".\r\n");
            } else if (verb == "DELE") {
                // DELE always succeeds and removes nothing; the tests look only at the order in
                // which it is sent.
                peer.Reply("+OK marked");
            } else if (verb == "QUIT") {
                peer.Reply("+OK bye");
                return TEnd::Quit;
            } else {
                peer.Reply("-ERR unknown command");
            }
        }
        return TEnd::TimedOut;
    }
};

std::string Message(int number) {
    return "From: Sender <s@x.org>\r\nTo: a@x.org\r\nSubject: " + std::to_string(number) + "\r\n\r\nbody " +
           std::to_string(number) + "\r\n";
}

class POP3CollectorTest : public testing::Test {
protected:
    void SetUp() override {
        // InboundStorage is global, so its folder is saved here and restored in TearDown.
        FOldInbound = InboundStorage->Folder;
        InboundStorage->SetFolder(Spool.Folder());
    }
    void TearDown() override {
        // The collector is released before the shared inbound folder is switched back.
        Collector.reset();
        InboundStorage->Folder = FOldInbound;
    }

    // The credentials match TMailbox's defaults and deliveries go to "alice". The account is
    // returned by reference, so a test can change fields before Start.
    TMvPOP3Client& AddAccount(int port, bool enabled = true) {
        TMvPOP3Client& client = Collector->ExternalAccounts.Add().Client();
        client.Host = "127.0.0.1";
        client.Port = port;
        client.Timeout = WaitMs;
        client.Enabled = enabled;
        client.UserName = "user";
        client.Password = "pw";
        client.DeliveryTarget = "alice";
        return client;
    }

    // Runs one collection against mailbox with account set up by configure; the session's end.
    TEnd Collect(const TMailbox& mailbox, const std::function<void(TMvPOP3Client&)>& configure,
                 TLines& received) {
        // The server thread writes end when Serve returns; it is read only after server.Join. If
        // the script never returns a value, TimedOut stays.
        TEnd end = TEnd::TimedOut;
        TFakeServer server([&](TPeer& peer) { end = mailbox.Serve(peer); });
        configure(AddAccount(server.Port()));
        Collector->Start();
        // Waiting inside EndsInTime turns a hung job into a test failure instead of a blocked run.
        EXPECT_TRUE(EndsInTime([this] { Collector->WaitIdle(); }, "the collector's jobs (WaitIdle)"));
        server.Join();
        received = server.Received();
        return end;
    }

    // Names are sorted so comparisons don't depend on directory order.
    TLines SpoolFiles(const std::string& extension) const {
        TLines names;
        for (const auto& entry : std::filesystem::directory_iterator(Spool.Path()))
            if (entry.path().extension() == extension)
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir Spool{"mvpop3c"};
    TLogCapture Logged;
    std::unique_ptr<TMvPOP3Collector> Collector = std::make_unique<TMvPOP3Collector>();

private:
    std::string FOldInbound;
};

// The expected dialogue is USER, PASS and STAT, then RETR n and DELE n for each message in turn,
// then QUIT. Each message becomes a .msg holding its text unchanged and a .inf whose sender comes
// from the From address and whose recipient is the delivery target.
TEST_F(POP3CollectorTest, FetchesEveryMessageDeletesItAndQuitsWithoutShowingThePassword) {
    TMailbox mailbox;
    mailbox.Password = "Sup3r-Secret";
    mailbox.Messages = {Message(1), Message(2)};
    TLines received;
    TEnd end = Collect(
        mailbox, [](TMvPOP3Client& client) { client.Password = "Sup3r-Secret"; }, received);

    EXPECT_EQ(end, TEnd::Quit);
    EXPECT_EQ(received, (TLines{"USER user", "PASS Sup3r-Secret", "STAT", "RETR 1", "DELE 1", "RETR 2",
                                "DELE 2", "QUIT"}));
    TLines stored = SpoolFiles(".msg");
    ASSERT_EQ(stored.size(), 2u);
    TLines bodies;
    for (const std::string& name : stored) {
        bodies.push_back(ReadFileBytes(Spool / name));
        std::string base = name.substr(0, name.find('.'));
        EXPECT_EQ(ReadFileBytes(Spool / (base + ".inf")), "s@x.org\r\nalice\r\n");
    }
    // Bodies are sorted so the check doesn't depend on which file name each message got.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (TLines{Message(1), Message(2)}));

    // One reception line per message, naming the envelope sender and the delivery target.
    EXPECT_EQ(Logged.Count('@', "Принято сообщение от s@x.org для alice"), 2u);
    // The PASS command is logged once, with its argument masked.
    EXPECT_EQ(Logged.Count('<', "PASS ********"), 1u);
    // The raw log is scanned as well, so the password shows up in no form anywhere in it.
    for (const std::string& line : Logged.Raw())
        EXPECT_EQ(line.find("Sup3r-Secret"), std::string::npos) << line;
    for (const TLogLine& line : Logged.Lines())
        EXPECT_EQ(line.Source, "POP3CLNT") << line.Text;
}

TEST_F(POP3CollectorTest, AnEmptyMailboxGetsOnlyStatAndQuit) {
    TLines received;
    EXPECT_EQ(Collect(
                  TMailbox{}, [](TMvPOP3Client&) {}, received),
              TEnd::Quit);
    // STAT reports no messages, so no RETR follows.
    EXPECT_EQ(received, (TLines{"USER user", "PASS pw", "STAT", "QUIT"}));
    EXPECT_EQ(SpoolFiles(".msg"), TLines{});
}

TEST_F(POP3CollectorTest, APOPDigestCoversTheTimestampAndPasswordInLowerCase) {
    TMailbox mailbox;
    mailbox.Greeting = ApopGreeting;
    TLines received;
    TEnd end = Collect(
        mailbox,
        [](TMvPOP3Client& client) {
            client.UseAPOP = true;
            client.UserName = ApopUser;
            client.Password = ApopSecret;
        },
        received);
    EXPECT_EQ(end, TEnd::Quit);
    // APOP replaces USER and PASS entirely; the digest is sent as lower-case hex.
    EXPECT_EQ(received, (TLines{"APOP mrose "s + ApopDigest, "STAT", "QUIT"}));
}

// A server that answers CAPA with -ERR (or whose STLS was stripped on the way) never gets USER and
// PASS in the clear unless the mode is "none"; APOP sends no password and still logs in.
TEST_F(POP3CollectorTest, WithoutTlsNoPasswordGoesInTheClearUnlessTheModeIsNone) {
    struct TCase {
        TMvClientTlsMode Mode;
        bool UseAPOP;
        TLines Expected;
        bool SkippedLogged;
    };
    const std::string apop = std::string("APOP ") + ApopUser + " " + ApopDigest;
    // In ctmWhenOffered the client first sends CAPA, which the mailbox answers with -ERR, so TLS
    // is never offered. Without APOP the client then quits at once and logs why.
    const std::vector<TCase> cases = {
        {ctmWhenOffered, false, {"CAPA", "QUIT"}, true},
        {ctmWhenOffered, true, {"CAPA", apop, "STAT", "QUIT"}, false},
        {ctmNone, false, {"USER user", "PASS pw", "STAT", "QUIT"}, false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(std::to_string(test.Mode) + (test.UseAPOP ? " APOP" : ""));
        // A fresh collector for each case, so accounts from earlier cases don't run again.
        Collector = std::make_unique<TMvPOP3Collector>();
        Logged.Clear();
        TMailbox mailbox;
        mailbox.Greeting = ApopGreeting;
        TLines received;
        Collect(
            mailbox,
            [&test](TMvPOP3Client& client) {
                client.TlsMode = test.Mode;
                client.UseAPOP = test.UseAPOP;
                if (test.UseAPOP) {
                    client.UserName = ApopUser;
                    client.Password = ApopSecret;
                }
            },
            received);
        EXPECT_EQ(received, test.Expected);
        // The refusal line is expected once, and only in the case where the password would
        // otherwise go in the clear.
        EXPECT_EQ(Logged.Count('*', "Вход на сервер 127.0.0.1 не выполнен: соединение не защищено, а пароль "
                                    "открытым текстом не отправляется (включите APOP)"),
                  test.SkippedLogged ? 1u : 0u);
    }
}

TEST_F(POP3CollectorTest, ARefusedLoginClosesTheConnectionQuietly) {
    struct TCase {
        const char* Name;
        std::string Greeting;
        bool UseAPOP;
        std::string User, Password;
        TLines Expected;
    };
    // In every case the client closes the connection without QUIT once the login is refused. When
    // the greeting carries no timestamp, APOP sends nothing at all.
    const std::vector<TCase> cases = {
        {"PASS refused", "+OK ready", false, "user", "wrong", {"USER user", "PASS wrong"}},
        {"USER refused", "+OK ready", false, "nobody", "pw", {"USER nobody"}},
        {"APOP refused",
         ApopGreeting,
         true,
         ApopUser,
         "wrong",
         {"APOP mrose " + LowerAscii(MD5HexStr("<1896.697170952@dbc.mtview.ca.us>wrong"))}},
        {"APOP without a timestamp to prove the password with", "+OK ready", true, ApopUser, ApopSecret, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Logged.Clear();
        TMailbox mailbox;
        mailbox.Greeting = c.Greeting;
        TLines received;
        TEnd end = Collect(
            mailbox,
            [&c](TMvPOP3Client& client) {
                client.UseAPOP = c.UseAPOP;
                client.UserName = c.User;
                client.Password = c.Password;
            },
            received);
        // Replaced after each case so the next case's account is the only one.
        Collector = std::make_unique<TMvPOP3Collector>();

        EXPECT_EQ(end, TEnd::ClosedByClient);
        EXPECT_EQ(received, c.Expected);
        // Nothing but the job's own lines, the connection lines and the dialogue.
        for (const TLogLine& line : Logged.Lines())
            EXPECT_NE(std::string(" +-<>").find(line.Kind), std::string::npos) << line.Kind << line.Text;
        EXPECT_FALSE(Logged.AnyStartsWith("Ошибка"));
        EXPECT_EQ(Logged.Count('-', "Отключение от 127.0.0.1"), 1u);
        EXPECT_EQ(Logged.Count(' ', "POP3 клиент остановлен"), 1u);
    }
}

// An -ERR outside login ends the job at once: no QUIT follows, and one '!' line logs the reply.
TEST_F(POP3CollectorTest, AnErrorEndsTheJobWithoutQuit) {
    struct TCase {
        const char* Name;
        std::string Greeting;
        int RefusedRetr;
        TLines Expected;
        std::string Error;
        size_t Stored;
    };
    // In the second case message 1 was fetched and deleted before RETR 2 failed, so one message is
    // stored.
    const std::vector<TCase> cases = {
        {"greeting refused", "-ERR busy", 0, {}, "Ошибка: -ERR busy", 0},
        {"second RETR refused",
         "+OK ready",
         2,
         {"USER user", "PASS pw", "STAT", "RETR 1", "DELE 1", "RETR 2"},
         "Ошибка: -ERR no such message",
         1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Logged.Clear();
        TMailbox mailbox;
        mailbox.Greeting = c.Greeting;
        mailbox.Messages = {Message(1), Message(2)};
        mailbox.RefusedRetr = c.RefusedRetr;
        TLines received;
        TEnd end = Collect(
            mailbox, [](TMvPOP3Client&) {}, received);
        Collector = std::make_unique<TMvPOP3Collector>();

        EXPECT_EQ(end, TEnd::ClosedByClient);
        EXPECT_EQ(received, c.Expected);
        EXPECT_EQ(Logged.Count('!', c.Error), 1u);
        // What was fetched before the error stays and is routed.
        EXPECT_EQ(SpoolFiles(".msg").size(), c.Stored);
        // The spool is emptied between cases, because Stored counts files.
        for (const auto& entry : std::filesystem::directory_iterator(Spool.Path()))
            std::filesystem::remove(entry.path());
    }
}

// Each server script blocks until both servers have been reached, so sawTheOther is true only if
// both jobs were connected at the same time. The disabled account sits between the two enabled
// ones and must never connect.
TEST_F(POP3CollectorTest, EnabledAccountsRunTogetherAndASecondStartIsIgnored) {
    std::atomic<int> arrived{0}, connects{0}, disconnects{0};
    TSignal bothConnected, go;
    bool sawTheOther[2] = {false, false};
    TMailbox mailbox;
    mailbox.Messages = {Message(1)};
    auto script = [&](int index) {
        return [&, index](TPeer& peer) {
            // The second connection to arrive raises the signal that both scripts wait on.
            if (++arrived == 2)
                bothConnected.Raise();
            // A job that ran after the other one would never see it here.
            sawTheOther[index] = bothConnected.Wait();
            go.Wait();
            mailbox.Serve(peer);
        };
    };
    TFakeServer first(script(0)), second(script(1));
    // A listener that is never served: a pending connection on it would mean the disabled account
    // was fetched.
    TMvListener disabledServer;
    std::string error;
    ASSERT_TRUE(disabledServer.Open(0, error)) << error;

    AddAccount(first.Port());
    AddAccount(disabledServer.BoundPort(), false);
    AddAccount(second.Port());
    // The subscription lives for the whole test, so every connect and disconnect of both jobs is
    // counted.
    const TMvSubscription sessions = Collector->SessionEvents.Subscribe([&](const TMvSessionEvent& event) {
        EXPECT_EQ(event.Protocol, "POP3");
        EXPECT_EQ(event.Side, TMvSessionSide::Client);
        ++(event.Change == TMvSessionChange::Connected ? connects : disconnects);
    });

    Collector->Start();
    ASSERT_TRUE(bothConnected.Wait());
    EXPECT_TRUE(Collector->IsRunning());
    EXPECT_EQ(Collector->RunningClients().size(), 2u);
    // A Start while jobs are running must not begin a second collection; each server checks that
    // no other connection came.
    Collector->Start();
    go.Raise();
    ASSERT_TRUE(EndsInTime([this] { Collector->WaitIdle(); }, "the collector's jobs (WaitIdle)"));
    first.Join();
    second.Join();

    EXPECT_TRUE(sawTheOther[0]);
    EXPECT_TRUE(sawTheOther[1]);
    EXPECT_FALSE(Collector->IsRunning());
    EXPECT_FALSE(first.AnotherConnectionCame());
    EXPECT_FALSE(second.AnotherConnectionCame());
    int errorCode = 0;
    EXPECT_EQ(disabledServer.Accept(200, errorCode), nullptr) << "the disabled account was fetched";
    EXPECT_EQ(connects.load(), 2);
    EXPECT_EQ(disconnects.load(), 2);
    EXPECT_EQ(SpoolFiles(".msg").size(), 2u);
    EXPECT_EQ(first.Received(), (TLines{"USER user", "PASS pw", "STAT", "RETR 1", "DELE 1", "QUIT"}));
    EXPECT_EQ(second.Received(), first.Received());
}

// HasAccounts counts only enabled accounts. With none, Start runs nothing, and each of the two
// calls logs the same "external mailbox list is empty" line.
TEST_F(POP3CollectorTest, WithoutAnEnabledAccountNothingStarts) {
    TMvListener server;
    std::string error;
    ASSERT_TRUE(server.Open(0, error)) << error;
    for (bool withAccount : {false, true}) {
        SCOPED_TRACE(withAccount ? "one disabled account" : "no account");
        Logged.Clear();
        if (withAccount)
            AddAccount(server.BoundPort(), false);
        EXPECT_FALSE(Collector->HasAccounts());
        Collector->Start();
        EXPECT_FALSE(Collector->IsRunning());
        auto lines = Logged.Lines();
        ASSERT_EQ(lines.size(), 2u) << "one line for HasAccounts, one for Start, nothing else";
        for (const TLogLine& line : lines) {
            EXPECT_EQ(line.Kind, ' ');
            EXPECT_EQ(line.Source, "POP3CLNT");
            EXPECT_EQ(line.Prefix, NoPrefix);
            EXPECT_EQ(line.Text, "Список внешних почтовых ящиков пуст");
        }
    }
    int errorCode = 0;
    EXPECT_EQ(server.Accept(200, errorCode), nullptr);
}

// The settings are saved to a stream and loaded into a new collector, and every field of both
// accounts must come back equal. The password must not appear in plain text in the stream.
TEST_F(POP3CollectorTest, RecordsRoundTripWithTheirDefaults) {
    TMvPOP3Client& one = AddAccount(1110);
    one.Host = "pop.example.net";
    one.Timeout = 45000;
    one.UserName = "ivan";
    one.Password = "Pa55 wörd";
    one.DeliveryTarget = "<Домен>";
    one.UseAPOP = true;
    TMvPOP3Client& two = AddAccount(995, false);
    two.DeliveryTarget = "a, b";

    TMvStream stream;
    Collector->SaveToStream(stream);
    EXPECT_EQ(stream.Data.find("Pa55 wörd"), std::string::npos) << "the password is stored encoded";
    TMvPOP3Collector loaded;
    stream.Seek(0);
    loaded.LoadFromStream(stream);
    ASSERT_EQ(loaded.ExternalAccounts.Count(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const TMvPOP3Client& expected = Collector->ExternalAccounts.Items(i).Client();
        const TMvPOP3Client& actual = loaded.ExternalAccounts.Items(i).Client();
        EXPECT_EQ(actual.Host, expected.Host);
        EXPECT_EQ(actual.Port, expected.Port);
        EXPECT_EQ(actual.Timeout, expected.Timeout);
        EXPECT_EQ(actual.Enabled, expected.Enabled);
        EXPECT_EQ(actual.UserName, expected.UserName);
        EXPECT_EQ(actual.Password, expected.Password);
        EXPECT_EQ(actual.DeliveryTarget, expected.DeliveryTarget);
        EXPECT_EQ(actual.UseAPOP, expected.UseAPOP);
    }

    // An account stored without any record: record set of one collection record (id 1) holding
    // one empty item.
    TMvStream bare("\x03\x01\x01\x00"s);
    // This load replaces the two accounts loaded before with the single empty one, whose unset
    // fields take the defaults checked below.
    loaded.LoadFromStream(bare);
    ASSERT_EQ(loaded.ExternalAccounts.Count(), 1u);
    const TMvPOP3Client& plain = loaded.ExternalAccounts.Items(0).Client();
    EXPECT_EQ(plain.Port, 0);
    EXPECT_EQ(plain.Timeout, 300000);
    EXPECT_FALSE(plain.Enabled);
    EXPECT_FALSE(plain.UseAPOP);
    EXPECT_EQ(plain.Host, "");
    EXPECT_EQ(plain.DeliveryTarget, "");
}

// A settings load while a job runs replaces the account list at once but doesn't wait for or end
// that job. Only Stop ends it, and the server then sees the client close.
TEST_F(POP3CollectorTest, LoadingReplacesTheAccountsAtOnceWhileTheRunningJobGoesOnUntilStopped) {
    TSignal accepted;
    bool closedByClient = false;
    TFakeServer server([&](TPeer& peer) {
        accepted.Raise();
        closedByClient = peer.WaitClosed(); // never greets: only a stop ends the job in time
    });
    // The account's timeout is lengthened so the job is still waiting when the load and the checks
    // happen.
    AddAccount(server.Port()).Timeout = 4 * WaitMs;
    Collector->Start();
    ASSERT_TRUE(accepted.Wait());

    TMvPOP3Collector replacement;
    TMvPOP3Client& other = replacement.ExternalAccounts.Add().Client();
    other.Host = "pop.other.net";
    TMvStream stream;
    replacement.SaveToStream(stream);
    stream.Seek(0);
    ASSERT_TRUE(
        EndsInTime([&] { Collector->LoadFromStream(stream); }, "a load of the settings while jobs run"));
    // The old account's job was not paused by the load; the collector still answers for it.
    EXPECT_TRUE(Collector->IsRunning());
    ASSERT_EQ(Collector->ExternalAccounts.Count(), 1u);
    EXPECT_EQ(Collector->ExternalAccounts.Items(0).Client().Host, "pop.other.net");
    Collector->Stop();
    EXPECT_TRUE(EndsInTime([&] { Collector->WaitIdle(); }, "the set-aside job (WaitIdle)"));
    EXPECT_FALSE(Collector->IsRunning());
    server.Join();
    EXPECT_TRUE(closedByClient);
}

} // namespace
} // namespace mv

namespace mv {
namespace {

// Bare LF and bare CR in a fetched message are stored as CR LF, and a line holding only "." is
// stored as "..". The loop then checks that every LF follows a CR and every CR precedes an LF, and
// that no "\r\n.\r\n" end line remains in the text.
TEST_F(POP3CollectorTest, BareLineEndsAreStoredAsCrLfSoNothingCanEndTheMessageEarly) {
    TMailbox mailbox;
    // An end line and an SMTP command hidden behind bare LF and CR: relayed as they came, they
    // would end the message's data at the relay and smuggle in a second message.
    mailbox.Messages = {"From: s@x.org\r\nTo: a@x.org\r\n\r\nhello\n.\nMAIL FROM:<evil@x.org>\r\n"
                        "one\r.\r\nRCPT TO:<victim@y.org>\r\nbye\r\n"};
    TLines received;
    EXPECT_EQ(Collect(
                  mailbox, [](TMvPOP3Client&) {}, received),
              TEnd::Quit);
    const TLines stored = SpoolFiles(".msg");
    ASSERT_EQ(stored.size(), 1u);
    const std::string text = ReadFileBytes(Spool.Folder() + stored[0]);
    EXPECT_EQ(text, "From: s@x.org\r\nTo: a@x.org\r\n\r\nhello\r\n..\r\nMAIL FROM:<evil@x.org>\r\n"
                    "one\r\n..\r\nRCPT TO:<victim@y.org>\r\nbye\r\n");
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n') {
            EXPECT_TRUE(at > 0 && text[at - 1] == '\r') << "bare LF at " << at;
        }
        if (text[at] == '\r') {
            EXPECT_TRUE(at + 1 < text.size() && text[at + 1] == '\n') << "bare CR at " << at;
        }
    }
    EXPECT_EQ(text.find("\r\n.\r\n"), std::string::npos);
}

// The server sends only part of message 1 and then stalls. With a 600000 timeout only Stop can end
// the job, and WaitIdle must return within three seconds. The empty spool shows that the partial
// message is discarded, not stored.
TEST_F(POP3CollectorTest, StopEndsACollectionWhoseServerStallsInAMessage) {
    TSignal stalled, released;
    TFakeServer server([&](TPeer& peer) {
        peer.Reply("+OK POP3 ready");
        // USER, PASS and STAT are answered in order without being checked; STAT announces two
        // messages.
        for (const char* reply : {"+OK", "+OK logged in", "+OK 2 400"}) {
            if (peer.ReadLine() == Closed)
                return;
            peer.Reply(reply);
        }
        if (peer.ReadLine() != "RETR 1")
            return;
        peer.Send("+OK\r\nFrom: s@x.org\r\n\r\nthe first half of the bo");
        stalled.Raise();
        released.Wait();
    });
    TMvPOP3Client& account = AddAccount(server.Port());
    account.Timeout = 600000; // only the stop can end the wait in time
    Collector->Start();
    ASSERT_TRUE(stalled.Wait());
    Collector->Stop();
    test::EndsWithin([this] { Collector->WaitIdle(); }, std::chrono::seconds(3),
                     "the collector's job after Stop");
    // The script is released only after the check, so it can return and server.Join can finish.
    released.Raise();
    server.Join();
    EXPECT_TRUE(std::filesystem::is_empty(Spool.Path())) << "a part of the message was left behind";
    EXPECT_FALSE(Collector->IsRunning());
}

} // namespace
} // namespace mv
