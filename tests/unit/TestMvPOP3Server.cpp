/*
 * Drives the POP3 server end to end over loopback. The fixture creates an "admin" account whose
 * message and envelope files live in a temporary folder, starts the server on a port it reads
 * back, and collects log lines and "identified" session events under one mutex. TPop3Client writes
 * raw command lines and reads replies either as lines or as an exact byte count, so each test can
 * compare the wire traffic with the stored files. Accounts, messages and server settings are set
 * up before StartServer runs or restarts the server. Checks on the log or on files a session
 * writes as it ends come only after WaitForNoSessions.
 */
#include "net/server/MvPOP3Server.h"

#include "MvLineClient.h"
#include "MvTestUtil.h"
#include "base/MvGlobal.h"
#include "codec/MvMD5.h"
#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "platform/MvFiles.h"
#include "platform/MvSocket.h"
#include "platform/MvTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WaitMs;
using test::WriteFileBytes;
using TLines = std::vector<std::string>;

constexpr const char* Password = "s3cr3t-Pw";

// A POP3 client over loopback that reads exactly what the server sends. Every wait is bounded;
// a closed connection shows up as the line "<closed>".
class TPop3Client {
public:
    // If the connect fails, the failure is recorded and FConnection stays null. After that, Send
    // asserts and returns, and Fill returns false, so reads yield test::Closed.
    explicit TPop3Client(int port) {
        std::string error;
        FConnection = TMvConnection::Connect("127.0.0.1", port, WaitMs, error);
        EXPECT_TRUE(FConnection) << error;
    }

    // ASSERT_TRUE leaves only Send itself. The calling test carries on and fails at the next read.
    void Send(const std::string& line) {
        ASSERT_TRUE(FConnection);
        EXPECT_TRUE(FConnection->Write(line + "\r\n", WaitMs)) << line;
    }
    // Suits commands whose reply is one line. For multi-line replies, the caller follows with
    // Multiline().
    std::string Command(const std::string& line) {
        Send(line);
        return Line();
    }

    // Returns a complete line from the buffer when one is there, and otherwise reads more. It
    // returns test::Closed when the connection ended, and also after a timed-out read, which Fill
    // has already failed.
    std::string Line() {
        for (;;) {
            if (std::optional<std::string> line = test::TakeLine(FBuffer))
                return *line;
            if (!Fill())
                return test::Closed;
        }
    }

    // The lines of a multi-line reply up to, not including, the "." that ends it.
    TLines Multiline() {
        TLines lines;
        // Lines come back exactly as sent. A stuffed line such as "..b2" stays "..b2", which is
        // what the TOP tests expect.
        for (std::string line = Line(); line != "."; line = Line()) {
            if (line == test::Closed) {
                ADD_FAILURE() << "connection closed inside a multi-line reply";
                break;
            }
            lines.push_back(line);
        }
        return lines;
    }

    // Reads until count bytes are buffered or the connection ends. In the second case it returns
    // fewer bytes, and the caller's comparison with the stored file fails.
    std::string Bytes(size_t count) {
        while (FBuffer.size() < count && Fill()) {
        }
        std::string bytes = FBuffer.substr(0, count);
        FBuffer.erase(0, bytes.size());
        return bytes;
    }

    // True when the server closed the connection; rest gets whatever it sent before that.
    bool ClosedByServer(std::string& rest) {
        // Drains everything the server sends until Fill stops. FEnded becomes true only on a real
        // close, not on a timeout, so a server that stays silent and open gives false here.
        while (Fill()) {
        }
        rest = std::move(FBuffer);
        FBuffer.clear();
        return FEnded;
    }
    // For a close that should follow a reply with no extra bytes, such as after QUIT or a refused
    // login.
    bool ClosedByServer() {
        std::string rest;
        bool closed = ClosedByServer(rest);
        EXPECT_EQ(rest, "");
        return closed;
    }

    // Filled by the fixture's Connect, so a client's next Line() is the reply to its first
    // command.
    std::string Greeting;

private:
    // False when the connection ended (or nothing came within the wait, which fails the test).
    bool Fill() {
        // Each call waits at most WaitMs for one read. Once the connection has ended, no further
        // reads are tried.
        if (!FConnection || FEnded)
            return false;
        char chunk[65536];
        size_t received = 0;
        TMvReadStatus status = FConnection->Read(chunk, sizeof chunk, WaitMs, received);
        if (status == TMvReadStatus::Data) {
            FBuffer.append(chunk, received);
            return true;
        }
        EXPECT_NE(status, TMvReadStatus::TimedOut) << "no reply from the server";
        // A timeout fails the test above but leaves FEnded false. Any other non-data status marks
        // the connection as ended.
        FEnded = status != TMvReadStatus::TimedOut;
        return false;
    }

    std::unique_ptr<TMvConnection> FConnection;
    std::string FBuffer;
    bool FEnded = false;
};

// A minimal message: two header lines, the blank line, then the body, all with CRLF line ends.
std::string Message(const std::string& subject, const std::string& body) {
    return "Subject: " + subject + "\r\nFrom: <a@office.local>\r\n\r\n" + body;
}

// One account "admin" with three messages, a running server on a free port, and every log line
// collected. Accounts and server settings are changed only while no server runs, so the session
// threads started afterwards see them whole.
class MvPOP3ServerTest : public ::testing::Test {
protected:
    // The account count and log level are saved so TearDown can restore them. The server starts
    // last, after the account and its messages exist, so no session can see them half made.
    void SetUp() override {
        FAccountsBefore = AccountManager->AccountCount();
        FLogLevel = Log->GetLevel();
        Log->SetLevel(llDetail);
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            std::lock_guard lock(FLogLock);
            FLogLines.push_back(line);
        });
        Admin = &AddAccount("admin");
        UseMessages({Message("one", "first\r\n"), Message("two", "second body\r\nline 2\r\n"),
                     Message("three", "third\r\n..dotted\r\nlast\r\n")});
        StartServer();
    }

    // The server is destroyed first so that no session thread is still logging or touching
    // accounts while the subscription ends and the accounts are removed. Accounts added beyond the
    // saved count are deleted from the end.
    void TearDown() override {
        Server.reset();
        LogSubscription.Reset();
        Log->SetLevel(FLogLevel);
        while (AccountManager->Accounts.Count() > FAccountsBefore)
            AccountManager->Accounts.Delete(AccountManager->Accounts.Count() - 1);
    }

    // Any running server is destroyed before a new one is made, so each case in a loop gets a
    // fresh server with its own settings. Port 0 lets the system choose the port, which Connect
    // reads back through BoundPort. configure runs before Start, so changed Allow flags apply from
    // the first session. Identified events arrive on session threads, which is why they are stored
    // under FLogLock.
    void StartServer(const std::function<void(TMvPOP3Server&)>& configure = {}) {
        Server.reset();
        Server = std::make_unique<TMvPOP3Server>();
        Server->Port = 0;
        Server->TimeOut = 60000;
        IdentifySubscription = Server->SessionEvents.Subscribe([this](const TMvSessionEvent& event) {
            if (event.Change != TMvSessionChange::Identified)
                return;
            std::lock_guard lock(FLogLock);
            Identified.push_back(event.Text);
        });
        if (configure)
            configure(*Server);
        Server->Start();
        ASSERT_TRUE(Server->IsActive());
    }

    // Each account gets a folder named after it inside the temporary directory, and the same fixed
    // password.
    TMvAccount& AddAccount(const std::string& name) {
        TMvAccount& account = AccountManager->AddAccount();
        account.MailboxName = name;
        account.Password = Password;
        account.Mailbox->Folder = Dir.Folder() + name + "/";
        ForceFolder(account.Mailbox->Folder);
        return account;
    }

    // Replaces the admin mailbox's messages; each gets an envelope beside it.
    void UseMessages(const TLines& texts) {
        // The admin folder is emptied first, so only these messages exist. For three texts the
        // files are 00100001, 00100002 and 00100003, each as .msg plus an .inf envelope. Their
        // first eight characters are what the UIDL checks expect.
        std::filesystem::remove_all(Dir / "admin");
        ForceFolder(Folder());
        for (size_t i = 0; i < texts.size(); ++i) {
            std::string base = "0010000" + std::to_string(i + 1);
            WriteFileBytes(Folder() + base + ".msg", texts[i]);
            WriteFileBytes(Folder() + base + ".inf", "a@office.local\r\nadmin@office.local\r\n");
        }
    }

    std::string Folder() const { return Dir.Folder() + "admin/"; }
    // Message files in the order the mailbox lists them: position i is message number i + 1.
    TLines Order() const {
        TLines names;
        // Tests work out message numbers from this list instead of assuming that files are listed
        // in the order they were written.
        for (const TMvDirEntry& entry : ListFiles(Folder(), ".msg"))
            names.push_back(entry.Name);
        std::sort(names.begin(), names.end(), MessageNameBefore);
        return names;
    }
    // number is 1-based like POP3 message numbers, and at() throws for a number past the end.
    std::string FileOf(int number) const { return Folder() + Order().at(static_cast<size_t>(number - 1)); }
    // The size in octets as a decimal string, built from the stored file, which is what STAT, LIST
    // and the RETR reply report.
    std::string Size(int number) const { return std::to_string(ReadFileBytes(FileOf(number)).size()); }

    TPop3Client Connect() {
        TPop3Client client(Server->BoundPort());
        client.Greeting = client.Line();
        return client;
    }
    // Only the start of the PASS reply is checked, because the message count and octet total
    // depend on each test's messages.
    TPop3Client LoggedIn(const std::string& user = "admin") {
        TPop3Client client = Connect();
        EXPECT_EQ(client.Command("USER " + user), "+OK name accepted");
        std::string reply = client.Command(std::string("PASS ") + Password);
        EXPECT_EQ(reply.rfind("+OK " + user + "'s maildrop has ", 0), 0u) << reply;
        return client;
    }

    // Polls every 5 ms for up to 20 seconds. Sessions that end on their own after QUIT or a lost
    // connection may still be writing the log or releasing the mailbox when the client returns.
    void WaitForNoSessions() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Server->SessionCount() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(Server->SessionCount(), 0u);
    }

    // Returns a copy taken under the lock, so callers can iterate while session threads keep
    // logging.
    TLines LogLines() {
        std::lock_guard lock(FLogLock);
        return FLogLines;
    }
    bool LogHas(const std::string& text) {
        for (const std::string& line : LogLines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    TempDir Dir{"mvpop3"};
    TMvAccount* Admin = nullptr;
    std::unique_ptr<TMvPOP3Server> Server;
    TMvSubscription IdentifySubscription;
    TLines Identified;

private:
    size_t FAccountsBefore = 0;
    uint8_t FLogLevel = llDetail;
    std::mutex FLogLock;
    TLines FLogLines;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// A plain TMvPOP3Server outside the fixture. It checks the defaults, then saves non-default
// values, including a negative TimeOut, and loads them into a second instance.
TEST_F(MvPOP3ServerTest, SettingsAndRecords) {
    TMvPOP3Server fresh;
    EXPECT_EQ(fresh.Port, 110);
    EXPECT_EQ(fresh.TimeOut, 600000);
    EXPECT_EQ(fresh.ProtocolName, "POP3");
    EXPECT_EQ(fresh.LogSource, lsPOP3Server);
    EXPECT_TRUE(fresh.AllowUserPass);
    EXPECT_TRUE(fresh.AllowAPOP);

    fresh.Port = 1110;
    fresh.TimeOut = -5;
    fresh.AllowUserPass = false;
    fresh.AllowAPOP = false;
    TMvStream stream;
    fresh.SaveToStream(stream);
    stream.Seek(0);
    TMvReader reader(stream);
    // Each of record ids 1 to 4 must have a non-negative index in the saved stream, that is, be
    // present.
    for (int id = 1; id <= 4; ++id)
        EXPECT_GE(reader.Index[static_cast<size_t>(id)], 0) << "record " << id;

    TMvPOP3Server loaded;
    stream.Seek(0);
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.Port, 1110);
    EXPECT_EQ(loaded.TimeOut, -5);
    EXPECT_FALSE(loaded.AllowUserPass);
    EXPECT_FALSE(loaded.AllowAPOP);
}

TEST_F(MvPOP3ServerTest, GreetingCarriesTimestampWithTodaysDayNumber) {
    // OLE dates count from 30 December 1899, which is day 693594 counted from 1 January of year 1.
    auto today = [] { return std::to_string(static_cast<int64_t>(std::floor(NowDateTime())) + 693594); };
    std::string before = today();
    TPop3Client client = Connect();
    std::string after = today();

    std::smatch match;
    ASSERT_TRUE(std::regex_match(client.Greeting, match,
                                 std::regex(R"(\+OK Mervane POP3 server ready <(\d+)\.(\d+)@(.+)>)")))
        << client.Greeting;
    EXPECT_EQ(match[3].str(), Domain->Name);
    std::string dayAndMs = match[2].str();
    // The second part of the stamp is the day number followed directly by the milliseconds of that
    // day. For example, day 700000 and 12345 ms give 70000012345. Whichever day value prefixes it
    // is stripped, and the rest must be a value below one day in milliseconds.
    const std::string& day = dayAndMs.rfind(before, 0) == 0 ? before : after;
    ASSERT_EQ(dayAndMs.rfind(day, 0), 0u) << dayAndMs;
    std::string ms = dayAndMs.substr(day.size());
    ASSERT_FALSE(ms.empty());
    EXPECT_LT(std::stoll(ms), 86400000);
    EXPECT_EQ(client.Command("QUIT"), "+OK Mervane POP3 server signing off");
    EXPECT_TRUE(client.ClosedByServer());
}

// Each case uses a new connection, so the session state starts fresh. Every case ends with a
// lower-case "quit", which also shows that commands match regardless of case.
TEST_F(MvPOP3ServerTest, CommandsOutsideTheirStateAndMalformedLines) {
    struct TStep {
        std::string Send, Expect;
    };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
    };
    const std::string bad = "-ERR bad sequence of commands";
    const std::vector<TCase> cases = {
        {"USER twice", {{"USER admin", "+OK name accepted"}, {"USER other", bad}}},
        {"APOP after USER", {{"USER admin", "+OK name accepted"}, {"APOP admin 0123", bad}}},
        {"NOOP before login", {{"NOOP", bad}}},
        {"STAT before login", {{"STAT", bad}}},
        {"RETR before login", {{"RETR 1", bad}}},
        {"PASS before USER", {{"PASS x", bad}}},
        {"state checked before arguments", {{"PASS", bad}}},
        {"too few arguments", {{"USER", "-ERR too few arguments"}, {"APOP admin", "-ERR too few arguments"}}},
        {"unknown command", {{"XYZZ", "-ERR invalid command"}, {"", "-ERR invalid command"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPop3Client client = Connect();
        for (const TStep& step : c.Steps)
            EXPECT_EQ(client.Command(step.Send), step.Expect) << step.Send;
        EXPECT_EQ(client.Command("quit"), "+OK Mervane POP3 server signing off");
        EXPECT_TRUE(client.ClosedByServer());
    }
    // None of these sessions logged in, so the admin mailbox was never loaded.
    EXPECT_FALSE(Admin->Mailbox->IsLoaded());
}

// Every refused login must get the same "-ERR access denied" and a closed connection. USER must
// answer "+OK name accepted" even for an unknown or blocked account, so the reply reveals nothing
// about which part was wrong.
TEST_F(MvPOP3ServerTest, RefusedLoginsLookAlikeAndCloseTheConnection) {
    struct TCase {
        const char* Name;
        std::function<void(TMvPOP3Server&)> Configure;
        std::function<TLines(const std::string& timestamp)> Script;
    };
    auto userPass = [](std::string user, std::string password) {
        return [=](const std::string&) { return TLines{"USER " + user, "PASS " + password}; };
    };
    auto apop = [](std::string user, std::string password) {
        return [=](const std::string& timestamp) {
            return TLines{"APOP " + user + " " + MD5HexStr(timestamp + password)};
        };
    };
    // An account with POP3 switched off but a correct password, to check that the flag alone
    // refuses the login.
    TMvAccount& blocked = AddAccount("blocked");
    blocked.POP3Allowed = false;
    const std::vector<TCase> cases = {
        {"wrong password", {}, userPass("admin", "wrong")},
        {"password in other case", {}, userPass("admin", "S3CR3T-PW")},
        {"unknown user", {}, userPass("nobody", Password)},
        {"POP3 switched off for the account", {}, userPass("blocked", Password)},
        {"USER/PASS not allowed", [](TMvPOP3Server& s) { s.AllowUserPass = false; },
         userPass("admin", Password)},
        {"APOP with a wrong digest", {}, apop("admin", "wrong")},
        {"APOP for an account without POP3", {}, apop("blocked", Password)},
        {"APOP not allowed", [](TMvPOP3Server& s) { s.AllowAPOP = false; }, apop("admin", Password)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The server restarts for every case, so the Allow flag set by one case does not carry
        // into the next.
        StartServer(c.Configure);
        TPop3Client client = Connect();
        // The timestamp runs from "<" to the end of the greeting, including the closing ">", which
        // the greeting test shows is its last character.
        std::string timestamp = client.Greeting.substr(client.Greeting.find('<'));
        TLines script = c.Script(timestamp);
        // Every line before the last is a USER, which must be accepted. Only the final PASS or
        // APOP is refused.
        for (size_t i = 0; i + 1 < script.size(); ++i)
            EXPECT_EQ(client.Command(script[i]), "+OK name accepted");
        EXPECT_EQ(client.Command(script.back()), "-ERR access denied");
        EXPECT_TRUE(client.ClosedByServer());
        EXPECT_FALSE(Admin->Mailbox->IsLoaded());
    }
    // No refused session raised an "identified" event.
    EXPECT_TRUE(Identified.empty());
}

TEST_F(MvPOP3ServerTest, ApopLoginWithTheGreetingsTimestamp) {
    // The digest is accepted in either case of hex letters.
    for (bool lowerCase : {false, true}) {
        SCOPED_TRACE(lowerCase ? "lower-case digest" : "upper-case digest");
        TPop3Client client = Connect();
        std::string timestamp = client.Greeting.substr(client.Greeting.find('<'));
        std::string digest = MD5HexStr(timestamp + Password);
        if (lowerCase)
            digest = LowerAscii(digest);
        // The octet total is the sum of the three stored file sizes.
        EXPECT_EQ(client.Command("APOP admin " + digest),
                  "+OK admin's maildrop has 3 messages (" +
                      std::to_string(std::stoll(Size(1)) + std::stoll(Size(2)) + std::stoll(Size(3))) +
                      " octets)");
        EXPECT_EQ(client.Command("NOOP"), "+OK");
        EXPECT_EQ(client.Command("QUIT"), "+OK Mervane POP3 server signing off (3 messages left)");
        EXPECT_TRUE(client.ClosedByServer());
    }
}

TEST_F(MvPOP3ServerTest, LoginIgnoresNameCaseAndRepliesWithTheNameAsWritten) {
    double before = NowDateTime();
    TPop3Client client = Connect();
    // The account is found regardless of name case. The reply, the "identified" event and the lock
    // message echo the name exactly as the client wrote it.
    EXPECT_EQ(client.Command("USER ADMIN"), "+OK name accepted");
    // Only the first word is the password.
    EXPECT_EQ(client.Command(std::string("PASS ") + Password + " trailing words"),
              "+OK ADMIN's maildrop has 3 messages (" +
                  std::to_string(std::stoll(Size(1)) + std::stoll(Size(2)) + std::stoll(Size(3))) +
                  " octets)");
    // A successful login stamps LastAccess with a time between the start of the test and now.
    EXPECT_GE(Admin->LastAccess.load(), before);
    EXPECT_LE(Admin->LastAccess.load(), NowDateTime());
    EXPECT_TRUE(Admin->Mailbox->IsLoaded());
    EXPECT_EQ(client.Command("QUIT"), "+OK Mervane POP3 server signing off (3 messages left)");
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_FALSE(Admin->Mailbox->IsLoaded());
    WaitForNoSessions();
    // The event carries the name as typed, "ADMIN", not the stored "admin".
    EXPECT_EQ(Identified, TLines{"ADMIN"});
}

TEST_F(MvPOP3ServerTest, SecondSessionFindsTheMailboxLocked) {
    TPop3Client first = LoggedIn();
    TPop3Client second = Connect();
    EXPECT_EQ(second.Command("USER Admin"), "+OK name accepted");
    // The refused session names the mailbox as this client typed it.
    EXPECT_EQ(second.Command(std::string("PASS ") + Password), "-ERR mailbox Admin already locked");
    EXPECT_TRUE(second.ClosedByServer());

    // The refused session must not have released the first one's lock.
    EXPECT_TRUE(Admin->Mailbox->IsLoaded());
    EXPECT_EQ(first.Command("STAT").rfind("+OK 3 ", 0), 0u);
    EXPECT_EQ(first.Command("QUIT"), "+OK Mervane POP3 server signing off (3 messages left)");
    EXPECT_TRUE(first.ClosedByServer());

    // A new login succeeds once the first session has quit, so QUIT released the lock.
    TPop3Client third = LoggedIn();
    EXPECT_EQ(third.Command("QUIT"), "+OK Mervane POP3 server signing off (3 messages left)");
}

TEST_F(MvPOP3ServerTest, DeletedMessageKeepsItsNumberAndIsHiddenUntilRset) {
    TPop3Client client = LoggedIn();
    std::string size1 = Size(1), size3 = Size(3);
    std::string both = std::to_string(std::stoll(size1) + std::stoll(size3));
    std::string all = std::to_string(std::stoll(size1) + std::stoll(Size(2)) + std::stoll(size3));
    // UIDs are the first eight characters of each file name.
    std::string uid1 = Order()[0].substr(0, 8), uid3 = Order()[2].substr(0, 8);

    // A second DELE of the same message is refused. STAT, LIST and UIDL then leave it out, but
    // message 3 keeps number 3.
    EXPECT_EQ(client.Command("DELE 2"), "+OK message 2 deleted");
    EXPECT_EQ(client.Command("DELE 2"), "-ERR message 2 already deleted");
    EXPECT_EQ(client.Command("STAT"), "+OK 2 " + both);
    EXPECT_EQ(client.Command("LIST"), "+OK 2 messages (" + both + " octets)");
    EXPECT_EQ(client.Multiline(), (TLines{"1 " + size1, "3 " + size3}));
    EXPECT_EQ(client.Command("LIST 3"), "+OK 3 " + size3);
    EXPECT_EQ(client.Command("UIDL"), "+OK");
    EXPECT_EQ(client.Multiline(), (TLines{"1 " + uid1, "3 " + uid3}));
    EXPECT_EQ(client.Command("UIDL 3"), "+OK 3 " + uid3);

    // The reply is the stored file byte for byte, followed by the terminator line.
    EXPECT_EQ(client.Command("RETR 3"), "+OK " + size3 + " octets");
    EXPECT_EQ(client.Bytes(std::stoul(size3)), ReadFileBytes(FileOf(3)));
    EXPECT_EQ(client.Line(), ".");
    // TOP with 0 body lines gives the header lines and the blank line that ends them.
    EXPECT_EQ(client.Command("TOP 3 0"), "+OK");
    std::string stored3 = ReadFileBytes(FileOf(3));
    EXPECT_EQ(client.Multiline(),
              (TLines{stored3.substr(0, stored3.find("\r\n")), "From: <a@office.local>", ""}));

    for (const char* command : {"RETR 2", "LIST 2", "TOP 2 0", "UIDL 2"})
        EXPECT_EQ(client.Command(command), "-ERR no such message, message deleted") << command;
    // 0, signs, trailing or hex characters and a value too large for any integer all count as no
    // such message. The "2 messages" count leaves out the deleted one.
    for (const char* command : {"RETR 4", "RETR 0", "RETR -1", "RETR +1", "RETR 1x", "RETR 0x1",
                                "RETR 99999999999999999999", "LIST 4", "DELE 4", "TOP 4 1", "UIDL 4"})
        EXPECT_EQ(client.Command(command), "-ERR no such message, only 2 messages in maildrop") << command;
    // A leading zero is accepted, so "01" means message 1.
    EXPECT_EQ(client.Command("RETR 01"), "+OK " + size1 + " octets");
    client.Bytes(std::stoul(size1));
    EXPECT_EQ(client.Line(), ".");

    // RSET unmarks message 2, so the count and octet total return to all three. QUIT then removes
    // nothing.
    EXPECT_EQ(client.Command("RSET"), "+OK maildrop has 3 messages (" + all + " octets)");
    EXPECT_EQ(client.Command("LIST"), "+OK 3 messages (" + all + " octets)");
    EXPECT_EQ(client.Multiline().size(), 3u);
    EXPECT_EQ(client.Command("QUIT"), "+OK Mervane POP3 server signing off (3 messages left)");
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(Order().size(), 3u);
}

TEST_F(MvPOP3ServerTest, QuitDeletesMarkedMessagesWithTheirEnvelopes) {
    TLines order = Order();
    TPop3Client client = LoggedIn();
    EXPECT_EQ(client.Command("DELE 1"), "+OK message 1 deleted");
    EXPECT_EQ(client.Command("DELE 3"), "+OK message 3 deleted");
    EXPECT_EQ(client.Command("QUIT"), "+OK Mervane POP3 server signing off (1 messages left)");
    EXPECT_TRUE(client.ClosedByServer());
    // The removed messages lose both their .msg and their .inf envelope. The kept message keeps
    // both.
    for (size_t i : {0u, 2u}) {
        EXPECT_FALSE(PathExists(Folder() + order[i]));
        EXPECT_FALSE(PathExists(Folder() + ChangeFileExt(order[i], ".inf")));
    }
    EXPECT_EQ(Order(), TLines{order[1]});
    EXPECT_TRUE(PathExists(Folder() + ChangeFileExt(order[1], ".inf")));
    EXPECT_FALSE(Admin->Mailbox->IsLoaded());
}

TEST_F(MvPOP3ServerTest, LostConnectionDeletesNothingAndReleasesTheLock) {
    TLines order = Order();
    {
        TPop3Client client = LoggedIn();
        EXPECT_EQ(client.Command("DELE 1"), "+OK message 1 deleted");
        EXPECT_EQ(client.Command("DELE 2"), "+OK message 2 deleted");
    }
    WaitForNoSessions();
    // Deletions marked before the connection was lost are not carried out, every envelope stays,
    // and the lock is released so a new login works.
    EXPECT_EQ(Order(), order);
    for (const std::string& name : order)
        EXPECT_TRUE(PathExists(Folder() + ChangeFileExt(name, ".inf")));
    EXPECT_FALSE(Admin->Mailbox->IsLoaded());
    EXPECT_TRUE(LogHas("Ошибка: Соединение разорвано"));

    TPop3Client again = LoggedIn();
    EXPECT_EQ(again.Command("STAT").rfind("+OK 3 ", 0), 0u);
}

// Message 2 becomes a directory, so removing it fails at QUIT. Message 1 is still removed, and
// message 3, which was never marked, stays.
TEST_F(MvPOP3ServerTest, QuitReportsAMessageThatCouldNotBeRemoved) {
    TLines order = Order();
    TPop3Client client = LoggedIn();
    EXPECT_EQ(client.Command("DELE 1"), "+OK message 1 deleted");
    EXPECT_EQ(client.Command("DELE 2"), "+OK message 2 deleted");
    // A directory in place of message 2 cannot be unlinked, even by root.
    std::filesystem::remove(Folder() + order[1]);
    std::filesystem::create_directories(Folder() + order[1] + "/keep");
    EXPECT_EQ(client.Command("QUIT"), "-ERR some deleted messages not removed");
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_FALSE(PathExists(Folder() + order[0]));
    EXPECT_TRUE(PathExists(Folder() + order[2]));
    EXPECT_FALSE(Admin->Mailbox->IsLoaded());
}

TEST_F(MvPOP3ServerTest, RetrSendsTheStoredBytesUnchanged) {
    std::string big;
    // Builds about 1 MiB of 998-character lines from bytes 32 to 255. Every seventh line starts
    // with "..".
    for (int line = 0; big.size() < 1024 * 1024; ++line) {
        if (line % 7 == 0)
            big += "..";
        for (int i = 0; i < 998; ++i)
            big += static_cast<char>(32 + (line * 31 + i) % 224); // all bytes except controls
        big += "\r\n";
    }
    // Covers dotted lines, 8-bit and control bytes, and a message whose body is empty.
    const TLines texts = {
        Message("dots and 8 bits", "..leading dot\r\n.\xD0\x9F\xD1\x80\xD0\xB8\r\n\xFF\x80\x01 raw\r\n"),
        Message("big", big),
        Message("empty body", ""),
    };
    UseMessages(texts);
    TPop3Client client = LoggedIn();
    for (int number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        std::string stored = ReadFileBytes(FileOf(number));
        EXPECT_EQ(client.Command("RETR " + std::to_string(number)),
                  "+OK " + std::to_string(stored.size()) + " octets");
        // Reading exactly the stored size and then a lone "." shows the server sends the file
        // unchanged, with nothing inserted or removed.
        EXPECT_EQ(client.Bytes(stored.size()), stored);
        EXPECT_EQ(client.Line(), ".");
    }
    EXPECT_EQ(client.Command("NOOP"), "+OK");
    // The message content is not logged, only the dialogue.
    EXPECT_FALSE(LogHas("leading dot"));
}

TEST_F(MvPOP3ServerTest, RetrEndsAFileWithoutFinalLineEndBeforeTheTerminator) {
    UseMessages({"Subject: foreign\r\n\r\nno line end", ""});
    TPop3Client client = LoggedIn();
    for (int number = 1; number <= 2; ++number) {
        SCOPED_TRACE(number);
        std::string stored = ReadFileBytes(FileOf(number));
        EXPECT_EQ(client.Command("RETR " + std::to_string(number)),
                  "+OK " + std::to_string(stored.size()) + " octets");
        // Stored data that does not end in a line break gets CRLF before ".\r\n". "...no line end"
        // goes out as "...no line end\r\n.\r\n", and an empty file gives only ".\r\n".
        std::string expected = stored.empty() ? ".\r\n" : stored + "\r\n.\r\n";
        EXPECT_EQ(client.Bytes(expected.size()), expected);
    }
    EXPECT_EQ(client.Command("NOOP"), "+OK");
}

TEST_F(MvPOP3ServerTest, TopSendsHeaderAndRequestedBodyLines) {
    const std::string header = "Subject: top\r\nFrom: <a@office.local>\r\n\r\n";
    // Message 2 has no blank line, message 3 uses bare LF line ends, and message 4 ends without a
    // line break.
    UseMessages({header + "b1\r\n..b2\r\nb3\r\n", "A: 1\r\nB: 2\r\n", "A: 1\nB: 2\n\nbody 1\nbody 2\n",
                 "A: 1\r\n\r\nlast line without end"});
    const TLines head = {"Subject: top", "From: <a@office.local>", ""};
    auto with = [&](TLines extra) {
        TLines lines = head;
        lines.insert(lines.end(), extra.begin(), extra.end());
        return lines;
    };
    struct TCase {
        int MessageIndex;
        std::string Count;
        TLines Expect;
    };
    // Counts that are not numbers or are negative give the header only. A count beyond the body
    // gives the whole body. Without a blank line, every line is header. LF-only lines are split
    // like CRLF lines.
    const std::vector<TCase> cases = {
        {0, "0", head},
        {0, "2", with({"b1", "..b2"})},
        {0, "100", with({"b1", "..b2", "b3"})},
        {0, "x", head},
        {0, "-1", head},
        {1, "5", {"A: 1", "B: 2"}},
        {2, "1", {"A: 1", "B: 2", "", "body 1"}},
        {3, "9", {"A: 1", "", "last line without end"}},
    };
    TLines order = Order();
    TPop3Client client = LoggedIn();
    for (const TCase& c : cases) {
        // Find the number under which this message is listed.
        std::string base = "0010000" + std::to_string(c.MessageIndex + 1) + ".msg";
        int number = static_cast<int>(std::find(order.begin(), order.end(), base) - order.begin()) + 1;
        std::string command = "TOP " + std::to_string(number) + " " + c.Count;
        SCOPED_TRACE(command + " of message " + base);
        EXPECT_EQ(client.Command(command), "+OK");
        EXPECT_EQ(client.Multiline(), c.Expect);
    }
    // TOP lines are part of the logged dialogue.
    EXPECT_TRUE(LogHas("Subject: top"));
}

// Message 2 is marked deleted and then the file of message 1 is removed. The server must close
// without sending any reply, log the error with the file's path, release the lock, and keep
// message 2, because the deletion was never committed.
TEST_F(MvPOP3ServerTest, VanishedMessageFileEndsTheSessionWithoutAHalfReply) {
    for (const char* command : {"RETR 1", "TOP 1 0"}) {
        SCOPED_TRACE(command);
        UseMessages({Message("a", "x\r\n"), Message("b", "y\r\n")});
        TLines order = Order();
        TPop3Client client = LoggedIn();
        EXPECT_EQ(client.Command("DELE 2"), "+OK message 2 deleted");
        std::filesystem::remove(Folder() + order[0]);
        client.Send(command);
        std::string rest;
        EXPECT_TRUE(client.ClosedByServer(rest));
        EXPECT_EQ(rest, "");
        WaitForNoSessions();
        EXPECT_TRUE(LogHas("Ошибка: " + Folder() + order[0]));
        EXPECT_FALSE(Admin->Mailbox->IsLoaded());
        EXPECT_TRUE(PathExists(Folder() + order[1]));
    }
}

// A whole-mailbox listing goes out in large blocks: one far longer than a block arrives whole and
// in order, and every line of it is still logged, in the order sent.
TEST_F(MvPOP3ServerTest, ALongListingArrivesWholeAndEveryLineIsLogged) {
    // File names 10000000 + i act as UIDs, and each file holds i % 7 bytes. LIST should therefore
    // report "i+1 i%7" and UIDL "i+1 10000000+i".
    const size_t count = 25000; // about 400 KB of UIDL lines, more than one block
    std::filesystem::remove_all(Dir / "admin");
    ForceFolder(Folder());
    for (size_t i = 0; i < count; ++i)
        WriteFileBytes(Folder() + std::to_string(10000000 + i) + ".msg", std::string(i % 7, 'x'));
    TPop3Client client = LoggedIn();
    std::vector<TLines> replies;
    for (const bool uidl : {false, true}) {
        SCOPED_TRACE(uidl ? "UIDL" : "LIST");
        TLines reply = {client.Command(uidl ? "UIDL" : "LIST")};
        const TLines lines = client.Multiline();
        ASSERT_EQ(lines.size(), count);
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(lines[i], std::to_string(i + 1) + " " + std::to_string(uidl ? 10000000 + i : i % 7));
        reply.insert(reply.end(), lines.begin(), lines.end());
        reply.push_back(".");
        replies.push_back(std::move(reply));
    }
    EXPECT_EQ(client.Command("QUIT"), "+OK Mervane POP3 server signing off (25000 messages left)");
    WaitForNoSessions();
    TLines logged; // what the log says was sent: the text after the session's column
    // Lines that start with "<" are what the server sent. substr(35) strips the fixed-width
    // session prefix.
    for (const std::string& line : LogLines())
        if (line.starts_with("<"))
            logged.push_back(line.substr(35));
    // Each reply must appear in the log as one unbroken run in the order it was sent: status line,
    // every listing line, then ".".
    for (const TLines& reply : replies)
        EXPECT_NE(std::search(logged.begin(), logged.end(), reply.begin(), reply.end()), logged.end())
            << reply.front();
}

TEST_F(MvPOP3ServerTest, PasswordNeverReachesTheLog) {
    TPop3Client client = LoggedIn();
    EXPECT_EQ(client.Command("QUIT"), "+OK Mervane POP3 server signing off (3 messages left)");
    EXPECT_TRUE(client.ClosedByServer());
    WaitForNoSessions();
    // The PASS command is logged with its argument masked. No log line contains the password, the
    // USER line included.
    EXPECT_TRUE(LogHas("PASS ********"));
    EXPECT_TRUE(LogHas("USER admin"));
    for (const std::string& line : LogLines())
        EXPECT_EQ(line.find(Password), std::string::npos) << line;
}

} // namespace
} // namespace mv
