// Observer lists: an unsubscribe waits for a call in progress, a subscription may outlive its
// list, and subscriptions come and go while events are reported (this file is meant for
// ThreadSanitizer too).
#include "base/MvEvents.h"
#include "log/MvLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

TEST(MvObserversTest, UnsubscribeWaitsForTheCallInProgress) {
    TMvObservers<int> observers;
    std::atomic<bool> entered{false}, release{false}, finished{false};
    TMvSubscription subscription = observers.Subscribe([&](const int&) {
        entered = true;
        while (!release)
            std::this_thread::yield();
        finished = true;
    });
    std::thread reporter([&] { observers.Notify(1); });
    while (!entered)
        std::this_thread::yield();
    std::atomic<bool> finishedWhenUnsubscribed{false};
    std::thread unsubscriber([&] {
        subscription.Reset();
        finishedWhenUnsubscribed = finished.load();
    });
    // Empty once the unsubscribe has taken the observer off the list: from there on it can only
    // wait for the call in progress, which goes on until released.
    while (!observers.Empty())
        std::this_thread::yield();
    release = true;
    unsubscriber.join();
    reporter.join();
    EXPECT_TRUE(finishedWhenUnsubscribed);
}

TEST(MvObserversTest, ASubscriptionMayOutliveItsList) {
    TMvSubscription subscription;
    {
        TMvObservers<int> observers;
        subscription = observers.Subscribe([](const int&) {});
    }
    subscription.Reset(); // must not touch the list that is gone
    EXPECT_FALSE(subscription);
}

// Lines logged on several threads while observers subscribe and unsubscribe on others: every
// observer's own state is touched without a lock of its own, so a call after its unsubscribe or
// two calls at once are races ThreadSanitizer reports.
TEST(MvObserversTest, SubscribingWhileLinesAreLoggedIsSafe) {
    TMvLog log;
    log.Mode = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            for (int i = 0; i < 5000000 && !stop; ++i)
                log.Add(llEvent, lsApplication, ' ', "line");
        });
    std::vector<std::thread> watchers;
    std::atomic<int> sawLines{0};
    for (int t = 0; t < 2; ++t)
        watchers.emplace_back([&] {
            // On a loaded machine the loggers may not run during the first rounds: go on (up to a
            // bound) until some subscription has seen lines.
            for (int round = 0; round < 200 || (sawLines == 0 && round < 200000); ++round) {
                std::vector<std::string> seen; // only the observer writes it while subscribed
                TMvSubscription subscription =
                    log.LineEvents.Subscribe([&seen](const std::string& line) { seen.push_back(line); });
                std::this_thread::yield();
                subscription.Reset();
                const size_t count = seen.size();
                std::this_thread::yield();
                EXPECT_EQ(seen.size(), count); // nothing arrives after the unsubscribe
                if (count > 0)
                    ++sawLines;
            }
        });
    for (auto& watcher : watchers)
        watcher.join();
    stop = true;
    for (auto& logger : loggers)
        logger.join();
    EXPECT_GT(sawLines.load(), 0);
    EXPECT_TRUE(log.LineEvents.Empty());
}

} // namespace
} // namespace mv
