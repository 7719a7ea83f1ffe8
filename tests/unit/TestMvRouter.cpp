#include "router/MvRouter.h"

#include "MvTestUtil.h"
#include "app/MvAccounts.h"
#include "app/MvDomain.h"
#include "app/MvException.h"
#include "log/MvLog.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

const std::string Body = "Subject: Hi\r\n\r\nHello\r\n";

// Every file name below folder (recursively), relative to it, sorted.
std::vector<std::string> TreeFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            names.push_back(std::filesystem::relative(it->path(), folder).string());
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
        Log->SetOnLine([this](const std::string& line) {
            std::lock_guard lock(FLinesLock);
            FLines.push_back(line);
        });
    }

    void TearDown() override {
        Log->SetOnLine(nullptr);
        Log->SetLevel(FOldLevel);
        AccountManager->Accounts.Clear();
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
        account.Mailbox->Folder = MailboxFolder(name);
        return account;
    }

    std::string MailboxFolder(const std::string& name) const { return Dir / ("mail/" + name) + "/"; }

    // Commits a message into the inbound spool; without an envelope when hasEnvelope is false.
    std::string Drop(const std::string& text, bool hasEnvelope, const std::string& sender = "",
                     const TMvStrings& recipients = {}) {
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
        return SplitLines(ReadFileBytes(OutboundStorage->Folder + base + ".inf"));
    }

    // Whether the router logged text with this kind, as a whole line; lists the lines otherwise.
    ::testing::AssertionResult Logged(char kind, const std::string& text) {
        const std::string tail = std::string("ROUTER  ") + " " + NoPrefix + " " + text;
        std::lock_guard lock(FLinesLock);
        for (const std::string& line : FLines)
            if (line.front() == kind && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return ::testing::AssertionSuccess();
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
    const std::string oldName = Domain->Name;
    Domain->Name = "office.local";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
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
        EXPECT_EQ(ReadCommaText(c.text), c.items);
    }
}

TEST(MvRouterHelpers, WriteCommaTextQuotesWhatReadingWouldSplit) {
    EXPECT_EQ(WriteCommaText({}), "");
    EXPECT_EQ(WriteCommaText({"a@x.org", "b"}), "a@x.org,b");
    EXPECT_EQ(WriteCommaText({"John Smith", "a,b", "say \"hi\""}),
              "\"John Smith\",\"a,b\",\"say \"\"hi\"\"\"");
    const TMvStrings items = {"John Smith", "a,b", "q\"q", "tab\there", "plain", "почта@офис.рф"};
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
    std::string name = Drop(text, true, "anna@remote.org", {"ivan", "Ivan@OFFICE.LOCAL"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(MailboxCopy("ivan", name), "Return-Path: <anna@remote.org>\r\n" + text);
    EXPECT_TRUE(Inbound().empty());
    EXPECT_TRUE(Outbound().empty());
    EXPECT_EQ(LogCount("Сообщение от anna@remote.org помещено в п/я ivan"), 2u);
    EXPECT_TRUE(Logged('@', "Сообщение от anna@remote.org помещено в п/я ivan"));
}

TEST_F(MvRouterTest, LoopbackLiteralIsLocalOtherLiteralGoesOutbound) {
    AddAccount("ivan");
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan@[127.0.0.1]", "petr@[10.0.0.1]"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(Outbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"anna@remote.org", "petr@[10.0.0.1]"}));
    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"), Body);
    EXPECT_TRUE(Logged('@', "Сообщение от anna@remote.org помещено в \"Исходящие\""));
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, PostmasterInAnyCaseReachesTheAdministratorMailbox) {
    Domain->Administrator = "chief";
    AddAccount("chief");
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
    std::string name = Drop(Body, true, "", {"a@remote.org", "<b@other.net>"});
    TheRouter.ProcessInbound();

    EXPECT_TRUE(Mailbox("ivan").empty());
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"", "a@remote.org", "<b@other.net>"}));
    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"), Body);
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, UnknownMailboxGoesToTheAdministrator) {
    AddAccount("postmaster");
    std::string name = Drop(Body, true, "anna@remote.org", {"nobody@office.local"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(Mailbox("postmaster"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_TRUE(Logged('@', "П/я nobody не найден (сообщение от anna@remote.org направлено администратору)"));
    EXPECT_TRUE(Logged('@', "Сообщение от anna@remote.org помещено в п/я postmaster"));
}

TEST_F(MvRouterTest, WithoutAdministratorTheCopyIsDroppedAndTheMessageRemoved) {
    AddAccount("ivan");
    std::string name = Drop(Body, true, "anna@remote.org", {"nobody", "ivan"});
    TheRouter.ProcessInbound();

    EXPECT_TRUE(Logged('@', "П/я nobody не найден (сообщение от anna@remote.org направлено администратору)"));
    EXPECT_TRUE(Logged('@', "П/я администратора не найден (сообщение удалено)"));
    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_TRUE(Inbound().empty());
    EXPECT_TRUE(Outbound().empty());
}

// ---- failures ----

TEST_F(MvRouterTest, UnwritableMailboxSendsTheCopyToPostmaster) {
    AddAccount("postmaster");
    AddAccount("ivan");
    std::filesystem::create_directories(Dir / "mail");
    WriteFileBytes(Dir / "mail/ivan", "a file where the folder should be");
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan"});
    TheRouter.ProcessInbound();

    EXPECT_TRUE(Logged('!', "Не удалось создать файл " + MailboxFolder("ivan") + name + ".~ms"));
    EXPECT_EQ(LogCount("Ошибка: "), 1u);
    EXPECT_EQ(Mailbox("postmaster"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(MailboxCopy("postmaster", name), "Return-Path: <anna@remote.org>\r\n" + Body);
    EXPECT_TRUE(Inbound().empty());
}

TEST_F(MvRouterTest, FailingAdministratorMailboxDropsTheCopyAfterOneRetry) {
    AddAccount("postmaster");
    std::filesystem::create_directories(Dir / "mail");
    WriteFileBytes(Dir / "mail/postmaster", "not a folder");
    Drop(Body, true, "anna@remote.org", {"postmaster"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(LogCount("Не удалось создать файл"), 1u);
    EXPECT_TRUE(Inbound().empty());
    EXPECT_EQ(TreeFiles(Dir.Path()), (std::vector<std::string>{"mail/postmaster"}));
}

TEST_F(MvRouterTest, OutboundWriteFailureKeepsTheMessageAndLeavesNoTemporaries) {
    AddAccount("ivan");
    const std::string outbound = Dir / "blocked";
    WriteFileBytes(outbound, "");
    OutboundStorage->Folder = outbound + "/";
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan", "petr@remote.org"});

    EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);
    EXPECT_EQ(Inbound(), (std::vector<std::string>{name + ".inf", name + ".msg"}));
    for (const std::string& file : TreeFiles(Dir.Path())) {
        SCOPED_TRACE(file);
        EXPECT_EQ(file.find(".~"), std::string::npos);
    }

    // A later pass routes it; the local copy written before the failure is written over.
    OutboundStorage->SetFolder(Dir / "out");
    InboundStorage->Iterating = false;
    TheRouter.ProcessInbound();
    EXPECT_TRUE(Inbound().empty());
    EXPECT_EQ(Mailbox("ivan"), (std::vector<std::string>{name + ".msg"}));
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"anna@remote.org", "petr@remote.org"}));
}

TEST_F(MvRouterTest, FailedPassGoesOnWithTheNextMessagesFirst) {
    AddAccount("ivan");
    const std::string outbound = Dir / "blocked";
    WriteFileBytes(outbound, "");
    OutboundStorage->Folder = outbound + "/";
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
    EXPECT_EQ(Inbound().size(), 4u);
}

TEST_F(MvRouterTest, StaleTemporaryFilesDoNotBlockDelivery) {
    AddAccount("ivan");
    std::filesystem::create_directories(MailboxFolder("ivan"));
    std::string name = Drop(Body, true, "anna@remote.org", {"ivan", "petr@remote.org"});
    WriteFileBytes(MailboxFolder("ivan") + name + ".~ms", "half a message");
    WriteFileBytes(OutboundStorage->Folder + name + ".~ms", "half a message");
    WriteFileBytes(OutboundStorage->Folder + name + ".~in", "half an envelope");
    TheRouter.ProcessInbound();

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

    first.StopProcessing = true;
    std::string stopped = Drop(text, false);
    TheRouter.ProcessInbound();
    EXPECT_TRUE(PathExists(MailboxFolder("first") + stopped + ".msg"));
    EXPECT_FALSE(PathExists(MailboxFolder("second") + stopped + ".msg"));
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
    TheRouter.UnsortedRecipients = "anna, petr,ext@remote.org";
    std::string name = Drop("From: x@remote.org\r\nSubject: s\r\n\r\nx\r\n", false);
    TheRouter.ProcessInbound();

    EXPECT_TRUE(PathExists(MailboxFolder("anna") + name + ".msg"));
    EXPECT_TRUE(PathExists(MailboxFolder("petr") + name + ".msg"));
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
    AddAccount("postmaster");
    TheRouter.ProcessInbound();

    for (const std::string& name : {withEnvelope, sorted}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(PathExists(MailboxFolder("boss") + name + ".msg"));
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
    EXPECT_EQ(OutboundEnvelope(name), (TMvStrings{"ivan.petrov@provider.ru", "a@remote.org"}));
    EXPECT_TRUE(Logged('@', "Сообщение от ivan@office.local помещено в \"Исходящие\""));
}

TEST_F(MvRouterTest, LargeBodyIsCopiedWholeAfterRewrite) {
    AddAccount("ivan", "ivan@provider.ru");
    std::string body;
    for (int i = 0; body.size() < 300 * 1024; ++i)
        body += "line " + std::to_string(i) + " From: <x@y>\r\n";
    const std::string header = "From: <ivan@office.local>\r\nSubject: big\r\n\r\n";
    std::string name = Drop(header + body, true, "ivan@office.local", {"a@remote.org", "ivan"});
    TheRouter.ProcessInbound();

    EXPECT_EQ(ReadFileBytes(OutboundStorage->Folder + name + ".msg"),
              "From: <ivan@provider.ru>\r\nSubject: big\r\n\r\n" + body);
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
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, std::chrono::milliseconds(2500));
    EXPECT_FALSE(TheRouter.IsActive());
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
    EXPECT_TRUE(Logged('!', "Ошибка: " + Dir / "blocked/MSG1.~ms: Not a directory"));
    EXPECT_EQ(Inbound().size(), 2u);
}

} // namespace
} // namespace mv
