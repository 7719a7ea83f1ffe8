/*
 * Tests how the application starts and saves its configuration, each test in a fresh folder.
 * Constructing TMvApplication swaps in its own Domain, Log, AccountManager, storages and App, and
 * destroying it puts back the ones found before. Start reads or creates MervaneMS.cfg, advances
 * the run prefix, adds an administrator when the account list is empty, and writes the file back.
 * The MervaneMS.run counter beside the file also holds a prefix, and the later of the two wins.
 * Files are built by hand with the record helpers and checked from outside with ReadConfig. Log
 * output is seen through a subscription to the current Log, taken once the application exists.
 */
#include "app/MvApplication.h"

#include "MvRecordBytes.h"
#include "MvTestUtil.h"
#include "base/MvException.h"
#include "base/MvGlobal.h"
#include "base/MvProgress.h"
#include "service/MvService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

namespace fs = std::filesystem;
using test::FileMode;
using test::PathExists;
using test::ReadFileBytes;
using test::Rec;
using test::Set;
using test::WriteFileBytes;

// Signature a configuration file starts with, followed by four zero bytes before its record set;
// tests compare against it and prepend it to hand-built bodies.
const std::string Header = std::string("MRV10/156 ") + std::string(4, '\0');

// What a configuration file says, read with the framework's reader but not through the application.
struct TConfig {
    // Starts at a value no real prefix has, so a file without record 1 is told apart from one
    // holding an empty prefix.
    std::string RunPrefix = "<none>";
    TMvDomain Domain;
    TMvAccountManager Accounts;
    // Taken from the reader's index, not from the account count, so an empty account list that was
    // written is told apart from no record at all.
    bool HasAccountRecord = false;
};

// Checks the signature, then seeks past it and reads records 1, 2 and 9 of the set that follows. A
// failed ASSERT returns only from this function, so the config keeps its defaults while the
// calling test goes on.
void ReadConfig(const std::string& bytes, TConfig& config) {
    ASSERT_GE(bytes.size(), Header.size());
    ASSERT_EQ(bytes.substr(0, Header.size()), Header);
    TMvStream stream(bytes);
    stream.Seek(Header.size());
    TMvReader reader(stream);
    reader.PropString(1, config.RunPrefix);
    reader.PropComponent(2, &config.Domain);
    reader.PropComponent(9, &config.Accounts);
    // A non-negative index entry means id 9 was found in the set, even when the list it holds is
    // empty.
    config.HasAccountRecord = reader.Index[9] >= 0;
}

// Every test runs in a fresh folder that is both the program folder and the current directory, so
// the relative mail and log folders land there too.
class MvApplicationTest : public ::testing::Test {
protected:
    // The lock, the damaged and old copies and the run counter are expected beside this file,
    // under the same base name.
    std::string ConfigFile() const { return Dir / "MervaneMS.cfg"; }
    // Subscribes to whatever Log is current, so it must follow the application's constructor,
    // which puts in its own Log; each call replaces the stored subscription.
    void CaptureLog() {
        LogSubscription =
            Log->LineEvents.Subscribe([this](const std::string& line) { LogLines.push_back(line); });
    }
    // Matches only lines starting with '!', with MRV_APPL at column 21, and whose text from column
    // 35 on equals the argument exactly. The length check keeps both substr calls in range.
    bool Logged(const std::string& text) const {
        for (const auto& line : LogLines)
            if (line.size() > 35 && line[0] == '!' && line.substr(21, 8) == "MRV_APPL" &&
                line.substr(35) == text)
                return true;
        return false;
    }

    // Declared before Cwd so the folder exists when the test changes into it; members are
    // destroyed in reverse, so the old directory comes back before the folder is removed.
    test::TempDir Dir{"mvapp"};
    test::ScopedChdir Cwd{Dir.Path()};
    // Gives every test a known initial administrator password unless the test overrides or clears
    // it with its own ScopedEnv.
    test::ScopedEnv Password{"MERVANE_INITIAL_PASSWORD", "Init-Pass1"};
    std::vector<std::string> LogLines;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// The layers below report their steps to base's sink; while the application lives that is the
// service host, so a job or task that ends extends systemd's stop time-out.
TEST_F(MvApplicationTest, StepsOfTheEngineExtendTheStopTimeOutWhileTheApplicationLives) {
    using namespace std::chrono_literals;
    std::mutex lock;
    std::vector<std::string> sent;
    // The send callback collects each status text under the mutex, because the polling loop below
    // reads the list while the service may still be sending; it always returns true.
    TMvService service(
        [&](const std::string& state) {
            std::lock_guard guard(lock);
            sent.push_back(state);
            return true;
        },
        5ms);
    service.SetState(TMvServiceState::StopPending);
    // The text the test expects once a step has been noted while the service is stopping.
    const std::string stepped = TMvService::StatusText(TMvServiceState::StopPending, 1);
    auto reported = [&] {
        std::lock_guard guard(lock);
        return std::find(sent.begin(), sent.end(), stepped) != sent.end();
    };
    // Installed before the application, so it must be the sink again once the application is gone,
    // and it should count only the step noted after the block.
    test::ScopedProgressCount before;
    {
        TMvApplication app(false, Dir.Folder());
        // This step goes to the service host, not to the counter above.
        NoteProgress();
        // Polls at most 2000 times at 5 ms, about 10 seconds, for the stepped text to arrive.
        for (int i = 0; i < 2000 && !reported(); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(reported());
    }
    NoteProgress();
    EXPECT_EQ(before.Steps(), 1) << "the sink in place before the application is not back";
}

// Only a configuration made from nothing gets a relay that asks for TLS; a file that has its relay
// keeps the mode it holds, "none" included.
TEST_F(MvApplicationTest, AFreshConfigurationsRelayRequiresTls) {
    {
        // No file exists yet, so Start builds the configuration from nothing.
        TMvApplication app(false, Dir.Path());
        app.Start();
        EXPECT_EQ(SMTPClient->TlsMode, ctmRequired);
        // Changed in the global client and saved, so the second start finds "none" in the file.
        SMTPClient->TlsMode = ctmNone;
        ASSERT_TRUE(app.SaveConfig());
        app.Stop();
    }
    // A file now exists, so its relay's mode is kept instead of the fresh default.
    TMvApplication app(false, Dir.Path());
    app.Start();
    EXPECT_EQ(SMTPClient->TlsMode, ctmNone);
    app.Stop();
}

TEST_F(MvApplicationTest, FirstStartCreatesConfigurationAndAdministrator) {
    // The globals before the application, so the test can show that the constructor replaces them
    // and the destructor puts them back.
    TMvDomain* const domainBefore = Domain;
    TMvLog* const logBefore = Log;
    TMvAccountManager* const accountsBefore = AccountManager;
    TMvMailStorage* const inboundBefore = InboundStorage;
    TMvMailStorage* const outboundBefore = OutboundStorage;
    {
        TMvApplication app(false, Dir.Path());
        EXPECT_EQ(app.ConfigPath(), ConfigFile());
        EXPECT_NE(Domain, domainBefore);
        EXPECT_EQ(App, &app);
        app.Start();

        EXPECT_EQ(app.RunPrefix, "001");
        // The first message name is the run prefix 001 followed by 00001.
        EXPECT_EQ(Domain->NewMessageName(), "00100001");
        ASSERT_EQ(AccountManager->AccountCount(), 1u);
        auto admin = AccountManager->FindAccount("postmaster");
        ASSERT_NE(admin, nullptr);
        EXPECT_EQ(admin->FullName, "Администратор");
        // Taken from the fixture's MERVANE_INITIAL_PASSWORD; with that set, no initial password
        // file is written.
        EXPECT_EQ(admin->Password, "Init-Pass1");
        EXPECT_GT(admin->Created, 0.0);
        EXPECT_EQ(admin->Mailbox->Folder, "Mail/Mailbox/postmaster/");
        EXPECT_TRUE(fs::is_directory(Dir / "Mail/Mailbox/postmaster"));
        EXPECT_EQ(Domain->Administrator, "postmaster");
        EXPECT_EQ(InboundStorage->Folder, "Mail/Inbound/");
        EXPECT_EQ(OutboundStorage->Folder, "Mail/Outbound/");
        EXPECT_TRUE(fs::is_directory(Dir / "Mail/Inbound"));
        EXPECT_TRUE(fs::is_directory(Dir / "Mail/Outbound"));
        EXPECT_FALSE(PathExists(Dir / InitialPasswordFile));

        // The password is missing from the raw bytes, yet ReadConfig gives it back below, so it is
        // stored encoded.
        std::string bytes = ReadFileBytes(ConfigFile());
        EXPECT_EQ(FileMode(ConfigFile()), 0600);
        EXPECT_EQ(bytes.find("Init-Pass1"), std::string::npos) << "password stored in plain";
        TConfig config;
        ReadConfig(bytes, config);
        EXPECT_EQ(config.RunPrefix, "001");
        EXPECT_EQ(config.Domain.Administrator, "postmaster");
        auto stored = config.Accounts.FindAccount("postmaster");
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->Password, "Init-Pass1");
        EXPECT_EQ(stored->Mailbox->Folder, "Mail/Mailbox/postmaster/");
        app.Stop();
    }
    EXPECT_EQ(Domain, domainBefore);
    EXPECT_EQ(Log, logBefore);
    EXPECT_EQ(AccountManager, accountsBefore);
    EXPECT_EQ(InboundStorage, inboundBefore);
    EXPECT_EQ(OutboundStorage, outboundBefore);
    EXPECT_EQ(App, nullptr);
}

TEST_F(MvApplicationTest, SecondStartAdvancesRunPrefixAndKeepsOneAdministrator) {
    {
        TMvApplication app(false, Dir.Folder());
        app.Start();
    }
    {
        // A different password now. The administrator is already in the file, so the stored
        // password must stay.
        test::ScopedEnv other("MERVANE_INITIAL_PASSWORD", "Changed");
        TMvApplication app(false, Dir.Folder());
        app.Start();
        EXPECT_EQ(app.RunPrefix, "002");
        EXPECT_EQ(Domain->NewMessageName(), "00200001");
        EXPECT_EQ(AccountManager->AccountCount(), 1u);
        EXPECT_TRUE(AccountManager->CheckPassword("postmaster", "Init-Pass1"));
    }
    TConfig config;
    ReadConfig(ReadFileBytes(ConfigFile()), config);
    EXPECT_EQ(config.RunPrefix, "002");
    EXPECT_EQ(config.Accounts.AccountCount(), 1u);
}

TEST_F(MvApplicationTest, RunPrefixAdvancesInBase36AndWraps) {
    // Each stored prefix is later than the one the previous pass left in MervaneMS.run, so the
    // file's value wins every time: 00Z beats 00A, 0ZZ beats 010, and ZZZ beats 100. The last case
    // wraps from ZZZ to 000.
    for (auto [stored, next] : std::vector<std::pair<std::string, std::string>>{
             {"009", "00A"}, {"00Z", "010"}, {"0ZZ", "100"}, {"ZZZ", "000"}}) {
        SCOPED_TRACE(stored);
        // Only record 1 is written; everything else in the configuration takes its defaults.
        WriteFileBytes(ConfigFile(), Header + Set(Rec(1, stored)));
        TMvApplication app(false, Dir.Folder());
        app.Start();
        EXPECT_EQ(app.RunPrefix, next);
    }
}

// The configuration's prefix goes back when the settings are restored from a copy; the run counter
// beside it does not, and the later of the two wins. Both ways of restoring, and an older program
// that advanced only the configuration's copy.
TEST_F(MvApplicationTest, RestoredSettingsNeverRewindTheRunPrefix) {
    const auto start = [&] {
        TMvApplication app(false, Dir.Folder());
        app.Start();
        return app.RunPrefix;
    };
    ASSERT_EQ(start(), "001");
    ASSERT_EQ(start(), "002");
    ASSERT_EQ(start(), "003");
    // The counter holds the last prefix as one text line, with the same owner-only mode as the
    // configuration.
    EXPECT_EQ(ReadFileBytes(Dir / "MervaneMS.run"), "003\n");
    EXPECT_EQ(FileMode(Dir / "MervaneMS.run"), 0600);

    // The start's own recovery: a damaged file and the previous copy (prefix 002) taken instead.
    const std::string bytes = ReadFileBytes(ConfigFile());
    // Dropping the last byte is enough for the start to reject the file. The copy it falls back to
    // holds 002 but the counter holds 003, so the next prefix is 004.
    WriteFileBytes(ConfigFile(), bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(start(), "004");
    ASSERT_TRUE(PathExists(Dir / "MervaneMS.cfg.damaged"));

    // An administrator's copy from long ago.
    WriteFileBytes(ConfigFile(), Header + Set(Rec(1, "001")));
    // The file says 001 and the counter 004. The later one wins, giving 005, and the start also
    // writes that back into the file.
    EXPECT_EQ(start(), "005");
    TConfig config;
    ReadConfig(ReadFileBytes(ConfigFile()), config);
    EXPECT_EQ(config.RunPrefix, "005") << "an older program reads the prefix there";

    // An older program ran in between and advanced only the configuration's copy.
    WriteFileBytes(ConfigFile(), Header + Set(Rec(1, "00A")));
    // Now the file's 00A is later than the counter's 005, so 00B follows.
    EXPECT_EQ(start(), "00B");
    WriteFileBytes(ConfigFile(), Header + Set(Rec(1, "1000")));
    // Four digits count as later than three, so the prefix grows to 1001 and is not cut back.
    EXPECT_EQ(start(), "1001") << "a longer prefix is a later one";
}

TEST_F(MvApplicationTest, ADamagedRunCounterStopsTheStart) {
    // Empty, a bare newline, a lower-case digit, an inner space and a non-digit character must
    // each stop the start.
    for (const std::string damaged : {"", "\n", "00a\n", "0 1\n", "#x\n"}) {
        SCOPED_TRACE(damaged);
        WriteFileBytes(Dir / "MervaneMS.run", damaged);
        TMvApplication app(false, Dir.Folder());
        // Start must throw an EMvException that names the counter file; reaching the next line
        // fails the test.
        try {
            app.Start();
            ADD_FAILURE() << "started";
        } catch (const EMvException& e) {
            EXPECT_NE(std::string(e.what()).find("MervaneMS.run повреждён"), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFileBytes(Dir / "MervaneMS.run"), damaged) << "left for the administrator";
    }
}

TEST_F(MvApplicationTest, WithoutPasswordSettingOneIsGeneratedIntoAPrivateFile) {
    // Clears the fixture's password, so the start has to generate one.
    test::ScopedEnv none("MERVANE_INITIAL_PASSWORD", nullptr);
    TMvApplication app(false, Dir.Folder());
    CaptureLog();
    app.Start();
    std::string file = Dir / InitialPasswordFile;
    ASSERT_TRUE(PathExists(file));
    EXPECT_EQ(FileMode(file), 0600);
    std::string password = ReadFileBytes(file);
    // Trailing line ends are stripped before the password is used to log in.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    EXPECT_FALSE(password.empty());
    EXPECT_TRUE(AccountManager->CheckPassword("postmaster", password));
    // The generated password may appear neither in any captured log line nor in the
    // configuration's raw bytes.
    for (const auto& line : LogLines)
        EXPECT_EQ(line.find(password), std::string::npos) << "password in the log";
    EXPECT_EQ(ReadFileBytes(ConfigFile()).find(password), std::string::npos);
}

TEST_F(MvApplicationTest, IncompatibleFileIsMovedAsideAndDefaultsUsed) {
    // A foreign signature, a file shorter than the signature, and the signature in lower case. The
    // first and last hold a prefix of 555 that must not be taken.
    const std::vector<std::string> bad = {"XYZ10/156 " + std::string(4, '\0') + Set(Rec(1, "555")), "MX",
                                          "mrv10/156 " + std::string(4, '\0') + Set(Rec(1, "555"))};
    for (const std::string& content : bad) {
        SCOPED_TRACE(content.size());
        // LogLines lives across passes, so it is emptied before the next application logs.
        LogLines.clear();
        WriteFileBytes(ConfigFile(), content);
        // An older backup is already there, to show that the moved file replaces it.
        WriteFileBytes(Dir / "MervaneMS.old", "an older backup");
        std::filesystem::remove(Dir / "MervaneMS.run"); // the case before: its run would count
        TMvApplication app(false, Dir.Folder());
        // Subscribes to this pass's Log, which the constructor has just put in place.
        CaptureLog();
        app.Start();
        EXPECT_EQ(ReadFileBytes(Dir / "MervaneMS.old"), content);
        EXPECT_TRUE(Logged("Несовместимый файл конфигурации, переименован в " + Dir / "MervaneMS.old"));
        EXPECT_EQ(app.RunPrefix, "001"); // defaults, not the moved file's "555"
        TConfig config;
        ReadConfig(ReadFileBytes(ConfigFile()), config);
        EXPECT_EQ(config.RunPrefix, "001");
    }
}

TEST_F(MvApplicationTest, SkipCountIsHonoured) {
    // An account set whose record 3 holds the encoded password; the login checked below is boss
    // with bosspw.
    std::string account = Set(Rec(1, "Boss") + Rec(2, "boss") + Rec(3, EncodeString("bosspw")));
    // Prefix 0ZZ, the domain as id 2 followed directly by its set, and the account manager as id 9
    // whose record 1 holds the one account set.
    std::string body = Set(Rec(1, "0ZZ") + "\x02" + Set(Rec(1, "skip.example") + Rec(2, "boss")) + "\x09" +
                           Set(Rec(1, account)));
    // The four bytes after the signature hold 6 here instead of zero, and six filler bytes follow
    // before the record set; the start must pass over exactly those.
    std::string skip = std::string("\x06\x00\x00\x00", 4) + std::string("\xFF\xFF\xFF\xFF\x7F\x01", 6);
    WriteFileBytes(ConfigFile(), "MRV10/156 " + skip + body);
    TMvApplication app(false, Dir.Folder());
    CaptureLog();
    app.Start();
    for (const auto& line : LogLines)
        EXPECT_EQ(line.find("MRV_APPL"), std::string::npos) << line; // nothing to say about the file
    // 0ZZ advances to 100.
    EXPECT_EQ(app.RunPrefix, "100");
    EXPECT_EQ(Domain->Name, "skip.example");
    EXPECT_EQ(Domain->Administrator, "boss");
    EXPECT_EQ(AccountManager->AccountCount(), 1u);
    EXPECT_TRUE(AccountManager->CheckPassword("boss", "bosspw"));
    // The file's account list is not empty, so no postmaster is added.
    EXPECT_EQ(AccountManager->FindAccount("postmaster"), nullptr);
    // The rewritten file carries no skip bytes.
    std::string bytes = ReadFileBytes(ConfigFile());
    EXPECT_EQ(bytes.substr(0, Header.size()), Header);
}

TEST_F(MvApplicationTest, EmptyAccountListGetsANewAdministrator) {
    {
        // Never started: the constructor's defaults are changed by hand and saved, which leaves an
        // empty account list in the file.
        TMvApplication app(false, Dir.Folder());
        Domain->Administrator = "boss";
        Domain->Name = "kept.example";
        Domain->UseDialUp = true;
        app.RunPrefix = "004";
        app.SaveConfig();
    }
    TConfig before;
    ReadConfig(ReadFileBytes(ConfigFile()), before);
    ASSERT_TRUE(before.HasAccountRecord) << "an empty list is still a record";
    ASSERT_EQ(before.Accounts.AccountCount(), 0u);
    ASSERT_TRUE(before.Domain.UseDialUp);

    {
        TMvApplication app(false, Dir.Folder());
        app.Start();
        // The prefix saved by hand, 004, advances to 005.
        EXPECT_EQ(app.RunPrefix, "005");
        EXPECT_EQ(AccountManager->AccountCount(), 1u);
        // The empty list gets a postmaster, whose name also replaces the saved administrator,
        // while the domain name is kept.
        EXPECT_EQ(Domain->Administrator, "postmaster");
        EXPECT_EQ(Domain->Name, "kept.example");
        EXPECT_FALSE(Domain->UseDialUp) << "no dial-up on this machine";
    }
    TConfig after;
    ReadConfig(ReadFileBytes(ConfigFile()), after);
    EXPECT_EQ(after.Domain.Administrator, "postmaster");
    EXPECT_FALSE(after.Domain.UseDialUp);
    EXPECT_EQ(after.Accounts.AccountCount(), 1u);
}

TEST_F(MvApplicationTest, UnwritableConfigurationStopsTheStart) {
    std::string folder = Dir / "no/such/folder/";
    // The program folder does not exist, so not even the lock file beside the configuration can be
    // opened.
    TMvApplication app(false, folder);
    CaptureLog();
    EXPECT_THROW(app.Start(), EMvException);
    EXPECT_TRUE(
        Logged("Не удалось заблокировать файл " + folder + "MervaneMS.cfg.lock: No such file or directory"));
    // After the failed start neither the application nor the router is active.
    EXPECT_FALSE(app.IsActive());
    EXPECT_FALSE(Router->IsActive());
    // SaveConfig reports the failure by returning false, and logs it.
    EXPECT_FALSE(app.SaveConfig());
    EXPECT_TRUE(Logged("Не удалось сохранить конфигурацию в файл " + folder + "MervaneMS.cfg"));
}

TEST_F(MvApplicationTest, LogSettingsComeFromTheConfiguration) {
    // Mode 0 and level 0 in the file: no log folder at all, and only errors pass.
    std::string body = Set(Rec(1, "000") + "\x02" + Set(Rec(7, "Logs/Here/")) + "\x03" +
                           Set(Rec(1, std::string("\x00", 1)) + Rec(5, std::string("\x00", 1))));
    // The domain set's record 7 names Logs/Here/, and record 3's set holds records 1 and 5 as
    // single zero bytes, read as the mode and level checked below.
    WriteFileBytes(ConfigFile(), Header + body);
    TMvApplication app(false, Dir.Folder());
    CaptureLog();
    app.Start();
    EXPECT_EQ(Log->Mode, 0);
    EXPECT_EQ(Log->GetLevel(), 0);
    Log->Add(llError, lsApplication, '!', "after start");
    Log->Add(llEvent, lsApplication, ' ', "dropped");
    // Nothing from the start reached the observer at this level, so the one line is the error
    // added above.
    EXPECT_EQ(LogLines.size(), 1u);
    // In this mode neither the configured folder nor a Log folder is created.
    EXPECT_FALSE(PathExists(Dir / "Logs"));
    EXPECT_FALSE(PathExists(Dir / "Log"));
}

} // namespace
} // namespace mv
