// The relay check of the window against a scripted relay on loopback: what it says for each way a
// relay can answer, and that it sends no mail.
#include "MvFakePeer.h"
#include "base/MvText.h"
#include "codec/MvMD5.h"
#include "codec/MvMIMECoder.h"
#include "net/client/MvSMTPLoginCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace mv::test {
namespace {

using TStatus = TMvLoginCheckStatus;

// Plays greeting and EHLO reply, then the script's own steps; answers QUIT if it comes.
TFakeServer::TScript Relay(std::string ehloReply, std::function<void(TPeer&)> steps) {
    // The lambda captures the reply text and the steps by value, because the returned script is
    // used after this call's parameters are gone.
    return [ehloReply, steps](TPeer& peer) {
        peer.Reply("220 relay.example ESMTP");
        // The client's EHLO line is read and dropped here; cases that care about it check Received
        // afterwards.
        peer.ReadLine(); // EHLO
        peer.Send(ehloReply);
        steps(peer);
        // One more line is read after the steps so every case can see QUIT; if the client sends
        // anything else or hangs up, no 221 is sent.
        if (peer.ReadLine() == "QUIT")
            peer.Reply("221 bye");
    };
}

// Every check goes to loopback with user "me" and password "pw", which the PLAIN and CRAM-MD5
// expectations below are built from; SilentRelayTimesOut lowers the 5000 timeout so that it ends
// quickly.
TMvSMTPClientSettings Settings(int port, bool useAuth = true) {
    TMvSMTPClientSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = port;
    settings.Timeout = 5000;
    settings.UseAuth = useAuth;
    settings.UserName = "me";
    settings.Password = "pw";
    return settings;
}

// Each call gets its own cancel flag, which stays false, so only the relay or the timeout ends the
// check; "office.example" is the name the expectations look for after EHLO and HELO.
TMvLoginCheckResult Check(const TMvSMTPClientSettings& settings) {
    std::atomic<bool> cancel{false};
    return CheckSMTPLogin(settings, "office.example", cancel);
}

// One way a relay can answer: its EHLO reply, its steps after that, whether login is asked for,
// and the status, text and last client line the check must produce.
struct TCase {
    const char* Name;
    std::string EhloReply;
    std::function<void(TPeer&)> Steps;
    bool UseAuth;
    TStatus Status;
    std::string Text;
    std::string LastCommand; // before QUIT
};

// gtest prints the case by name in failure messages instead of dumping its fields.
void PrintTo(const TCase& c, std::ostream* out) {
    *out << c.Name;
}

class TestMvSMTPLoginCheck : public ::testing::TestWithParam<TCase> {};

TEST_P(TestMvSMTPLoginCheck, SaysWhatTheRelayDid) {
    const TCase& c = GetParam();
    TFakeServer relay(Relay(c.EhloReply, c.Steps));
    const TMvLoginCheckResult result = Check(Settings(relay.Port(), c.UseAuth));
    // Joining first means the relay script has finished, so Received holds every line the client
    // sent.
    relay.Join();
    EXPECT_EQ(result.Status, c.Status);
    EXPECT_EQ(result.Text, c.Text);
    const TLines& lines = relay.Received();
    // Both the last command and QUIT must be there before indexing from the end; with fewer lines,
    // size() - 2 would wrap around.
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], c.LastCommand);
    EXPECT_EQ(lines.back(), "QUIT");
    // rfind(x, 0) == 0 tests for a prefix, so no line may begin with MAIL: the check must stop
    // before any transaction.
    for (const std::string& line : lines)
        EXPECT_NE(line.rfind("MAIL", 0), 0U) << "no mail is sent";
}

// PLAIN credentials are NUL, user, NUL, password, 1 + 2 + 1 + 2 = 6 bytes; the length is given
// because the literal would otherwise end at its first NUL.
const std::string PlainLogin = "AUTH PLAIN " + EncodeBase64(std::string("\0me\0pw", 6));

// As the relay client does: "offered" without STARTTLS in the reply sends no password in the
// clear; "none" still does.
TEST(TestMvSMTPLoginCheckTls, OfferedWithoutStarttlsSendsNoPasswordInTheClear) {
    // The relay offers PLAIN and LOGIN but no STARTTLS, so with ctmWhenOffered the client sends
    // only EHLO and QUIT.
    TFakeServer relay(Relay("250-relay\r\n250 AUTH PLAIN LOGIN\r\n", [](TPeer&) {}));
    TMvSMTPClientSettings settings = Settings(relay.Port());
    settings.TlsMode = ctmWhenOffered;
    const TMvLoginCheckResult result = Check(settings);
    relay.Join();
    EXPECT_EQ(result.Status, TStatus::NoAuthOffered);
    EXPECT_EQ(relay.Received(), (TLines{"EHLO office.example", "QUIT"}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TestMvSMTPLoginCheck,
    ::testing::Values(
        TCase{"PlainTaken", "250-relay\r\n250 AUTH PLAIN LOGIN\r\n",
              [](TPeer& peer) {
                  // PLAIN is offered, so the client sends its credentials inline on the AUTH line;
                  // that line is read, and a 235 answer means LoggedIn.
                  peer.ReadLine();
                  peer.Reply("235 ok");
              },
              true, TStatus::LoggedIn, "Соединение установлено, вход выполнен", PlainLogin},
        TCase{"PlainRefused", "250-relay\r\n250-AUTH=PLAIN\r\n250 SIZE 100\r\n",
              [](TPeer& peer) {
                  // The "AUTH=PLAIN" form of the keyword is also recognised; a 535 answer gives
                  // Refused, and the relay's own text is appended to the message.
                  peer.ReadLine();
                  peer.Reply("535 5.7.8 Authentication failed");
              },
              true, TStatus::Refused, "Сервер отклонил вход: 535 5.7.8 Authentication failed", PlainLogin},
        TCase{"CramMD5Preferred", "250-relay\r\n250 AUTH LOGIN CRAM-MD5\r\n",
              [](TPeer& peer) {
                  // With LOGIN and CRAM-MD5 both offered, CRAM-MD5 is taken; the relay accepts
                  // only the base64 of user, space and the lowercase hex HMAC-MD5 of the challenge
                  // keyed with the password.
                  peer.ReadLine();
                  peer.Reply("334 " + EncodeBase64("<1.2@relay>"));
                  const std::string expected =
                      EncodeBase64("me " + LowerAscii(HMACMD5Hex("pw", "<1.2@relay>")));
                  peer.Reply(peer.ReadLine() == expected ? "235 ok" : "535 wrong digest");
              },
              true, TStatus::LoggedIn, "Соединение установлено, вход выполнен",
              EncodeBase64("me " + LowerAscii(HMACMD5Hex("pw", "<1.2@relay>")))},
        TCase{"LoginOnly", "250-relay\r\n250 AUTH LOGIN\r\n",
              [](TPeer& peer) {
                  peer.ReadLine();
                  // The relay answers with two fixed base64 prompts; the client sends user then
                  // password, so its last line before QUIT is the base64 password.
                  peer.Reply("334 VXNlcm5hbWU6");
                  peer.ReadLine();
                  peer.Reply("334 UGFzc3dvcmQ6");
                  peer.ReadLine();
                  peer.Reply("235 ok");
              },
              true, TStatus::LoggedIn, "Соединение установлено, вход выполнен", EncodeBase64("pw")},
        TCase{"NoLoginAskedFor", "250-relay\r\n250 AUTH PLAIN\r\n", [](TPeer&) {}, false, TStatus::Greeted,
              "Соединение установлено (аутентификация не включена)", "EHLO office.example"},
        TCase{"NoMethodOffered", "250-relay\r\n250 AUTH GSSAPI\r\n", [](TPeer&) {}, true,
              TStatus::NoAuthOffered,
              "Соединение установлено, но сервер не предлагает известного способа аутентификации",
              "EHLO office.example"},
        TCase{"OldRelayTakesHelo", "502 what\r\n",
              [](TPeer& peer) {
                  // A 502 answer to EHLO makes the client fall back to HELO; a HELO reply lists no
                  // extensions, so no method is known even though login was asked for.
                  peer.ReadLine();
                  peer.Reply("250 relay");
              },
              true, TStatus::NoAuthOffered,
              "Соединение установлено, но сервер не предлагает известного способа аутентификации",
              "HELO office.example"}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

TEST(TestMvSMTPLoginCheckFailures, GreetingRefused) {
    TFakeServer relay([](TPeer& peer) {
        // A 554 greeting ends the check as Refused, with the greeting text carried into the
        // message.
        peer.Reply("554 no service here");
        if (peer.ReadLine() == "QUIT")
            peer.Reply("221 bye");
    });
    const TMvLoginCheckResult result = Check(Settings(relay.Port()));
    relay.Join();
    EXPECT_EQ(result.Status, TStatus::Refused);
    EXPECT_EQ(result.Text, "Сервер отказал в обслуживании: 554 no service here");
}

TEST(TestMvSMTPLoginCheckFailures, NothingListens) {
    // UnusedPort gives a port nothing listens on, so the connect fails; only the start of the text
    // is compared, because the part after ": " is not fixed here.
    const int port = UnusedPort();
    const TMvLoginCheckResult result = Check(Settings(port));
    EXPECT_EQ(result.Status, TStatus::Failed);
    EXPECT_EQ(
        result.Text.rfind("Не удалось подключиться к 127.0.0.1 (порт " + std::to_string(port) + "): ", 0), 0U)
        << result.Text;
}

TEST(TestMvSMTPLoginCheckFailures, RelayHangsUp) {
    TFakeServer relay([](TPeer& peer) {
        peer.Reply("220 relay");
        // The relay reads EHLO and closes without replying; that gives Failed with the hang-up
        // text, not a timeout.
        peer.ReadLine();
        peer.Close();
    });
    const TMvLoginCheckResult result = Check(Settings(relay.Port()));
    relay.Join();
    EXPECT_EQ(result.Status, TStatus::Failed);
    EXPECT_EQ(result.Text, "Сервер разорвал соединение");
}

TEST(TestMvSMTPLoginCheckFailures, SilentRelayTimesOut) {
    // The relay never greets, so the check can only end on its timeout, here 300.
    TFakeServer relay([](TPeer& peer) { peer.WaitClosed(); });
    TMvSMTPClientSettings settings = Settings(relay.Port());
    settings.Timeout = 300;
    const TMvLoginCheckResult result = Check(settings);
    relay.Join();
    EXPECT_EQ(result.Status, TStatus::Failed);
    EXPECT_EQ(result.Text, "Сервер не ответил вовремя");
}

TEST(TestMvSMTPLoginCheckFailures, CancelEndsTheWait) {
    TFakeServer relay([](TPeer& peer) { peer.WaitClosed(); });
    std::atomic<bool> cancel{false};
    TMvLoginCheckResult result;
    // The check runs on its own thread so that this thread can set the flag; result is written
    // there and read here only after join.
    std::thread check([&] { result = CheckSMTPLogin(Settings(relay.Port()), "office.example", cancel); });
    // 200 ms is well below the 5000 timeout in Settings, so an early end can only come from the
    // cancel flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.store(true);
    // EndsInTime fails the test if join does not return in time, instead of letting the test hang.
    EXPECT_TRUE(EndsInTime([&] { check.join(); }, "the cancelled check"));
    relay.Join();
    EXPECT_EQ(result.Status, TStatus::Cancelled);
}

} // namespace
} // namespace mv::test
