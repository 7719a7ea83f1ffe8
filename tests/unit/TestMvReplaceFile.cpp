// Replacing a file durably when others write beside it: a crash's leftover, a second writer at
// the same moment, and the spools' clean-up of what an interrupted replacement leaves.
#include "platform/MvFiles.h"

#include "MvTestUtil.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

using test::FolderNames;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

TEST(ReplaceFileDurablyTest, AnotherWritersTemporaryFileIsLeftAlone) {
    TempDir dir("mvreplace");
    const std::string target = dir / "00100002.inf";
    WriteFileBytes(target, "old\r\n");
    // What a writer at work, or one that crashed, has beside the target under the plain name.
    WriteFileBytes(target + ".~tmp", "another writer's half\r\n");
    int error = 0;
    // Mode 0640 is for the new file. On failure error holds the system error, which is printed.
    ASSERT_TRUE(ReplaceFileDurably(target, "new\r\n", 0640, error)) << SystemErrorText(error);
    EXPECT_EQ(ReadFileBytes(target), "new\r\n");
    EXPECT_EQ(ReadFileBytes(target + ".~tmp"), "another writer's half\r\n");
    // Only the two files are left, so the replacement used a name of its own and removed it.
    EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"00100002.inf", "00100002.inf.~tmp"}))
        << "the replacement left a file of its own behind";
}

TEST(ReplaceFileDurablyTest, WritersAtTheSameTimeEachReplaceTheFileWhole) {
    TempDir dir("mvreplace");
    const std::string target = dir / "shared.inf";
    // Four writers with 15 rounds each, and every content is 256 KiB of one letter, so any mix of
    // two writes is visible.
    constexpr int Writers = 4, Rounds = 15;
    std::vector<std::string> contents;
    for (int w = 0; w < Writers; ++w)
        contents.push_back(std::string(256 * 1024, static_cast<char>('a' + w)));
    std::atomic<int> failures{0}, torn{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w)
        writers.emplace_back([&, w] {
            for (int round = 0; round < Rounds; ++round) {
                int error = 0;
                if (!ReplaceFileDurably(target, contents[w], 0640, error))
                    ++failures;
                const std::string now = ReadFileBytes(target);
                // A read counts as torn when its size differs or when any byte differs from the
                // first. The size check runs first, so an empty read never reaches now[0].
                if (now.size() != contents[0].size() || now.find_first_not_of(now[0]) != std::string::npos)
                    ++torn;
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "a reader saw a file that no writer wrote whole";
    // No temporary file of any writer is left once all writers are done.
    EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"shared.inf"}));
}

// An interrupted replacement leaves its temporary file; the spools' clean-up takes exactly those.
TEST(ReplaceFileDurablyTest, ItsLeftoversAreWhatTheSpoolCleanUpRemoves) {
    TempDir dir("mvreplace");
    std::set<std::string> left;
    // Names that look like temporaries but are not a replacement's own must survive the clean-up.
    for (const char* name : {"00100001.inf", "00100001.msg", "notes.~txt", "E.~msg", "x.tmp", "y.~tmp.bak"}) {
        WriteFileBytes(dir / name, "keep");
        left.insert(name);
    }
    std::set<std::string> leftovers;
    for (int i = 0; i < 3; ++i) {
        std::string name;
        int error = 0;
        // ReplacementTemporary opens a new file beside the target and reports its name. Each of
        // the three calls leaves that file on disk.
        ASSERT_TRUE(ReplacementTemporary(dir / "00100001.inf", 0640, name, error).IsOpen())
            << SystemErrorText(error);
        // Every temporary name starts with the target's path plus a dot.
        EXPECT_EQ(name.rfind(dir / "00100001.inf.", 0), 0u) << name;
        leftovers.insert(name);
    }
    EXPECT_EQ(leftovers.size(), 3u) << "two replacements shared a name";
    // The clean-up returns the paths it removed, which must be exactly the three left by the
    // replacements.
    std::vector<std::string> removed = RemoveStaleTemporaries(dir.Folder());
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), leftovers);
    EXPECT_EQ(FolderNames(dir.Path()), left);
}

} // namespace
} // namespace mv
