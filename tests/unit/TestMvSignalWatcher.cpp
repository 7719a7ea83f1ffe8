#include "platform/MvSignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

bool BlockedInThisThread(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// SIGUSR1's default action ends the process: reaching the checks at all shows it was blocked.
TEST(SignalWatcherTest, ASignalRaisedToSelfIsReadFromTheDescriptor) {
    TMvSignalWatcher watcher({SIGUSR1, SIGHUP});
    EXPECT_FALSE(watcher.WaitReadable(0ms));
    EXPECT_EQ(watcher.ReadSignal(), std::nullopt);
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_TRUE(watcher.WaitReadable(1000ms));
    EXPECT_EQ(watcher.ReadSignal(), std::optional<int>(SIGUSR1));
    EXPECT_EQ(watcher.ReadSignal(), std::nullopt);
    EXPECT_FALSE(watcher.WaitReadable(0ms));
}

TEST(SignalWatcherTest, ReadsEveryPendingSignalAsAValue) {
    TMvSignalWatcher watcher({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2});
    ASSERT_EQ(raise(SIGUSR2), 0);
    ASSERT_EQ(raise(SIGHUP), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    // Standard signals come out lowest number first.
    EXPECT_EQ(watcher.ReadPending(), (std::vector<int>{SIGHUP, SIGUSR2, SIGTERM}));
    EXPECT_TRUE(watcher.ReadPending().empty());
}

// A thread started after the watcher inherits the mask, so a signal sent to the process is never
// taken by it and reaches the descriptor.
TEST(SignalWatcherTest, ThreadsStartedLaterLeaveTheSignalsToTheDescriptor) {
    TMvSignalWatcher watcher({SIGUSR2});
    bool blockedThere = false;
    std::thread([&blockedThere] {
        blockedThere = BlockedInThisThread(SIGUSR2);
        kill(getpid(), SIGUSR2);
    }).join();
    EXPECT_TRUE(blockedThere);
    ASSERT_TRUE(watcher.WaitReadable(1000ms));
    EXPECT_EQ(watcher.ReadPending(), std::vector<int>{SIGUSR2});
}

// A signal left unread must not strike with its default action when the mask is restored.
TEST(SignalWatcherTest, RestoresTheMaskAndDropsWhatWasLeftPending) {
    ASSERT_FALSE(BlockedInThisThread(SIGUSR1));
    int descriptor = -1;
    {
        TMvSignalWatcher watcher({SIGUSR1});
        descriptor = watcher.Descriptor();
        EXPECT_GE(descriptor, 0);
        EXPECT_TRUE(BlockedInThisThread(SIGUSR1));
        ASSERT_EQ(raise(SIGUSR1), 0);
    }
    EXPECT_FALSE(BlockedInThisThread(SIGUSR1));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGUSR1), 0);
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1); // closed
}

TEST(SignalWatcherTest, KeepsWhatWasBlockedBeforeIt) {
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, SIGUSR2);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &own, &before);
    { TMvSignalWatcher watcher({SIGUSR1, SIGUSR2}); }
    EXPECT_TRUE(BlockedInThisThread(SIGUSR2));
    EXPECT_FALSE(BlockedInThisThread(SIGUSR1));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace
} // namespace mv
