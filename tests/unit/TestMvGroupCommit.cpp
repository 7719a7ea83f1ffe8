// Commits at the same moment into one folder share its flush: every commit still ends with its own
// pair in place under its own name, and a flush that fails reaches every caller waiting for it.
#include "store/MvMailStorage.h"

#include "MvFaultFsync.h"
#include "MvTestUtil.h"
#include "platform/MvFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace mv {
namespace {

using test::FolderNames;
using test::ReadFileBytes;
using test::TempDir;
using test::TFlushFaultScope;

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

// Every commit that reports success had a flush of its folder begin after its renames: each
// folder flush notes the names in the folder as it begins, and each committer looks for its own.
TEST(MvGroupCommit, EverySuccessHadAFlushBeginAfterItsRename) {
    TempDir dir("mvgroupafter");
    const std::string real = std::filesystem::canonical(dir.Path()).string() + "/";
    std::mutex lock;
    std::vector<std::set<std::string>> seenAtFlushStart;
    TFlushFaultScope watch([&](const std::string& path, bool isFolder) {
        if (isFolder && path == real) {
            std::set<std::string> names = FolderNames(dir.Path());
            std::lock_guard guard(lock);
            seenAtFlushStart.push_back(std::move(names));
        }
        return 0;
    });
    std::atomic<int> failed = 0, unflushed = 0;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < Threads; ++t)
            writers.emplace_back([&, t] {
                for (int n = 0; n < CommitsPerThread; ++n) {
                    const std::string name = NameOf(t, n);
                    if (!CommitMessage(dir.Folder(), name, "x\r\n", true, "s@x", {"r@x"})) {
                        ++failed;
                        continue;
                    }
                    std::lock_guard guard(lock);
                    if (std::none_of(seenAtFlushStart.begin(), seenAtFlushStart.end(),
                                     [&](const auto& names) { return names.count(name + ".msg") != 0; }))
                        ++unflushed;
                }
            });
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(unflushed, 0);
    EXPECT_LT(seenAtFlushStart.size(), size_t{Threads * CommitsPerThread}) << "no flush was shared";
}

// Whether a thread of this process sleeps (waits in the kernel), read from /proc.
bool ThreadSleeps(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// A caller that arrives while a flush runs cannot count on it (its own entries may have come too
// late for it): it waits for the next one, and hears that one's outcome.
TEST(MvGroupCommit, ACallerArrivingDuringAFlushWaitsForTheNextOne) {
    TempDir dir("mvgroupnext");
    const std::string real = std::filesystem::canonical(dir.Path()).string() + "/";
    std::atomic<int> flushes = 0;
    std::atomic<pid_t> latecomerThread = 0;
    std::atomic<int> latecomerResult = -1;
    std::jthread latecomer;
    TFlushFaultScope fault([&](const std::string& path, bool isFolder) {
        if (!isFolder || path != real)
            return 0;
        if (++flushes > 1)
            return EIO; // the second flush fails
        // The first flush holds on until a second caller waits for the flusher.
        latecomer = std::jthread([&] {
            latecomerThread = static_cast<pid_t>(syscall(SYS_gettid));
            latecomerResult = SyncFolderShared(dir.Folder()) ? 1 : 0;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               (latecomerThread == 0 || !ThreadSleeps(latecomerThread)))
            std::this_thread::yield();
        return 0;
    });
    EXPECT_TRUE(SyncFolderShared(dir.Folder())) << "the first caller's own flush succeeded";
    latecomer.join();
    EXPECT_EQ(latecomerResult, 0) << "the latecomer must hear the second flush, which failed";
    EXPECT_EQ(flushes, 2);
}

} // namespace
} // namespace mv
