#include "MvBoundedWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace mv::test {
namespace {

using namespace std::chrono_literals;

TEST(MvBoundedWait, WaitThatEndsReturns) {
    bool ran = false;
    EXPECT_TRUE(EndsWithin([&ran] { ran = true; }, 10s, "a short wait"));
    EXPECT_TRUE(ran);
}

// A wait that never ends fails its test with what it waited for, and the binary ends instead of
// blocking on the stuck thread.
TEST(MvBoundedWaitDeathTest, WaitThatHangsFailsWithWhatItWaitedFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<void> never;
            EndsWithin([future = never.get_future().share()] { future.wait(); }, 200ms,
                       "the never-ending wait");
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "hung: the never-ending wait did not end within 200 ms");
}

} // namespace
} // namespace mv::test
