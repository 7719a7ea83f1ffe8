/*
 * Runs the SMTP server end to end over loopback with a line client. The fixture points the
 * process-wide inbound spool at a temporary folder and adds the accounts alice and postmaster. It
 * also collects log lines and Identified session events and builds a server on a system-chosen
 * port with login-failure penalties turned off. Each test changes server settings, calls Restart
 * so that new sessions see them, and then checks the exact reply lines, the spool files (an
 * 8-character name as .inf envelope and .msg text) and the log. TearDown puts the spool folder,
 * log level and account list back. The Received line builder and the settings save and load are
 * tested without a network.
 */
#include "net/server/MvSMTPServer.h"

#include "base/MvGlobal.h"
#include "codec/MvMD5.h"
#include "codec/MvMIMECoder.h"
#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "store/MvMailStorage.h"

#include "MvLineClient.h"
#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mv {
namespace {

using namespace std::string_literals;
using test::WaitMs;

// The password is alice's; AuthExchanges checks that it never appears in the log, either plain or
// base64-encoded.
const std::string Password = "s3cret";
const std::string Greeting = "220 office.local Mervane ESMTP server ready";

using TClient = test::TLineClient;

// One command line and the exact reply expected; a multi-line reply is compared as its lines
// joined by "\n", as the EHLO cases show.
struct TStep {
    std::string Send;
    std::string Expect;
};

class SMTPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The storage, account manager and log are shared by the whole process, so their old
        // values are saved here for TearDown.
        FOldInbound = InboundStorage->Folder;
        InboundStorage->SetFolder(Dir.Folder() + "in/");
        Spool = InboundStorage->Folder;
        // Only the accounts added after this count are deleted in TearDown, working from the end
        // of the list.
        FAccountCount = AccountManager->AccountCount();
        FOldLevel = Log->GetLevel();
        // At llDetail the session traffic reaches the log, which LogHas and the masking checks
        // search.
        Log->SetLevel(llDetail);
        TMvAccount& account = AccountManager->AddAccount();
        account.MailboxName = "alice";
        account.Password = Password;
        // The administrator's mailbox takes mail for unknown local names.
        AccountManager->AddAccount().MailboxName = "postmaster";
        // The observer may be called from session threads, so lines are appended under FLogLock.
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            std::lock_guard lock(FLogLock);
            FLogLines.push_back(line);
        });
        Server = std::make_unique<TMvSMTPServer>();
        // Port 0 lets the system pick a free port; clients get it from BoundPort.
        Server->Port = 0;
        Server->TimeOut = WaitMs;
        // Failed logins here test the exchanges; their costs have tests of their own.
        Server->LoginFailureDelayMs = 0;
        Server->BanFailures = 0;
        Server->MaxLoginFailures = 0;
        // Only Identified events are kept; their text is the HELO name, followed by "/user" after
        // a login, as AuthExchanges expects.
        IdentifySubscription = Server->SessionEvents.Subscribe([this](const TMvSessionEvent& event) {
            if (event.Change != TMvSessionChange::Identified)
                return;
            std::lock_guard lock(FLogLock);
            FIdentified.push_back(event.Text);
        });
    }

    void TearDown() override {
        // The server goes first so that no session writes to the log or the event list while they
        // are torn down.
        Server.reset();
        LogSubscription.Reset();
        Log->SetLevel(FOldLevel);
        while (AccountManager->Accounts.Count() > FAccountCount)
            AccountManager->Accounts.Delete(AccountManager->Accounts.Count() - 1);
        InboundStorage->SetFolder(FOldInbound);
    }

    // (Re)starts the server so that settings changed before are seen by every new session.
    void Restart() {
        // An ASSERT inside this helper returns only from Restart, and the test then continues.
        Server->Stop();
        Server->Start();
        ASSERT_TRUE(Server->IsActive());
    }

    std::unique_ptr<TClient> Connect() {
        // Every client must read the greeting first, so later Command calls line up with their
        // replies.
        auto client = std::make_unique<TClient>(Server->BoundPort());
        EXPECT_EQ(client->Reply(), Greeting);
        return client;
    }

    void RunSteps(TClient& client, const std::vector<TStep>& steps) {
        for (const TStep& step : steps) {
            // Failures name the command that was sent.
            SCOPED_TRACE(step.Send);
            EXPECT_EQ(client.Command(step.Send), step.Expect);
        }
    }

    // Sends MAIL, RCPT and DATA and expects the go-ahead.
    void BeginData(TClient& client) {
        EXPECT_EQ(client.Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
        EXPECT_EQ(client.Command("RCPT TO:<alice@office.local>"), "250 OK - Recipient <alice@office.local>");
        EXPECT_EQ(client.Command("DATA"), "354 Send data. End with CRLF.CRLF");
    }

    std::vector<std::string> SpoolFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With an error_code, a missing spool folder gives an empty list instead of an exception;
        // sorting puts "X.inf" before "X.msg".
        for (const auto& entry : std::filesystem::directory_iterator(Spool, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The one stored message: its text and its envelope.
    std::pair<std::string, std::string> StoredMessage() {
        std::vector<std::string> names = SpoolFiles();
        // Exactly two files must exist, for example "ABCDEFGH.inf" (12 characters) and
        // "ABCDEFGH.msg"; on any other shape the test fails and two empty strings are returned.
        if (names.size() != 2 || names[0].size() != 12 || names[0].substr(8) != ".inf" ||
            names[1] != names[0].substr(0, 8) + ".msg") {
            ADD_FAILURE() << "spool holds " << ::testing::PrintToString(names);
            return {};
        }
        // The text comes first and the envelope second, the reverse of the sorted file order.
        return {test::ReadFileBytes(Spool + names[1]), test::ReadFileBytes(Spool + names[0])};
    }

    void WaitForSessionsToEnd() {
        // Sessions end on their own threads after a client closes, so this polls every 5 ms until
        // WaitMs has passed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        while (Server->SessionCount() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(Server->SessionCount(), 0u);
    }

    std::vector<std::string> LogLines() {
        // The lines are copied under the lock because observers may still be appending.
        std::lock_guard lock(FLogLock);
        return FLogLines;
    }

    bool LogHas(const std::string& text) {
        auto lines = LogLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    test::TempDir Dir{"mvsmtp"};
    std::string Spool;
    std::unique_ptr<TMvSMTPServer> Server;
    TMvSubscription IdentifySubscription;

    std::vector<std::string> IdentifiedTexts() {
        std::lock_guard lock(FLogLock);
        return FIdentified;
    }

private:
    std::string FOldInbound;
    size_t FAccountCount = 0;
    uint8_t FOldLevel = llDetail;
    std::mutex FLogLock;
    std::vector<std::string> FLogLines;
    std::vector<std::string> FIdentified;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// Strips the trace line from a stored message, checking its shape on the way.
std::string WithoutReceivedLine(const std::string& message, const std::string& heloName) {
    // The pattern fixes the whole trace line: group 1 is the HELO name, both addresses are
    // loopback, the host is office.local, and the date has a weekday, a month name, a four-digit
    // year and a signed four-digit zone.
    static const std::regex shape(
        "Received: from ([^ ]*) \\[127\\.0\\.0\\.1\\] by office\\.local \\[127\\.0\\.0\\.1\\] "
        "with ESMTP; (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d "
        "[+-]\\d{4}");
    // The trace line ends at the first CRLF; everything after it must be the client's data
    // unchanged.
    size_t end = message.find("\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no trace line in " << message;
        return {};
    }
    std::smatch match;
    std::string line = message.substr(0, end);
    EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
    // match is empty when the pattern failed, so group 1 is read only after a match.
    if (!match.empty()) {
        EXPECT_EQ(match[1].str(), heloName);
    }
    return message.substr(end + 2);
}

// Each row is AuthRequired, PlainLogin, CramMD5 and the EHLO reply. AUTH is listed whenever any
// mechanism is allowed, whether or not login is required. SIZE is 50 × 1024 × 1024.
TEST_F(SMTPServerTest, EhloListsAuthWheneverAMechanismIsAllowed) {
    struct TCase {
        bool Required, PlainLogin, CramMD5;
        std::string Expect;
    };
    const std::string first = "250-office.local greets client.example\n";
    const std::string last = "250-SIZE 52428800\n250 8BITMIME";
    const std::vector<TCase> cases = {
        {false, true, true, first + "250-AUTH PLAIN LOGIN CRAM-MD5\n" + last},
        {false, false, true, first + "250-AUTH CRAM-MD5\n" + last},
        {false, false, false, first + last},
        {true, true, true, first + "250-AUTH PLAIN LOGIN CRAM-MD5\n" + last},
        {true, true, false, first + "250-AUTH PLAIN LOGIN\n" + last},
        {true, false, true, first + "250-AUTH CRAM-MD5\n" + last},
        {true, false, false, first + last},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Expect);
        Server->AuthRequired = c.Required;
        Server->AuthPlainLogin = c.PlainLogin;
        Server->AuthCramMD5 = c.CramMD5;
        Restart();
        auto client = Connect();
        // A second EHLO or HELO in the same session is refused with 503.
        RunSteps(*client, {{"EHLO client.example", c.Expect},
                           {"EHLO again", "503 Bad sequence of commands"},
                           {"HELO again", "503 Bad sequence of commands"}});
    }
    Restart();
    auto client = Connect();
    // HELO with no name is accepted, and the greeting then ends with an empty name.
    EXPECT_EQ(client->Command("HELO"), "250 office.local greets ");
    EXPECT_EQ(client->Command("NOOP"), "250 OK"); // the identify event follows the reply
    std::vector<std::string> identified = IdentifiedTexts();
    ASSERT_FALSE(identified.empty());
    // The first event comes from the first EHLO of the loop, and the last from this bare HELO,
    // whose text is empty.
    EXPECT_EQ(identified.front(), "client.example");
    EXPECT_EQ(identified.back(), "");
}

TEST_F(SMTPServerTest, CommandsAndStates) {
    Restart();
    auto client = Connect();
    // The 1100 'a's plus the domain make a path that both MAIL and RCPT refuse with 501, echoing
    // it back.
    const std::string longPath = "<" + std::string(1100, 'a') + "@example.com>";
    // Before HELO everything but NOOP is 503. Empty lines and lines with a leading space are 500,
    // and verbs are case-insensitive. MAIL takes a space after the colon and trailing parameters.
    // A second MAIL is 503. RSET drops the recipients, so DATA is 503 again.
    RunSteps(
        *client,
        {
            {"MAIL FROM:<joe@example.com>", "503 Bad sequence of commands"},
            {"RCPT TO:<alice@office.local>", "503 Bad sequence of commands"},
            {"DATA", "503 Bad sequence of commands"},
            {"RSET", "503 Bad sequence of commands"},
            {"AUTH", "503 Bad sequence of commands"},
            {"NOOP", "250 OK"},
            {"", "500 Command not recognized"},
            {" NOOP", "500 Command not recognized"},
            {"helo client.example", "250 office.local greets client.example"},
            {"RCPT TO:<alice@office.local>", "503 Bad sequence of commands"},
            {"MAIL", "501 Too few arguments"},
            {"MAIL TO:<joe@example.com>", "501 Invalid argument"},
            {"MAIL FROM:", "501 Mailbox syntax incorrect - "},
            {"MAIL FROM:joe@example.com", "501 Mailbox syntax incorrect - "},
            {"MAIL FROM:<joe smith@example.com>", "501 Mailbox syntax incorrect - <joe smith@example.com>"},
            {"MAIL FROM:" + longPath, "501 Mailbox syntax incorrect - " + longPath},
            {"mail from: <joe@example.com>  SIZE=1000 ", "250 OK - mail from <joe@example.com>"},
            {"MAIL FROM:<other@example.com>", "503 Bad sequence of commands"},
            {"RCPT", "501 Too few arguments"},
            {"RCPT FROM:<alice@office.local>", "501 Invalid argument"},
            {"RCPT TO:<>", "501 Mailbox syntax incorrect - <>"},
            {"RCPT TO:postmaster", "501 Mailbox syntax incorrect - "},
            {"RCPT TO:" + longPath, "501 Mailbox syntax incorrect - " + longPath},
            {"RCPT TO:<postmaster>", "250 OK - Recipient <postmaster>"},
            {"RSET", "250 OK - Reset"},
            {"DATA", "503 Bad sequence of commands"},
            {"MAIL FROM:<>", "250 OK - mail from <>"},
            {"DATA", "503 No recipients: need RCPT"},
            {"NOOP", "250 OK"},
            {"QUIT", "221 Service closing transmission channel"},
        });
    // After QUIT the server closes the connection, which the line client reports as "<closed>".
    EXPECT_EQ(client->ReadLine(), "<closed>");
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(SMTPServerTest, StoresMessageByteForByteWithEnvelope) {
    Restart();
    auto client = Connect();
    EXPECT_EQ(client->Command("EHLO client.example").substr(0, 4), "250-");
    EXPECT_EQ(client->Command("MAIL FROM:<>"), "250 OK - mail from <>");
    EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "250 OK - Recipient <alice@office.local>");
    // Recipients keep their case, and a repeated recipient is kept again in order.
    EXPECT_EQ(client->Command("RCPT TO:<Bob@Office.Local>"), "250 OK - Recipient <Bob@Office.Local>");
    EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "250 OK - Recipient <alice@office.local>");
    EXPECT_EQ(client->Command("DATA"), "354 Send data. End with CRLF.CRLF");
    const std::string long1 = std::string(20000, 'x');
    // The stored text must equal what was sent before the end line, doubled leading periods
    // included; ".\t..." and ". " lines do not end the data, and the 20000-character line is kept
    // whole.
    const std::string body = "Subject: test BODY-MARKER\r\n\r\n..leading period\r\n.\tnot the end\r\n. \r\n" +
                             long1 + "\r\n\r\nlast line\r\n";
    client->Send(body + ".\r\n");
    EXPECT_EQ(client->Reply(), "250 OK");
    auto [message, envelope] = StoredMessage();
    EXPECT_EQ(WithoutReceivedLine(message, "client.example"), body);
    // The envelope is the sender line (empty for <>) and then one line per recipient, each ending
    // in CRLF.
    EXPECT_EQ(envelope, "\r\nalice@office.local\r\nBob@Office.Local\r\nalice@office.local\r\n");
    // Back in the greeted state: a new transaction may begin.
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
    // Data lines stay out of the log while the 354 reply and the commands after the data are
    // logged.
    EXPECT_FALSE(LogHas("BODY-MARKER"));
    EXPECT_TRUE(LogHas("354 Send data"));
    EXPECT_TRUE(LogHas("250 OK - mail from <joe@example.com>")); // logging is back on after the data
}

TEST_F(SMTPServerTest, PipelinedTransactionsAndEmptyMessage) {
    Restart();
    auto client = Connect();
    EXPECT_EQ(client->Command("HELO pipe"), "250 office.local greets pipe");
    // A whole transaction, data included, and the start of the next one in one packet.
    client->Send(
        "MAIL FROM:<joe@example.com>\r\nRCPT TO:<alice@office.local>\r\nDATA\r\n"
        "Subject: one\r\n\r\nbody\r\n.\r\nMAIL FROM:<ann@example.com>\r\nRCPT TO:<alice@office.local>\r\n");
    // The replies come back in command order; the bare "250 OK" answers the stored message.
    for (const char* expect :
         {"250 OK - mail from <joe@example.com>", "250 OK - Recipient <alice@office.local>",
          "354 Send data. End with CRLF.CRLF", "250 OK", "250 OK - mail from <ann@example.com>",
          "250 OK - Recipient <alice@office.local>"})
        EXPECT_EQ(client->Reply(), expect);
    auto [message, envelope] = StoredMessage();
    EXPECT_EQ(WithoutReceivedLine(message, "pipe"), "Subject: one\r\n\r\nbody\r\n");
    EXPECT_EQ(envelope, "joe@example.com\r\nalice@office.local\r\n");
    for (const std::string& name : SpoolFiles())
        std::filesystem::remove(Spool + name);

    // The end line straight after the go-ahead: an empty message, only the trace line stored.
    // The end line arrives in pieces to cross read boundaries where the network allows.
    EXPECT_EQ(client->Command("DATA"), "354 Send data. End with CRLF.CRLF");
    // The message text is empty, and "." "\r" "\n" arrive as separate sends.
    client->Send(".");
    client->Send("\r");
    client->Send("\nNOOP\r\n");
    EXPECT_EQ(client->Reply(), "250 OK");
    // The first reply accepts the message and the second answers the NOOP that came in the same
    // send as the LF.
    EXPECT_EQ(client->Reply(), "250 OK");
    auto [empty, envelope2] = StoredMessage();
    EXPECT_EQ(WithoutReceivedLine(empty, "pipe"), "");
    EXPECT_EQ(envelope2, "ann@example.com\r\nalice@office.local\r\n");
}

TEST_F(SMTPServerTest, BareLineEndsAreRefusedAndNothingIsStored) {
    Restart();
    auto client = Connect();
    EXPECT_EQ(client->Command("HELO client"), "250 office.local greets client");
    // In each datum a lone CR or LF comes before or inside the end line; the server answers 554
    // once, and treats everything up to the next real CRLF "." CRLF as refused data.
    const std::vector<std::string> datas = {
        "bare\nLF\r\n.\r\n",
        "bare\rCR\r\n.\r\n",
        "cr before line end\r\r\n.\r\n",
        "x\n.\r\n.\r\n",
        "\n.\r\n.\r\n",
        // A smuggled second transaction behind an end that is not CR LF "." CR LF.
        "x\r\n.\nMAIL FROM:<evil@example.com>\r\nRCPT TO:<alice@office.local>\r\nDATA\r\nsmuggled\r\n.\r\n",
        "x\r\n.\r\rRSET\r\n.\r\n",
    };
    for (const std::string& data : datas) {
        SCOPED_TRACE(::testing::PrintToString(data));
        BeginData(*client);
        client->Send(data);
        EXPECT_EQ(client->Reply(), "554 Bare CR or LF in message data");
        // After the refusal the transaction is gone: there is no stray reply, and RCPT is 503
        // because no MAIL is open.
        EXPECT_EQ(client->Command("NOOP"), "250 OK"); // no stray replies to smuggled lines
        EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "503 Bad sequence of commands");
    }
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(SMTPServerTest, ClientVanishingDuringDataLeavesNoFile) {
    Restart();
    // The connection is cut in the middle of a line, after a whole line, and inside the end line.
    for (const char* partial : {"Subject: cut\r\n\r\npart of the body", "complete line\r\n", "line\r\n.\r"}) {
        SCOPED_TRACE(partial);
        auto client = Connect();
        EXPECT_EQ(client->Command("HELO client"), "250 office.local greets client");
        BeginData(*client);
        client->Send(partial);
        client->Close();
        // The spool is checked only after the session has ended, so that whatever it does with the
        // partial message is finished.
        WaitForSessionsToEnd();
        EXPECT_TRUE(SpoolFiles().empty()) << ::testing::PrintToString(SpoolFiles());
    }
    EXPECT_TRUE(LogHas("Ошибка: Соединение разорвано"));
}

TEST_F(SMTPServerTest, LongLinesDoNotBreakTheSession) {
    Restart();
    auto client = Connect();
    // A command line over the line limit is answered once, as a whole.
    client->Send(std::string(10000, 'A') + "\r\n");
    EXPECT_EQ(client->Reply(), "500 Line too long");
    EXPECT_EQ(client->Command("HELO client"), "250 office.local greets client");
    BeginData(*client);
    // Lines far over any buffer are stored whole, never split.
    const std::string body = std::string(8193, 'a') + "\r\n" + std::string(300000, 'b') + "\r\n.." +
                             std::string(70000, 'c') + "\r\n";
    client->Send(body + ".\r\n");
    EXPECT_EQ(client->Reply(), "250 OK");
    auto [message, envelope] = StoredMessage();
    EXPECT_EQ(WithoutReceivedLine(message, "client"), body);
    for (const std::string& name : SpoolFiles())
        std::filesystem::remove(Spool + name);

    // Megabytes of very short lines: read boundaries fall between CR and LF and inside "..",
    // wherever the network cuts the stream.
    std::string shortLines;
    // The lines cycle through seven pieces, some empty and some starting with periods, until the
    // text reaches 2 MiB.
    const char* pieces[] = {"", "..", "a", "..b", "cd", ". ", "..."};
    for (size_t i = 0; shortLines.size() < 2 * 1024 * 1024; ++i)
        shortLines.append(pieces[i % 7]).append("\r\n");
    BeginData(*client);
    client->Send(shortLines + ".\r\n");
    EXPECT_EQ(client->Reply(), "250 OK");
    auto [second, envelope2] = StoredMessage();
    // EXPECT_TRUE on == keeps a failure from printing megabytes of text.
    EXPECT_TRUE(WithoutReceivedLine(second, "client") == shortLines);
}

TEST_F(SMTPServerTest, RelayOnlyForTrustedOrAuthenticatedClients) {
    struct TCase {
        bool Trusted;
        bool Authenticate;
        std::string Path;
        std::string Expect;
    };
    // Local names match case-insensitively, and a bare postmaster is local; a domain that only
    // starts with office.local counts as remote.
    const std::vector<TCase> cases = {
        {false, false, "<alice@office.local>", "250 OK - Recipient <alice@office.local>"},
        {false, false, "<ALICE@Office.Local>", "250 OK - Recipient <ALICE@Office.Local>"},
        {false, false, "<postmaster>", "250 OK - Recipient <postmaster>"},
        {false, false, "<x@elsewhere.example>", "550 Relaying denied"},
        {false, false, "<x@office.local.elsewhere.example>", "550 Relaying denied"},
        {true, false, "<x@elsewhere.example>", "250 OK - Recipient <x@elsewhere.example>"},
        {false, true, "<x@elsewhere.example>", "250 OK - Recipient <x@elsewhere.example>"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path + (c.Trusted ? " trusted" : "") + (c.Authenticate ? " authenticated" : ""));
        Server->AuthRequired = c.Authenticate;
        bool trusted = c.Trusted;
        // The hook gets the client address as uint32_t; here it ignores the address and returns
        // the case's answer.
        Server->IsTrustedClient = [trusted](uint32_t) { return trusted; };
        Restart();
        auto client = Connect();
        EXPECT_EQ(client->Command("HELO client").substr(0, 3), "250");
        if (c.Authenticate) {
            EXPECT_EQ(client->Command("AUTH PLAIN " + EncodeBase64("\0alice\0"s + Password)),
                      "235 Authentication successful");
        }
        EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
        EXPECT_EQ(client->Command("RCPT TO:" + c.Path), c.Expect);
    }
    EXPECT_TRUE(LogHas("Отказано в пересылке на <x@elsewhere.example> клиенту [127.0.0.1]"));
}

TEST_F(SMTPServerTest, AuthExchanges) {
    // With login required, MAIL before AUTH gets 530, which is what mailRefused stands for.
    Server->AuthRequired = true;
    Restart();
    const std::string plainOk = EncodeBase64("\0alice\0"s + Password);
    const std::string plainBad = EncodeBase64("\0alice\0wrong"s);
    const std::string plainPrompt = "334 " + EncodeBase64("Send your data");
    const std::string userPrompt = "334 " + EncodeBase64("Username:");
    const std::string passwordPrompt = "334 " + EncodeBase64("Password:");
    const std::string ok = "235 Authentication successful";
    const std::string failed = "535 Authentication failed";
    const std::string aborted = "501 Authentication aborted";
    const std::string mailOk = "250 OK - mail from <joe@example.com>";
    const std::string mailRefused = "530 Authentication required";
    const std::string mail = "MAIL FROM:<joe@example.com>";
    // In these scenarios "*" aborts with 501, while bad base64 or a missing NUL fails with 535.
    // LOGIN with the user on the AUTH line skips the user prompt. A user name sent with padding
    // inside does not log alice in, even with the right password.
    const std::vector<std::vector<TStep>> scenarios = {
        {{mail, mailRefused}, {"AUTH PLAIN " + plainOk, ok}, {mail, mailOk}},
        {{"auth plain", plainPrompt}, {plainOk, ok}, {mail, mailOk}},
        {{"AUTH PLAIN " + plainBad, failed}, {mail, mailRefused}},
        {{"AUTH PLAIN", plainPrompt}, {"*", aborted}},
        {{"AUTH PLAIN", plainPrompt}, {"not base64!", failed}},
        {{"AUTH PLAIN " + EncodeBase64("alice"), failed}},
        {{"AUTH PLAIN =", failed}},
        {{"AUTH LOGIN", userPrompt}, {EncodeBase64("alice"), passwordPrompt}, {EncodeBase64(Password), ok}},
        {{"AUTH LOGIN " + EncodeBase64("alice"), passwordPrompt},
         {EncodeBase64(Password), ok},
         {mail, mailOk}},
        {{"AUTH LOGIN", userPrompt}, {"*", aborted}, {"NOOP", "250 OK"}},
        {{"AUTH LOGIN", userPrompt}, {EncodeBase64("alice"), passwordPrompt}, {"*", aborted}},
        {{"AUTH LOGIN", userPrompt},
         {EncodeBase64("alice"), passwordPrompt},
         {EncodeBase64("wrong"), failed}},
        {{"AUTH LOGIN", userPrompt}, {"YWxp=ZQ==", passwordPrompt}, {EncodeBase64(Password), failed}},
        {{"AUTH CRAM-MD5 " + EncodeBase64("alice 0123"), failed}, {"NOOP", "250 OK"}},
        {{"AUTH XOAUTH2", "504 Unrecognized authentication type"}},
        {{"AUTH", "501 Too few arguments"}},
        // A refused exchange after a success takes the authentication away; an aborted one does not.
        {{"AUTH PLAIN " + plainOk, ok}, {"AUTH PLAIN " + plainBad, failed}, {mail, mailRefused}},
        {{"AUTH PLAIN " + plainOk, ok}, {"AUTH LOGIN", userPrompt}, {"*", aborted}, {mail, mailOk}},
        {{"AUTH PLAIN " + plainOk, ok}, {"AUTH PLAIN !!!!", failed}, {mail, mailOk}},
    };
    for (size_t i = 0; i < scenarios.size(); ++i) {
        SCOPED_TRACE("scenario " + std::to_string(i));
        // Each scenario runs on a fresh connection, so no login carries over from the one before.
        auto client = Connect();
        EXPECT_EQ(client->Command("EHLO client").substr(0, 4), "250-");
        RunSteps(*client, scenarios[i]);
    }
    std::vector<std::string> identified = IdentifiedTexts();
    // After a successful login the Identified text becomes HELO name, "/", user name.
    EXPECT_NE(std::find(identified.begin(), identified.end(), "client/alice"), identified.end());
    // No password in any form reaches the log; the lines that carried one are masked.
    for (const std::string& line : LogLines()) {
        for (const std::string& secret : {Password, plainOk, EncodeBase64(Password)})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_TRUE(LogHas("AUTH PLAIN ********"));
    // Answers to the PLAIN prompt (3 scenarios) and to the password prompt (5) are logged masked.
    auto lines = LogLines();
    // Client lines in the log start with '>'; a masked answer ends in " ********" and carries no
    // AUTH verb.
    auto masked = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.front() == '>' && line.ends_with(" ********") && line.find("AUTH") == std::string::npos;
    });
    EXPECT_EQ(masked, 8);
}

TEST_F(SMTPServerTest, AuthMechanismsCanBeDisallowed) {
    Server->AuthPlainLogin = false;
    Server->AuthCramMD5 = false;
    Restart();
    // Nothing to offer and nothing required: the server does not know AUTH.
    auto open = Connect();
    // With no mechanism allowed and none required, EHLO leaves AUTH out and the verb is unknown
    // (500). Once login is required, AUTH is known but each mechanism gets 504 and MAIL stays 530.
    RunSteps(*open, {{"EHLO client", "250-office.local greets client\n250-SIZE 52428800\n250 8BITMIME"},
                     {"AUTH PLAIN " + EncodeBase64("\0alice\0"s + Password), "500 Command not recognized"}});
    Server->AuthRequired = true;
    Restart();
    auto client = Connect();
    RunSteps(*client,
             {{"EHLO client", "250-office.local greets client\n250-SIZE 52428800\n250 8BITMIME"},
              {"AUTH PLAIN " + EncodeBase64("\0alice\0"s + Password), "504 Unrecognized authentication type"},
              {"AUTH LOGIN", "504 Unrecognized authentication type"},
              {"AUTH CRAM-MD5", "504 Unrecognized authentication type"},
              {"MAIL FROM:<joe@example.com>", "530 Authentication required"}});
}

TEST_F(SMTPServerTest, CramMD5AnswersTheChallenge) {
    Server->AuthRequired = true;
    Restart();
    struct TCase {
        std::string Password;
        std::string Expect;
    };
    for (const TCase& c : std::vector<TCase>{{Password, "235 Authentication successful"},
                                             {"wrong", "535 Authentication failed"}}) {
        SCOPED_TRACE(c.Password);
        auto client = Connect();
        EXPECT_EQ(client->Command("EHLO client").substr(0, 4), "250-");
        std::string prompt = client->Command("AUTH CRAM-MD5");
        ASSERT_EQ(prompt.substr(0, 4), "334 ");
        std::string challenge;
        ASSERT_TRUE(DecodeBase64Strict(prompt.substr(4), challenge)) << prompt;
        EXPECT_TRUE(std::regex_match(challenge, std::regex("<\\d+\\.\\d+@office\\.local>"))) << challenge;
        std::string digest = LowerAscii(HMACMD5Hex(c.Password, challenge));
        // Spaces before the user name in the answer are accepted.
        EXPECT_EQ(client->Command(EncodeBase64("  alice " + digest)), c.Expect);
    }
}

TEST_F(SMTPServerTest, StoreFailuresAnswer451AndLeaveNothing) {
    Restart();
    auto client = Connect();
    EXPECT_EQ(client->Command("HELO client"), "250 office.local greets client");

    // The next message name is predictable: block its final name with a folder so the commit fails.
    std::string next = Domain->NewMessageName();
    IncBase36(next);
    std::filesystem::create_directories(Spool + next + ".msg/keep");
    BeginData(*client);
    client->Send("Subject: x\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(client->Reply(), "451 Requested action aborted: local error in processing");
    // Only the blocking folder remains, so no .inf or partial .msg is left behind.
    EXPECT_EQ(SpoolFiles(), std::vector<std::string>{next + ".msg"});
    EXPECT_EQ(client->Command("NOOP"), "250 OK");
    std::filesystem::remove_all(Spool + next + ".msg");

    // No spool folder to be had: refused before the client sends any data.
    test::WriteFileBytes(Dir / "blocker", "file");
    // The session reads the folder setting; the log lock orders this change against its reads.
    (void)LogLines();
    // The folder is assigned directly, not through SetFolder, so the running session sees the new
    // path.
    InboundStorage->Folder = Dir.Folder() + "blocker/in/";
    (void)LogLines();
    EXPECT_EQ(client->Command("MAIL FROM:<joe@example.com>"), "250 OK - mail from <joe@example.com>");
    EXPECT_EQ(client->Command("RCPT TO:<alice@office.local>"), "250 OK - Recipient <alice@office.local>");
    // With no spool folder, DATA is refused at once instead of with a 354.
    EXPECT_EQ(client->Command("DATA"), "451 Requested action aborted: local error in processing");
    EXPECT_EQ(client->Command("NOOP"), "250 OK");
    EXPECT_TRUE(LogHas("Ошибка: "));
}

TEST(SMTPReceivedLine, FormatsLocalTimeAndZone) {
    struct TCase {
        int Year, Month, Day, Hour, Minute, Second;
        long Offset;
        std::string Expect;
    };
    const std::string head =
        "Received: from client.example [10.1.2.3] by office.local [192.168.0.1] with ESMTP; ";
    const std::vector<TCase> cases = {
        {2004, 1, 5, 12, 34, 56, 3 * 3600, head + "Mon, 05 Jan 2004 12:34:56 +0300"},
        {1999, 12, 31, 23, 59, 59, 0, head + "Fri, 31 Dec 1999 23:59:59 +0000"},
        {2024, 2, 29, 0, 0, 0, -5 * 3600, head + "Thu, 29 Feb 2024 00:00:00 -0500"},
        {2023, 7, 9, 7, 8, 9, 5 * 3600 + 1800, head + "Sun, 09 Jul 2023 07:08:09 +0530"},
        {2023, 6, 3, 18, 0, 1, -(9 * 3600 + 1800), head + "Sat, 03 Jun 2023 18:00:01 -0930"},
        {2030, 10, 1, 9, 15, 0, 12 * 3600 + 45 * 60, head + "Tue, 01 Oct 2030 09:15:00 +1245"},
        {2000, 3, 1, 1, 2, 3, -30 * 60, head + "Wed, 01 Mar 2000 01:02:03 -0030"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Expect);
        TMvLocalTime time;
        // Only the date and time fields are set; timegm normalises them and fills in tm_wday.
        time.Tm.tm_year = c.Year - 1900;
        time.Tm.tm_mon = c.Month - 1;
        time.Tm.tm_mday = c.Day;
        time.Tm.tm_hour = c.Hour;
        time.Tm.tm_min = c.Minute;
        time.Tm.tm_sec = c.Second;
        ::timegm(&time.Tm); // fills in the weekday
        // The offset is in seconds: 5*3600+1800 = 19800 gives +0530, and -30*60 gives -0030, so
        // the sign is kept even with zero hours.
        time.GmtOffsetSeconds = c.Offset;
        EXPECT_EQ(
            TMvSMTPServer::MakeReceivedLine("client.example", 0x0A010203, "office.local", 0xC0A80001, time),
            c.Expect);
    }
    TMvLocalTime time;
    // Year 104 is 2004 and tm_mon 0 is January; an empty HELO name leaves two spaces, and address
    // 0 prints as 0.0.0.0.
    time.Tm.tm_year = 104;
    time.Tm.tm_mday = 5;
    ::timegm(&time.Tm);
    EXPECT_EQ(TMvSMTPServer::MakeReceivedLine("", 0x7F000001, "x.y", 0, time),
              "Received: from  [127.0.0.1] by x.y [0.0.0.0] with ESMTP; Mon, 05 Jan 2004 00:00:00 +0000");
}

TEST(SMTPServerSettings, DescribeRoundTripsRecords) {
    TMvSMTPServer original;
    original.Port = 2525;
    // A negative timeout must come back unchanged through save and load.
    original.TimeOut = -300000;
    original.AuthRequired = true;
    original.AuthPlainLogin = false;
    original.AuthCramMD5 = false;
    TMvStream stream;
    original.SaveToStream(stream);
    stream.Seek(0);
    TMvSMTPServer loaded;
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.Port, 2525);
    EXPECT_EQ(loaded.TimeOut, -300000);
    EXPECT_TRUE(loaded.AuthRequired);
    EXPECT_FALSE(loaded.AuthPlainLogin);
    EXPECT_FALSE(loaded.AuthCramMD5);
    TMvSMTPServer fresh;
    // A fresh server defaults to port 25, a 600000 timeout, no required login and both mechanisms
    // allowed.
    EXPECT_EQ(fresh.Port, 25);
    EXPECT_EQ(fresh.TimeOut, 600000);
    EXPECT_FALSE(fresh.AuthRequired);
    EXPECT_TRUE(fresh.AuthPlainLogin);
    EXPECT_TRUE(fresh.AuthCramMD5);
}

} // namespace
} // namespace mv
