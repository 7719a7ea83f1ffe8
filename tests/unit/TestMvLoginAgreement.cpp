// The window's login checks against the jobs they stand for: the same scripted server
// conversation is played to the relay client's job and to "Проверить", and to the collector's job
// and its check. The check must send the same lines up to where the job starts its work, get the
// same login verdict from the server, and say what the job then does: log in, go on without a
// login (the relay client), or end the session.
#include "MvFakePeer.h"
#include "MvTestUtil.h"
#include "base/MvText.h"
#include "codec/MvMD5.h"
#include "codec/MvMIMECoder.h"
#include "net/client/MvPOP3Client.h"
#include "net/client/MvPOP3LoginCheck.h"
#include "net/client/MvSMTPClient.h"
#include "net/client/MvSMTPLoginCheck.h"
#include "platform/MvTls.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace mv::test {
namespace {

using TStatus = TMvLoginCheckStatus;

// The keys of turns such as "EHLO office.example" depend on this name.
constexpr const char* EhloName = "office.example";
constexpr const char* StartTlsReply = "<tls>"; // a turn's reply: the upgrade is taken
// Bounds the server's loops, so a client that never quits or never ends DATA cannot hang the test.
constexpr int MaxTurns = 100;

// The server's answer to one line the client sends, taken once, in the order given.
struct TTurn {
    std::string Line;
    std::string Reply; // lines separated by CR LF, without the last one's
};

// What the server saw of one client.
struct TSeen {
    TLines Lines;
    bool LoginAccepted = false; // the server took a login (235; +OK to PASS or APOP)
};

// The server side of both protocols: the turns first, the protocol's ordinary answer otherwise.
class TScriptedServer {
public:
    using TDefault = std::function<std::string(TPeer&, const std::string& line)>;

    TScriptedServer(std::string greeting, std::vector<TTurn> turns, TDefault ordinary,
                    std::shared_ptr<TMvTlsContext> tls)
        : FGreeting(std::move(greeting)), FTurns(std::move(turns)), FOrdinary(std::move(ordinary)),
          FTls(std::move(tls)) {}

    // Sends the greeting, then answers up to MaxTurns lines. It stops when the connection closes
    // or after replying to QUIT. A turn takes precedence over the ordinary answer. The
    // StartTlsReply marker sends the protocol's go-ahead and runs the TLS handshake on the same
    // connection. A reply of 235, or +OK to PASS or APOP, marks the login as accepted.
    void Serve(TPeer& peer, TSeen& seen) {
        peer.Reply(FGreeting);
        for (int i = 0; i < MaxTurns; ++i) {
            const std::string line = peer.ReadLine();
            if (line == Closed)
                return;
            auto turn =
                std::find_if(FTurns.begin(), FTurns.end(), [&](const TTurn& t) { return t.Line == line; });
            std::string reply;
            if (turn != FTurns.end()) {
                reply = turn->Reply;
                FTurns.erase(turn);
            } else {
                reply = FOrdinary(peer, line);
            }
            if (reply == StartTlsReply) {
                // STLS is POP3's command. Any other upgrade line gets the SMTP go-ahead.
                peer.Reply(line == "STLS" ? "+OK begin TLS" : "220 go ahead");
                TMvTlsSessionInfo info;
                std::string error;
                // A failed handshake fails the test and, since ASSERT returns, ends this
                // conversation.
                ASSERT_TRUE(StartTls(peer.Connection(), *FTls, WaitMs, info, error)) << error;
                continue;
            }
            if (reply.starts_with("235") ||
                ((line.starts_with("PASS ") || line.starts_with("APOP ")) && reply.starts_with("+OK")))
                seen.LoginAccepted = true;
            peer.Reply(reply);
            if (line == "QUIT")
                return;
        }
    }

private:
    std::string FGreeting;
    std::vector<TTurn> FTurns;
    TDefault FOrdinary;
    std::shared_ptr<TMvTlsContext> FTls;
};

// A relay that takes HELO, mail and QUIT; EHLO gets the case's reply.
TScriptedServer::TDefault OrdinaryRelay(const std::string& ehloReply) {
    // DATA replies 354 and then reads lines until a lone dot, or MaxTurns lines, before reporting
    // the message queued.
    return [ehloReply](TPeer& peer, const std::string& line) -> std::string {
        if (line.starts_with("EHLO "))
            return ehloReply;
        if (line.starts_with("HELO ") || line.starts_with("MAIL ") || line.starts_with("RCPT "))
            return "250 ok";
        if (line == "DATA") {
            peer.Reply("354 go ahead");
            for (int i = 0; i < MaxTurns && peer.ReadLine() != "."; ++i) {
            }
            return "250 queued";
        }
        if (line == "QUIT")
            return "221 bye";
        return "500 unknown command";
    };
}

// A mailbox that takes any login, holds no message and knows no CAPA.
TScriptedServer::TDefault OrdinaryMailbox() {
    // CAPA gets -ERR here, so STLS is visible only in cases whose turns answer CAPA.
    return [](TPeer&, const std::string& line) -> std::string {
        if (line.starts_with("USER ") || line.starts_with("PASS ") || line.starts_with("APOP "))
            return "+OK";
        if (line == "STAT")
            return "+OK 0 0";
        if (line == "QUIT")
            return "+OK bye";
        return "-ERR unknown command";
    };
}

// The lines before the job's work (MAIL, STAT) or the goodbye.
TLines LoginPart(const TLines& lines) {
    // The check and the job are compared only up to their first QUIT, STAT or MAIL FROM. Past that
    // point the job fetches or sends while the check leaves. With none of these, the whole list is
    // kept.
    auto end = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line == "QUIT" || line == "STAT" || line.starts_with("MAIL FROM:");
    });
    return TLines(lines.begin(), end);
}

bool HasLineStarting(const TLines& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
}

const std::string Challenge = "<7.1@relay.example>";
// The CRAM-MD5 answer: the user, a space and the lower-case hex digest built from the password and
// the challenge, all in Base64.
const std::string CramLine = EncodeBase64("me " + LowerAscii(HMACMD5Hex("pw", Challenge)));
// The explicit length 6 is needed because the literal starts with NUL. Built from the pointer
// alone, the string would be empty.
const std::string PlainLine = "AUTH PLAIN " + EncodeBase64(std::string("\0me\0pw", 6));
// An APOP timestamp. Cases that put it in the greeting let the client use APOP.
const std::string Stamp = "<1896.697170952@pop.example>";

struct TCase {
    const char* Name;
    std::string Greeting;
    TMvClientTlsMode Mode;
    bool UseAuth; // SMTP: UseAuth; POP3: UseAPOP
    // Used only by the relay cases. The mailbox cases leave it empty.
    std::string EhloReply;
    std::vector<TTurn> Turns;
    TStatus Status; // the check's verdict
};

// Lets gtest name a failing case instead of dumping its bytes.
void PrintTo(const TCase& c, std::ostream* out) {
    *out << c.Name;
}

class TestMvLoginAgreement : public ::testing::TestWithParam<TCase> {
protected:
    void SetUp() override {
        std::string error;
        // The self-signed certificate and its fingerprint are passed to every client through
        // Configure, so the TLS cases can complete their handshake.
        ASSERT_TRUE(MakeSelfSignedCertificate("relay.example", Certificate, Key, error)) << error;
        Tls = TMvTlsContext::ForServer(Certificate, Key, error);
        ASSERT_TRUE(Tls) << error;
        Fingerprint = CertificateFingerprint(Certificate, error);
    }

    // Plays the case to the client that run starts on port and waits for.
    TSeen Play(const TScriptedServer::TDefault& ordinary, const std::function<void(int port)>& run) {
        const TCase& c = GetParam();
        // A fresh script per Play, because turns are used up. The job and the check each meet the
        // full list.
        TScriptedServer script(c.Greeting, c.Turns, ordinary, Tls);
        TSeen seen;
        TFakeServer server([&](TPeer& peer) { script.Serve(peer, seen); });
        run(server.Port());
        // The server is joined before Received is read, so the list is complete.
        server.Join();
        seen.Lines = server.Received();
        return seen;
    }

    template <class TSettings>
    void Configure(TSettings& settings, int port) const {
        settings.Host = "127.0.0.1";
        settings.Port = port;
        settings.Timeout = WaitMs;
        settings.UserName = "me";
        settings.Password = "pw";
        settings.TlsMode = GetParam().Mode;
        settings.TlsFingerprint = Fingerprint;
    }

    TempDir Dir{"loginagree"};
    std::string Certificate = Dir / "server.pem";
    std::string Key = Dir / "server.key";
    std::string Fingerprint;
    std::shared_ptr<TMvTlsContext> Tls;
};

// The outbound spool of a test, with one message queued, and the program's back after it.
class TQueuedMessage {
public:
    // Points the shared outbound storage at the test's folder and queues one message, so a relay
    // job has mail to send.
    explicit TQueuedMessage(const std::string& folder) : FOld(OutboundStorage->Folder) {
        OutboundStorage->SetFolder(folder);
        EXPECT_TRUE(CommitMessage(OutboundStorage->Folder, "AAAA0001", "Subject: t\r\n\r\nHello\r\n", true,
                                  "joe@office.example", {"ann@far.example"}));
    }
    // Leaves the shared storage not iterating and on its old folder, so later tests start from the
    // program's own state.
    ~TQueuedMessage() {
        OutboundStorage->Iterating = false;
        OutboundStorage->SetFolder(FOld);
    }
    TQueuedMessage(const TQueuedMessage&) = delete;
    TQueuedMessage& operator=(const TQueuedMessage&) = delete;

private:
    std::string FOld;
};

class TestMvRelayLoginAgreement : public TestMvLoginAgreement {};

// The job and the check meet the same case. The check's verdict, login lines and acceptance must
// match what the job did, and the job must send mail exactly when the verdict lets it go on.
TEST_P(TestMvRelayLoginAgreement, CheckSaysWhatTheJobDoes) {
    const TCase& c = GetParam();
    TSeen job;
    {
        // The queued message exists only for the job. Its storage is restored before the check
        // runs.
        TQueuedMessage queued(Dir.Folder() + "out/");
        job = Play(OrdinaryRelay(c.EhloReply), [&](int port) {
            TMvSMTPClient client;
            Configure(client, port);
            client.UseEHLOName = true;
            client.EHLOName = EhloName;
            client.UseAuth = c.UseAuth;
            client.Start();
            EXPECT_TRUE(EndsInTime(client));
        });
    }
    TMvLoginCheckResult result;
    const TSeen check = Play(OrdinaryRelay(c.EhloReply), [&](int port) {
        TMvSMTPClientSettings settings;
        Configure(settings, port);
        settings.UseAuth = c.UseAuth;
        std::atomic<bool> cancel{false};
        result = CheckSMTPLogin(settings, EhloName, cancel);
    });

    EXPECT_EQ(result.Status, c.Status) << result.Text;
    EXPECT_EQ(LoginPart(check.Lines), LoginPart(job.Lines));
    EXPECT_EQ(check.LoginAccepted, job.LoginAccepted);
    // A LoggedIn verdict exactly when the server took a login, in both directions.
    EXPECT_EQ(result.Status == TStatus::LoggedIn, job.LoginAccepted) << result.Text;
    // The relay client sends, logged in or not, unless the session was refused.
    const bool goesOn = result.Status == TStatus::LoggedIn || result.Status == TStatus::Greeted ||
                        result.Status == TStatus::NoAuthOffered;
    EXPECT_EQ(HasLineStarting(job.Lines, "MAIL FROM:"), goesOn) << result.Text;
}

const std::string AuthPlainOnly = "250-relay.example\r\n250 AUTH PLAIN";
const std::string WithStartTls = "250-relay.example\r\n250-STARTTLS\r\n250 AUTH PLAIN";

// Notable cases. With ctmWhenOffered and no STARTTLS, the PLAIN-only relay gives NoAuthOffered and
// the job still sends. A "*" line cancels a bad CRAM-MD5 challenge. A 454 or 504 is not a refusal,
// while 535 is. When EHLO gets 502, the ordinary relay takes HELO. An EHLO refused after the
// upgrade gives NoAuthOffered.
INSTANTIATE_TEST_SUITE_P(
    Conversations, TestMvRelayLoginAgreement,
    ::testing::Values(
        TCase{"NoKnownMechanism",
              "220 relay.example ESMTP",
              ctmNone,
              true,
              "250-relay.example\r\n250 AUTH GSSAPI DIGEST-MD5",
              {},
              TStatus::NoAuthOffered},
        TCase{"OnlyPlain",
              "220 relay.example ESMTP",
              ctmNone,
              true,
              AuthPlainOnly,
              {{PlainLine, "235 ok"}},
              TStatus::LoggedIn},
        TCase{"OnlyPlainOnAnUnsecuredConnection",
              "220 relay.example ESMTP",
              ctmWhenOffered,
              true,
              AuthPlainOnly,
              {},
              TStatus::NoAuthOffered},
        TCase{"CramMD5Taken",
              "220 relay.example ESMTP",
              ctmNone,
              true,
              "250-relay.example\r\n250 AUTH PLAIN CRAM-MD5",
              {{"AUTH CRAM-MD5", "334 " + EncodeBase64(Challenge)}, {CramLine, "235 ok"}},
              TStatus::LoggedIn},
        TCase{"CramMD5WithABadChallenge",
              "220 relay.example ESMTP",
              ctmNone,
              true,
              "250-relay.example\r\n250 AUTH CRAM-MD5 PLAIN",
              {{"AUTH CRAM-MD5", "334 not*base64!"}, {"*", "501 cancelled"}},
              TStatus::NoAuthOffered},
        TCase{"MechanismRefused",
              "220 relay.example ESMTP",
              ctmNone,
              true,
              "250-relay.example\r\n250 AUTH LOGIN",
              {{"AUTH LOGIN", "504 mechanism not available"}},
              TStatus::NoAuthOffered},
        TCase{"TemporaryLoginFailure",
              "220 relay.example ESMTP",
              ctmNone,
              true,
              AuthPlainOnly,
              {{PlainLine, "454 temporary authentication failure"}},
              TStatus::NoAuthOffered},
        TCase{"LoginRefused",
              "220 relay.example ESMTP",
              ctmNone,
              true,
              AuthPlainOnly,
              {{PlainLine, "535 authentication failed"}},
              TStatus::Refused},
        TCase{"OldRelayTakesHelo",
              "220 relay.example",
              ctmNone,
              true,
              "502 unknown command",
              {},
              TStatus::NoAuthOffered},
        TCase{"NoLoginAskedFor",
              "220 relay.example ESMTP",
              ctmNone,
              false,
              AuthPlainOnly,
              {},
              TStatus::Greeted},
        TCase{"GreetingRefused", "554 no service", ctmNone, true, AuthPlainOnly, {}, TStatus::Refused},
        TCase{"StartTlsNotOfferedWithTlsRequired",
              "220 relay.example ESMTP",
              ctmRequired,
              true,
              AuthPlainOnly,
              {},
              TStatus::Refused},
        TCase{"StartTlsRefusedWithTlsRequired",
              "220 relay.example ESMTP",
              ctmRequired,
              true,
              WithStartTls,
              {{"STARTTLS", "454 TLS not available"}},
              TStatus::Refused},
        TCase{"PlainAfterStartTls",
              "220 relay.example ESMTP",
              ctmRequired,
              true,
              WithStartTls,
              {{"STARTTLS", StartTlsReply}, {PlainLine, "235 ok"}},
              TStatus::LoggedIn},
        TCase{"EhloRefusedAfterStartTls",
              "220 relay.example ESMTP",
              ctmRequired,
              true,
              WithStartTls,
              {{"EHLO office.example", WithStartTls},
               {"STARTTLS", StartTlsReply},
               {"EHLO office.example", "554 not now"}},
              TStatus::NoAuthOffered}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

class TestMvMailboxLoginAgreement : public TestMvLoginAgreement {};

// The mailbox holds no message, so a logged-in job sends STAT once and has nothing to fetch.
// Without a login, no STAT is sent.
TEST_P(TestMvMailboxLoginAgreement, CheckSaysWhatTheJobDoes) {
    const TCase& c = GetParam();
    const TSeen job = Play(OrdinaryMailbox(), [&](int port) {
        TMvPOP3Client client;
        Configure(client, port);
        client.UseAPOP = c.UseAuth;
        client.DeliveryTarget = "alice";
        client.Start();
        EXPECT_TRUE(EndsInTime(client));
    });
    TMvLoginCheckResult result;
    const TSeen check = Play(OrdinaryMailbox(), [&](int port) {
        TMvPOP3ClientSettings settings;
        Configure(settings, port);
        settings.UseAPOP = c.UseAuth;
        std::atomic<bool> cancel{false};
        result = CheckPOP3Login(settings, cancel);
    });

    EXPECT_EQ(result.Status, c.Status) << result.Text;
    EXPECT_EQ(LoginPart(check.Lines), LoginPart(job.Lines));
    EXPECT_EQ(check.LoginAccepted, job.LoginAccepted);
    // The collector fetches only when logged in.
    EXPECT_EQ(result.Status == TStatus::LoggedIn, job.LoginAccepted) << result.Text;
    // Exactly one STAT when logged in, none otherwise.
    EXPECT_EQ(std::count(job.Lines.begin(), job.Lines.end(), "STAT") == 1, job.LoginAccepted);
}

// A multi-line CAPA reply listing USER and STLS and ending in a lone dot.
const std::string CapaWithStls = "+OK\r\nUSER\r\nSTLS\r\n.";

// With ctmWhenOffered and no STLS, USER/PASS gives NoAuthOffered while APOP still logs in. A
// greeting without a timestamp leaves APOP unusable. A refused USER or PASS, or a refused
// greeting, gives Refused.
INSTANTIATE_TEST_SUITE_P(
    Conversations, TestMvMailboxLoginAgreement,
    ::testing::Values(
        TCase{"UserPassTaken", "+OK ready", ctmNone, false, "", {}, TStatus::LoggedIn},
        TCase{"PassRefused",
              "+OK ready",
              ctmNone,
              false,
              "",
              {{"PASS pw", "-ERR [AUTH] invalid password"}},
              TStatus::Refused},
        TCase{"UserRefused",
              "+OK ready",
              ctmNone,
              false,
              "",
              {{"USER me", "-ERR no such mailbox"}},
              TStatus::Refused},
        TCase{"APOPTaken", "+OK ready " + Stamp, ctmNone, true, "", {}, TStatus::LoggedIn},
        TCase{"APOPWithoutTimestamp", "+OK ready", ctmNone, true, "", {}, TStatus::NoAuthOffered},
        TCase{"GreetingRefused", "-ERR too busy", ctmNone, false, "", {}, TStatus::Refused},
        TCase{"OfferedWithoutStls", "+OK ready", ctmWhenOffered, false, "", {}, TStatus::NoAuthOffered},
        TCase{"APOPWithoutStls", "+OK ready " + Stamp, ctmWhenOffered, true, "", {}, TStatus::LoggedIn},
        TCase{"StlsNotOfferedWithTlsRequired",
              "+OK ready",
              ctmRequired,
              false,
              "",
              {{"CAPA", "+OK\r\nUSER\r\n."}},
              TStatus::Refused},
        TCase{"StlsRefusedWithTlsRequired",
              "+OK ready",
              ctmRequired,
              false,
              "",
              {{"CAPA", CapaWithStls}, {"STLS", "-ERR not now"}},
              TStatus::Refused},
        TCase{"UserPassAfterStls",
              "+OK ready",
              ctmRequired,
              false,
              "",
              {{"CAPA", CapaWithStls}, {"STLS", StartTlsReply}},
              TStatus::LoggedIn}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace mv::test
