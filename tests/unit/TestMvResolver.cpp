// The resolver owns its lookups: a few workers, a cap on what is outstanding, and a stop that
// releases every waiter at once while a lookup that cannot be interrupted finishes on its own.
#include "net/client/MvResolver.h"

#include "MvBoundedWait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

// A name service that answers only when the test lets it, and counts who is asking.
class THeldNameService {
public:
    TMvLookup Lookup() {
        return [this](const std::string&, uint32_t& address) {
            std::unique_lock lock(FLock);
            ++FAsking;
            FMostAsking = std::max(FMostAsking, FAsking);
            FChanged.notify_all();
            FChanged.wait_for(lock, 60s, [this] { return FReleased; });
            --FAsking;
            FChanged.notify_all();
            address = inet_addr("10.1.2.3");
            return 0;
        };
    }
    bool WaitAsking(int count) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, 10s, [&] { return FAsking == count; });
    }
    void Release() {
        std::lock_guard lock(FLock);
        FReleased = true;
        FChanged.notify_all();
    }
    int MostAsking() {
        std::lock_guard lock(FLock);
        return FMostAsking;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FAsking = 0, FMostAsking = 0;
    bool FReleased = false;
};

template <class Predicate>
bool WaitUntil(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Forty jobs ask a name service that hangs: a few lookups run, a few more wait in the queue, the
// rest fail at once instead of each holding a thread of its own.
TEST(MvResolverTest, LookupsOutstandingAreCapped) {
    constexpr int Jobs = 40;
    constexpr int Workers = static_cast<int>(TMvResolver::Workers);
    constexpr int Cap = static_cast<int>(TMvResolver::MaxOutstanding);
    THeldNameService service;
    SetLookupForTests(service.Lookup());
    std::atomic<bool> cancel{false};
    std::atomic<int> refused{0}, cancelled{0};
    std::vector<std::thread> jobs;
    for (int i = 0; i < Jobs; ++i)
        jobs.emplace_back([&, i] {
            std::string address, errorText;
            switch (ResolveHost("host" + std::to_string(i) + ".test", -1, cancel, address, errorText)) {
            case TMvResolveStatus::Failed:
                ++refused;
                break;
            case TMvResolveStatus::Cancelled:
                ++cancelled;
                break;
            default:
                break;
            }
        });
    EXPECT_TRUE(WaitUntil([&] { return refused.load() == Jobs - Cap; }))
        << refused.load() << " refused at once";
    EXPECT_TRUE(service.WaitAsking(Workers));

    cancel = true; // the jobs stop; the lookups under way go on until the name service answers
    test::EndsWithin(
        [&] {
            for (auto& job : jobs)
                job.join();
        },
        3s, "the jobs waiting for names");
    EXPECT_EQ(cancelled.load(), Cap);
    service.Release();
    EXPECT_TRUE(service.WaitAsking(0));
    EXPECT_LE(service.MostAsking(), Workers);

    // Once the name service answers again, so does the resolver.
    std::atomic<bool> never{false};
    std::string address, errorText;
    EXPECT_EQ(ResolveHost("again.test", 10000, never, address, errorText), TMvResolveStatus::Resolved)
        << errorText;
    EXPECT_EQ(address, "10.1.2.3");
    SetLookupForTests({});
}

// A stop releases the waiters at once, whether their lookup is under way or queued, waits for the
// lookups under way only as long as it is told, and refuses what is asked after it; the
// destructor joins the workers once the name service answers.
TEST(MvResolverTest, StopReleasesTheWaitersAndBoundsItsWait) {
    THeldNameService service;
    TMvResolver resolver(service.Lookup());
    std::atomic<bool> never{false};
    std::vector<TMvResolveStatus> results(TMvResolver::Workers + 1, TMvResolveStatus::Resolved);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < results.size(); ++i)
        waiters.emplace_back([&, i] {
            std::string address, errorText;
            results[i] =
                resolver.Resolve("slow" + std::to_string(i) + ".test", -1, never, address, errorText);
        });
    ASSERT_TRUE(service.WaitAsking(static_cast<int>(TMvResolver::Workers)));
    ASSERT_TRUE(WaitUntil([&] { return resolver.Outstanding() == results.size(); })) << "one is queued";

    EXPECT_FALSE(resolver.Stop(0ms)) << "the lookups under way are still running";
    test::EndsWithin(
        [&] {
            for (auto& waiter : waiters)
                waiter.join();
        },
        3s, "the waiters after a stop");
    for (TMvResolveStatus result : results)
        EXPECT_EQ(result, TMvResolveStatus::Cancelled);
    std::string address, errorText;
    EXPECT_EQ(resolver.Resolve("late.test", 1000, never, address, errorText), TMvResolveStatus::Failed);
    EXPECT_EQ(resolver.Resolve("127.0.0.9", 1000, never, address, errorText), TMvResolveStatus::Resolved)
        << "a dotted address needs no lookup";

    service.Release();
    EXPECT_TRUE(resolver.Stop(10s));
}

} // namespace
} // namespace mv
