/*
 * These tests drive the SMTP client against relays in the same process. TFakeRelay runs on its own
 * thread, accepts loopback connections and answers with ordinary SMTP replies unless Script
 * overrides a line. It records the command lines, message data and login outcomes it saw. The
 * fixture moves the global outbound spool into a temporary folder, raises the log level and
 * collects every log line through a subscription. Each test queues messages with CommitMessage,
 * runs one job (relay start, client start, WaitIdle, relay stop) and then checks the relay's
 * records, the spool files and the log. Table tests call Fresh per case and use a local relay; the
 * stop tests block the client in a name lookup, a silent relay or a full send window instead.
 */
#include "net/client/MvSMTPClient.h"

#include "base/MvGlobal.h"
#include "codec/MvMIMECoder.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "net/client/MvResolver.h"
#include "platform/MvSocket.h"
#include "store/MvMailStorage.h"

#include "MvFakePeer.h"
#include "MvLineClient.h"
#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cstddef>
#include <linux/tcp.h> // the kernel's tcp_info, with the send window
#include <netinet/in.h>
#include <sys/socket.h>

namespace mv {
namespace {

using namespace std::string_literals;
using std::chrono::steady_clock;

using test::WaitMs;

// The relay thread ends on its own after this long even if Stop never comes, so a client that
// hangs cannot keep the thread alive.
constexpr auto ServerLifetime = std::chrono::seconds(60);

// The worked example of RFC 2195: the digest the relay expects is known independently.
const std::string CramUser = "tim";
const std::string CramPassword = "tanstaaftanstaaf";
const std::string CramChallenge = "<1896.697170952@postoffice.reston.mci.net>";
const std::string CramResponse = "tim b913a602c7eda7a495b4e6e7334d3890";

const std::string Body = "Subject: test\r\n\r\nHello\r\n";

// A relay over loopback that plays an ordinary SMTP server, checks credentials and records every
// line it gets and every message body. Script may answer a line instead; "<silent>" makes the
// relay stop answering from then on. Configure before Start; read results after Stop.
class TFakeRelay {
public:
    using TScript = std::function<std::optional<std::string>(const std::string& line)>;

    // Port 0 lets the system pick a free port, which Port reports. A failed open is recorded as a
    // test failure, but construction still completes.
    TFakeRelay() {
        std::string error;
        EXPECT_TRUE(FListener.Open(0, error)) << error;
    }
    // Stopping in the destructor joins the thread even when an ASSERT ends a test early.
    ~TFakeRelay() { Stop(); }
    TFakeRelay(const TFakeRelay&) = delete;
    TFakeRelay& operator=(const TFakeRelay&) = delete;

    void Start() {
        FThread = std::thread([this] { Run(); });
    }
    // FStop is set before Wake, so an Accept woken early sees the flag when the loop checks it.
    // Later calls from TearDown or the destructor only set the flag and wake, because the thread
    // is no longer joinable.
    void Stop() {
        FStop = true;
        FListener.Wake();
        if (FThread.joinable())
            FThread.join();
    }
    int Port() const { return FListener.BoundPort(); }

    std::string Greeting = "220 relay.test ESMTP";
    // A multi-line reply is written with '\n' between lines; Reply turns each piece into a
    // CRLF-terminated line.
    std::string EhloReply = "250-relay.test\n250 AUTH LOGIN PLAIN CRAM-MD5";
    // Returning nullopt leaves the line to the default answer.
    TScript Script;

    std::vector<std::string> Lines;    // every line received outside message data
    std::vector<std::string> Messages; // each message's data up to the terminating "."
    std::vector<std::string> Logins;   // "MECHANISM ok" or "MECHANISM bad"
    std::atomic<int> Connections{0};
    // Read by the test thread while the relay thread runs, hence atomic. The relay thread itself
    // uses FSilent.
    std::atomic<bool> WentSilent{false};

private:
    void Run() {
        const auto deadline = steady_clock::now() + ServerLifetime;
        while (!FStop && steady_clock::now() < deadline) {
            int error = 0;
            // Accept waits at most 100 ms, so the loop checks FStop and the deadline again; a null
            // result just means no client came.
            FConnection = FListener.Accept(100, error);
            if (!FConnection)
                continue;
            ++Connections;
            FBuffer.clear();
            // An empty Greeting makes the relay silent from the first moment, so the client waits
            // for a greeting that never comes.
            FSilent = Greeting.empty();
            WentSilent = FSilent;
            if (!FSilent)
                Reply(Greeting);
            Serve(deadline);
            FConnection.reset();
        }
    }

    // Reads until a CR LF sequence ends the buffer's first line; false when the peer left.
    // A stop is looked at only after a read found nothing, so what the client sent before the
    // test stopped the relay (its QUIT) is still taken.
    bool Fill(steady_clock::time_point deadline) {
        char chunk[4096];
        while (steady_clock::now() < deadline) {
            size_t received = 0;
            // Each read waits at most 100 ms, so a stop or the deadline is noticed within about
            // that time.
            TMvReadStatus status = FConnection->Read(chunk, sizeof chunk, 100, received);
            if (status == TMvReadStatus::Data) {
                FBuffer.append(chunk, received);
                return true;
            }
            if (status != TMvReadStatus::TimedOut || FStop)
                return false;
        }
        return false;
    }

    std::optional<std::string> ReadLine(steady_clock::time_point deadline) {
        for (;;) {
            // Only lines taken here are recorded. Message data is cut out by ReadData and never
            // passes through, so Lines holds commands plus a "." per message.
            if (std::optional<std::string> line = test::TakeLine(FBuffer)) {
                Lines.push_back(*line);
                return line;
            }
            if (!Fill(deadline))
                return std::nullopt;
        }
    }

    bool ReadData(steady_clock::time_point deadline) {
        for (;;) {
            // The data begins at a line start, so its end is ".\r\n" there or "\r\n.\r\n" later.
            size_t end = FBuffer.rfind(".\r\n", 0) == 0 ? 0 : FBuffer.find("\r\n.\r\n");
            if (end != std::string::npos) {
                size_t bodyEnd = end == 0 ? 0 : end + 2;
                Messages.push_back(FBuffer.substr(0, bodyEnd));
                FBuffer.erase(0, bodyEnd + 3);
                // Recording "." lets scripts and the tests' line searches see where each message's
                // data ended.
                Lines.push_back(".");
                return true;
            }
            if (!Fill(deadline))
                return false;
        }
    }

    void Reply(const std::string& text) {
        std::string data;
        // For "250-relay.test\n250 AUTH LOGIN" this builds "250-relay.test\r\n250 AUTH LOGIN\r\n"
        // and sends it in one write.
        for (std::string rest = text;;) {
            size_t newline = rest.find('\n');
            data += rest.substr(0, newline) + "\r\n";
            if (newline == std::string::npos)
                break;
            rest.erase(0, newline + 1);
        }
        FConnection->Write(data, WaitMs);
    }

    // Answers one line; returns false to end the connection.
    bool Answer(const std::string& line, steady_clock::time_point deadline) {
        // Script sees every command line first. The client's answers inside CheckLogin are read
        // directly and never reach Script.
        std::optional<std::string> scripted = Script ? Script(line) : std::nullopt;
        if (scripted && *scripted == "<silent>") {
            FSilent = true;
            WentSilent = true;
            return true;
        }
        if (scripted) {
            Reply(*scripted);
            // A scripted 354 to DATA still makes the relay take the data. Any other scripted reply
            // keeps the connection open for the next command.
            return !(line == "DATA" && scripted->rfind("354", 0) == 0) || ReceiveData(deadline);
        }
        // The verb is upper-cased, so lowercase commands match. AUTH lines, however, must match
        // exactly, mechanism name included.
        const std::string verb = UpperAscii(line.substr(0, line.find(' ')));
        if (verb == "EHLO")
            Reply(EhloReply);
        else if (verb == "HELO")
            Reply("250 relay.test");
        else if (line == "AUTH CRAM-MD5")
            CheckLogin("CRAM-MD5", {"334 " + EncodeBase64(CramChallenge)}, {CramResponse}, deadline);
        else if (line.rfind("AUTH PLAIN ", 0) == 0)
            Judge("PLAIN", DecodeBase64(line.substr(11)) == "\0"s + CramUser + "\0"s + CramPassword);
        else if (line == "AUTH LOGIN")
            CheckLogin("LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"}, {CramUser, CramPassword}, deadline);
        else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET")
            Reply("250 OK");
        else if (verb == "DATA") {
            Reply("354 go ahead");
            return ReceiveData(deadline);
        } else if (verb == "QUIT") {
            Reply("221 bye");
            return false;
        } else
            Reply("500 unknown command");
        return true;
    }

    bool ReceiveData(steady_clock::time_point deadline) {
        if (!ReadData(deadline))
            return false;
        // Called with "." so a script can refuse a message, or go silent, after its data has been
        // taken.
        std::optional<std::string> scripted = Script ? Script(".") : std::nullopt;
        if (scripted && *scripted == "<silent>") {
            FSilent = true;
            WentSilent = true;
            return true;
        }
        Reply(scripted.value_or("250 queued"));
        return true;
    }

    // Sends each prompt and compares the decoded answer with what a correct client sends.
    void CheckLogin(const std::string& mechanism, const std::vector<std::string>& prompts,
                    const std::vector<std::string>& expected, steady_clock::time_point deadline) {
        // Every prompt is still sent after a mismatch, so the client sees a complete exchange. If
        // the client leaves in the middle, nothing is recorded in Logins.
        bool good = true;
        for (size_t i = 0; i < prompts.size(); ++i) {
            Reply(prompts[i]);
            std::optional<std::string> answer = ReadLine(deadline);
            if (!answer)
                return;
            std::string decoded;
            good = good && DecodeBase64Strict(*answer, decoded) && decoded == expected[i];
        }
        Judge(mechanism, good);
    }

    void Judge(const std::string& mechanism, bool good) {
        Logins.push_back(mechanism + (good ? " ok" : " bad"));
        Reply(good ? "235 welcome" : "535 authentication failed");
    }

    // A silent relay keeps reading and recording lines without answering. Serve returns when the
    // client leaves, the deadline passes or a stop arrives.
    void Serve(steady_clock::time_point deadline) {
        while (std::optional<std::string> line = ReadLine(deadline))
            if (!FSilent && !Answer(*line, deadline))
                return;
    }

    TMvListener FListener;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::unique_ptr<TMvConnection> FConnection;
    std::string FBuffer;
    bool FSilent = false;
};

class SMTPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        FOldOutbound = OutboundStorage->Folder;
        // Spool is taken from the storage after SetFolder, so file paths are built from the same
        // folder string the storage uses.
        OutboundStorage->SetFolder(Dir.Folder() + "out/");
        Spool = OutboundStorage->Folder;
        FOldLevel = Log->GetLevel();
        // Detail level puts protocol lines in the log, which the credential-masking checks need.
        // The observer may run on the client's thread, hence the lock.
        Log->SetLevel(llDetail);
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            std::lock_guard lock(FLogLock);
            FLogLines.push_back(line);
        });
        Fresh();
    }

    // A new client, an empty spool and an empty log: for each case of a table.
    void Fresh() {
        // Each client targets the loopback relay with the tests' usual wait as its timeout; tests
        // that need a port set it before starting.
        Client = std::make_unique<TMvSMTPClient>();
        Client->Host = "127.0.0.1";
        Client->Timeout = WaitMs;
        std::error_code ec;
        // The error code absorbs a spool that does not exist yet. SetFolder then points the
        // storage at the same, now emptied, path.
        std::filesystem::remove_all(Spool, ec);
        OutboundStorage->SetFolder(Spool);
        std::lock_guard lock(FLogLock);
        FLogLines.clear();
    }

    void TearDown() override {
        // The client goes first, so its job has ended before the relay and the log settings it
        // used are torn down.
        Client.reset();
        Relay.Stop();
        LogSubscription.Reset();
        Log->SetLevel(FOldLevel);
        OutboundStorage->Iterating = false;
        OutboundStorage->SetFolder(FOldOutbound);
    }

    void Queue(const std::string& name, const std::string& sender, const TMvStrings& recipients,
               const std::string& text = Body) {
        // ASSERT inside a void helper ends only the helper; the test itself continues after a
        // failed commit.
        ASSERT_TRUE(CommitMessage(Spool, name, text, true, sender, recipients));
    }

    // One job against the relay, to its end.
    void RunJob(TFakeRelay& relay) {
        // The relay starts before the client learns its port. The relay is stopped only after
        // WaitIdle, so the test reads records the relay thread no longer writes.
        relay.Start();
        Client->Port = relay.Port();
        Client->Start();
        Client->WaitIdle();
        relay.Stop();
    }
    void RunJob() { RunJob(Relay); }

    bool Exists(const std::string& fileName) const { return test::PathExists(Spool + fileName); }
    std::string Read(const std::string& fileName) const { return test::ReadFileBytes(Spool + fileName); }

    std::vector<std::string> LogLines() {
        std::lock_guard lock(FLogLock);
        return FLogLines;
    }

    // A log line of that kind whose text (after source and prefix) is exactly text.
    bool HasLogLine(char kind, const std::string& text) {
        auto lines = LogLines();
        // The line must begin with the kind character and end in a space followed by text. For
        // example, "@ SMTP Отправлено …" matches the text "Отправлено …". Because of the size
        // check, a line that is only the text does not match.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return !line.empty() && line[0] == kind && line.size() > text.size() &&
                   line.compare(line.size() - text.size() - 1, std::string::npos, " " + text) == 0;
        });
    }

    bool LogContains(const std::string& text) {
        auto lines = LogLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // Counts only in the fixture's Relay. Tests that use a local relay count in its Lines
    // themselves.
    size_t CountLines(const std::string& prefix) const {
        return static_cast<size_t>(
            std::count_if(Relay.Lines.begin(), Relay.Lines.end(),
                          [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }

    test::TempDir Dir{"mvsmtpclient"};
    std::string Spool;
    TFakeRelay Relay;
    std::unique_ptr<TMvSMTPClient> Client;

private:
    std::string FOldOutbound;
    uint8_t FOldLevel = llDetail;
    std::mutex FLogLock;
    std::vector<std::string> FLogLines;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// Checks the defaults of a fresh client, then a save and load round trip in which the password
// must not appear verbatim in the saved bytes.
TEST_F(SMTPClientTest, DefaultsAndRecordsRoundTrip) {
    const TMvSMTPClient fresh;
    EXPECT_EQ(fresh.Host, "smtp.provider.example");
    EXPECT_EQ(fresh.Port, 25);
    EXPECT_EQ(fresh.Timeout, 300000);
    EXPECT_EQ(fresh.ClientName, "SMTP");
    EXPECT_EQ(fresh.LogSource, lsSMTPClient);
    EXPECT_FALSE(fresh.UseAuth);
    EXPECT_FALSE(fresh.UseEHLOName);

    TMvSMTPClient original;
    original.Host = "relay.isp.test";
    original.Port = 587;
    original.Timeout = 120000;
    original.UseEHLOName = true;
    original.EHLOName = "mx.office.test";
    original.UseAuth = true;
    original.UserName = "office";
    original.Password = "Pa55w0rd-unique";
    TMvStream stream;
    original.SaveToStream(stream);
    EXPECT_EQ(stream.Data.find(original.Password), std::string::npos) << "password stored in clear";

    stream.Seek(0);
    TMvSMTPClient loaded;
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.Host, original.Host);
    EXPECT_EQ(loaded.Port, original.Port);
    EXPECT_EQ(loaded.Timeout, original.Timeout);
    EXPECT_EQ(loaded.UseEHLOName, original.UseEHLOName);
    EXPECT_EQ(loaded.EHLOName, original.EHLOName);
    EXPECT_EQ(loaded.UseAuth, original.UseAuth);
    EXPECT_EQ(loaded.UserName, original.UserName);
    EXPECT_EQ(loaded.Password, original.Password);
}

// With nothing queued the job makes no connection at all. IsBusy is already false right after
// Start.
TEST_F(SMTPClientTest, EmptyQueueMakesNoConnection) {
    Relay.Start();
    Client->Port = Relay.Port();
    Client->Start();
    EXPECT_FALSE(Client->IsBusy());
    Client->WaitIdle();
    Relay.Stop();
    EXPECT_EQ(Relay.Connections.load(), 0);
    EXPECT_TRUE(HasLogLine(' ', "    Очередь отправки пуста"));
    EXPECT_FALSE(LogContains("клиент запущен"));
}

// Both messages must go over a single connection, ending with QUIT, and the spool must be left
// empty. An empty sender is logged as nothing between the two spaces.
TEST_F(SMTPClientTest, SendsWholeQueueInOneConnectionAndEmptiesIt) {
    Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
    Queue("AAAA0002", "", {"bob@far.test", "cy@near.test"});
    RunJob();

    EXPECT_EQ(Relay.Connections.load(), 1);
    EXPECT_EQ(Relay.Messages, std::vector<std::string>(2, Body));
    EXPECT_EQ(OutboundStorage->Count(), 0);
    EXPECT_FALSE(Exists("AAAA0001.inf"));
    EXPECT_FALSE(Exists("AAAA0002.inf"));
    EXPECT_EQ(CountLines("MAIL FROM:<joe@office.local>"), 1u);
    EXPECT_EQ(CountLines("MAIL FROM:<>"), 1u) << "the null sender keeps its angle brackets";
    EXPECT_TRUE(HasLogLine('@', "Отправлено сообщение от joe@office.local для ann@far.test"));
    EXPECT_TRUE(HasLogLine('@', "Отправлено сообщение от  для bob@far.test,cy@near.test"));
    ASSERT_FALSE(Relay.Lines.empty());
    EXPECT_EQ(Relay.Lines.back(), "QUIT");
    EXPECT_FALSE(LogContains("Ошибка"));
}

// Preference runs CRAM-MD5, then PLAIN, then LOGIN. Mechanisms may come as "AUTH" or "AUTH="
// lines, in either case, and several such lines are combined. Announcing only unknown mechanisms
// means no login, but the message still goes.
TEST_F(SMTPClientTest, ChoosesStrongestAnnouncedMechanismAndLogsNoCredential) {
    struct TCase {
        std::string EhloReply;
        std::string Expected; // the login the relay saw, or "" for none
    };
    const std::vector<TCase> cases = {
        {"250-relay.test\n250 AUTH LOGIN PLAIN CRAM-MD5", "CRAM-MD5 ok"},
        {"250-relay.test\n250-AUTH LOGIN PLAIN\n250 SIZE 1000000", "PLAIN ok"},
        {"250-relay.test\n250-AUTH=LOGIN PLAIN\n250 8BITMIME", "PLAIN ok"},
        {"250-relay.test\n250-auth=login\n250 HELP", "LOGIN ok"},
        {"250-relay.test\n250-AUTH=CRAM-MD5\n250 AUTH LOGIN", "CRAM-MD5 ok"},
        {"250-relay.test\n250 AUTH DIGEST-MD5 GSSAPI", ""},
        {"250 relay.test", ""},
    };
    // None of these forms of the credential may appear in any log line: the plain password, its
    // base64 form, the PLAIN token, the CRAM answer and the digest alone.
    const std::vector<std::string> secrets = {
        CramPassword,
        EncodeBase64(CramPassword),
        EncodeBase64("\0"s + CramUser + "\0"s + CramPassword),
        EncodeBase64(CramResponse),
        CramResponse.substr(4),
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.EhloReply);
        Fresh();
        // A relay per case keeps each case's records apart; the fixture's Relay stays unused here.
        TFakeRelay relay;
        relay.EhloReply = test.EhloReply;
        Client->UseAuth = true;
        Client->UserName = CramUser;
        Client->Password = CramPassword;
        Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
        RunJob(relay);

        EXPECT_EQ(relay.Logins, test.Expected.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{test.Expected});
        EXPECT_EQ(relay.Messages.size(), 1u);
        for (const std::string& line : LogLines())
            for (const std::string& secret : secrets)
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // The PLAIN command and the LOGIN answers must appear in the log masked with asterisks.
        if (test.Expected == "PLAIN ok") {
            EXPECT_TRUE(HasLogLine('<', "AUTH PLAIN ********"));
        }
        if (test.Expected == "LOGIN ok") {
            EXPECT_TRUE(HasLogLine('<', "********"));
        }
    }
}

// A relay whose EHLO lacks STARTTLS (an old one, or one stripped on the way) gets a password only
// through CRAM-MD5, unless the mode is "none"; the message still goes, without a login.
TEST_F(SMTPClientTest, WithoutTlsNoPasswordGoesInTheClearUnlessTheModeIsNone) {
    // Under ctmWhenOffered, with no STARTTLS announced, PLAIN and LOGIN are skipped and logged as
    // skipped; CRAM-MD5 is still used. Under ctmNone, PLAIN is used in the clear.
    struct TCase {
        TMvClientTlsMode Mode;
        std::string EhloReply;
        std::vector<std::string> Logins; // what the relay saw
        bool SkippedLogged;
    };
    const std::vector<TCase> cases = {
        {ctmWhenOffered, "250-relay.test\n250 AUTH PLAIN LOGIN", {}, true},
        {ctmWhenOffered, "250-relay.test\n250 AUTH LOGIN", {}, true},
        {ctmWhenOffered, "250-relay.test\n250 AUTH PLAIN LOGIN CRAM-MD5", {"CRAM-MD5 ok"}, false},
        {ctmNone, "250-relay.test\n250 AUTH PLAIN LOGIN", {"PLAIN ok"}, false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(std::to_string(test.Mode) + " " + test.EhloReply);
        Fresh();
        TFakeRelay relay;
        relay.EhloReply = test.EhloReply;
        Client->TlsMode = test.Mode;
        Client->UseAuth = true;
        Client->UserName = CramUser;
        Client->Password = CramPassword;
        Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
        RunJob(relay);

        EXPECT_EQ(relay.Logins, test.Logins);
        if (test.Logins.empty()) {
            for (const std::string& line : relay.Lines)
                EXPECT_EQ(line.rfind("AUTH", 0), std::string::npos) << line;
        }
        EXPECT_EQ(LogContains("Вход на сервер 127.0.0.1 не выполнен: соединение не защищено"),
                  test.SkippedLogged);
        EXPECT_EQ(relay.Messages.size(), 1u);
    }
}

// UseAuth stays at its default of false, so credentials alone never start a login. The announced
// mechanisms are recorded all the same.
TEST_F(SMTPClientTest, NoAuthenticationWhenNotWanted) {
    Client->UserName = CramUser;
    Client->Password = CramPassword;
    Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
    RunJob();
    EXPECT_TRUE(Relay.Logins.empty());
    EXPECT_EQ(CountLines("AUTH"), 0u);
    EXPECT_EQ(Client->AuthMechanisms, (std::vector<std::string>{"LOGIN", "PLAIN", "CRAM-MD5"}));
    EXPECT_EQ(Relay.Messages.size(), 1u);
}

// After a refused EHLO the client sends HELO with the same name: the domain's name, or EHLOName
// when UseEHLOName is set. No login is attempted after HELO.
TEST_F(SMTPClientTest, RefusedEhloFallsBackToHeloWithoutAuthentication) {
    struct TCase {
        bool UseEHLOName;
        std::string Expected;
    };
    for (const TCase& test : {TCase{false, Domain->Name}, TCase{true, "mx.branch.test"}}) {
        SCOPED_TRACE(test.Expected);
        Fresh();
        TFakeRelay relay;
        relay.Script = [](const std::string& line) -> std::optional<std::string> {
            if (line.rfind("EHLO", 0) == 0)
                return "500 command not recognized";
            return std::nullopt;
        };
        Client->UseAuth = true;
        Client->UserName = CramUser;
        Client->Password = CramPassword;
        Client->UseEHLOName = test.UseEHLOName;
        Client->EHLOName = "mx.branch.test";
        EXPECT_EQ(Client->EffectiveEHLOName(), test.Expected);
        Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
        RunJob(relay);

        ASSERT_GE(relay.Lines.size(), 2u);
        EXPECT_EQ(relay.Lines[0], "EHLO " + test.Expected);
        EXPECT_EQ(relay.Lines[1], "HELO " + test.Expected);
        EXPECT_TRUE(relay.Logins.empty());
        EXPECT_EQ(relay.Messages.size(), 1u);
        EXPECT_EQ(OutboundStorage->Count(), 0);
    }
}

// A 504 to AUTH LOGIN leads to HELO right after, and the message is still delivered.
TEST_F(SMTPClientTest, RefusedLoginStillFallsBackToHelo) {
    Relay.Script = [](const std::string& line) -> std::optional<std::string> {
        if (line == "AUTH LOGIN")
            return "504 mechanism not available";
        return std::nullopt;
    };
    Relay.EhloReply = "250-relay.test\n250 AUTH LOGIN";
    Client->UseAuth = true;
    Client->UserName = CramUser;
    Client->Password = CramPassword;
    Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
    RunJob();
    ASSERT_GE(Relay.Lines.size(), 3u);
    EXPECT_EQ(Relay.Lines[1], "AUTH LOGIN");
    EXPECT_EQ(Relay.Lines[2], "HELO " + Domain->Name);
    EXPECT_EQ(Relay.Messages.size(), 1u);
}

// After a greeting that is not 220 the client sends nothing, not even QUIT. The message stays
// queued and no error is logged.
TEST_F(SMTPClientTest, GreetingOtherThan220EndsTheSessionQuietly) {
    Relay.Greeting = "554 no service";
    Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
    RunJob();
    EXPECT_TRUE(Relay.Lines.empty()) << "nothing may be sent after a refused greeting";
    EXPECT_TRUE(Exists("AAAA0001.msg"));
    EXPECT_TRUE(HasLogLine('-', "Отключение от 127.0.0.1"));
    EXPECT_FALSE(LogContains("Ошибка"));
}

// Only b is refused. The message goes to a and c, and its envelope is rewritten with the sender
// and b alone. The sent-log line still lists all three recipients.
TEST_F(SMTPClientTest, RefusedRecipientKeepsMessageQueuedForThatRecipientOnly) {
    Relay.Script = [](const std::string& line) -> std::optional<std::string> {
        if (line == "RCPT TO:<b@far.test>")
            return "550 no such user";
        return std::nullopt;
    };
    Queue("AAAA0001", "joe@office.local", {"a@far.test", "b@far.test", "c@far.test"});
    RunJob();

    EXPECT_EQ(CountLines("RCPT TO:"), 3u);
    EXPECT_EQ(Relay.Messages, std::vector<std::string>{Body});
    EXPECT_TRUE(
        HasLogLine('@', "Отправлено сообщение от joe@office.local для a@far.test,b@far.test,c@far.test"));
    EXPECT_EQ(Read("AAAA0001.msg"), Body);
    EXPECT_EQ(Read("AAAA0001.inf"), "joe@office.local\r\nb@far.test\r\n");
    EXPECT_FALSE(LogContains("не отправлено"));
}

// With every recipient refused, no DATA is sent and one RSET clears the transaction. A 5xx puts
// the body aside as .bad; a 4xx keeps it as .msg. The envelope is left untouched, and the logged
// reply is the one given to b.
TEST_F(SMTPClientTest, MessageThatNobodyTakesIsNotSent) {
    struct TCase {
        std::string SecondRefusal;
        bool PutAside;
    };
    for (const TCase& test : {TCase{"550 no such user", true}, TCase{"450 mailbox busy", false}}) {
        SCOPED_TRACE(test.SecondRefusal);
        Fresh();
        TFakeRelay relay;
        relay.Script = [&test](const std::string& line) -> std::optional<std::string> {
            if (line == "RCPT TO:<a@far.test>")
                return "550 no such user";
            if (line == "RCPT TO:<b@far.test>")
                return test.SecondRefusal;
            return std::nullopt;
        };
        Queue("AAAA0001", "joe@office.local", {"a@far.test", "b@far.test"});
        RunJob(relay);

        EXPECT_EQ(std::count(relay.Lines.begin(), relay.Lines.end(), "DATA"), 0);
        EXPECT_EQ(std::count(relay.Lines.begin(), relay.Lines.end(), "RSET"), 1);
        EXPECT_FALSE(LogContains("Отправлено сообщение"));
        EXPECT_TRUE(HasLogLine('*', test.PutAside
                                        ? "Cообщение AAAA0001.msg не отправлено (550 no such user)"
                                        : "Cообщение AAAA0001.msg не отправлено (450 mailbox busy)"));
        EXPECT_EQ(Exists("AAAA0001.bad"), test.PutAside);
        EXPECT_EQ(Exists("AAAA0001.msg"), !test.PutAside);
        EXPECT_EQ(Read("AAAA0001.inf"), "joe@office.local\r\na@far.test\r\nb@far.test\r\n");
    }
}

TEST_F(SMTPClientTest, RefusedMessageIsPutAsideOrKeptAndTheNextOneStillGoes) {
    struct TCase {
        // The refused stage may be the first MAIL, the DATA command or the end of data.
        std::string Stage; // the first line of this kind in the session is refused
        std::string Refusal;
        bool PutAside;
    };
    const std::vector<TCase> cases = {
        {"MAIL", "550 sender rejected", true},     {"MAIL", "451 try again later", false},
        {"DATA", "554 no valid recipients", true}, {".", "552 message too big", true},
        {".", "451 local error", false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Stage + " " + test.Refusal);
        Fresh();
        TFakeRelay relay;
        std::string refusedSender;
        std::string currentSender;
        bool refused = false;
        // The queue order is not assumed, so the script records which sender's transaction it
        // refused. substr(11, size - 12) strips "MAIL FROM:<" and the closing ">".
        relay.Script = [&](const std::string& line) -> std::optional<std::string> {
            if (line.rfind("MAIL FROM:<", 0) == 0)
                currentSender = line.substr(11, line.size() - 12);
            if (!refused && line.rfind(test.Stage, 0) == 0) {
                refused = true;
                refusedSender = currentSender;
                return test.Refusal;
            }
            return std::nullopt;
        };
        Queue("AAAA0001", "one@office.local", {"ann@far.test"});
        Queue("AAAA0002", "two@office.local", {"bob@far.test"});
        RunJob(relay);

        ASSERT_TRUE(refusedSender == "one@office.local" || refusedSender == "two@office.local");
        const std::string refusedName = refusedSender == "one@office.local" ? "AAAA0001" : "AAAA0002";
        const std::string servedName = refusedName == "AAAA0001" ? "AAAA0002" : "AAAA0001";
        EXPECT_EQ(relay.Connections.load(), 1);
        EXPECT_TRUE(
            HasLogLine('*', "Cообщение " + refusedName + ".msg не отправлено (" + test.Refusal + ")"));
        // The refused message is followed by RSET and the other message in the same session.
        auto refusal = std::find_if(relay.Lines.begin(), relay.Lines.end(),
                                    [&](const std::string& line) { return line.rfind(test.Stage, 0) == 0; });
        ASSERT_NE(refusal, relay.Lines.end());
        auto reset = std::find(refusal, relay.Lines.end(), "RSET");
        ASSERT_NE(reset, relay.Lines.end());
        const std::string servedSender =
            refusedSender == "one@office.local" ? "two@office.local" : "one@office.local";
        // Exactly one MAIL for the other sender must follow the RSET, so that message goes in the
        // same session.
        EXPECT_EQ(std::count(reset, relay.Lines.end(), "MAIL FROM:<" + servedSender + ">"), 1);
        EXPECT_FALSE(Exists(servedName + ".msg"));
        EXPECT_FALSE(Exists(servedName + ".inf"));
        EXPECT_EQ(Exists(refusedName + ".bad"), test.PutAside);
        EXPECT_EQ(Exists(refusedName + ".msg"), !test.PutAside);
        EXPECT_TRUE(Exists(refusedName + ".inf")) << "the envelope keeps its name";
        EXPECT_EQ(relay.Lines.back(), "QUIT");
    }
}

TEST_F(SMTPClientTest, MessageTravelsByteForByteAsStored) {
    // Stored in transfer form: the lines "..hidden" and ".." stand for ".hidden" and ".".
    std::string text = "Subject: dots\r\n\r\n..hidden\r\n..\r\n...\r\nend\r\n";
    for (int i = 0; i < 3000; ++i)
        text += "..line " + std::to_string(i) + " of a body larger than one read block\r\n";
    Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
    test::WriteFileBytes(Spool + "AAAA0001.msg", text);
    RunJob();
    ASSERT_EQ(Relay.Messages.size(), 1u);
    EXPECT_TRUE(Relay.Messages[0] == text) << "the body changed on the way";
    EXPECT_EQ(OutboundStorage->Count(), 0);
}

TEST_F(SMTPClientTest, MessageWithoutFinalLineBreakStillEndsItsData) {
    Queue("AAAA0001", "joe@office.local", {"ann@far.test"}, "Subject: cut\r\n\r\nno line end");
    RunJob();
    // The client adds the missing CRLF, so the terminating "." starts its own line.
    EXPECT_EQ(Relay.Messages, std::vector<std::string>{"Subject: cut\r\n\r\nno line end\r\n"});
    EXPECT_EQ(OutboundStorage->Count(), 0);
}

TEST_F(SMTPClientTest, VanishedMessagesAreSkipped) {
    const std::vector<std::pair<std::string, std::string>> queue = {{"AAAA0001", "one@office.local"},
                                                                    {"AAAA0002", "two@office.local"},
                                                                    {"AAAA0003", "three@office.local"}};
    for (const auto& [name, sender] : queue)
        Queue(name, sender, {"ann@far.test"});
    bool cleared = false;
    // At the first MAIL, the script deletes the .msg files of the two messages other than the one
    // being sent, whichever that is.
    Relay.Script = [&](const std::string& line) -> std::optional<std::string> {
        if (!cleared && line.rfind("MAIL FROM:<", 0) == 0) {
            // Someone clears the queue behind the client's back while the first message goes.
            cleared = true;
            for (const auto& [name, sender] : queue)
                if (line != "MAIL FROM:<" + sender + ">")
                    std::remove((Spool + name + ".msg").c_str());
        }
        return std::nullopt;
    };
    RunJob();
    EXPECT_EQ(Relay.Messages.size(), 1u);
    EXPECT_EQ(CountLines("MAIL FROM:"), 1u);
    size_t errors = 0;
    for (const std::string& line : LogLines())
        errors += line[0] == '!' && line.find("Ошибка: ") != std::string::npos;
    // Each vanished message gives one error line starting with '!', and the session still ends
    // with QUIT.
    EXPECT_EQ(errors, 2u);
    EXPECT_EQ(Relay.Lines.back(), "QUIT");
}

// The relay goes silent either at the greeting or after taking the data. A timeout of ten minutes
// means only Stop can end the job within the test.
TEST_F(SMTPClientTest, StopEndsAJobWhoseRelayStopsAnswering) {
    struct TCase {
        std::string Where;
        bool SilentFromGreeting;
    };
    for (const TCase& test : {TCase{"greeting", true}, TCase{"end of data", false}}) {
        SCOPED_TRACE(test.Where);
        Fresh();
        TFakeRelay relay;
        if (test.SilentFromGreeting)
            relay.Greeting.clear();
        else
            relay.Script = [](const std::string& line) -> std::optional<std::string> {
                if (line == ".")
                    return "<silent>";
                return std::nullopt;
            };
        // Far longer than the test may take: only the stop can end the job in time.
        Client->Timeout = 600000;
        Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
        relay.Start();
        Client->Port = relay.Port();
        Client->Start();
        const auto deadline = steady_clock::now() + std::chrono::milliseconds(WaitMs);
        // Polls until the relay thread reports silence, so Stop lands while the client is waiting
        // for a reply.
        while (!relay.WentSilent && steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(relay.WentSilent);
        Client->Stop();
        Client->WaitIdle();
        relay.Stop();

        EXPECT_TRUE(Exists("AAAA0001.msg"));
        EXPECT_EQ(Read("AAAA0001.inf"), "joe@office.local\r\nann@far.test\r\n");
        EXPECT_FALSE(LogContains("Время ожидания истекло"));
        EXPECT_FALSE(LogContains("Отправлено сообщение"));
        EXPECT_TRUE(HasLogLine(' ', "SMTP клиент остановлен"));
    }
}

// A wrong password gets 535 to PLAIN and then 530 to MAIL, because the script keeps loggedIn
// false. In the other cases no login is tried, and one stage gets 530. Every case must end the
// session with QUIT, no HELO retry and at most one MAIL, and must leave all three messages and
// their envelopes as queued.
TEST_F(SMTPClientTest, RefusedLoginEndsTheSessionAndLeavesTheWholeQueue) {
    struct TCase {
        std::string Name;
        bool WrongPassword; // the relay answers the login with 535
        std::string Stage;  // else the first line of this kind gets "530 Authentication required"
        std::string Reply;  // the reply the log line names
    };
    const std::vector<TCase> cases = {
        {"wrong password", true, "", "535 authentication failed"},
        {"no login at MAIL", false, "MAIL", "530 Authentication required"},
        {"no login at RCPT", false, "RCPT", "530 Authentication required"},
        {"no login at DATA", false, "DATA", "530 Authentication required"},
        {"no login at the end of data", false, ".", "530 Authentication required"},
    };
    const std::vector<std::pair<std::string, std::string>> queue = {{"AAAA0001", "one@office.local"},
                                                                    {"AAAA0002", "two@office.local"},
                                                                    {"AAAA0003", "three@office.local"}};
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        Fresh();
        TFakeRelay relay;
        // Like a relay that takes mail from logged-in clients only: 530 to MAIL after a failed login.
        bool loggedIn = false;
        relay.Script = [&](const std::string& line) -> std::optional<std::string> {
            if (line.rfind("AUTH PLAIN ", 0) == 0)
                loggedIn = !test.WrongPassword;
            if (test.WrongPassword && line.rfind("MAIL", 0) == 0 && !loggedIn)
                return "530 Authentication required";
            if (!test.Stage.empty() && line.rfind(test.Stage, 0) == 0)
                return "530 Authentication required";
            return std::nullopt;
        };
        relay.EhloReply = "250-relay.test\n250 AUTH PLAIN";
        // The login is enabled only in the wrong-password case; the 530 cases test a relay that
        // demands a login the client never offered.
        Client->UseAuth = test.WrongPassword;
        Client->UserName = CramUser;
        Client->Password = test.WrongPassword ? "wrong" : CramPassword;
        for (const auto& [name, sender] : queue)
            Queue(name, sender, {"ann@far.test", "bob@far.test"});
        RunJob(relay);

        for (const auto& [name, sender] : queue) {
            EXPECT_TRUE(Exists(name + ".msg")) << name;
            EXPECT_FALSE(Exists(name + ".bad")) << name;
            EXPECT_EQ(Read(name + ".inf"), sender + "\r\nann@far.test\r\nbob@far.test\r\n") << name;
        }
        EXPECT_TRUE(HasLogLine('*', "Сервер 127.0.0.1 отклонил авторизацию (" + test.Reply + ")"));
        EXPECT_FALSE(LogContains("не отправлено"));
        EXPECT_FALSE(LogContains("Отправлено сообщение"));
        EXPECT_FALSE(LogContains("Ошибка"));
        EXPECT_EQ(std::count(relay.Lines.begin(), relay.Lines.end(), "HELO " + Domain->Name), 0);
        EXPECT_LE(std::count_if(relay.Lines.begin(), relay.Lines.end(),
                                [](const std::string& line) { return line.rfind("MAIL", 0) == 0; }),
                  1);
        ASSERT_FALSE(relay.Lines.empty());
        EXPECT_EQ(relay.Lines.back(), "QUIT");
    }
}

// Unlike 535 or 530, these refusals of AUTH LOGIN lead to a single HELO and the message is
// delivered.
TEST_F(SMTPClientTest, LoginRefusalsOtherThanAWrongLoginStillFallBackToHelo) {
    // 454: a temporary failure of the relay's authentication service; 534: mechanism too weak.
    for (const std::string refusal : {"454 temporary authentication failure", "534 mechanism too weak"}) {
        SCOPED_TRACE(refusal);
        Fresh();
        TFakeRelay relay;
        relay.Script = [&refusal](const std::string& line) -> std::optional<std::string> {
            if (line == "AUTH LOGIN")
                return refusal;
            return std::nullopt;
        };
        relay.EhloReply = "250-relay.test\n250 AUTH LOGIN";
        Client->UseAuth = true;
        Client->UserName = CramUser;
        Client->Password = CramPassword;
        Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
        RunJob(relay);
        EXPECT_EQ(std::count(relay.Lines.begin(), relay.Lines.end(), "HELO " + Domain->Name), 1);
        EXPECT_EQ(relay.Messages.size(), 1u);
        EXPECT_FALSE(LogContains("отклонил авторизацию"));
    }
}

// Whether the client's job ends within a generous bound after Stop.
bool StopsPromptly(TMvTCPClient& client) {
    client.Stop();
    return test::EndsWithin([&client] { client.WaitIdle(); }, std::chrono::seconds(3),
                            "the client's job after Stop");
}

TEST_F(SMTPClientTest, StopDoesNotWaitForTheNameService) {
    // A name service that does not answer for a long time: the lookup keeps a worker of the
    // resolver until the test releases it.
    struct TLookupState {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Asked = false, Released = false;
    };
    // The hook holds its own shared_ptr, so the state outlives the test while a resolver worker
    // may still be inside the hook. The hook waits at most 60 s and then fails with EAI_AGAIN.
    auto state = std::make_shared<TLookupState>();
    SetLookupForTests([state](const std::string&, uint32_t&) {
        std::unique_lock lock(state->Lock);
        state->Asked = true;
        state->Changed.notify_all();
        state->Changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->Released; });
        return EAI_AGAIN;
    });
    Client->Host = "relay.slow-name-service.test";
    Client->Timeout = 600000;
    Queue("AAAA0001", "joe@office.local", {"ann@far.test"});
    // No relay is started: the job never gets past resolving Host, which the hook blocks.
    Client->Start();
    {
        std::unique_lock lock(state->Lock);
        ASSERT_TRUE(
            state->Changed.wait_for(lock, std::chrono::milliseconds(WaitMs), [&] { return state->Asked; }));
    }
    // Stop must return while the lookup is still blocked; only afterwards is the hook released and
    // removed.
    EXPECT_TRUE(StopsPromptly(*Client));
    {
        std::lock_guard lock(state->Lock);
        state->Released = true;
        state->Changed.notify_all();
    }
    SetLookupForTests({});
    EXPECT_TRUE(Exists("AAAA0001.msg"));
    EXPECT_EQ(Read("AAAA0001.inf"), "joe@office.local\r\nann@far.test\r\n");
    EXPECT_TRUE(HasLogLine(' ', "SMTP клиент остановлен"));
}

// Whether the client's connection to the relay's port has the relay's receive window shut and
// bytes it cannot send: from then on the client is held in its write until the relay reads.
// Found among the process's own descriptors, the client's being the socket whose peer is the port.
bool RelayWindowShut(int relayPort) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        // Directory entries are descriptor numbers. The iterator's own descriptor and any
        // non-socket fail getpeername and are skipped.
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        // The relay's accepted socket has the client's port as its peer and its listener has no
        // peer, so only the client's socket can match relayPort.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != relayPort)
            continue;
        tcp_info info{};
        socklen_t infoLength = sizeof info;
        // A kernel whose tcp_info ends before the send window reports a shorter length, and the
        // result is then false.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) != 0 ||
            infoLength < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
            return false;
        return info.tcpi_snd_wnd == 0 && info.tcpi_notsent_bytes > 0;
    }
    return false;
}

TEST_F(SMTPClientTest, StopEndsASendingThatTheRelayDoesNotRead) {
    test::TSignal dataAccepted, released;
    // Puts the small message off for later and stops reading in the middle of the big one.
    test::TFakeServer relay([&](test::TPeer& peer) {
        peer.Reply("220 relay.test");
        bool big = false;
        // At most 20 commands, so the server thread cannot loop forever on a misbehaving client.
        for (int command = 0; command < 20; ++command) {
            std::string line = peer.ReadLine();
            if (line == test::Closed)
                return;
            if (line.rfind("MAIL FROM:", 0) == 0)
                big = line.find("joe@") != std::string::npos;
            if (line != "DATA") {
                peer.Reply(line.rfind("EHLO", 0) == 0 ? "250 relay.test" : "250 OK");
                continue;
            }
            peer.Reply("354 go ahead");
            if (big) {
                dataAccepted.Raise();
                released.Wait(); // reads nothing more until the test is done
                return;
            }
            // The line starts as "DATA", so the loop reads up to 100 body lines until "." or a
            // closed connection.
            for (int bodyLine = 0; bodyLine < 100 && line != "." && line != test::Closed; ++bodyLine)
                line = peer.ReadLine();
            peer.Reply("451 try again later");
        }
    });
    std::string big;
    // Each line is 998 bytes plus CRLF, 1000 in all. The loop stops at 33555 lines, about 33.5 MB,
    // far beyond what socket buffers hold.
    while (big.size() < 32 * 1024 * 1024)
        big += std::string(998, 'b') + "\r\n";
    Queue("AAAA0001", "joe@office.local", {"ann@far.test"}, "Subject: big\r\n\r\n" + big);
    Queue("AAAA0002", "two@office.local", {"ann@far.test"});
    Client->Timeout = 600000;
    Client->Port = relay.Port();
    Client->Start();
    ASSERT_TRUE(dataAccepted.Wait());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    // Waits until the client's socket shows a closed window with unsent bytes, proving the client
    // is stuck in its write before Stop is called.
    while (!RelayWindowShut(relay.Port()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(RelayWindowShut(relay.Port())) << "the client never came to wait for the relay";
    EXPECT_TRUE(StopsPromptly(*Client));
    released.Raise();
    relay.Join();
    // Neither message may be lost: the one stopped mid-send and the one refused with 451 both stay
    // queued with their envelopes.
    for (const std::string name : {"AAAA0001", "AAAA0002"}) {
        EXPECT_TRUE(Exists(name + ".msg")) << name;
        EXPECT_TRUE(Exists(name + ".inf")) << name;
    }
    EXPECT_FALSE(LogContains("Отправлено сообщение"));
}

// A reply code needs three leading digits: "554" alone is enough, while "25", "2x0 OK" and the
// empty string give -1.
TEST_F(SMTPClientTest, ReplyCodes) {
    EXPECT_EQ(Client->GetReplyCode("250 OK"), 250);
    EXPECT_EQ(Client->GetReplyCode("554"), 554);
    EXPECT_EQ(Client->GetReplyCode("25"), -1);
    EXPECT_EQ(Client->GetReplyCode("2x0 OK"), -1);
    EXPECT_EQ(Client->GetReplyCode(""), -1);
}

} // namespace
} // namespace mv
