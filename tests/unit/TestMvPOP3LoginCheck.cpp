// The collector's account check against a scripted POP3 server on loopback: what it says for each
// way a server can answer, and that it fetches and deletes nothing.
#include "MvFakePeer.h"
#include "base/MvText.h"
#include "codec/MvMD5.h"
#include "net/client/MvPOP3LoginCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace mv::test {
namespace {

using TStatus = TMvLoginCheckStatus;

// The timestamp that the APOP greetings end with. The expected APOP command is built with
// APOPDigest(Stamp, "pw"), so the client and the expected list derive the digest from the same
// stamp and password.
const std::string Stamp = "<1896.697170952@pop.example>";

// Points the check at the fake server on loopback with the fixed name "me" and password "pw". That
// is why every expected command list reads "USER me" and "PASS pw", or "APOP me ..." when useAPOP
// is set.
TMvPOP3ClientSettings Settings(int port, bool useAPOP = false) {
    TMvPOP3ClientSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = port;
    settings.Timeout = 5000;
    settings.UserName = "me";
    settings.Password = "pw";
    settings.UseAPOP = useAPOP;
    return settings;
}

// Runs the check on the calling thread with a cancel flag that nothing ever raises. Only
// CancelEndsTheWait calls CheckPOP3Login itself, so that it can raise the flag from another
// thread.
TMvLoginCheckResult Check(const TMvPOP3ClientSettings& settings) {
    std::atomic<bool> cancel{false};
    return CheckPOP3Login(settings, cancel);
}

// Replies to each command in turn; answers QUIT whenever it comes.
TFakeServer::TScript Server(std::string greeting, std::vector<std::string> replies) {
    // The lambda captures greeting and replies by copy because it runs later, on the fake server's
    // thread. With replies {"+OK", "+OK 2 messages"}, the server reads USER and answers "+OK",
    // then reads PASS and answers "+OK 2 messages". The loop then ends with the last line "PASS
    // pw", so the server reads one more line and expects QUIT.
    return [greeting, replies](TPeer& peer) {
        peer.Reply(greeting);
        for (const std::string& reply : replies) {
            if (peer.ReadLine() == "QUIT")
                break;
            peer.Reply(reply);
        }
        // If QUIT arrived inside the loop, it was already read, so it must be answered without
        // reading again. This covers UserRefused, where the client quits after the first -ERR.
        // With no replies at all, Lines is empty and the next line read must be QUIT.
        const bool quitCame = !peer.Lines.empty() && peer.Lines.back() == "QUIT";
        if (quitCame || peer.ReadLine() == "QUIT")
            peer.Reply("+OK bye");
    };
}

// One scripted exchange: the server's greeting and replies, the expected status and text of the
// check, and every line the server received in order. Commands is compared whole, so a case also
// shows that no command beyond login and QUIT was sent.
struct TCase {
    const char* Name;
    std::string Greeting;
    std::vector<std::string> Replies;
    bool UseAPOP;
    TStatus Status;
    std::string Text;
    TLines Commands; // all the server receives
};

// Googletest uses this to print a parameter in failure output. Printing only the name keeps the
// output to one readable word.
void PrintTo(const TCase& c, std::ostream* out) {
    *out << c.Name;
}

class TestMvPOP3LoginCheck : public ::testing::TestWithParam<TCase> {};

// Join comes before the checks so that the server thread has finished recording everything it
// received before Received() is compared.
TEST_P(TestMvPOP3LoginCheck, SaysWhatTheServerDid) {
    const TCase& c = GetParam();
    TFakeServer server(Server(c.Greeting, c.Replies));
    const TMvLoginCheckResult result = Check(Settings(server.Port(), c.UseAPOP));
    server.Join();
    EXPECT_EQ(result.Status, c.Status);
    EXPECT_EQ(result.Text, c.Text);
    EXPECT_EQ(server.Received(), c.Commands);
}

// The digest RFC 1939 gives for its own example, so the check agrees with other servers, not
// only with itself.
const std::string RfcDigest = "c4c9334bac560ecc979e58001b3e22fb";

// The last lambda names each generated test after Name, so the names must stay unique and be valid
// test-name identifiers. UserRefused stops after USER. APOPWithoutTimestamp sends only QUIT
// because there is no stamp to hash. GreetingRefused quits without trying to log in.
INSTANTIATE_TEST_SUITE_P(
    Replies, TestMvPOP3LoginCheck,
    ::testing::Values(
        TCase{"UserPassTaken",
              "+OK POP3 ready",
              {"+OK", "+OK 2 messages"},
              false,
              TStatus::LoggedIn,
              "Соединение установлено, вход выполнен",
              {"USER me", "PASS pw", "QUIT"}},
        TCase{"PassRefused",
              "+OK POP3 ready",
              {"+OK", "-ERR [AUTH] invalid password"},
              false,
              TStatus::Refused,
              "Сервер отклонил вход: -ERR [AUTH] invalid password",
              {"USER me", "PASS pw", "QUIT"}},
        TCase{"UserRefused",
              "+OK POP3 ready",
              {"-ERR no such mailbox"},
              false,
              TStatus::Refused,
              "Сервер отклонил вход: -ERR no such mailbox",
              {"USER me", "QUIT"}},
        TCase{"APOPTaken",
              "+OK POP3 ready " + Stamp,
              {"+OK maildrop locked"},
              true,
              TStatus::LoggedIn,
              "Соединение установлено, вход выполнен",
              {"APOP me " + APOPDigest(Stamp, "pw"), "QUIT"}},
        TCase{"APOPRefused",
              "+OK POP3 ready " + Stamp,
              {"-ERR permission denied"},
              true,
              TStatus::Refused,
              "Сервер отклонил вход: -ERR permission denied",
              {"APOP me " + APOPDigest(Stamp, "pw"), "QUIT"}},
        TCase{"APOPWithoutTimestamp",
              "+OK POP3 ready",
              {},
              true,
              TStatus::NoAuthOffered,
              "Соединение установлено, но сервер не предлагает APOP: в приветствии нет метки времени",
              {"QUIT"}},
        TCase{"GreetingRefused",
              "-ERR too busy, try later",
              {},
              false,
              TStatus::Refused,
              "Сервер отказал в обслуживании: -ERR too busy, try later",
              {"QUIT"}}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

// Pins APOPDigest to a fixed digest. The parametrized APOP cases use APOPDigest on both sides, so
// on their own they would pass even if the digest were wrong.
TEST(TestMvPOP3LoginCheckDigest, MatchesTheWellKnownExample) {
    EXPECT_EQ(APOPDigest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf"), RfcDigest);
}

// As the collector does: "offered" against a server that answers CAPA with -ERR (or whose STLS
// was stripped) sends no USER/PASS.
TEST(TestMvPOP3LoginCheckTls, OfferedWithoutStlsSendsNoPasswordInTheClear) {
    // The single reply "-ERR unknown command" answers the client's CAPA. After that, the script
    // only waits for QUIT.
    TFakeServer server(Server("+OK ready", {"-ERR unknown command"}));
    TMvPOP3ClientSettings settings = Settings(server.Port(), false);
    // With this mode and no STLS offered, the check must stop before sending USER/PASS. Received
    // shows only CAPA and QUIT.
    settings.TlsMode = ctmWhenOffered;
    const TMvLoginCheckResult result = Check(settings);
    server.Join();
    EXPECT_EQ(result.Status, TStatus::NoAuthOffered);
    EXPECT_EQ(server.Received(), (TLines{"CAPA", "QUIT"}));
}

// Only the start of the text is checked, because everything after ": " is the system's connect
// error, which varies. rfind(prefix, 0) == 0 is a starts-with test.
TEST(TestMvPOP3LoginCheckFailures, NothingListens) {
    const int port = UnusedPort();
    const TMvLoginCheckResult result = Check(Settings(port));
    EXPECT_EQ(result.Status, TStatus::Failed);
    EXPECT_EQ(
        result.Text.rfind("Не удалось подключиться к 127.0.0.1 (порт " + std::to_string(port) + "): ", 0), 0U)
        << result.Text;
}

TEST(TestMvPOP3LoginCheckFailures, ServerHangsUp) {
    // The server greets, reads the USER line without answering it, and closes. The check is
    // therefore waiting for a reply when the connection ends.
    TFakeServer server([](TPeer& peer) {
        peer.Reply("+OK POP3 ready");
        peer.ReadLine(); // USER
        peer.Close();
    });
    const TMvLoginCheckResult result = Check(Settings(server.Port()));
    server.Join();
    EXPECT_EQ(result.Status, TStatus::Failed);
    EXPECT_EQ(result.Text, "Сервер разорвал соединение");
}

TEST(TestMvPOP3LoginCheckFailures, SilentServerTimesOut) {
    // The server accepts the connection but never sends a greeting, and holds the connection until
    // the client leaves. The 300 timeout keeps the wait short.
    TFakeServer server([](TPeer& peer) { peer.WaitClosed(); });
    TMvPOP3ClientSettings settings = Settings(server.Port());
    settings.Timeout = 300;
    const TMvLoginCheckResult result = Check(settings);
    server.Join();
    EXPECT_EQ(result.Status, TStatus::Failed);
    EXPECT_EQ(result.Text, "Сервер не ответил вовремя");
}

TEST(TestMvPOP3LoginCheckFailures, CancelEndsTheWait) {
    TSignal connected;
    // connected is raised from the server thread once a connection exists. The test thread waits
    // on it before it cancels.
    TFakeServer server([&](TPeer& peer) {
        connected.Raise();
        peer.WaitClosed();
    });
    std::atomic<bool> cancel{false};
    TMvLoginCheckResult result;
    // The check runs on its own thread so that this thread can raise cancel while the check is
    // blocked. result is read only after join, so the two threads never touch it at the same time.
    std::thread check([&] { result = CheckPOP3Login(Settings(server.Port()), cancel); });
    // Cancelled once connected, so that it is the wait for the greeting that the cancel ends.
    ASSERT_TRUE(connected.Wait());
    cancel.store(true);
    // EndsInTime bounds the join, so a cancel that does not end the wait fails the test instead of
    // hanging it.
    EXPECT_TRUE(EndsInTime([&] { check.join(); }, "the cancelled check"));
    server.Join();
    EXPECT_EQ(result.Status, TStatus::Cancelled);
}

} // namespace
} // namespace mv::test
