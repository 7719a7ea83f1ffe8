/*
 * Tests the router, which takes committed messages from the inbound spool and makes mailbox and
 * outbound copies. Messages with an envelope go by their recipients; messages without one go by
 * header rules. Other tests cover the comma-list and local-domain helpers, settings persistence,
 * supervisor copies, sender rewriting, the worker thread, and recovery from full disks, name
 * clashes, crashes and stops. The fixture replaces the global spool folders, domain name,
 * administrator and log level, captures every log line, and restores them all in TearDown after
 * stopping the router. The full-disk tests mount a small tmpfs, which needs the right to mount.
 */
#include "router/MvRouter.h"

#include "MvBoundedWait.h"
#include "MvTestUtil.h"
#include "base/MvException.h"
#include "base/MvText.h"
#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <vector>

namespace mv {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// A minimal message with one header, an empty line and a body, shared by many tests.
const std::string Body = "Subject: Hi\r\n\r\nHello\r\n";

// A small tmpfs mounted over folder for the life of the object: a disk that really fills up.
class TSmallDisk {
public:
    TSmallDisk(const std::string& folder, const std::string& size) : FFolder(folder) {
        std::filesystem::create_directories(folder);
        // A failed mount is a test failure, but the object stays usable. Tests check Mounted
        // before relying on the disk.
        FMounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
        if (!FMounted)
            ADD_FAILURE() << "mount tmpfs on " << folder << ": " << std::strerror(errno);
    }
    ~TSmallDisk() {
        // A lazy detach succeeds even if a file on the disk is still open.
        if (FMounted)
            ::umount2(FFolder.c_str(), MNT_DETACH);
    }
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;

    bool Mounted() const { return FMounted; }
    // Fills the disk with a file until only about free bytes are left.
    void LeaveFree(size_t free) {
        struct statvfs st {};
        ASSERT_EQ(::statvfs(FFolder.c_str(), &st), 0);
        // Free space for the caller is blocks available times fragment size. For example, about
        // 256 KiB free and a request to leave 100 KiB writes a filler of about 156 KiB.
        const size_t available = st.f_bavail * st.f_frsize;
        ASSERT_GT(available, free);
        WriteFileBytes(Filler(), std::string(available - free, 'f'));
    }
    // Removing the filler gives the space back for the next pass.
    void MakeRoom() { std::filesystem::remove(Filler()); }

private:
    std::string Filler() const { return FFolder + "/filler"; }

    std::string FFolder;
    bool FMounted = false;
};

// Every file name below folder (recursively), relative to it, sorted. Never throws: a running
// router's temporary files may vanish while they are listed.
std::vector<std::string> TreeFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads end the walk on an error instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code gone;
        // A file that vanished between listing and the type check is skipped, not reported.
        if (it->is_regular_file(gone))
            names.push_back(it->path().lexically_relative(folder).string());
    }
    // Sorted so comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary inbound and outbound spool, accounts with mailboxes below one folder, and the
// router's log lines.
class MvRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        FOldInbound = InboundStorage->Folder;
        FOldOutbound = OutboundStorage->Folder;
        FOldDomainName = Domain->Name;
        FOldAdministrator = Domain->Administrator;
        FOldLevel = Log->GetLevel();
        InboundStorage->SetFolder(Dir / "in");
        OutboundStorage->SetFolder(Dir / "out");
        Domain->Name = "office.local";
        Domain->Administrator = "postmaster";
        Log->SetLevel(llDetail);
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            std::lock_guard lock(FLinesLock);
            FLines.push_back(line);
        });
    }

    void TearDown() override {
        // After the router, the log subscription is dropped before the level is restored, so no
        // line reaches FLines during the rest of the teardown.
        TheRouter.Stop(); // a failed test must not leave the worker on what is torn down below
        LogSubscription.Reset();
        Log->SetLevel(FOldLevel);
        AccountManager->Accounts.Clear();
        // Tests that run another pass after a thrown one clear Iterating first; TearDown clears it
        // too before the next test.
        InboundStorage->Iterating = false;
        InboundStorage->Folder = FOldInbound;
        OutboundStorage->Folder = FOldOutbound;
        Domain->Name = FOldDomainName;
        Domain->Administrator = FOldAdministrator;
    }

    TMvAccount& AddAccount(const std::string& name, const std::string& external = "") {
        TMvAccount& account = AccountManager->AddAccount();
        account.MailboxName = name;
        account.ExternalAddress = external;
        // Each mailbox gets its own folder under Dir/mail, which is created only when a copy is
        // written.
        account.Mailbox->Folder = MailboxFolder(name);
        return account;
    }

    // Ends with "/", so callers append file names directly.
    std::string MailboxFolder(const std::string& name) const { return Dir / ("mail/" + name) + "/"; }

    // Commits a message into the inbound spool; without an envelope when hasEnvelope is false.
    std::string Drop(const std::string& text, bool hasEnvelope, const std::string& sender = "",
                     const TMvStrings& recipients = {}) {
        // Names run MSG1, MSG2 and so on per test. EXPECT, not ASSERT, so a failed commit still
        // returns a name.
        std::string name = "MSG" + std::to_string(++FCounter);
        EXPECT_TRUE(CommitMessage(InboundStorage->Folder, name, text, hasEnvelope, sender, recipients));
        return name;
    }

    std::vector<std::string> Mailbox(const std::string& name) const { return TreeFiles(MailboxFolder(name)); }
    std::string MailboxCopy(const std::string& name, const std::string& base) const {
        return ReadFileBytes(MailboxFolder(name) + base + ".msg");
    }
    std::vector<std::string> Outbound() const { return TreeFiles(OutboundStorage->Folder); }
    std::vector<std::string> Inbound() const { return TreeFiles(InboundStorage->Folder); }
    TMvStrings OutboundEnvelope(const std::string& base) const {
        // The outbound envelope is the sender's line followed by one line per recipient, as the
        // tests below show.
        return SplitLines(ReadFileBytes(OutboundStorage->Folder + base + ".inf"));
    }

    // Whether the router logged text with this kind, as a whole line; lists the lines otherwise.
    ::testing::AssertionResult Logged(char kind, const std::string& text) {
        // A match needs the kind as the line's first character and the line to end in the router's
        // tag, NoPrefix and the text.
        const std::string tail = std::string("ROUTER  ") + " " + NoPrefix + " " + text;
        std::lock_guard lock(FLinesLock);
        for (const std::string& line : FLines)
            if (line.front() == kind && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return ::testing::AssertionSuccess();
        // On a miss, every captured line is printed, to show what was logged instead.
        auto failure = ::testing::AssertionFailure() << "no line '" << kind << "..." << text << "' among:";
        for (const std::string& line : FLines)
            failure << "\n  " << line;
        return failure;
    }
    size_t LogCount(const std::string& fragment) {
        std::lock_guard lock(FLinesLock);
        return static_cast<size_t>(std::count_if(FLines.begin(), FLines.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        }));
    }

    TempDir Dir{"mvrouter"};
    TMvRouter TheRouter;

private:
    std::string FOldInbound, FOldOutbound, FOldDomainName, FOldAdministrator;
    uint8_t FOldLevel = llDetail;
    std::mutex FLinesLock;
    std::vector<std::string> FLines;
    int FCounter = 0;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// ---- address and comma-list helpers ----

TEST(MvRouterHelpers, IsLocalDomain) {
    struct Case {
        const char* domain;
        bool local;
    } cases[] = {
        {"", true},
        {"office.local", true},
        {"OFFICE.Local", true},
        {"[127.0.0.1]", true},
        {"[10.0.0.1]", false},
        {"[127.0.0.2]", false},
        {"office.local.ru", false},
        {"mail.office.local", false},
    };
    // The domain is changed and restored by hand, since this test has no fixture.
    const std::string oldName = Domain->Name;
    Domain->Name = "office.local";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        // The empty domain and the loopback literal are local; other literals, suffixes and
        // subdomains are not; the name match ignores case.
        EXPECT_EQ(IsLocalDomain(c.domain), c.local);
    }
    Domain->Name = oldName;
}

TEST(MvRouterHelpers, ReadCommaText) {
    struct Case {
        const char* text;
        TMvStrings items;
    } cases[] = {
        {"", {}},
        {"a@x.org", {"a@x.org"}},
        {"a@x.org,b@y.org", {"a@x.org", "b@y.org"}},
        {"a@x.org, b@y.org  c", {"a@x.org", "b@y.org", "c"}},
        {" ,a,,b, ", {"a", "b"}},
        {"\"John Smith\",b", {"John Smith", "b"}},
        {"\"a,b\" \"say \"\"hi\"\"\"", {"a,b", "say \"hi\""}},
        {"\"\",x", {"x"}},
        {"\tпочта@офис.рф\r\n,ivan", {"почта@офис.рф", "ivan"}},
        {"\"unterminated", {"unterminated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Commas and white space both separate items, and empty items are dropped. Quotes group
        // text, and a doubled quote inside quotes is one quote. An empty quoted item is dropped,
        // and an unterminated quote takes the rest of the text.
        EXPECT_EQ(ReadCommaText(c.text), c.items);
    }
}

TEST(MvRouterHelpers, WriteCommaTextQuotesWhatReadingWouldSplit) {
    EXPECT_EQ(WriteCommaText({}), "");
    EXPECT_EQ(WriteCommaText({"a@x.org", "b"}), "a@x.org,b");
    // Items with a space, comma or quote are quoted, with inner quotes doubled. Plain items are
    // left bare.
    EXPECT_EQ(WriteCommaText({"John Smith", "a,b", "say \"hi\""}),
              "\"John Smith\",\"a,b\",\"say \"\"hi\"\"\"");
    const TMvStrings items = {"John Smith", "a,b", "q\"q", "tab\there", "plain", "почта@офис.рф"};
    // Writing then reading gives the items back unchanged, tabs and Cyrillic included.
    EXPECT_EQ(ReadCommaText(WriteCommaText(items)), items);
}

// ---- persistence ----

TEST(MvRouterPersist, RecordsRoundTrip) {
    TMvRouter source;
    source.UnsortedRecipients = "anna, petr";
    source.BossCopy = true;
    source.BossEmails = "boss@office.local";
    TMvRouterItem& rule = source.Rules.Add();
    rule.Header = "Subject";
    rule.Text = "отчёт";
    rule.Recipients = {"anna", "petr@office.local"};
    rule.StopProcessing = true;
    TMvStream stream;
    source.SaveToStream(stream);

    TMvRouter loaded;
    // The stream is rewound before loading, or the load would start past the saved data.
    stream.Seek(0);
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.UnsortedRecipients, "anna, petr");
    EXPECT_TRUE(loaded.BossCopy);
    EXPECT_EQ(loaded.BossEmails, "boss@office.local");
    ASSERT_EQ(loaded.Rules.Count(), 1u);
    EXPECT_EQ(loaded.Rules.Items(0).Header, "Subject");
    EXPECT_EQ(loaded.Rules.Items(0).Text, "отчёт");
    EXPECT_EQ(loaded.Rules.Items(0).Recipients, (TMvStrings{"anna", "petr@office.local"}));
    EXPECT_TRUE(loaded.Rules.Items(0).StopProcessing);
}

// ---- messages with an envelope ----

TEST_F(MvRouterTest, SameMailboxNamedTwiceIsWrittenOnceWithReturnPath) {
    AddAccount("ivan");
    const std::string text = "Subject: Hi\r\n\r\n..leading period kept\r\nHello\r\n";
    // Both recipients name one mailbox, the second in other case and with the local domain.
    std::string name = Drop(text, true, "anna@remote.org", {"ivan", "Ivan@OFFICE.LOCAL"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    // The copy starts with a Return-Path line built from the envelope sender. The doubled leading
    // period stays as it was written.
    EXPECT_EQ(MailboxCopy("ivan", name), "Return-Path: <anna@remote.org>\r\n" + text);
    EXPECT_TRUE(Inbound().empty());
    EXPECT_TRUE(Outbound().empty());
    // Counted as well, so the duplicate recipient is shown not to give a second log line.
    EXPECT_EQ(LogCount("Сообщение от anna@remote.org помещено в п/я ivan"), 1u);
    EXPECT_TRUE(Logged('@', "Сообщение от anna@remote.org помещено в п/я ivan"));
}

TEST_F(MvRouterTest, LoopbackLiteralIsLocalOtherLiteralGoesOutbound) {
    AddAccount("ivan");
    // The loopback literal is delivered locally, while the other literal goes outbound.
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan@[127.0.0.1]", "petr@[10.0.0.1]"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(Outbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    // The outbound envelope keeps the sender and lists only the remote recipient.
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"anna@remote.org", "petr@[10.0.0.1]"}));
    // The outbound copy gets no Return-Path line.
    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"), Body);
    EXPECT_TRUE(Logged('@', "Сообщение от anna@remote.org помещено в \"Исходящие\""));
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, PostmasterInAnyCaseReachesTheAdministratorMailbox) {
    Domain->Administrator = "chief";
    AddAccount("chief");
    // Postmaster in any case, with or without a local domain, is the administrator's mailbox, here
    // named "chief".
    for (const char* recipient : {"postmaster", "PostMaster@Office.Local", "POSTMASTER@[127.0.0.1]"}) {
        SCOPED_TRACE(recipient);
        std::string name = Drop(Body, true, "anna@remote.org", {recipient});
        TheRouter.ProcessInbound();
        EXPECT_TRUE(PathExists(MailboxFolder("chief") + name + ".msg"));
    }
    EXPECT_EQ(Mailbox("chief").size(), 3u);
    EXPECT_EQ(LogCount("не найден"), 0u);
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, OnlyNonLocalRecipientsLeaveMailboxesAlone) {
    AddAccount("ivan");
    // An empty sender is kept as an empty first envelope line, and the brackets on a recipient are
    // kept as given.
    std::string name = Drop(Body, true, "", {"a@remote.org", "<b@other.net>"});
    TheRouter.ProcessInbound();

    EXPECT_TRUE(Mailbox("ivan").empty());
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"", "a@remote.org", "<b@other.net>"}));
    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"), Body);
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, UnknownMailboxGoesToTheAdministrator) {
    AddAccount("postmaster");
    // A local recipient with no mailbox is redirected to the administrator, and both the redirect
    // and the delivery are logged.
    std::string name = Drop(Body, true, "anna@remote.org", {"nobody@office.local"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(Mailbox("postmaster"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_TRUE(Logged('@', "П/я nobody не найден (сообщение от anna@remote.org направлено администратору)"));
    EXPECT_TRUE(Logged('@', "Сообщение от anna@remote.org помещено в п/я postmaster"));
}

TEST_F(MvRouterTest, WithoutAdministratorTheMessageIsPutAsideNotDeleted) {
    AddAccount("ivan");
    // "nobody" is redirected to an administrator who has no account, and "postmaster" names that
    // missing account directly; both cases end the same way.
    for (const char* nowhere : {"nobody", "postmaster"}) {
        SCOPED_TRACE(nowhere);
        std::string name = Drop(Body, true, "anna@remote.org", {nowhere, "ivan", "petr@remote.org"});
        TheRouter.ProcessInbound();

        // Every copy that has a place is made; the message waits as ".bad" for the administrator.
        EXPECT_TRUE(PathExists(MailboxFolder("ivan") + name + ".msg"));
        EXPECT_TRUE(PathExists(OutboundStorage->Folder + name + ".msg"));
        EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".bad", name + ".inf"}));
        EXPECT_EQ(ReadFileBytes(InboundStorage->Folder + name + ".bad"), Body);
        EXPECT_TRUE(Logged('!', "П/я администратора не найден (сообщение сохранено в файле " +
                                    InboundStorage->Folder + name + ".bad)"));
        // The leftovers are removed so the next case's Inbound check sees only its own files.
        std::filesystem::remove(InboundStorage->Folder + name + ".bad");
        std::filesystem::remove(InboundStorage->Folder + name + ".inf");
    }
    EXPECT_TRUE(Logged('@', "П/я nobody не найден (сообщение от anna@remote.org направлено администратору)"));
    EXPECT_EQ(LogCount("сообщение удалено"), 0u);
}

TEST_F(MvRouterTest, APutAsideMessageRoutedAgainAddsOnlyTheMissingCopy) {
    AddAccount("ivan");
    std::string name = Drop(Body, true, "anna@remote.org", {"nobody", "ivan"});
    TheRouter.ProcessInbound();
    ASSERT_TRUE(PathExists(InboundStorage->Folder + name + ".bad"));

    // The administrator makes the account and gives the file its name back.
    AddAccount("postmaster");
    // The renamed file is routed as a fresh message with its kept envelope.
    std::filesystem::rename(InboundStorage->Folder + name + ".bad", InboundStorage->Folder + name + ".msg");
    TheRouter.ProcessInbound();
    EXPECT_EQ(Mailbox("postmaster"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    // The copy from the first pass is found and logged instead of being written again.
    EXPECT_TRUE(Logged('@', "Сообщение от anna@remote.org уже есть в п/я ivan"));
    EXPECT_TRUE(Inbound().empty());
}

// ---- failures ----

TEST_F(MvRouterTest, UnwritableMailboxKeepsTheMessageInTheSpool) {
    AddAccount("postmaster");
    AddAccount("ivan");
    std::filesystem::create_directories(Dir / "mail");
    // A file at the mailbox's path makes creating the copy fail.
    WriteFileBytes(Dir / "mail/ivan", "a file where the folder should be");
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan"});
    // The pass throws, the message stays in the spool, and it is not redirected to the
    // administrator.
    EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);

    EXPECT_TRUE(Logged('!', "Не удалось создать файл " + MailboxFolder("ivan") + name + ".~ms"));
    EXPECT_TRUE(
        Logged('!', "Сообщение " + name + ".msg оставлено во входящей очереди до следующего прохода"));
    EXPECT_TRUE(Mailbox("postmaster").empty()) << "ivan's mail is not the administrator's";
    EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));

    // Once the mailbox can be written, the next pass delivers it.
    std::filesystem::remove(Dir / "mail/ivan");
    // Cleared before the retry, as after every thrown pass in these tests.
    InboundStorage->Iterating = false;
    TheRouter.ProcessInbound();
    EXPECT_EQ(MailboxCopy("ivan", name), "Return-Path: <anna@remote.org>\r\n" + Body);
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, UnwritableAdministratorMailboxKeepsTheMessage) {
    AddAccount("postmaster");
    std::filesystem::create_directories(Dir / "mail");
    WriteFileBytes(Dir / "mail/postmaster", "not a folder");
    // Both recipients lead to the one blocked administrator mailbox, and the failure is logged
    // only once.
    std::string name = Drop(Body, true, "anna@remote.org", {"postmaster", "nobody"});
    EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);

    EXPECT_EQ(LogCount("Не удалось создать файл"), 1u);
    EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
}

TEST_F(MvRouterTest, OutboundWriteFailureKeepsTheMessageAndLeavesNoTemporaries) {
    AddAccount("ivan");
    const std::string outbound = Dir / "blocked";
    // A file where the outbound folder should be, so the outbound copy cannot be written.
    WriteFileBytes(outbound, "");
    OutboundStorage->Folder = outbound + "/";
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan", "petr@remote.org"});

    EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);
    EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    // No temporary file, whose names contain ".~", is left anywhere after the failure.
    for (const std::string& file : TreeFiles(Dir.Path())) {
        SCOPED_TRACE(file);
        EXPECT_EQ(file.find(".~"), std::string::npos);
    }

    // A later pass routes it; the local copy made before the failure is found in place.
    OutboundStorage->SetFolder(Dir / "out");
    InboundStorage->Iterating = false;
    // The second pass finds the mailbox copy made before the failure and adds only the outbound
    // copy.
    TheRouter.ProcessInbound();
    EXPECT_TRUE(Inbound().empty());
    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"anna@remote.org", "petr@remote.org"}));
    EXPECT_TRUE(Logged('@', "Сообщение от anna@remote.org уже есть в п/я ivan"));
}

TEST_F(MvRouterTest, FailedPassGoesOnWithTheNextMessagesFirst) {
    AddAccount("ivan");
    const std::string outbound = Dir / "blocked";
    WriteFileBytes(outbound, "");
    OutboundStorage->Folder = outbound + "/";
    // The first two messages can only go outbound, so they fail on every pass; the third is local.
    Drop(Body, true, "a@remote.org", {"x@remote.org"});
    Drop(Body, true, "a@remote.org", {"x@remote.org"});
    Drop(Body, true, "a@remote.org", {"ivan"});

    // Every outbound message fails; the local one is still delivered within a bounded number of
    // passes instead of waiting behind them for ever.
    for (int pass = 0; pass < 6 && Mailbox("ivan").empty(); ++pass)
        try {
            TheRouter.ProcessInbound();
        } catch (const EMvException&) {
        }
    EXPECT_EQ(Mailbox("ivan").size(), 1u);
    // The two failing messages stay with their envelope and message files, four in all.
    EXPECT_EQ(Inbound().size(), 4u);
}

TEST_F(MvRouterTest, StaleTemporaryFilesDoNotBlockDelivery) {
    AddAccount("ivan");
    std::filesystem::create_directories(MailboxFolder("ivan"));
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan", "petr@remote.org"});
    // Half-written temporaries under the names the router is about to use, in the mailbox and the
    // outbound spool.
    WriteFileBytes(MailboxFolder("ivan") + name + ".~ms", "half a message");
    WriteFileBytes(OutboundStorage->Folder + name + ".~ms", "half a message");
    WriteFileBytes(OutboundStorage->Folder + name + ".~in", "half an envelope");
    TheRouter.ProcessInbound();

    // The leftovers do not stop the copies, and none of them remains in the listings.
    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(Outbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    EXPECT_TRUE(Inbound().empty());
}

// ---- messages without an envelope: sorting rules ----

TEST_F(MvRouterTest, RulesFoldOnlyLatinLetters) {
    AddAccount("postmaster");
    AddAccount("latin");
    AddAccount("cyrillic");
    TMvRouterItem& latin = TheRouter.Rules.Add();
    // The header name is lower case here, yet it matches the Subject line.
    latin.Header = "subject";
    latin.Text = "report";
    latin.Recipients = {"latin"};
    TMvRouterItem& cyrillic = TheRouter.Rules.Add();
    cyrillic.Header = "Subject";
    cyrillic.Text = "отчёт";
    cyrillic.Recipients = {"cyrillic"};

    struct Case {
        const char* subject;
        const char* mailbox;
    } cases[] = {
        {"Monthly REPORT", "latin"},         {"RePoRt", "latin"},     {"Квартальный отчёт", "cyrillic"},
        {"Квартальный ОТЧЁТ", "postmaster"}, {"Отчёт", "postmaster"}, {"nothing", "postmaster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        std::string name =
            Drop("From: anna@remote.org\r\nSubject: " + std::string(c.subject) + "\r\n\r\nx\r\n", false);
        TheRouter.ProcessInbound();
        for (const char* mailbox : {"postmaster", "latin", "cyrillic"})
            EXPECT_EQ(PathExists(MailboxFolder(mailbox) + name + ".msg"), std::string(mailbox) == c.mailbox)
                << mailbox;
    }
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, StopProcessingEndsTheRuleWalk) {
    for (const char* name : {"first", "second", "postmaster"})
        AddAccount(name);
    TMvRouterItem& first = TheRouter.Rules.Add();
    first.Header = "To";
    // Rule text is matched as a substring, so both rules match this To line.
    first.Text = "sales";
    first.Recipients = {"first"};
    TMvRouterItem& second = TheRouter.Rules.Add();
    second.Header = "To";
    second.Text = "@shop";
    second.Recipients = {"second"};
    const std::string text = "From: a@remote.org\r\nTo: sales@shop.ru\r\n\r\nx\r\n";

    std::string both = Drop(text, false);
    TheRouter.ProcessInbound();
    EXPECT_TRUE(PathExists(MailboxFolder("first") + both + ".msg"));
    EXPECT_TRUE(PathExists(MailboxFolder("second") + both + ".msg"));

    // A rule changed between passes applies to the next pass. With StopProcessing set, the second
    // rule is not reached.
    first.StopProcessing = true;
    std::string stopped = Drop(text, false);
    TheRouter.ProcessInbound();
    EXPECT_TRUE(PathExists(MailboxFolder("first") + stopped + ".msg"));
    EXPECT_FALSE(PathExists(MailboxFolder("second") + stopped + ".msg"));
    // When a rule matches, the administrator gets no copy.
    EXPECT_TRUE(Mailbox("postmaster").empty());
}

TEST_F(MvRouterTest, SenderComesFromTheFromField) {
    AddAccount("postmaster");
    struct Case {
        std::string header;
        std::string sender;
    } cases[] = {
        {"From: Anna Petrova <anna@remote.org> (work)\r\n", "anna@remote.org"},
        {"From:   anna@remote.org  \r\n", "anna@remote.org"},
        {"Subject: no from\r\n", "unknown-sender"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string name = Drop(c.header + "\r\nbody\r\n", false);
        TheRouter.ProcessInbound();
        EXPECT_EQ(SplitLines(MailboxCopy("postmaster", name)).front(), "Return-Path: <" + c.sender + ">");
    }
}

TEST_F(MvRouterTest, UnsortedMailGoesToTheUnsortedList) {
    AddAccount("postmaster");
    AddAccount("anna");
    AddAccount("petr");
    // Items are split as comma text. Local names become mailbox copies and the external address
    // goes to the outbound envelope.
    TheRouter.UnsortedRecipients = "anna, petr,ext@remote.org";
    std::string name = Drop("From: x@remote.org\r\nSubject: s\r\n\r\nx\r\n", false);
    TheRouter.ProcessInbound();

    EXPECT_TRUE(PathExists(MailboxFolder("anna") + name + ".msg"));
    EXPECT_TRUE(PathExists(MailboxFolder("petr") + name + ".msg"));
    // The unsorted list takes the place of the administrator.
    EXPECT_TRUE(Mailbox("postmaster").empty());
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"x@remote.org", "ext@remote.org"}));
}

// ---- supervisor copies and external sender addresses ----

TEST_F(MvRouterTest, BossCopyReachesLocalAndExternalAddresses) {
    AddAccount("ivan");
    AddAccount("boss");
    TheRouter.BossCopy = true;
    TheRouter.BossEmails = "boss, chief@head.org";
    std::string withEnvelope = Drop(Body, true, "anna@remote.org", {"ivan"});
    std::string sorted = Drop("From: anna@remote.org\r\n\r\nx\r\n", false);
    // Added after the drops but before the pass, so the sorted message still reaches it.
    AddAccount("postmaster");
    TheRouter.ProcessInbound();

    for (const std::string& name : {withEnvelope, sorted}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(PathExists(MailboxFolder("boss") + name + ".msg"));
        // Both the envelope message and the sorted one get the local boss copy, and the external
        // boss is added to the outbound envelope.
        EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"anna@remote.org", "chief@head.org"}));
    }
    EXPECT_TRUE(PathExists(MailboxFolder("ivan") + withEnvelope + ".msg"));
    EXPECT_TRUE(PathExists(MailboxFolder("postmaster") + sorted + ".msg"));
}

TEST_F(MvRouterTest, ExternalAddressReplacesTheSenderInHeaderAndEnvelope) {
    AddAccount("ivan", "ivan.petrov@provider.ru");
    const std::string text = "Return-Path: <ivan@office.local>\r\n"
                             "from: Ivan <ivan@office.local> (office)\r\n"
                             "REPLY-TO: ivan@office.local\n"
                             "Subject: From: me\r\n"
                             "To: a@remote.org\r\n"
                             "\r\n"
                             "From: body line stays\r\n"
                             "Reply-To: <ivan@office.local>\n"
                             "end\r\n";
    std::string name = Drop(text, true, "ivan@office.local", {"a@remote.org"});
    TheRouter.ProcessInbound();

    // From, Reply-To and Return-Path header lines, in any case, get the external address. A
    // comment after the address is dropped, and a bare line feed in the header becomes CRLF. The
    // Subject and every body line stay as they were.
    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"),
              "Return-Path: <ivan.petrov@provider.ru>\r\n"
              "from: Ivan <ivan.petrov@provider.ru>\r\n"
              "REPLY-TO: ivan.petrov@provider.ru\r\n"
              "Subject: From: me\r\n"
              "To: a@remote.org\r\n"
              "\r\n"
              "From: body line stays\r\n"
              "Reply-To: <ivan@office.local>\n"
              "end\r\n");
    // The envelope sender is replaced too, while the log still names the local sender.
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"ivan.petrov@provider.ru", "a@remote.org"}));
    EXPECT_TRUE(Logged('@', "Сообщение от ivan@office.local помещено в \"Исходящие\""));
}

TEST_F(MvRouterTest, LargeBodyIsCopiedWholeAfterRewrite) {
    AddAccount("ivan", "ivan@provider.ru");
    std::string body;
    // Over 300 KiB of body lines that contain "From:", to show the rewrite stops at the end of the
    // header even for a large body.
    for (int i = 0; body.size() < 300 * 1024; ++i)
        body += "line " + std::to_string(i) + " From: <x@y>\r\n";
    const std::string header = "From: <ivan@office.local>\r\nSubject: big\r\n\r\n";
    std::string name = Drop(header + body, true, "ivan@office.local", {"a@remote.org", "ivan"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"),
              "From: <ivan@provider.ru>\r\nSubject: big\r\n\r\n" + body);
    // The local copy keeps the unchanged header, because only the outbound copy is rewritten.
    EXPECT_EQ(MailboxCopy("ivan", name), "Return-Path: <ivan@office.local>\r\n" + header + body);
}

TEST_F(MvRouterTest, SenderWithoutExternalAddressIsCopiedUnchanged) {
    AddAccount("ivan");
    const std::string text = "From: <ivan@office.local>\r\n\r\nbody\r\n";
    std::string name = Drop(text, true, "ivan@office.local", {"a@remote.org"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"), text);
    EXPECT_EQ(OutboundEnvelope(name).front(), "ivan@office.local");
}

// ---- the worker thread ----

TEST_F(MvRouterTest, ThreadRoutesMessagesAndStopsWithoutWaitingOutThePause) {
    AddAccount("ivan");
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan"});
    // A second Start on a running router does no harm.
    TheRouter.Start();
    TheRouter.Start();
    EXPECT_TRUE(TheRouter.IsActive());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!PathExists(MailboxFolder("ivan") + name + ".msg") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(PathExists(MailboxFolder("ivan") + name + ".msg"));

    // The worker now sits in its 5 s pause; a stop request must cut it short. The bound is half the
    // pause, far above what waking a thread takes.
    const auto stopStarted = std::chrono::steady_clock::now();
    TheRouter.Stop();
    // The pause is cut short: Stop takes well under the pause it interrupts.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, std::chrono::milliseconds(2500));
    EXPECT_FALSE(TheRouter.IsActive());
    // A second Stop on a stopped router does no harm.
    TheRouter.Stop();
}

TEST_F(MvRouterTest, ThreadLogsFailedPasses) {
    WriteFileBytes(Dir / "blocked", "");
    OutboundStorage->Folder = Dir / "blocked/";
    Drop(Body, true, "anna@remote.org", {"a@remote.org"});
    TheRouter.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (LogCount("Ошибка: ") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TheRouter.Stop();
    // The worker logs the pass's exception text with the "!" kind, including the failing path and
    // the system error.
    EXPECT_TRUE(Logged('!', "Ошибка: " + Dir / "blocked/MSG1.~ms: Not a directory"));
    EXPECT_EQ(Inbound().size(), 2u);
}

// ---- mail that got its "250 OK" is never lost ----

TEST_F(MvRouterTest, FullMailboxDiskKeepsTheMessageUntilThereIsRoom) {
    // A 256 KiB tmpfs over the mail folder.
    TSmallDisk disk(Dir / "mail", "256k");
    ASSERT_TRUE(disk.Mounted());
    AddAccount("postmaster");
    AddAccount("ivan");
    // About 100 KiB left free for a message of over 125 KiB, so the copy cannot fit.
    disk.LeaveFree(100 * 1024);
    std::string text = "Subject: big\r\n\r\n";
    while (text.size() < 125 * 1024)
        text += "a line of a message that does not fit on the disk\r\n";
    std::string name = Drop(text, true, "anna@remote.org", {"ivan"});

    for (int pass = 0; pass < 2; ++pass) {
        InboundStorage->Iterating = false;
        EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);
    }
    EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    // The failed writes leave neither a partial copy nor a temporary, only the filler.
    EXPECT_EQ(TreeFiles(Dir / "mail"), (std::vector<std::string>{"filler"})) << "no copy, no temporary file";
    // Each of the two passes logs its failure once.
    EXPECT_EQ(LogCount("Не удалось создать файл " + MailboxFolder("ivan") + name + ".~ms"), 2u);
    EXPECT_EQ(LogCount("Сообщение " + name + ".msg оставлено во входящей очереди до следующего прохода"), 2u);

    disk.MakeRoom();
    InboundStorage->Iterating = false;
    TheRouter.ProcessInbound();
    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    // Once there is room, the copy is written whole and only to the addressed mailbox.
    EXPECT_EQ(MailboxCopy("ivan", name), "Return-Path: <anna@remote.org>\r\n" + text);
    EXPECT_TRUE(Mailbox("postmaster").empty());
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, FullOutboundDiskThenRetryMakesEachCopyOnce) {
    TSmallDisk disk(Dir / "out", "128k");
    ASSERT_TRUE(disk.Mounted());
    OutboundStorage->SetFolder(Dir / "out");
    AddAccount("ivan");
    AddAccount("anna");
    // 8 KiB free for a 40 KiB message, so only the outbound copy fails.
    disk.LeaveFree(8 * 1024);
    std::string text = "Subject: big\r\n\r\n" + std::string(40 * 1024, 'x') + "\r\n";
    std::string name = Drop(text, true, "petr@remote.org", {"ivan", "x@remote.org", "anna"});

    EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);
    EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    // Nothing but the filler is left in the outbound spool after the failure.
    EXPECT_EQ(Outbound(), (std::vector<std::string>{"filler"}));

    disk.MakeRoom();
    InboundStorage->Iterating = false;
    TheRouter.ProcessInbound();
    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(Mailbox("anna"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(MailboxCopy("anna", name), "Return-Path: <petr@remote.org>\r\n" + text);
    EXPECT_EQ(Outbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    // The first pass had already made both mailbox copies. The second finds them (two "already
    // there" lines) and writes only the outbound copy.
    EXPECT_EQ(LogCount("Сообщение от petr@remote.org помещено в п/я ivan"), 1u);
    EXPECT_EQ(LogCount("Сообщение от petr@remote.org уже есть в п/я"), 2u);
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, NameTakenByAnotherMessageIsNeverWrittenOver) {
    AddAccount("ivan");
    AddAccount("anna");
    std::string name = Drop(Body, true, "petr@remote.org", {"anna", "ivan", "x@remote.org"});
    std::filesystem::create_directories(MailboxFolder("ivan"));
    const std::string other = "Return-Path: <someone@else.org>\r\nSubject: another message\r\n\r\nmine\r\n";
    // A different message already holds the file name the copy would take.
    WriteFileBytes(MailboxFolder("ivan") + name + ".msg", other);

    EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);
    // The pass throws without touching that file, logs the clash and leaves no temporaries.
    EXPECT_EQ(MailboxCopy("ivan", name), other);
    EXPECT_TRUE(Logged('!', "Файл " + MailboxFolder("ivan") + name + ".msg занят другим сообщением"));
    EXPECT_TRUE(
        Logged('!', "Сообщение " + name + ".msg оставлено во входящей очереди до следующего прохода"));
    EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    for (const std::string& file : TreeFiles(Dir.Path()))
        EXPECT_EQ(file.find(".~"), std::string::npos) << file;

    // The same in the outbound spool.
    std::filesystem::remove(MailboxFolder("ivan") + name + ".msg");
    // The same clash in the outbound spool, with both the message and its envelope already
    // present.
    WriteFileBytes(OutboundStorage->Folder + name + ".msg", "queued earlier\r\n");
    WriteFileBytes(OutboundStorage->Folder + name + ".inf", "a@b\r\nc@d\r\n");
    InboundStorage->Iterating = false;
    EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);
    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"), "queued earlier\r\n");
    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".inf"), "a@b\r\nc@d\r\n");
    EXPECT_TRUE(Logged('!', "Файл " + OutboundStorage->Folder + name + ".msg занят другим сообщением"));
    EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
}

TEST_F(MvRouterTest, RoutingAgainAfterACrashFindsTheCopiesInPlace) {
    AddAccount("ivan");
    AddAccount("anna", "anna@provider.ru");
    const std::string text = "From: <anna@office.local>\r\nSubject: once\r\n\r\nbody\r\n";
    std::string name = Drop(text, true, "anna@office.local", {"ivan", "x@remote.org", "anna"});
    const std::string message = ReadFileBytes(InboundStorage->Folder + name + ".msg");
    const std::string envelope = ReadFileBytes(InboundStorage->Folder + name + ".inf");
    TheRouter.ProcessInbound();
    const std::vector<std::string> mailFiles = TreeFiles(Dir / "mail");
    // Kept to show the second pass leaves the rewritten outbound copy as it was.
    const std::string queued = ReadFileBytes(OutboundStorage->Folder + name + ".msg");

    // As if the program died after the copies were made but before the inbound message was deleted.
    WriteFileBytes(InboundStorage->Folder + name + ".inf", envelope);
    WriteFileBytes(InboundStorage->Folder + name + ".msg", message);
    TheRouter.ProcessInbound();

    EXPECT_TRUE(Inbound().empty());
    EXPECT_EQ(TreeFiles(Dir / "mail"), mailFiles);
    EXPECT_EQ(Outbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"), queued);
    // Only the first pass's three "placed in" lines exist; the second pass logs every copy as
    // already there.
    EXPECT_EQ(LogCount("помещено в"), 3u);
    EXPECT_TRUE(Logged('@', "Сообщение от anna@office.local уже есть в п/я ivan"));
    EXPECT_TRUE(Logged('@', "Сообщение от anna@office.local уже есть в п/я anna"));
    EXPECT_TRUE(Logged('@', "Сообщение от anna@office.local уже есть в \"Исходящих\""));
}

TEST_F(MvRouterTest, OneCopyPerMailboxHoweverOftenTheEnvelopeNamesIt) {
    AddAccount("postmaster");
    AddAccount("ivan");
    AddAccount("Пётр");
    TMvStrings recipients;
    // 9,000 envelope entries in all: two local names in several spellings, two unknown names, the
    // administrator and a remote address.
    for (int i = 0; i < 1000; ++i)
        for (const char* entry : {"ivan", "IVAN@office.local", "<Ivan@OFFICE.LOCAL>", "пётр",
                                  "ПЁТР@office.local", "nobody", "NoBody", "postmaster", "x@remote.org"})
            recipients.push_back(entry);
    std::string text = "Subject: many\r\n\r\n" + std::string(64 * 1024, 'x') + "\r\n";
    std::string name = Drop(text, true, "anna@remote.org", recipients);
    TheRouter.ProcessInbound();

    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(Mailbox("Пётр"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(Mailbox("postmaster"), (std::vector<std::string>{name + ".msg"}));
    // Mailbox names match regardless of case, Cyrillic letters included, so each mailbox gets
    // exactly one copy.
    EXPECT_EQ(LogCount("помещено в п/я"), 3u);
    EXPECT_EQ(LogCount("уже есть"), 0u);
    // Unknown names are logged once per distinct spelling, so "nobody" and "NoBody" each appear
    // once.
    EXPECT_EQ(LogCount("П/я nobody не найден"), 1u);
    EXPECT_EQ(LogCount("П/я NoBody не найден"), 1u);
    // 1,001 lines: the sender plus all 1,000 remote entries, which are not merged.
    EXPECT_EQ(OutboundEnvelope(name).size(), 1001u) << "remote recipients are the relay client's to send";
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, StopEndsALongPassAfterTheMessageInHand) {
    AddAccount("ivan");
    AddAccount("anna");
    AddAccount("petr");
    // Written without the commit protocol's flushes: only the router's pass is to be slow.
    constexpr int Messages = 20000;
    std::set<std::string> names;
    for (int i = 0; i < Messages; ++i) {
        // Names of equal width, so sorted listings keep creation order.
        const std::string name = "M" + std::to_string(100000 + i);
        // Each message goes to three local mailboxes, so a half-routed message would show as a
        // mismatch below.
        WriteFileBytes(InboundStorage->Folder + name + ".inf", "a@remote.org\r\nivan\r\nanna\r\npetr\r\n");
        WriteFileBytes(InboundStorage->Folder + name + ".msg", Body);
        names.insert(name + ".msg");
    }
    TheRouter.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Mailbox("petr").size() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // At least 20 messages routed means the stop lands in the middle of the pass.
    ASSERT_GE(Mailbox("petr").size(), 20u);

    const auto stopStarted = std::chrono::steady_clock::now();
    TheRouter.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, std::chrono::seconds(5));

    // The request holds until the next Start.
    const size_t routedAtStop = Mailbox("petr").size();
    TheRouter.ProcessInbound();
    // A direct pass after Stop routes nothing, because the stop request stays in force.
    EXPECT_EQ(Mailbox("petr").size(), routedAtStop);

    // Every message is either routed whole (three copies, gone from the spool) or not touched.
    std::vector<std::string> left;
    for (const std::string& file : Inbound())
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".msg") == 0)
            left.push_back(file);
    EXPECT_GT(left.size(), 0u);
    // Every message left in the spool still has both of its files.
    EXPECT_EQ(Inbound().size(), 2 * left.size());
    for (const char* mailbox : {"ivan", "anna", "petr"}) {
        SCOPED_TRACE(mailbox);
        const std::vector<std::string> copies = Mailbox(mailbox);
        // For each mailbox, copies plus untouched messages add up to all messages, and together
        // they name each message exactly once.
        EXPECT_EQ(copies.size() + left.size(), names.size());
        std::set<std::string> all(copies.begin(), copies.end());
        all.insert(left.begin(), left.end());
        EXPECT_EQ(all, names);
    }
}

// The editor's "OK" loads the settings while a message is being copied: the load waits only for
// the message's copy of the settings, and the message in hand keeps the settings it started with.
// The copy is held in the middle by the router's own log line, whose observer waits for the load.
TEST_F(MvRouterTest, ALoadDoesNotWaitForTheMessageBeingCopied) {
    AddAccount("postmaster");
    AddAccount("boss");
    // The recipient has no mailbox, so routing logs a not-found line, which serves as the hold
    // point.
    const std::string name = Drop(Body, true, "anna@remote.org", {"nobody@office.local"});
    std::mutex lock;
    std::condition_variable changed;
    bool copying = false, loaded = false;
    // The observer runs on the router's thread inside its log call. It blocks the copy there until
    // the load is done, or until JoinLimit passes.
    TMvSubscription holdCopy = Log->LineEvents.Subscribe([&](const std::string& line) {
        if (line.find("П/я nobody не найден") == std::string::npos)
            return;
        std::unique_lock held(lock);
        copying = true;
        changed.notify_all();
        changed.wait_for(held, std::chrono::milliseconds(test::JoinLimit), [&] { return loaded; });
    });
    // A jthread joins when it is destroyed, so an early ASSERT return still waits for the router.
    std::jthread router([this] { TheRouter.ProcessInbound(); });
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return copying; }));
    }
    // New settings ask for a boss copy, which the held message must not get.
    TMvRouter edited;
    edited.BossCopy = true;
    edited.BossEmails = "boss";
    TMvStream stream;
    edited.SaveToStream(stream);
    stream.Seek(0);
    // The load must end within 3 s while the copy is still held.
    test::EndsWithin([&] { TheRouter.LoadFromStream(stream); }, std::chrono::seconds(3),
                     "a load of the router's settings during a copy");
    {
        std::lock_guard held(lock);
        loaded = true;
        changed.notify_all();
    }
    router.join();
    // Dropped after the join, once no log line can reach the observer.
    holdCopy.Reset();
    EXPECT_TRUE(TheRouter.BossCopy);
    EXPECT_EQ(Mailbox("postmaster"), (std::vector<std::string>{name + ".msg"}));
    // The new settings are in force, yet the message in hand was routed with the settings it
    // started with.
    EXPECT_TRUE(Mailbox("boss").empty()) << "the message in hand took the settings loaded during it";
}

TEST_F(MvRouterTest, CrashLeftoversAreRemovedFromEverySpoolAndMailbox) {
    AddAccount("ivan");
    AddAccount("anna");
    // Temporary names under each spool and mailbox: ".~ms", ".~in" and a replacement's
    // ".inf.~tmp".
    const std::vector<std::string> stale = {
        InboundStorage->Folder + "00100007.~ms",  InboundStorage->Folder + "00100007.~in",
        OutboundStorage->Folder + "00100003.~ms", OutboundStorage->Folder + "00100002.inf.~tmp",
        MailboxFolder("ivan") + "00100001.~ms",   MailboxFolder("anna") + "00100005.~ms"};
    // Finished files, put-aside ".bad" files and a ".~txt" name that is no router temporary.
    const std::vector<std::string> kept = {
        InboundStorage->Folder + "00100006.bad",  InboundStorage->Folder + "00100006.inf",
        OutboundStorage->Folder + "00100002.inf", OutboundStorage->Folder + "00100002.bad",
        MailboxFolder("ivan") + "00100000.msg",   MailboxFolder("anna") + "notes.~txt"};
    for (const std::string& path : stale) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFileBytes(path, "half");
    }
    for (const std::string& path : kept)
        WriteFileBytes(path, "keep");
    TheRouter.RemoveCrashLeftovers();

    for (const std::string& path : stale) {
        EXPECT_FALSE(PathExists(path)) << path;
        // Each removal is logged with its full path.
        EXPECT_TRUE(Logged('@', "Удалён незавершённый файл " + path));
    }
    for (const std::string& path : kept)
        EXPECT_EQ(ReadFileBytes(path), "keep") << path;
}

// A kill between placing an envelope and its message (the message's temporary goes with the
// other leftovers), or between deleting a routed message and its envelope, leaves an envelope
// alone; an envelope beside anything of its own name stays.
TEST_F(MvRouterTest, EnvelopesLeftAloneInTheSpoolsAreRemoved) {
    AddAccount("ivan");
    const std::string inbound = InboundStorage->Folder, outbound = OutboundStorage->Folder;
    // Envelopes with no message: one alone, one whose message exists only as a temporary, and one
    // in the outbound spool.
    const std::vector<std::string> orphans = {inbound + "00100001.inf", inbound + "00100002.inf",
                                              outbound + "00100003.inf"};
    const std::vector<std::string> kept = {
        inbound + "00100004.inf",  inbound + "00100004.msg",  inbound + "00100005.inf",
        inbound + "00100005.bad",  inbound + "00100006.inf",  inbound + "00100006.~pm",
        outbound + "00100007.inf", outbound + "00100007.msg", MailboxFolder("ivan") + "00100008.inf"};
    std::filesystem::create_directories(MailboxFolder("ivan"));
    for (const std::string& path : orphans)
        WriteFileBytes(path, "orphan");
    for (const std::string& path : kept)
        WriteFileBytes(path, "keep");
    WriteFileBytes(inbound + "00100002.~ms", "half"); // the message that never followed its envelope
    TheRouter.RemoveCrashLeftovers();

    for (const std::string& path : orphans) {
        EXPECT_FALSE(PathExists(path)) << path;
        // Each removal of an envelope with no message is logged with its path.
        EXPECT_TRUE(Logged('@', "Удалён конверт без сообщения " + path)) << path;
    }
    for (const std::string& path : kept)
        EXPECT_EQ(ReadFileBytes(path), "keep") << path;
}

TEST_F(MvRouterTest, RulesSeeOnlyTheFirstPartOfAHugeHeader) {
    AddAccount("postmaster");
    AddAccount("sales");
    AddAccount("reports");
    TMvRouterItem& early = TheRouter.Rules.Add();
    early.Header = "To";
    early.Text = "sales@";
    early.Recipients = {"sales"};
    TMvRouterItem& late = TheRouter.Rules.Add();
    late.Header = "Subject";
    late.Text = "report";
    late.Recipients = {"reports"};
    std::string text = "From: anna@remote.org\r\nTo: sales@office.local\r\nX-Long: x\r\n";
    // 100,000 folded continuation lines make the X-Long header huge.
    for (int i = 0; i < 100000; ++i)
        text += "\tfolded line " + std::to_string(i) + "\r\n";
    text += "Subject: report\r\n\r\nbody\r\n";
    std::string name = Drop(text, false);
    TheRouter.ProcessInbound();

    // The To rule before the long header matches, while the Subject after it is past what the
    // rules read.
    EXPECT_EQ(Mailbox("sales"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_TRUE(Mailbox("reports").empty());
    // The copy still holds the whole text, huge header included.
    EXPECT_EQ(MailboxCopy("sales", name), "Return-Path: <anna@remote.org>\r\n" + text);
}

} // namespace
} // namespace mv
