// The configuration file as the one record of the settings and of the run prefix: a cut file is
// never taken for a whole one, every save keeps the file it replaces, a save that fails stops the
// start, and writers take turns.
#include "app/MvApplication.h"

#include "MvRecordBytes.h"
#include "MvTestUtil.h"
#include "base/MvException.h"
#include "platform/MvFileLock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace mv {
namespace {

namespace fs = std::filesystem;
using test::FileMode;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Each test gets a fresh temporary folder, which the fixture also makes the working directory, and
// the initial-password environment variable is set to Init-Pass1. The paths from Cfg, Bak and
// Damaged therefore point into that folder.
class MvConfigFileTest : public ::testing::Test {
protected:
    std::string Cfg() const { return Dir / "MervaneMS.cfg"; }
    std::string Bak() const { return Dir / "MervaneMS.cfg.bak"; }
    std::string Damaged() const { return Dir / "MervaneMS.cfg.damaged"; }

    void CaptureLog() {
        LogSubscription =
            Log->LineEvents.Subscribe([this](const std::string& line) { LogLines.push_back(line); });
    }
    // Logged matches only a line that starts with '!' and whose text from byte 35 on equals the
    // argument exactly. Shorter lines and lines without the mark never match, so each check
    // compares the whole message, not a part of it.
    bool Logged(const std::string& text) const {
        for (const auto& line : LogLines)
            if (line.size() > 35 && line[0] == '!' && line.substr(35) == text)
                return true;
        return false;
    }

    // A configuration with the administrator and the account "boss", run prefix 0AB.
    std::string GoodConfig() {
        {
            // The application lives only inside this block, so it has ended before the saved file
            // is read back below.
            TMvApplication app(false, Dir.Folder());
            app.CreateAdministratorIfNone();
            TMvAccount& boss = AccountManager->AddAccount();
            boss.MailboxName = "boss";
            boss.Password = "boss-pw";
            boss.Mailbox->Folder = "Mail/Mailbox/boss/";
            app.RunPrefix = "0AB";
            EXPECT_TRUE(app.SaveConfig());
        }
        std::string bytes = ReadFileBytes(Cfg());
        // Both files are removed so that the test starts with no configuration on disk; the
        // returned bytes are then the only good copy.
        fs::remove(Cfg());
        fs::remove(Bak());
        return bytes;
    }

    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        // Any file name that contains ".~" counts as a leftover, which covers both kinds of
        // temporary name placed in EverySaveKeepsTheFileItReplaces.
        for (const auto& entry : fs::directory_iterator(Dir.Path()))
            if (entry.path().filename().string().find(".~") != std::string::npos)
                names.push_back(entry.path().filename());
        return names;
    }

    test::TempDir Dir{"mvcfg"};
    test::ScopedChdir Cwd{Dir.Path()};
    test::ScopedEnv Password{"MERVANE_INITIAL_PASSWORD", "Init-Pass1"};
    std::vector<std::string> LogLines;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// Lengths at which the good file is cut, and one byte too many.
std::vector<std::string> CutVersions(const std::string& good) {
    // For a 200-byte good file this yields lengths 0, 3, 9, 13, 14, 15, 100 and 199, plus a
    // 201-byte copy ending in 'X'. That makes nine versions, and each must be judged damaged.
    std::vector<std::string> versions;
    for (size_t length : {size_t{0}, size_t{3}, size_t{9}, size_t{13}, size_t{14}, size_t{15},
                          good.size() / 2, good.size() - 1})
        versions.push_back(good.substr(0, length));
    versions.push_back(good + "X");
    return versions;
}

// ExamineConfig decides from the bytes alone. The saved file is Whole, each cut or overlong
// version is Damaged, and the two short unrelated strings are Foreign, so a foreign file is not
// taken for a cut one.
TEST_F(MvConfigFileTest, ShapeOfTheFileIsJudgedByItsTopLevelRecordSet) {
    const std::string good = GoodConfig();
    EXPECT_EQ(ExamineConfig(good), TMvConfigShape::Whole);
    for (const std::string& cut : CutVersions(good)) {
        SCOPED_TRACE(cut.size());
        EXPECT_EQ(ExamineConfig(cut), TMvConfigShape::Damaged);
    }
    EXPECT_EQ(ExamineConfig("XYZ1 anything"), TMvConfigShape::Foreign);
    EXPECT_EQ(ExamineConfig("M-"), TMvConfigShape::Foreign);
    // A skip count that runs past the end is a cut file too.
    EXPECT_EQ(ExamineConfig(std::string("MRV10/156 \x40\x00\x00\x00\x00", 15)), TMvConfigShape::Damaged);
}

// For each cut length with a good backup, the start keeps the cut file as .damaged and loads the
// backup. It still advances the run prefix from 0AB to 0AC, which shows that the backup's settings
// were taken.
TEST_F(MvConfigFileTest, CutFileIsKeptAsideAndThePreviousGoodCopyIsUsed) {
    const std::string good = GoodConfig();
    for (const std::string& cut : CutVersions(good)) {
        SCOPED_TRACE(cut.size());
        WriteFileBytes(Cfg(), cut);
        WriteFileBytes(Bak(), good);
        fs::remove(Damaged());
        fs::remove(Dir / "MervaneMS.run"); // the case before: its run would count
        // The log and the run file are cleared on each pass, so a message or run left by an
        // earlier cut length cannot satisfy this case.
        LogLines.clear();
        {
            TMvApplication app(false, Dir.Folder());
            CaptureLog();
            app.Start();
            EXPECT_EQ(app.RunPrefix, "0AC");
            EXPECT_EQ(AccountManager->AccountCount(), 2u);
            EXPECT_TRUE(AccountManager->CheckPassword("boss", "boss-pw"));
            // The administrator still has the password from the environment variable, which
            // GoodConfig stored, so both accounts came from the backup.
            EXPECT_TRUE(AccountManager->CheckPassword("postmaster", "Init-Pass1"));
            app.Stop();
        }
        EXPECT_TRUE(Logged("Файл конфигурации " + Cfg() + " повреждён и сохранён как " + Damaged() +
                           "; загружена предыдущая копия " + Bak()));
        EXPECT_EQ(ReadFileBytes(Damaged()), cut);
        EXPECT_EQ(ExamineConfig(ReadFileBytes(Cfg())), TMvConfigShape::Whole);
        // The start saved a fresh whole file, readable and writable by its owner only.
        EXPECT_EQ(FileMode(Cfg()), 0600);
        // The start's save made the restored copy the new backup.
        EXPECT_EQ(ReadFileBytes(Bak()), good);
        EXPECT_TRUE(Leftovers().empty());
    }
}

// With no usable backup (none at all, or one cut by two bytes), Start must throw and leave every
// server stopped. Neither file may change: the cut file is not moved aside and no initial password
// file is written.
TEST_F(MvConfigFileTest, CutFileWithoutAGoodCopyStopsTheStartAndChangesNothing) {
    const std::string good = GoodConfig();
    for (bool badBackup : {false, true}) {
        for (const std::string& cut : CutVersions(good)) {
            SCOPED_TRACE(std::to_string(cut.size()) + (badBackup ? " with a cut backup" : ""));
            WriteFileBytes(Cfg(), cut);
            fs::remove(Bak());
            if (badBackup)
                WriteFileBytes(Bak(), good.substr(0, good.size() - 2));
            // This is taken before the start so that the cut backup can be compared byte for byte
            // afterwards.
            const std::string backupBefore = badBackup ? ReadFileBytes(Bak()) : "";
            LogLines.clear();
            TMvApplication app(false, Dir.Folder());
            CaptureLog();
            try {
                app.Start();
                ADD_FAILURE() << "started on a cut file";
            } catch (const EMvException& error) {
                EXPECT_NE(std::string(error.what()).find("Сервер не запущен: файл конфигурации " + Cfg()),
                          std::string::npos)
                    << error.what();
            }
            EXPECT_FALSE(app.IsActive());
            EXPECT_FALSE(SMTPServer->IsActive());
            EXPECT_TRUE(
                Logged("Файл конфигурации " + Cfg() + " повреждён, а исправной копии " + Bak() + " нет"));
            EXPECT_EQ(ReadFileBytes(Cfg()), cut);
            EXPECT_EQ(PathExists(Bak()), badBackup);
            if (badBackup) {
                EXPECT_EQ(ReadFileBytes(Bak()), backupBefore);
            }
            EXPECT_FALSE(PathExists(Damaged()));
            EXPECT_FALSE(PathExists(Dir / InitialPasswordFile));
            app.Stop(); // safe after a start that failed
        }
    }
}

// Traces the backup chain. The first save replaces nothing, so there is no backup. Each later save
// keeps the file it replaces as .bak with mode 0600, so after saving 001, 002 and 003 the backup
// holds the 002 version.
TEST_F(MvConfigFileTest, EverySaveKeepsTheFileItReplaces) {
    TMvApplication app(false, Dir.Folder());
    app.RunPrefix = "001";
    ASSERT_TRUE(app.SaveConfig());
    EXPECT_FALSE(PathExists(Bak())) << "nothing was replaced yet";
    const std::string first = ReadFileBytes(Cfg());
    app.RunPrefix = "002";
    ASSERT_TRUE(app.SaveConfig());
    EXPECT_EQ(ReadFileBytes(Bak()), first);
    EXPECT_EQ(FileMode(Bak()), 0600);
    const std::string second = ReadFileBytes(Cfg());
    app.RunPrefix = "003";
    ASSERT_TRUE(app.SaveConfig());
    EXPECT_EQ(ReadFileBytes(Bak()), second);
    // A temporary file that a crashed writer left behind is cleared by the next save.
    WriteFileBytes(Dir / "MervaneMS.cfg.~tmp", "left over");
    // Both a fixed suffix and a mixed-case one after ".~" must be removed by the next save.
    WriteFileBytes(Dir / "MervaneMS.cfg.~a1B2c3", "left over");
    ASSERT_TRUE(app.SaveConfig());
    EXPECT_TRUE(Leftovers().empty());
}

// A folder with the configuration's name blocks the rename. The start must then throw, log the
// failure and leave the SMTP, POP3, router and scheduler stopped, with no temporary file left.
TEST_F(MvConfigFileTest, RunPrefixThatCannotBeSavedStopsTheStart) {
    // The configuration's name is taken by a folder: the new file cannot be renamed into place.
    fs::create_directories(Dir / "MervaneMS.cfg/inside");
    TMvApplication app(false, Dir.Folder());
    CaptureLog();
    try {
        app.Start();
        ADD_FAILURE() << "started without saving the run prefix";
    } catch (const EMvException& error) {
        // rfind with position 0 returning 0 means the message begins with the expected prefix; the
        // text after the final colon is not checked.
        EXPECT_EQ(
            std::string(error.what())
                .rfind("Сервер не запущен: не удалось сохранить конфигурацию в файл " + Cfg() + ": ", 0),
            0u)
            << error.what();
    }
    EXPECT_TRUE(Logged("Не удалось сохранить конфигурацию в файл " + Cfg()));
    EXPECT_FALSE(app.IsActive());
    EXPECT_FALSE(SMTPServer->IsActive());
    EXPECT_FALSE(POP3Server->IsActive());
    EXPECT_FALSE(Router->IsActive());
    EXPECT_FALSE(Scheduler->IsActive());
    EXPECT_TRUE(Leftovers().empty());
    // Two stops after a failed start must be harmless. The folder still occupies the path, so a
    // later save still reports false.
    app.Stop();
    app.Stop();
    EXPECT_FALSE(app.SaveConfig());
}

// A stop before any start and a repeated stop must both do nothing. Two starts in an empty folder
// leave the run prefix at 002, so each start has saved a new prefix.
TEST_F(MvConfigFileTest, StopIsIdempotentAndAStartAfterItRunsAgain) {
    TMvApplication app(false, Dir.Folder());
    app.Stop(); // before any start
    app.Start();
    EXPECT_TRUE(app.IsActive());
    EXPECT_TRUE(Router->IsActive());
    app.Stop();
    app.Stop();
    EXPECT_FALSE(app.IsActive());
    EXPECT_FALSE(Router->IsActive());
    EXPECT_FALSE(Scheduler->IsActive());
    app.Start();
    EXPECT_TRUE(Router->IsActive());
    EXPECT_EQ(app.RunPrefix, "002");
    app.Stop();
}

// A reload that finds a half-length file and no backup must log that the old settings stay in
// force. It must also keep the domain name changed in memory after the start, and leave the cut
// file untouched.
TEST_F(MvConfigFileTest, ReloadOfACutFileWithoutCopyKeepsTheRunningSettings) {
    TMvApplication app(false, Dir.Folder());
    app.Start();
    Domain->Name = "running.example";
    // This is read after Start, so it is the file that the start itself saved.
    const std::string saved = ReadFileBytes(Cfg());
    fs::remove(Bak());
    WriteFileBytes(Cfg(), saved.substr(0, saved.size() / 2));
    CaptureLog();
    app.ReloadConfig();
    EXPECT_TRUE(Logged("Конфигурация не перечитана, действуют прежние настройки"));
    EXPECT_EQ(Domain->Name, "running.example");
    EXPECT_EQ(ReadFileBytes(Cfg()), saved.substr(0, saved.size() / 2));
    app.Stop();
}

// Two lock objects on one path stand for two writers. While the first holds the lock, the second's
// TryAcquire fails with EWOULDBLOCK in error; after Release it succeeds. WriteProcessId stores the
// number where ReadLockOwner reads it back.
TEST(MvFileLock, OneHolderAtATimeAcrossOpenFiles) {
    test::TempDir dir{"mvlock"};
    const std::string path = dir / "x.lock";
    TMvFileLock first, second;
    int error = 0;
    ASSERT_TRUE(first.TryAcquire(path, error));
    ASSERT_TRUE(first.WriteProcessId(4242));
    EXPECT_EQ(ReadLockOwner(path), 4242);
    EXPECT_FALSE(second.TryAcquire(path, error));
    EXPECT_EQ(error, EWOULDBLOCK);
    first.Release();
    EXPECT_TRUE(second.TryAcquire(path, error));
}

// The first replace has no old file, so it makes no backup. The second keeps "one" as the backup,
// and the empty backup path in the third skips keeping one, so the backup still holds "one".
// Exactly two entries remain, so no temporary file is left.
TEST(MvFileLock, ReplaceKeepsTheOldFileAndLeavesNoTemporaryFile) {
    test::TempDir dir{"mvrepl"};
    const std::string path = dir / "f", backup = dir / "f.bak";
    int error = 0;
    ASSERT_TRUE(ReplaceFileKeepingBackup(path, "one", 0640, backup, error));
    EXPECT_FALSE(PathExists(backup));
    EXPECT_EQ(FileMode(path), 0640);
    ASSERT_TRUE(ReplaceFileKeepingBackup(path, "two", 0640, backup, error));
    EXPECT_EQ(ReadFileBytes(path), "two");
    EXPECT_EQ(ReadFileBytes(backup), "one");
    ASSERT_TRUE(ReplaceFileKeepingBackup(path, "three", 0640, "", error));
    EXPECT_EQ(ReadFileBytes(backup), "one");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path()))
        ++files;
    EXPECT_EQ(files, 2u);
}

} // namespace
} // namespace mv
