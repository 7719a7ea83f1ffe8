// Commits at the same moment into one folder share its flush: every commit still ends with its own
// pair in place under its own name, and a flush that fails reaches every caller waiting for it.
#include "store/MvMailStorage.h"

#include "MvTestUtil.h"
#include "platform/MvFiles.h"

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

constexpr int Threads = 8;
constexpr int CommitsPerThread = 25;

std::string NameOf(int thread, int n) {
    return "G" + std::to_string(thread) + "N" + std::to_string(n);
}

TEST(MvGroupCommit, ConcurrentCommitsEachLeaveTheirOwnPair) {
    TempDir dir("mvgroup");
    std::atomic<int> failed = 0;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < Threads; ++t)
            writers.emplace_back([&, t] {
                for (int n = 0; n < CommitsPerThread; ++n)
                    if (!CommitMessage(dir.Folder(), NameOf(t, n),
                                       "Subject: " + NameOf(t, n) + "\r\n\r\nx\r\n", true, "s@x", {"r@x"}))
                        ++failed;
            });
    }
    EXPECT_EQ(failed, 0);
    std::set<std::string> expected;
    for (int t = 0; t < Threads; ++t)
        for (int n = 0; n < CommitsPerThread; ++n) {
            expected.insert(NameOf(t, n) + ".msg");
            expected.insert(NameOf(t, n) + ".inf");
        }
    EXPECT_EQ(FolderNames(dir.Path()), expected) << "no temporaries left, no pair missing";
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(ReadFileBytes(dir / (NameOf(t, 0) + ".msg")), "Subject: " + NameOf(t, 0) + "\r\n\r\nx\r\n");
}

TEST(MvGroupCommit, EveryCallerSeesTheOutcomeOfItsFlush) {
    TempDir dir("mvgroupsync");
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists);
        const std::string folder = exists ? dir.Folder() : dir.Folder() + "missing/";
        std::atomic<int> succeeded = 0, calls = 0;
        {
            std::vector<std::jthread> callers;
            for (int t = 0; t < Threads; ++t)
                callers.emplace_back([&] {
                    for (int n = 0; n < CommitsPerThread; ++n) {
                        ++calls;
                        if (SyncFolderShared(folder))
                            ++succeeded;
                    }
                });
        }
        EXPECT_EQ(calls, Threads * CommitsPerThread);
        EXPECT_EQ(succeeded, exists ? Threads * CommitsPerThread : 0);
    }
}

} // namespace
} // namespace mv
