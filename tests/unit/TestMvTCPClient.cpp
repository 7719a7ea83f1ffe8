/*
 * Tests TMvTCPClient through TTestClient, a minimal subclass whose session each test supplies,
 * against TFakeServer peers on the loopback address. Start runs a job on a client thread: it
 * connects, runs the session and disconnects, and EndsInTime waits for the job to finish. The
 * tests cover reply grouping, line splitting at 8192 bytes, timeouts, connect failures, stopping,
 * the busy guard, dial-up and progress bookkeeping, storing a received body and its envelope in
 * the inbound spool, and the caps on replies and message size. Log output is checked through
 * TLogCapture, and the receive fixtures point the shared InboundStorage and Domain at temporary
 * values and restore them afterwards.
 */
#include "net/client/MvTCPClient.h"

#include "MvFakePeer.h"
#include "MvTestUtil.h"
#include "base/MvGlobal.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "net/client/MvDialUpHooks.h"
#include "net/client/MvPOP3Delivery.h"
#include "platform/MvSocket.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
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
using test::UnusedPort;
using test::WaitMs;

// The least client there can be: SMTP-style reply codes and a session given by the test.
class TTestClient : public TMvTCPClient {
public:
    using TSession = std::function<void(TTestClient&, TMvClientThread&)>;

    // Log lines from this client carry the SMTP client source, which the timeout test checks as
    // "SMTPCLNT", and the name "TEST".
    TTestClient(int port, TSession session) : FSession(std::move(session)) {
        LogSource = lsSMTPClient;
        ClientName = "TEST";
        Host = "127.0.0.1";
        Port = port;
        Timeout = WaitMs;
    }
    // Waits for the job thread in the destructor so that it cannot run FSession, or touch the test
    // locals it captured, after they are gone.
    ~TTestClient() override { StopAndWait(); }

    // A reply code needs three leading digits: "250-first" gives 250, while "abc-a" or a line
    // shorter than three characters gives -1.
    int GetReplyCode(const std::string& line) const override {
        if (line.size() < 3 ||
            !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
            return -1;
        return std::stoi(line.substr(0, 3));
    }
    // Runs only after a successful connection; an empty session does nothing.
    void RunSession(TMvClientThread& thread) override {
        if (FSession)
            FSession(*this, thread);
    }

private:
    TSession FSession;
};

// ---- replies and lines ----

TEST(TCPClientTest, ReadReplyCollectsMultiLineReplies) {
    struct TCase {
        const char* Name;
        std::string Sent;
        TLines Expected;
    };
    // A reply continues while lines carry a '-' after the three-character prefix. It ends at a
    // line with the same prefix, compared without regard to letter case, that is followed by a
    // space or by nothing. A line with another prefix inside the reply does not end it. Each case
    // is followed by "after" to prove that ReadReply took only its own lines.
    const std::vector<TCase> cases = {
        {"single line", "250 ok\r\n", {"250 ok"}},
        {"three lines", "250-first\r\n250-second\r\n250 last\r\n", {"250-first", "250-second", "250 last"}},
        {"a three-character line ends it",
         "250-first\r\n250-second\r\n250\r\n",
         {"250-first", "250-second", "250"}},
        {"another code does not end it", "250-a\r\n251 b\r\n250 c\r\n", {"250-a", "251 b", "250 c"}},
        {"letter case ignored", "abc-a\r\nABC b\r\n", {"abc-a", "ABC b"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeServer server([&c](TPeer& peer) {
            peer.Send(c.Sent + "after\r\n");
            peer.WaitClosed();
        });
        std::string first, next;
        TLines lines;
        TTestClient client(server.Port(), [&](TTestClient& self, TMvClientThread& thread) {
            // ReadReply returns the first line and leaves every line of the reply in ReplyLines.
            first = self.ReadReply(thread);
            lines = self.ReplyLines;
            next = thread.ReadLine();
        });
        client.Start();
        ASSERT_TRUE(EndsInTime(client));
        EXPECT_EQ(first, c.Expected.front());
        EXPECT_EQ(lines, c.Expected);
        EXPECT_EQ(next, "after") << "the reply took a line that was not its own";
    }
}

// A line longer than 8192 bytes comes back in pieces of at most 8192 bytes: 20480 bytes give 8192,
// 8192 and 4096. With 8191 bytes, the CR is the 8192nd byte, so the CR LF straddles the limit and
// must still end the line without an empty extra piece.
TEST(TCPClientTest, LongLinesComeBackInPiecesOf8192) {
    struct TCase {
        const char* Name;
        std::string Sent;
        TLines Expected;
    };
    const std::string a(8192, 'a'), b(8192, 'b'), c(4096, 'c'), x(8191, 'x');
    const std::vector<TCase> cases = {
        {"two and a half times the limit", a + b + c + "\r\nafter\r\n", {a, b, c, "after"}},
        {"CR LF across the limit", x + "\r\nafter\r\n", {x, "after"}},
    };
    for (const TCase& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        TFakeServer server([&testCase](TPeer& peer) {
            peer.Send(testCase.Sent);
            peer.WaitClosed();
        });
        TLines lines;
        TTestClient client(server.Port(), [&](TTestClient&, TMvClientThread& thread) {
            for (size_t i = 0; i < testCase.Expected.size(); ++i)
                lines.push_back(thread.ReadLine());
        });
        client.Start();
        ASSERT_TRUE(EndsInTime(client));
        ASSERT_EQ(lines.size(), testCase.Expected.size());
        // Compared with == so that a failure prints only the sizes, not the whole lines.
        for (size_t i = 0; i < lines.size(); ++i) // sizes only: the lines are too long to print
            EXPECT_TRUE(lines[i] == testCase.Expected[i])
                << "line " << i << " has " << lines[i].size() << " bytes, expected "
                << testCase.Expected[i].size();
    }
}

// ---- the job's life ----

TEST(TCPClientTest, SilentServerTimesOutAndTheJobEnds) {
    // A server that never answers makes the 300 ms timeout fire. The log must then show the error,
    // the disconnect and the stop in that order, and the server must see the client close its
    // side.
    TLogCapture log;
    bool closedByClient = false;
    TFakeServer server([&](TPeer& peer) { closedByClient = peer.WaitClosed(); });
    TTestClient client(server.Port(),
                       [](TTestClient& self, TMvClientThread& thread) { self.ReadReply(thread); });
    client.Timeout = 300;
    client.Start();
    ASSERT_TRUE(EndsInTime(client));
    server.Join();
    EXPECT_TRUE(closedByClient);

    auto lines = log.Lines();
    auto at = [&lines](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&text](const TLogLine& line) { return line.Text == text; });
    };
    auto error = at("Ошибка: Время ожидания истекло");
    auto disconnected = at("Отключение от 127.0.0.1");
    auto stopped = at("TEST клиент остановлен");
    ASSERT_NE(error, lines.end());
    ASSERT_NE(disconnected, lines.end());
    ASSERT_NE(stopped, lines.end());
    EXPECT_EQ(error->Kind, '!');
    EXPECT_EQ(error->Source, "SMTPCLNT");
    // Iterators into one vector: comparing them checks the order in which the lines were logged.
    EXPECT_LT(error, disconnected);
    EXPECT_LT(disconnected, stopped);
    EXPECT_FALSE(client.IsBusy());
}

// A refused port gives exactly three log lines (the start with the port, the connect failure of
// kind '*', and the stop), and the session never runs.
TEST(TCPClientTest, ConnectFailureLogsAndEndsWithoutSession) {
    TLogCapture log;
    const int port = UnusedPort();
    bool sessionRan = false;
    TTestClient client(port, [&sessionRan](TTestClient&, TMvClientThread&) { sessionRan = true; });
    client.Start();
    ASSERT_TRUE(EndsInTime(client));

    EXPECT_FALSE(sessionRan);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string portText = std::to_string(port);
    EXPECT_EQ(lines[0].Text, "TEST клиент запущен (порт " + portText + ")");
    EXPECT_EQ(lines[0].Kind, ' ');
    EXPECT_EQ(lines[1].Text, "Не удалось подключиться к 127.0.0.1 (порт " + portText + ")");
    EXPECT_EQ(lines[1].Kind, '*');
    EXPECT_EQ(lines[2].Text, "TEST клиент остановлен");
    EXPECT_EQ(lines[2].Kind, ' ');
    // Every line of a job carries the job's session id.
    EXPECT_NE(lines[0].Prefix, NoPrefix);
    for (const TLogLine& line : lines)
        EXPECT_EQ(line.Prefix, lines[0].Prefix);
}

// Stop must interrupt a read that is blocked on a connected but silent server, and the client then
// closes the connection.
TEST(TCPClientTest, StopEndsABlockedRead) {
    TSignal reading;
    bool closedByClient = false;
    TFakeServer server([&](TPeer& peer) { closedByClient = peer.WaitClosed(); });
    TTestClient client(server.Port(), [&reading](TTestClient&, TMvClientThread& thread) {
        reading.Raise();
        thread.ReadLine();
    });
    client.Timeout = 4 * WaitMs; // only the stop can end the read in time
    client.Start();
    ASSERT_TRUE(reading.Wait());
    client.Stop();
    EXPECT_TRUE(EndsInTime(client));
    server.Join();
    EXPECT_TRUE(closedByClient);
}

// A Start while a job runs is ignored: the server sees one connection and the start line is logged
// once. Once the job has ended, the same client can run a new job against another port.
TEST(TCPClientTest, StartWhileBusyStartsNoSecondJob) {
    TLogCapture log;
    TSignal accepted, release;
    TFakeServer server([&](TPeer& peer) {
        accepted.Raise();
        release.Wait();
        peer.Reply("220 done");
        peer.WaitClosed();
    });
    TTestClient client(server.Port(), [](TTestClient&, TMvClientThread& thread) { thread.ReadLine(); });
    client.Start();
    ASSERT_TRUE(accepted.Wait());
    EXPECT_TRUE(client.IsBusy());
    client.Start();
    release.Raise();
    ASSERT_TRUE(EndsInTime(client));
    server.Join();
    EXPECT_FALSE(server.AnotherConnectionCame());
    EXPECT_EQ(log.WithText("TEST клиент запущен (порт " + std::to_string(server.Port()) + ")").size(), 1u);

    // Idle again: the next Start runs a new job.
    TFakeServer next([](TPeer& peer) {
        peer.Reply("220 again");
        peer.WaitClosed();
    });
    client.Port = next.Port();
    client.Start();
    ASSERT_TRUE(EndsInTime(client));
    next.Join();
    EXPECT_TRUE(log.Has('>', "220 again"));
}

// Counts dial-up notifications. The counters are atomic because the job thread calls these
// methods.
class TCountingDialUp : public IMvDialUpJobs {
public:
    void JobStarted() override { ++Started; }
    void JobEnded() override { ++Ended; }
    std::atomic<int> Started{0}, Ended{0};
};

// With UseDialUp set, the global DialUpJobs hears JobStarted and JobEnded exactly once per job,
// whether the connection was refused or served; without it, it hears neither.
TEST(TCPClientTest, DialUpManagerHearsOfEachJobOnce) {
    for (bool useDialUp : {false, true}) {
        for (bool reachable : {false, true}) {
            SCOPED_TRACE(std::string(useDialUp ? "dial-up" : "no dial-up") +
                         (reachable ? ", served" : ", refused"));
            TCountingDialUp counter;
            DialUpJobs = &counter;
            std::unique_ptr<TFakeServer> server;
            if (reachable)
                server = std::make_unique<TFakeServer>([](TPeer& peer) {
                    peer.Reply("220 hi");
                    peer.WaitClosed();
                });
            TTestClient client(reachable ? server->Port() : UnusedPort(),
                               [](TTestClient&, TMvClientThread& thread) { thread.ReadLine(); });
            client.UseDialUp = useDialUp;
            client.Start();
            bool ended = EndsInTime(client);
            // Cleared before the ASSERT so that a failure cannot leave the global pointing at a
            // destroyed counter.
            DialUpJobs = nullptr;
            ASSERT_TRUE(ended);
            EXPECT_EQ(counter.Started.load(), useDialUp ? 1 : 0);
            EXPECT_EQ(counter.Ended.load(), useDialUp ? 1 : 0);
        }
    }
}

// A stop waits for the jobs; each one that ends is a step, whether it reached its server or not.
TEST(TCPClientTest, EveryEndedJobIsOneStepOfProgress) {
    // Each ended job counts as exactly one progress step, whether it was refused or served.
    for (bool reachable : {false, true}) {
        SCOPED_TRACE(reachable ? "served" : "refused");
        test::ScopedProgressCount progress;
        std::unique_ptr<TFakeServer> server;
        if (reachable)
            server = std::make_unique<TFakeServer>([](TPeer& peer) {
                peer.Reply("220 hi");
                peer.WaitClosed();
            });
        TTestClient client(reachable ? server->Port() : UnusedPort(),
                           [](TTestClient&, TMvClientThread& thread) { thread.ReadLine(); });
        client.Start();
        ASSERT_TRUE(EndsInTime(client));
        EXPECT_EQ(progress.Steps(), 1);
    }
}

// ---- receiving a message into the inbound spool ----

class TCPClientReceiveTest : public testing::Test {
protected:
    // Saves the shared spool folder and domain name, then points the spool at a temporary folder
    // and the domain at office.local, which the domain-target cases match against.
    void SetUp() override {
        FOldInbound = InboundStorage->Folder;
        FOldDomain = Domain->Name;
        Domain->Name = "office.local";
        InboundStorage->SetFolder(Spool.Folder());
    }
    void TearDown() override {
        InboundStorage->Folder = FOldInbound;
        Domain->Name = FOldDomain;
    }

    // Sorted so that the .inf and .msg files of one message sit together and files[0] gives their
    // shared base name.
    TLines SpoolFiles() const {
        TLines names;
        for (const auto& entry : std::filesystem::directory_iterator(Spool.Path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A job that asks for message 1 and receives it for target, then reads the reply after it.
    std::unique_ptr<TTestClient> Receiver(int port, const std::string& target, std::string* after = nullptr) {
        return std::make_unique<TTestClient>(port, [target, after](TTestClient&, TMvClientThread& thread) {
            thread.SendLine("RETR 1");
            thread.ReadLine();
            ReceiveMessage(thread, target);
            if (after)
                *after = thread.ReadLine();
        });
    }

    TempDir Spool{"mvclient"};
    TLogCapture Logged;

private:
    std::string FOldInbound, FOldDomain;
};

TEST_F(TCPClientReceiveTest, StoresTheBodyAsItTravelledWithTheEnvelopeOfTheTarget) {
    std::string eightBit;
    // All 128 bytes from 0x80 to 0xFF, which must be stored unchanged.
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        eightBit += static_cast<char>(byte);
    struct TCase {
        const char* Name;
        TLines Pieces; // sent with a pause between, so that they arrive in separate reads
        std::string Target;
        std::string Stored;   // the expected message file
        std::string Envelope; // the expected envelope file, empty for none
        std::string Sender;
    };
    // The stored file keeps the transfer form: dot-stuffed lines stay doubled and the end line is
    // dropped. The envelope file holds the sender and then one recipient per line, each ending in
    // CR LF. Bare CR or LF becomes CR LF, and a period after one is stuffed. A domain target takes
    // the lowercased local part from Received "for", or else from To and Cc addresses in the
    // domain, or else a fixed placeholder. A missing From gives unknown-sender, and the first
    // target writes no envelope.
    const std::vector<TCase> cases = {
        {"dot-stuffed lines stay doubled; the sorter gets no envelope",
         {"From: Sam <s@x.org>\r\nTo: a@office.local\r\n\r\n..\r\n", "..x\r\n.\r\n"},
         "<Сортировщик>",
         "From: Sam <s@x.org>\r\nTo: a@office.local\r\n\r\n..\r\n..x\r\n",
         "",
         "s@x.org"},
        {"8-bit bytes, bare CR and LF made CR LF, a CR LF split between reads; two mailbox names",
         {"From: <s@x.org>\r\n\r\n" + eightBit + "\r\nbare\n.\r\nbare\rcr\r\nlast\r", "\n.\r\n"},
         "a, b",
         "From: <s@x.org>\r\n\r\n" + eightBit + "\r\nbare\r\n..\r\nbare\r\ncr\r\nlast\r\n",
         "s@x.org\r\na\r\nb\r\n",
         "s@x.org"},
        {"domain target: the local address of the Received field",
         {"From: Ann <ann@x.org>\r\nReceived: from a by b\r\n\tfor <X@Office.Local>; Mon\r\n"
          "To: other@x.org\r\n\r\nbody\r\n.\r\n"},
         "<Домен>",
         "From: Ann <ann@x.org>\r\nReceived: from a by b\r\n\tfor <X@Office.Local>; Mon\r\n"
         "To: other@x.org\r\n\r\nbody\r\n",
         "ann@x.org\r\nx\r\n",
         "ann@x.org"},
        {"domain target without Received: the local addresses of To and Cc",
         {"From: s@x.org\r\nTo: Ann <ann@office.local>, bob@other.org\r\nCc: \"Carl\" "
          "<Carl@OFFICE.LOCAL>\r\n\r\nb\r\n.\r\n"},
         "<Домен>",
         "From: s@x.org\r\nTo: Ann <ann@office.local>, bob@other.org\r\nCc: \"Carl\" "
         "<Carl@OFFICE.LOCAL>\r\n\r\nb\r\n",
         "s@x.org\r\nann\r\ncarl\r\n",
         "s@x.org"},
        {"domain target without any local address",
         {"From: s@x.org\r\nTo: bob@other.org\r\n\r\nb\r\n.\r\n"},
         "<Домен>",
         "From: s@x.org\r\nTo: bob@other.org\r\n\r\nb\r\n",
         "s@x.org\r\nunknown-domain-recipients\r\n",
         "s@x.org"},
        {"From without angle brackets",
         {"From:   plain@x.org  \r\nTo: a\r\n\r\nb\r\n.\r\n"},
         "mbox",
         "From:   plain@x.org  \r\nTo: a\r\n\r\nb\r\n",
         "plain@x.org\r\nmbox\r\n",
         "plain@x.org"},
        {"no From at all",
         {"To: a\r\n\r\nb\r\n.\r\n"},
         "mbox",
         "To: a\r\n\r\nb\r\n",
         "unknown-sender\r\nmbox\r\n",
         "unknown-sender"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Logged.Clear();
        TFakeServer server([&c](TPeer& peer) {
            if (peer.ReadLine() != "RETR 1")
                return;
            peer.Reply("+OK");
            for (const std::string& piece : c.Pieces) {
                peer.Send(piece);
                // The 50ms pause makes each piece arrive in its own read, so that state such as a
                // trailing CR must carry across reads.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            peer.Reply("+OK next");
            peer.WaitClosed();
        });
        std::string after;
        auto client = Receiver(server.Port(), c.Target, &after);
        client->Start();
        ASSERT_TRUE(EndsInTime(*client));
        EXPECT_EQ(after, "+OK next") << "the reply after the body was lost";

        TLines files = SpoolFiles();
        ASSERT_EQ(files.size(), c.Envelope.empty() ? 1u : 2u);
        // The base is the file name up to its first dot.
        const std::string base = files[0].substr(0, files[0].find('.'));
        EXPECT_EQ(ReadFileBytes(Spool / (base + ".msg")), c.Stored);
        if (!c.Envelope.empty()) {
            EXPECT_EQ(ReadFileBytes(Spool / (base + ".inf")), c.Envelope);
        }
        // A message that was stored is logged with kind '@', naming the sender and the target.
        EXPECT_TRUE(Logged.Has('@', "Принято сообщение от " + c.Sender + " для " + c.Target));
        // The body is not part of the dialogue log.
        for (const TLogLine& line : Logged.Lines()) {
            if (line.Kind == '>') {
                EXPECT_TRUE(line.Text == "+OK" || line.Text == "+OK next") << "logged: " << line.Text;
            }
        }
        for (const std::string& name : files)
            std::filesystem::remove(Spool / name);
    }
}

// Whether the connection drops mid-body or the job is stopped, the partial message must leave no
// file in the spool, no accepted line in the log, and one error line.
TEST_F(TCPClientReceiveTest, AnInterruptedReceptionLeavesNothingInTheSpool) {
    for (bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stopped" : "connection lost");
        Logged.Clear();
        TSignal halfSent;
        TFakeServer server([&](TPeer& peer) {
            if (peer.ReadLine() != "RETR 1")
                return;
            peer.Reply("+OK");
            peer.Send("From: <s@x.org>\r\nTo: a@office.local\r\n\r\nfirst half\r\n");
            if (byStop) {
                halfSent.Raise();
                peer.WaitClosed();
            } else {
                peer.Close();
            }
        });
        auto client = Receiver(server.Port(), "a");
        client->Start();
        if (byStop) {
            ASSERT_TRUE(halfSent.Wait());
            client->Stop();
        }
        ASSERT_TRUE(EndsInTime(*client));
        server.Join();
        EXPECT_EQ(SpoolFiles(), TLines{});
        EXPECT_FALSE(Logged.AnyStartsWith("Принято сообщение"));
        EXPECT_TRUE(Logged.AnyStartsWith("Ошибка: "));
    }
}

} // namespace
} // namespace mv

namespace mv {
namespace {

// ---- what a peer may send ----

TEST(TCPClientLimitsTest, RepliesPastTheirCapsEndTheJobWithAnErrorLine) {
    struct TCase {
        const char* Name;
        std::function<void(TPeer&)> Send;
    };
    // Builds count continuation lines, each "250-" followed by length x's and CR LF.
    auto lines = [](size_t count, size_t length) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += "250-" + std::string(length, 'x') + "\r\n";
        return text;
    };
    // The caps are MaxReplyLines lines, MaxReplyBytes in total, and a line over the 8192-byte
    // piece size, plus a reply that never ends. For example, MaxReplyBytes/4000+1 lines of 4006
    // bytes each exceed the byte cap.
    const std::vector<TCase> cases = {
        {"more lines than the cap", [&](TPeer& peer) { peer.Send(lines(MaxReplyLines + 1, 10)); }},
        {"more bytes than the cap", [&](TPeer& peer) { peer.Send(lines(MaxReplyBytes / 4000 + 1, 4000)); }},
        {"a line longer than the line cap",
         [](TPeer& peer) { peer.Send("250 " + std::string(9000, 'y') + "\r\n"); }},
        {"a reply that never ends",
         [&](TPeer& peer) {
             // Until the client leaves; bounded so that a broken client cannot hold the test.
             const std::string block = lines(100, 100);
             // TrySend returns false once the client has closed, which ends the loop.
             for (int i = 0; i < 20000; ++i)
                 if (!peer.TrySend(block))
                     break;
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TLogCapture log;
        TFakeServer server([&c](TPeer& peer) {
            c.Send(peer);
            peer.WaitClosed();
        });
        size_t kept = 0;
        bool returned = false;
        TTestClient client(server.Port(), [&](TTestClient& self, TMvClientThread& thread) {
            // Records how many lines were kept at the moment of the throw, then rethrows so that
            // the job ends and logs the error as it normally would.
            try {
                self.ReadReply(thread);
                returned = true;
            } catch (...) {
                kept = self.ReplyLines.size();
                throw;
            }
        });
        client.Start();
        ASSERT_TRUE(EndsInTime(client));
        server.Join();
        EXPECT_FALSE(returned);
        // The kept lines never exceed MaxReplyLines, whichever cap was hit.
        EXPECT_LE(kept, MaxReplyLines);
        EXPECT_TRUE(log.Has('!', "Ошибка: Слишком длинный ответ сервера"));
    }
}

// TMvDotBody is fed text incrementally, and Feed returns how many bytes it consumed. Only CR LF
// followed by "." CR LF ends the body. A period after a bare CR or LF is stuffed, so the stored
// form can never contain an end line smuggled in through a bare line end.
TEST(TCPClientLimitsTest, BodiesAreStoredWithCrLfLinesOnly) {
    struct TCase {
        const char* Name;
        std::string Sent;   // what the server sends after "+OK", end line included
        std::string Stored; // the stored transfer form
    };
    const std::vector<TCase> cases = {
        {"CR LF lines stay as they are", "a\r\n..b\r\n\r\n.\r\n", "a\r\n..b\r\n\r\n"},
        {"bare LF", "a\nb\r\n.\r\n", "a\r\nb\r\n"},
        {"bare CR", "a\rb\r\n.\r\n", "a\r\nb\r\n"},
        {"CR CR LF", "a\r\r\nb\r\n.\r\n", "a\r\n\r\nb\r\n"},
        {"a period after a bare LF is no end line", "a\n.\nb\r\n.\r\n", "a\r\n..\r\nb\r\n"},
        {"smuggled end line after a bare LF", "a\n.\r\nMAIL FROM:<x>\r\n.\r\n",
         "a\r\n..\r\nMAIL FROM:<x>\r\n"},
        {"smuggled end line after a bare CR", "a\r.\r\nRCPT\r\n.\r\n", "a\r\n..\r\nRCPT\r\n"},
        {"a period and a bare LF at a line start", "a\r\n.\nb\r\n.\r\n", "a\r\n..\r\nb\r\n"},
        {"a period and a bare CR at a line start", "a\r\n.\rb\r\n.\r\n", "a\r\n..\r\nb\r\n"},
        {"a stuffed line after a bare LF keeps its meaning", "a\n..b\r\n.\r\n", "a\r\n...b\r\n"},
        {"an empty body", ".\r\n", ""},
        {"only a CR LF begins the end line", "a\r\nb\n.\r\n.\r\n", "a\r\nb\r\n..\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string sent = c.Sent + "next";
        // Whole, and a byte at a time: a read may end anywhere.
        for (size_t step : {sent.size(), size_t{1}}) {
            TMvDotBody body(TMvBareLineEnds::MakeCrLf);
            std::string stored;
            size_t taken = 0, arrived = 0; // what is not taken is offered again with more behind it
            while (!body.Complete() && arrived < sent.size()) {
                arrived = std::min(sent.size(), arrived + step);
                // Offers the bytes not yet taken, so that a partial sequence held back is offered
                // again with the next bytes behind it.
                taken += body.Feed(std::string_view(sent).substr(taken, arrived - taken),
                                   [&](std::string_view data) { stored.append(data); });
            }
            EXPECT_TRUE(body.Complete());
            EXPECT_EQ(stored, c.Stored) << "step " << step;
            // The end line must be consumed and "next" left untaken.
            EXPECT_EQ(sent.substr(taken), "next") << "step " << step;
        }
    }
}

class TCPClientReceiveLimitTest : public testing::Test {
protected:
    // Only the spool folder is redirected; the domain name is left as it is.
    void SetUp() override {
        FOldInbound = InboundStorage->Folder;
        InboundStorage->SetFolder(Spool.Folder());
    }
    void TearDown() override { InboundStorage->Folder = FOldInbound; }

    TempDir Spool{"mvclientlimit"};
    TLogCapture Logged;

private:
    std::string FOldInbound;
};

// 200 lines of 998 bytes plus CR LF make 200000 bytes, double the 100000-byte cap set below. The
// client must abort, leave the spool empty and log an error naming the cap.
TEST_F(TCPClientReceiveLimitTest, AMessageOverTheSizeCapIsNotStored) {
    TFakeServer server([](TPeer& peer) {
        if (peer.ReadLine() != "RETR 1")
            return;
        peer.Reply("+OK");
        const std::string line(998, 'z');
        // The client leaves once the cap is passed, maybe before the end line: either is fine.
        for (int i = 0; i < 200; ++i)
            if (!peer.TrySend(line + "\r\n"))
                break;
        peer.TrySend(".\r\n");
        peer.WaitClosed();
    });
    TTestClient client(server.Port(), [](TTestClient&, TMvClientThread& thread) {
        thread.SendLine("RETR 1");
        thread.ReadLine();
        ReceiveMessage(thread, "alice");
    });
    client.MaxMessageSize = 100000;
    client.Start();
    ASSERT_TRUE(EndsInTime(client));
    server.Join();
    EXPECT_TRUE(std::filesystem::is_empty(Spool.Path())) << "a part of the message was left behind";
    EXPECT_TRUE(Logged.Has('!', "Ошибка: Сообщение длиннее 100000 байт, прием прерван"));
}

} // namespace
} // namespace mv
