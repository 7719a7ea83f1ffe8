// A flush that fails where durability is promised fails the operation and leaves nothing a reader
// could take: the message writer's commit, the staged commit of the collector and the durable
// replacement of a file, each with the flush of its folder or of one of its files failing.
#include "store/MvMailStorage.h"

#include "MvFaultFsync.h"
#include "MvTestUtil.h"
#include "platform/MvFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

namespace mv {
namespace {

using test::FolderNames;
using test::ReadFileBytes;
using test::TempDir;
using test::TFlushFaultScope;
using test::WriteFileBytes;

// The real path of a test folder, as the flush fault sees it, with a trailing "/".
std::string RealFolder(const TempDir& dir) {
    return std::filesystem::canonical(dir.Path()).string() + "/";
}

// Fails the flushes of folders (or files) whose path starts with prefix.
TFlushFaultScope FailFlushesUnder(const std::string& prefix, bool folders) {
    return TFlushFaultScope([prefix, folders](const std::string& path, bool isFolder) {
        return isFolder == folders && path.starts_with(prefix) ? EIO : 0;
    });
}

TEST(MvFlushFaults, ACommitWhoseFlushFailsLeavesNothingAndSaysWhy) {
    struct TCase {
        const char* Step;
        bool Folder;            // the folder's flush fails, else a file's flush
        const char* FileSuffix; // with a file: which one
    };
    const TCase cases[] = {
        {"the folder after the renames", true, ""},
        {"the message file", false, ".~ms"},
        {"the envelope file", false, ".~in"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Step);
        TempDir dir("mvflushcommit");
        TMvMessageWriter writer(dir.Folder(), "M1");
        ASSERT_TRUE(writer.Open());
        ASSERT_TRUE(writer.Write("Subject: x\r\n\r\nbody\r\n"));
        writer.SetEnvelope("s@x", {"r@x"});
        {
            auto fault = FailFlushesUnder(
                RealFolder(dir) + (c.Folder ? "" : std::string("M1") + c.FileSuffix), c.Folder);
            EXPECT_FALSE(writer.Commit());
        }
        EXPECT_EQ(writer.LastError(), EIO);
        EXPECT_EQ(FolderNames(dir.Path()), std::set<std::string>{}) << "a retry would make a second copy";
        // The same name committed again once the disk is well is one message, not a collision.
        EXPECT_TRUE(CommitMessage(dir.Folder(), "M1", "Subject: x\r\n\r\nbody\r\n", true, "s@x", {"r@x"}));
        EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"M1.inf", "M1.msg"}));
    }
}

TEST(MvFlushFaults, AStagedCommitWhoseFlushFailsGoesBackUnderItsStagedNames) {
    TempDir dir("mvflushstaged");
    const TMvTempSuffixes staged{".~pm", ".~pi"};
    TMvMessageWriter writer(dir.Folder(), "S1", staged);
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Write("Subject: s\r\n\r\nbody\r\n"));
    writer.SetEnvelope("s@x", {"alice"});
    ASSERT_TRUE(writer.Stage());
    int error = 0;
    {
        auto fault = FailFlushesUnder(RealFolder(dir), true);
        EXPECT_FALSE(CommitStaged(dir.Folder(), "S1", staged, error));
    }
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"S1.~pi", "S1.~pm"}))
        << "whoever recorded the pair as pending must find it staged, not committed";
    ASSERT_TRUE(CommitStaged(dir.Folder(), "S1", staged, error));
    EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"S1.inf", "S1.msg"}));
    EXPECT_EQ(ReadFileBytes(dir / "S1.msg"), "Subject: s\r\n\r\nbody\r\n");
}

TEST(MvFlushFaults, StagingAndReplacingAFileFailWithTheirFolder) {
    TempDir dir("mvflushstage");
    {
        TMvMessageWriter writer(dir.Folder(), "S2", {".~pm", ".~pi"});
        ASSERT_TRUE(writer.Open());
        ASSERT_TRUE(writer.Write("x\r\n"));
        auto fault = FailFlushesUnder(RealFolder(dir), true);
        EXPECT_FALSE(writer.Stage());
    }
    EXPECT_EQ(FolderNames(dir.Path()), std::set<std::string>{});

    WriteFileBytes(dir / "ids.txt", "old\n");
    int error = 0;
    {
        auto fault = FailFlushesUnder(RealFolder(dir), true);
        EXPECT_FALSE(ReplaceFileDurably(dir / "ids.txt", "new\n", 0600, error));
    }
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(ReplaceFileDurably(dir / "ids.txt", "new\n", 0600, error));
}

TEST(MvFlushFaults, AFailedFolderFlushReachesEverySharedCaller) {
    TempDir dir("mvflushshared");
    auto fault = FailFlushesUnder(RealFolder(dir), true);
    errno = 0;
    EXPECT_FALSE(SyncFolderShared(dir.Folder()));
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(SyncFolder(dir.Folder()));
    EXPECT_EQ(errno, EIO);
}

} // namespace
} // namespace mv
