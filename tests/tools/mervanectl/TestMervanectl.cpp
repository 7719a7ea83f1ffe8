#include "MvCtl.h"
#include "MvCtlFields.h"

#include "MvTestUtil.h"
#include "app/MvApplication.h"
#include "base/MvGlobal.h"
#include "net/client/MvClientSettings.h"
#include "net/server/MvSMTPServer.h"

#include <gtest/gtest.h>

#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace mv {
namespace {

using test::FileMode;
using test::PathExists;
using test::ReadFileBytes;

// A program folder with a configuration that has the administrator account "postmaster"; each
// command runs as mervanectl would, with the passwords it asks for taken from a queue.
class MervanectlTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ScopedChdir cwd(Dir.Path());
        TMvApplication app(false, Dir.Folder());
        TMvAccount& admin = AccountManager->AddAccount();
        admin.FullName = "Администратор";
        admin.MailboxName = "postmaster";
        admin.Password = "Admin-Secret";
        admin.Mailbox->Folder = "Mail/Mailbox/postmaster/";
        app.SaveConfig();
    }

    int Run(std::vector<std::string> args) {
        Out.str("");
        Err.str("");
        args.insert(args.begin(), {"--folder", Dir.Path()});
        ctl::TEnvironment env{Out, Err,
                              [this](const std::string& prompt) -> std::optional<std::string> {
                                  if (AtPrompt)
                                      AtPrompt(prompt);
                                  if (Secrets.empty())
                                      return std::nullopt;
                                  std::string secret = Secrets.front();
                                  Secrets.pop_front();
                                  return secret;
                              },
                              "/nonexistent/"};
        return ctl::Run(args, env);
    }

    std::string Config() const { return ReadFileBytes(Dir / "MervaneMS.cfg"); }

    // Reads the configuration back through a fresh application, as the daemon would.
    template <class F>
    void Inspect(F inspect) {
        test::ScopedChdir cwd(Dir.Path());
        TMvApplication app(false, Dir.Folder());
        app.LoadConfig();
        inspect();
    }

    test::TempDir Dir{"mvctl"};
    std::ostringstream Out, Err;
    std::deque<std::string> Secrets;
    std::function<void(const std::string& prompt)> AtPrompt; // called while a password is asked for
};

// Whether another writer could take the configuration's lock now (the flock that MervaneMS and
// mervanectl take on MervaneMS.cfg.lock).
bool ConfigLockFree(const std::string& lockPath) {
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// A prompt may stay open as long as the user likes: while it is, the daemon's start and reload and
// every other writer must be able to take the lock.
TEST_F(MervanectlTest, PasswordsAreReadBeforeTheConfigurationIsLocked) {
    const std::vector<std::vector<std::string>> commands = {
        {"account", "add", "bob", "FullName=Bob"},
        {"account", "change", "postmaster", "--password"},
        {"set", "relay.Password"},
        {"pop3account", "add", "Host=pop.example.com", "UserName=office", "DeliveryTarget=postmaster"},
        {"pop3account", "change", "1", "--password"},
    };
    const std::string lockPath = Dir / "MervaneMS.cfg.lock";
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        std::vector<bool> lockFree;
        AtPrompt = [&](const std::string&) { lockFree.push_back(ConfigLockFree(lockPath)); };
        Secrets = {"Pw-" + command[0] + "-" + command[1]};
        ASSERT_EQ(Run(command), 0) << Err.str();
        EXPECT_EQ(lockFree, std::vector<bool>{true});
        EXPECT_TRUE(Secrets.empty()) << "the password was not used";
    }
    Inspect([] {
        EXPECT_TRUE(AccountManager->CheckPassword("bob", "Pw-account-add"));
        EXPECT_TRUE(AccountManager->CheckPassword("postmaster", "Pw-account-change"));
        EXPECT_EQ(SMTPClient->Password, "Pw-set-relay.Password");
        ASSERT_EQ(POP3Collector->ExternalAccounts.Count(), 1u);
        EXPECT_EQ(POP3Collector->ExternalAccounts.Items(0).Client().Password, "Pw-pop3account-change");
    });
}

// A new external account, and the relay of a new configuration, never send a password in the clear;
// the mode is taken once, and an older file's relay keeps its mode.
TEST_F(MervanectlTest, NewItemsGetTlsByTheirPort) {
    struct TCase {
        std::vector<std::string> Pairs;
        TMvClientTlsMode Expected;
    };
    const std::vector<TCase> cases = {
        {{}, ctmRequired},
        {{"Port=995"}, ctmImplicit},
        {{"Port=995", "TlsMode=offered"}, ctmWhenOffered},
        {{"TlsMode=none"}, ctmNone},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> command = {"pop3account", "add", "Host=pop.example.com", "UserName=office",
                                            "DeliveryTarget=postmaster"};
        command.insert(command.end(), cases[i].Pairs.begin(), cases[i].Pairs.end());
        Secrets = {"Pop-Pass"};
        ASSERT_EQ(Run(command), 0) << Err.str();
        Inspect(
            [&] { EXPECT_EQ(POP3Collector->ExternalAccounts.Items(i).Client().TlsMode, cases[i].Expected); });
    }
    ASSERT_EQ(Run({"pop3account", "change", "2", "Port=110"}), 0) << Err.str();
    Inspect([] {
        EXPECT_EQ(POP3Collector->ExternalAccounts.Items(1).Client().TlsMode, ctmImplicit);
        EXPECT_EQ(SMTPClient->TlsMode, ctmNone); // the fixture's file has its relay
    });

    std::filesystem::remove(Dir / "MervaneMS.cfg");
    ASSERT_EQ(Run({"--create", "show"}), 0) << Err.str();
    Inspect([] { EXPECT_EQ(SMTPClient->TlsMode, ctmRequired); });
}

TEST_F(MervanectlTest, RefusedValuesLeaveTheFileAsItWas) {
    struct TCase {
        std::vector<std::string> Args;
        int Exit;
        std::string Message;
    };
    const std::vector<TCase> cases = {
        {{"set", "domain.Name", "office local"}, 1, "Некорректное имя домена."},
        {{"set", "domain.Administrator", "nobody"}, 1, "Не указан администратор."},
        {{"set", "smtp.Port", "0"}, 1, "Номер порта должен быть в интервале от 1 до 65535."},
        {{"set", "pop3.Port", "65536"}, 1, "Номер порта должен быть в интервале от 1 до 65535."},
        {{"set", "smtp.Port", ""}, 1, "Номер порта должен быть в интервале от 1 до 65535."},
        {{"set", "smtp.TimeOut", ""}, 1, "Не указан тайм-аут."},
        {{"set", "log.FileName", ""}, 1, "Не указано имя файла."},
        {{"set", "router.BossCopy", "yes"}, 1, "Не указаны получатели."},
        {{"set", "relay.Host", "bad host"}, 1, "Некорректный адрес сервера."},
        {{"set", "smtp.AuthRequired", "maybe"}, 1, "yes or no"},
        {{"set", "smtp.Nothing", "1"}, 2, "unknown field"},
        {{"set", "relay.Password", "typed-in-clear"}, 2, "never from the command line"},
        {{"account", "add", "bob", "Password=x"}, 2, "never from the command line"},
        {{"ipfilter", "add", "From=10.0.0.256"}, 1, "Некорректный IP адрес."},
        {{"ipfilter", "add", "From=10.0.0.9", "To=10.0.0.1"}, 1, "Конечный IP адрес меньше начального."},
        {{"ipfilter", "add", "From=10.0.0.1", "SMTP=no", "POP3=no"}, 1, "Не указан протокол."},
        {{"rule", "add", "Header=Subject", "Recipients=bob"}, 1, "Не указан текст."},
        {{"task", "add", "TimeFrom=10:00", "TimeTo=09:00"},
         1,
         "Время начала должно быть меньше времени окончания."},
        {{"task", "add", "TimeFrom=10:00", "TimeTo=11:00", "Period=01:01"},
         1,
         "Период должен быть меньше интервала выполнения."},
        {{"task", "add", "Period=00:00"}, 1, "Период должен быть > 0."},
        {{"task", "add", "Days="}, 1, "Не указаны дни выполнения."},
        {{"task", "add", "TimeFrom=25:00"}, 1, "Некорректное значение времени: 25:00."},
        {{"pop3account", "add", "Host=pop.example.com", "UserName=u"}, 1, "Не указан получатель."},
        // A folder is another account's however its separators are written.
        {{"account", "add", "bob", "FullName=Bob", "Folder=Mail\\Mailbox\\postmaster"},
         1,
         "Папка Mail\\Mailbox\\postmaster/ используется другим почтовым ящиком."},
        {{"frobnicate"}, 2, "unknown command"},
    };
    const std::string before = Config();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + (c.Args.size() > 1 ? c.Args[1] : ""));
        Secrets = {"pw"};
        EXPECT_EQ(Run(c.Args), c.Exit);
        EXPECT_NE(Err.str().find(c.Message), std::string::npos) << Err.str();
        EXPECT_EQ(Out.str(), "");
        EXPECT_EQ(Config(), before);
    }
}

TEST_F(MervanectlTest, SettingsReachTheFileAndTheDaemonsReader) {
    const std::vector<std::vector<std::string>> commands = {
        {"set", "smtp.Port", "2525"},
        {"set", "smtp.TimeOut", "5"},
        {"set", "pop3.TimeOut", "off"},
        {"set", "domain.Administrator", "POSTMASTER"},
        {"set", "domain.MailboxFolder", "Boxes"},
        {"set", "log.Level", "1"},
        {"set", "relay.Timeout", "000"},
        {"set", "scheduler.Enabled", "no"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[1]);
        EXPECT_EQ(Run(command), 0) << Err.str();
        EXPECT_NE(Out.str().find("systemctl reload mervanems"), std::string::npos);
    }
    EXPECT_EQ(FileMode(Dir / "MervaneMS.cfg"), 0600);
    EXPECT_TRUE(std::filesystem::is_directory(Dir / "Boxes")); // the folder check makes it
    Inspect([] {
        EXPECT_EQ(SMTPServer->Port, 2525);
        EXPECT_EQ(SMTPServer->TimeOut, 300000);
        EXPECT_EQ(POP3Server->TimeOut, -600000);
        EXPECT_EQ(Domain->Administrator, "postmaster");
        EXPECT_EQ(Domain->MailboxFolder, "Boxes/");
        EXPECT_EQ(Log->GetLevel(), 1);
        EXPECT_EQ(SMTPClient->Timeout, 0);
        EXPECT_FALSE(Scheduler->Enabled);
    });
}

TEST_F(MervanectlTest, ForceKeepsAValueTheWindowOnlyQuestions) {
    EXPECT_EQ(Run({"--force", "set", "domain.Name", "office local"}), 0);
    EXPECT_NE(Err.str().find("warning: Некорректное имя домена."), std::string::npos);
    Inspect([] { EXPECT_EQ(Domain->Name, "office local"); });
    // A plain refusal is not softened by --force.
    EXPECT_EQ(Run({"--force", "set", "smtp.Port", "0"}), 1);
}

TEST_F(MervanectlTest, AccountsAreAddedChangedAndDeletedWithTheEditorsChecks) {
    Secrets = {"Alice-Pass"};
    ASSERT_EQ(Run({"account", "add", "alice", "FullName=Alice Liddell"}), 0) << Err.str();
    EXPECT_TRUE(std::filesystem::is_directory(Dir / "Mail/Mailbox/alice"));

    Secrets = {"x"};
    EXPECT_EQ(Run({"account", "add", "alice", "FullName=Other"}), 1);
    EXPECT_NE(Err.str().find("Почтовый ящик alice уже существует."), std::string::npos);
    Secrets = {"x"};
    EXPECT_EQ(Run({"account", "add", "bob", "FullName=Bob", "Folder=Mail/Mailbox/alice/"}), 1);
    EXPECT_NE(Err.str().find("Папка Mail/Mailbox/alice/ используется другим почтовым ящиком."),
              std::string::npos);
    EXPECT_EQ(Run({"account", "add", "bob", "FullName=Bob"}), 1); // no password given
    EXPECT_NE(Err.str().find("Не указан пароль."), std::string::npos);
    Secrets = {"x"};
    EXPECT_EQ(Run({"account", "add", "bad name", "FullName=Bob"}), 1);
    EXPECT_NE(Err.str().find("Некорректное имя почтового ящика."), std::string::npos);
    // Lengths are counted in characters, as the window counts them: 64 Cyrillic letters fit.
    const std::string longName = [] {
        std::string name;
        for (int i = 0; i < 64; ++i)
            name += "Ж";
        return name;
    }();
    Secrets = {"Carol-Pass"};
    EXPECT_EQ(Run({"account", "add", "carol", "FullName=" + longName}), 0) << Err.str();
    Secrets = {"x"};
    EXPECT_EQ(Run({"account", "add", "dave", "FullName=" + longName + "Ж"}), 1);
    EXPECT_NE(Err.str().find("at most 64 characters"), std::string::npos) << Err.str();
    Run({"account", "delete", "carol"});
    // The same name in another letter case is another mailbox.
    Secrets = {"Upper-Pass"};
    EXPECT_EQ(Run({"account", "add", "Alice", "FullName=Big Alice", "Folder=Mail/Mailbox/Alice2"}), 0)
        << Err.str();

    Secrets = {"New-Pass"};
    ASSERT_EQ(Run({"account", "change", "alice", "POP3Allowed=no", "--password"}), 0) << Err.str();
    EXPECT_EQ(Run({"account", "list"}), 0);
    EXPECT_EQ(Out.str().find("New-Pass"), std::string::npos);
    EXPECT_NE(Out.str().find("alice: FullName=\"Alice Liddell\" MailboxName=alice Password=********"),
              std::string::npos)
        << Out.str();
    Inspect([] {
        auto alice = AccountManager->Accounts.FindByName("alice");
        ASSERT_TRUE(alice);
        EXPECT_EQ(alice->Password, "New-Pass");
        EXPECT_FALSE(alice->POP3Allowed);
        EXPECT_NE(alice->Created, 0);
        EXPECT_NE(alice->Modified, 0);
        EXPECT_EQ(AccountManager->AccountCount(), 3u);
    });

    ASSERT_EQ(Run({"account", "delete", "alice"}), 0);
    EXPECT_FALSE(PathExists(Dir / "Mail/Mailbox/alice"));
    Inspect([] { EXPECT_EQ(AccountManager->AccountCount(), 2u); });
}

TEST_F(MervanectlTest, ListItemsAreAddedMovedChangedAndDeleted) {
    ASSERT_EQ(Run({"ipfilter", "add", "From=192.168.0.1"}), 0) << Err.str();
    ASSERT_EQ(Run({"ipfilter", "add", "From=10.0.0.0", "To=10.255.255.255", "Accept=no", "POP3=no"}), 0);
    ASSERT_EQ(Run({"ipfilter", "move", "2", "up"}), 0);
    EXPECT_EQ(Run({"ipfilter", "move", "1", "up"}), 1);
    ASSERT_EQ(Run({"ipfilter", "change", "2", "SMTP=no"}), 0);
    EXPECT_EQ(Run({"ipfilter", "change", "1", "SMTP=no"}), 1); // a rule keeps one protocol
    ASSERT_EQ(Run({"ipfilter", "list"}), 0);
    EXPECT_EQ(Out.str(), "1: From=10.0.0.0 To=10.255.255.255 Accept=no SMTP=yes POP3=no\n"
                         "2: From=192.168.0.1 To=192.168.0.1 Accept=yes SMTP=no POP3=yes\n");

    ASSERT_EQ(Run({"rule", "add", "Header=Subject", "Text=urgent", "Recipients=alice, boss@example.com"}), 0);
    ASSERT_EQ(Run({"task", "add", "TimeFrom=07:30", "TimeTo=07:30"}), 0) << Err.str();
    Secrets = {"Pop-Pass"};
    ASSERT_EQ(
        Run({"pop3account", "add", "Host=pop.example.com", "UserName=office", "DeliveryTarget=<Домен>"}), 0);
    ASSERT_EQ(Run({"ipfilter", "delete", "1"}), 0);
    Inspect([] {
        ASSERT_EQ(IPFilter->Rules.Count(), 1u);
        EXPECT_EQ(IPAddrToStr(IPFilter->Rules.Items(0).FromAddr), "192.168.0.1");
        ASSERT_EQ(Router->Rules.Count(), 1u);
        EXPECT_EQ(Router->Rules.Items(0).Recipients, (TMvStrings{"alice", "boss@example.com"}));
        ASSERT_EQ(Scheduler->Tasks.Count(), 1u);
        EXPECT_EQ(Scheduler->Tasks.Items(0).Name, "Задание 1");
        EXPECT_EQ(Scheduler->Tasks.Items(0).TimeFrom, 27000000);
        EXPECT_EQ(Scheduler->Tasks.Items(0).Period, 0); // one time
        ASSERT_EQ(POP3Collector->ExternalAccounts.Count(), 1u);
        EXPECT_EQ(POP3Collector->ExternalAccounts.Items(0).Client().Password, "Pop-Pass");
        EXPECT_EQ(POP3Collector->ExternalAccounts.Items(0).Client().Port, 110);
    });
}

TEST_F(MervanectlTest, ShowMasksEveryPassword) {
    Secrets = {"Pop-Pass", "Relay-Pass"};
    ASSERT_EQ(Run({"pop3account", "add", "Host=pop.example.com", "UserName=office", "DeliveryTarget=alice"}),
              0);
    ASSERT_EQ(Run({"set", "relay.Password"}), 0);
    ASSERT_EQ(Run({"show"}), 0);
    const std::string shown = Out.str();
    for (const char* secret : {"Admin-Secret", "Pop-Pass", "Relay-Pass"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    for (const char* line :
         {"domain.Name = office.local\n", "relay.Password = ********\n", "smtp.TimeOut = 10\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line;
}

TEST_F(MervanectlTest, AFileItCannotReadIsLeftAlone) {
    const std::string foreign = "not a configuration";
    test::WriteFileBytes(Dir / "MervaneMS.cfg", foreign);
    EXPECT_EQ(Run({"set", "smtp.Port", "2525"}), 3);
    EXPECT_EQ(Config(), foreign);
    EXPECT_FALSE(PathExists(Dir / "MervaneMS.old"));

    std::filesystem::remove(Dir / "MervaneMS.cfg");
    EXPECT_EQ(Run({"show"}), 3);
    EXPECT_NE(Err.str().find("--create"), std::string::npos);
    EXPECT_EQ(Run({"--create", "set", "smtp.Port", "2525"}), 0);
    EXPECT_EQ(FileMode(Dir / "MervaneMS.cfg"), 0600);
}

TEST_F(MervanectlTest, CreateMakesTheAdministratorAsTheFirstStartDoes) {
    for (bool fromEnvironment : {true, false}) {
        SCOPED_TRACE(fromEnvironment ? "password from the environment" : "generated password");
        std::filesystem::remove(Dir / "MervaneMS.cfg");
        std::filesystem::remove(Dir / InitialPasswordFile);
        std::filesystem::remove_all(Dir / "Mail");
        test::ScopedEnv password("MERVANE_INITIAL_PASSWORD", fromEnvironment ? "Env-Pass-7" : nullptr);
        Secrets = {"bob-pw"};
        ASSERT_EQ(Run({"--create", "account", "add", "bob", "FullName=Bob"}), 0) << Err.str();
        std::string expected = "Env-Pass-7";
        if (!fromEnvironment) {
            EXPECT_EQ(FileMode(Dir / InitialPasswordFile), 0600);
            expected = ReadFileBytes(Dir / InitialPasswordFile);
            while (!expected.empty() && expected.back() == '\n')
                expected.pop_back();
            ASSERT_GE(expected.size(), 12u);
        }
        EXPECT_EQ(Out.str().find(expected), std::string::npos) << "password printed";
        EXPECT_EQ(Err.str().find(expected), std::string::npos) << "password printed";
        EXPECT_NE(Out.str().find("Created the administrator account postmaster"), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_directory(Dir / "Mail/Mailbox/postmaster"));
        Inspect([&] {
            auto admin = AccountManager->FindAccount("postmaster");
            ASSERT_NE(admin, nullptr);
            EXPECT_EQ(admin->FullName, "Администратор");
            EXPECT_TRUE(AccountManager->CheckPassword("postmaster", expected));
            EXPECT_EQ(admin->Mailbox->Folder, "Mail/Mailbox/postmaster/");
            EXPECT_EQ(Domain->Administrator, "postmaster");
            EXPECT_TRUE(AccountManager->CheckPassword("bob", "bob-pw"));
        });
    }
    // A folder that has its file already gets no second administrator.
    Secrets = {"carol-pw"};
    ASSERT_EQ(Run({"--create", "account", "add", "carol", "FullName=Carol"}), 0) << Err.str();
    EXPECT_EQ(Out.str().find("Created the administrator"), std::string::npos);
    Inspect([] { EXPECT_EQ(AccountManager->AccountCount(), 3u); });
}

TEST_F(MervanectlTest, ACutFileIsTreatedAsTheDaemonTreatsIt) {
    ASSERT_EQ(Run({"set", "smtp.Port", "2525"}), 0); // the fixture's file becomes the previous copy
    const std::string good = Config();
    const std::string previous = ReadFileBytes(Dir / "MervaneMS.cfg.bak");
    const std::string damaged = Dir / "MervaneMS.cfg.damaged";
    for (size_t length : {size_t{0}, size_t{13}, good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE(length);
        const std::string cut = good.substr(0, length);
        std::filesystem::remove(damaged);
        std::filesystem::remove(Dir / "MervaneMS.cfg.bak");
        test::WriteFileBytes(Dir / "MervaneMS.cfg", cut);
        EXPECT_EQ(Run({"account", "list"}), 3);
        EXPECT_NE(Err.str().find("повреждён, а исправной копии"), std::string::npos) << Err.str();
        EXPECT_EQ(Config(), cut);
        EXPECT_FALSE(PathExists(damaged));

        test::WriteFileBytes(Dir / "MervaneMS.cfg.bak", previous);
        EXPECT_EQ(Run({"account", "list"}), 0) << Err.str();
        EXPECT_NE(Out.str().find("postmaster: "), std::string::npos);
        EXPECT_NE(Err.str().find("mervanectl: warning: Файл конфигурации"), std::string::npos) << Err.str();
        EXPECT_NE(Err.str().find("загружена предыдущая копия"), std::string::npos) << Err.str();
        EXPECT_EQ(ReadFileBytes(damaged), cut);
        EXPECT_EQ(Config(), previous);
    }
}

TEST(MervanectlHelp, ListsCommandsAndExitCodes) {
    std::ostringstream out, err;
    ctl::TEnvironment env{out, err, {}, "/nonexistent/"};
    EXPECT_EQ(ctl::Run({"--help"}, env), 0);
    for (const char* word : {"show", "set COMPONENT.FIELD VALUE", "account add", "ipfilter", "rule",
                             "pop3account", "task", "Exit codes"})
        EXPECT_NE(out.str().find(word), std::string::npos) << word;
}

// Every field that "set" takes is named in the help, under its component.
TEST_F(MervanectlTest, HelpListsEveryFieldOfEveryComponent) {
    const std::string help = ctl::HelpText();
    const std::string fields = help.substr(help.find("Fields ("));
    Inspect([&] {
        for (const ctl::TComponentFields& component : ctl::SettableComponents()) {
            const size_t from = fields.find("\n  " + component.Name + " ");
            ASSERT_NE(from, std::string::npos) << component.Name;
            size_t to = from + 1; // the next line that begins another component (two blanks, a name)
            while ((to = fields.find("\n  ", to + 1)) != std::string::npos && fields[to + 3] == ' ')
                ;
            const std::string section = fields.substr(from, to - from) + " ";
            for (const ctl::TEditableField& field : component.Fields()) {
                const bool named = section.find(" " + field.Name + " ") != std::string::npos ||
                                   section.find(" " + field.Name + "\n") != std::string::npos ||
                                   section.find(" " + field.Name + ";") != std::string::npos;
                EXPECT_TRUE(named) << component.Name << "." << field.Name;
            }
        }
    });
}

// A certificate and its key are set in one command and checked together; one alone is refused.
TEST_F(MervanectlTest, CertificateAndKeyAreSetTogether) {
    const std::string certificate = Dir / "mail.pem", key = Dir / "mail.key";
    test::WriteFileBytes(certificate, "-----BEGIN CERTIFICATE-----\n");
    test::WriteFileBytes(key, "-----BEGIN PRIVATE KEY-----\n");
    ASSERT_EQ(Run({"set", "smtp.TlsEnabled", "yes"}), 0) << Err.str();
    const std::string before = Config();
    EXPECT_EQ(Run({"set", "smtp.TlsCertificateFile", certificate}), 1);
    EXPECT_NE(Err.str().find("Файл сертификата и файл ключа указываются вместе"), std::string::npos)
        << Err.str();
    EXPECT_EQ(Config(), before);
    EXPECT_EQ(Run({"set", "smtp.TlsCertificateFile", Dir / "missing.pem", "smtp.TlsKeyFile", key}), 1);
    EXPECT_NE(Err.str().find("не найден"), std::string::npos) << Err.str();
    EXPECT_EQ(Config(), before);
    ASSERT_EQ(Run({"set", "smtp.TlsCertificateFile", certificate, "smtp.TlsKeyFile", key}), 0) << Err.str();
    Inspect([&] {
        EXPECT_EQ(SMTPServer->TlsCertificateFile, certificate);
        EXPECT_EQ(SMTPServer->TlsKeyFile, key);
    });
    EXPECT_EQ(Run({"set", "smtp.TlsKeyFile"}), 2); // not a secret: a value is needed
}

// The names of a settings struct's stored fields, in their order.
template <class S>
std::vector<std::string> FieldNames() {
    S settings;
    std::vector<std::string> names;
    S::VisitFields(settings, [&names](const TMvField& field, auto&) { names.push_back(field.Name); });
    return names;
}

// The words of the help's block of one component's fields: from its line up to the next one's.
std::set<std::string> HelpWords(const std::string& help, const std::string& component,
                                const std::string& next) {
    const size_t from = help.find("\n  " + component + " ", help.find("\nFields"));
    const size_t to = help.find("\n  " + next + " ", from);
    EXPECT_NE(from, std::string::npos) << component;
    EXPECT_NE(to, std::string::npos) << next;
    if (from == std::string::npos || to == std::string::npos)
        return {};
    std::istringstream block(help.substr(from, to - from));
    std::set<std::string> words;
    for (std::string word; block >> word;)
        words.insert(word);
    return words;
}

TEST(MervanectlHelp, ListsEveryStoredFieldOfTheClients) {
    std::ostringstream out, err;
    ctl::TEnvironment env{out, err, {}, "/nonexistent/"};
    ASSERT_EQ(ctl::Run({"--help"}, env), 0);
    const std::set<std::string> relay = HelpWords(out.str(), "relay", "scheduler");
    for (const std::string& name : FieldNames<TMvRelaySettings>())
        EXPECT_TRUE(relay.contains(name)) << "relay " << name;
    const std::set<std::string> account = HelpWords(out.str(), "pop3account", "task");
    for (const std::string& name : FieldNames<TMvExternalAccountSettings>())
        EXPECT_TRUE(account.contains(name)) << "pop3account " << name;
}

// An external account takes every stored field with the bounds of its description, the time-out
// in minutes as the relay's.
TEST_F(MervanectlTest, ExternalAccountFieldsKeepTheirBounds) {
    struct TRefusal {
        std::vector<std::string> Pairs;
        std::string Message;
    };
    const std::vector<TRefusal> refusals = {
        {{"Timeout="}, "Не указан тайм-аут."},
        {{"Timeout=1000"}, "Timeout: at most 3 digits"},
        {{"Port="}, "Номер порта должен быть в интервале от 1 до 65535."},
        {{"DeleteAfterDays="}, "Значение должно быть в интервале от 0 до 99999."},
        {{"SizeLimitKB="}, "Значение должно быть в интервале от 0 до 9999999."},
        {{"Host=bad host"}, "Некорректный адрес сервера."},
        {{"TlsFingerprint=AB:CD"}, "64 hex digits"},
        {{"TlsCAFile=/nonexistent/ca.pem"}, "Файл /nonexistent/ca.pem не найден."},
    };
    const std::string before = Config();
    for (const TRefusal& refusal : refusals) {
        SCOPED_TRACE(refusal.Pairs.front());
        std::vector<std::string> command = {"pop3account", "add", "Host=pop.example.com", "UserName=office",
                                            "DeliveryTarget=alice"};
        command.insert(command.end(), refusal.Pairs.begin(), refusal.Pairs.end());
        Secrets = {"Pop-Pass"};
        EXPECT_EQ(Run(command), 1);
        EXPECT_NE(Err.str().find(refusal.Message), std::string::npos) << Err.str();
        EXPECT_EQ(Config(), before);
    }
    Secrets = {"Pop-Pass"};
    ASSERT_EQ(Run({"pop3account", "add", "Host=pop.example.com", "UserName=office", "DeliveryTarget=alice",
                   "Timeout=5"}),
              0)
        << Err.str();
    ASSERT_EQ(Run({"pop3account", "list"}), 0);
    EXPECT_NE(Out.str().find("Port=110 Timeout=5 Enabled=yes"), std::string::npos) << Out.str();
    Inspect([] {
        ASSERT_EQ(POP3Collector->ExternalAccounts.Count(), 1u);
        EXPECT_EQ(POP3Collector->ExternalAccounts.Items(0).Client().Timeout, 300000);
    });
}

// The clients' TLS settings: the mode by word, a pinned fingerprint with colons, an extra CA file
// that must exist; a file without them loads with TLS off.
TEST_F(MervanectlTest, ClientTlsSettingsReachTheDaemonsReader) {
    Inspect([] { EXPECT_EQ(SMTPClient->TlsMode, ctmNone); });
    const std::string ca = Dir / "provider-ca.pem";
    test::WriteFileBytes(ca, "-----BEGIN CERTIFICATE-----\n");
    std::string pin = "AB";
    for (int i = 1; i < 32; ++i)
        pin += ":0f";
    struct TRefusal {
        std::vector<std::string> Args;
        std::string Message;
    };
    const std::vector<TRefusal> refusals = {
        {{"set", "relay.TlsMode", "sometimes"}, "none, offered, required or implicit"},
        {{"set", "relay.TlsFingerprint", "AB:CD"}, "64 hex digits"},
        {{"set", "relay.TlsFingerprint", std::string(63, 'a') + "g"}, "64 hex digits"},
        {{"set", "relay.TlsFingerprint", pin + ":"}, "64 hex digits"},
        {{"set", "relay.TlsCAFile", "/nonexistent/ca.pem"}, "не найден"},
    };
    const std::string before = Config();
    for (const TRefusal& refusal : refusals) {
        SCOPED_TRACE(refusal.Args[1] + " " + refusal.Args[2]);
        EXPECT_EQ(Run(refusal.Args), 1);
        EXPECT_NE(Err.str().find(refusal.Message), std::string::npos) << Err.str();
        EXPECT_EQ(Config(), before);
    }
    ASSERT_EQ(Run({"set", "relay.TlsMode", "implicit"}), 0) << Err.str();
    ASSERT_EQ(Run({"set", "relay.TlsCAFile", ca}), 0) << Err.str();
    ASSERT_EQ(Run({"set", "relay.TlsFingerprint", pin}), 0) << Err.str();
    Secrets = {"Pop-Pass"};
    ASSERT_EQ(Run({"pop3account", "add", "Host=pop.example.com", "UserName=office", "DeliveryTarget=alice",
                   "TlsMode=required"}),
              0)
        << Err.str();
    ASSERT_EQ(Run({"show"}), 0);
    EXPECT_NE(Out.str().find("relay.TlsMode = implicit"), std::string::npos) << Out.str();
    Inspect([&] {
        EXPECT_EQ(SMTPClient->TlsMode, ctmImplicit);
        EXPECT_EQ(SMTPClient->TlsCAFile, ca);
        EXPECT_EQ(NormalizedFingerprint(SMTPClient->TlsFingerprint).substr(0, 6), "ab0f0f");
        ASSERT_EQ(POP3Collector->ExternalAccounts.Count(), 1u);
        EXPECT_EQ(POP3Collector->ExternalAccounts.Items(0).Client().TlsMode, ctmRequired);
    });
}

} // namespace
} // namespace mv
