// Waits of the tests that must not hang the test binary. A wait that does not end in time fails
// the test with what it waited for and where. The thread still waiting cannot be taken back, and
// whatever the test destroys next would block on it, so the binary ends right there: ctest runs
// every test in a process of its own, so only that test fails, with its reason in the output.
#pragma once

#include "MvLineClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <source_location>
#include <string>

namespace mv::test {

// For a thread that runs several bounded waits in a row, such as a scripted peer.
inline constexpr std::chrono::milliseconds JoinLimit{6 * WaitMs};

[[noreturn]] inline void FailHung(const std::string& what, std::chrono::milliseconds limit,
                                  const std::source_location& where) {
    const std::string message = "hung: " + what + " did not end within " + std::to_string(limit.count()) +
                                " ms; a thread of the test is stuck, so the test binary ends here";
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << message;
    if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info())
        std::printf("[  FAILED  ] %s.%s (hung)\n", test->test_suite_name(), test->name());
    std::fflush(stdout);
    // Also on the error stream, which is what a death test or a log of stderr alone shows.
    std::fprintf(stderr, "%s:%u: %s\n", where.file_name(), static_cast<unsigned>(where.line()),
                 message.c_str());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// Runs wait on a thread of its own and returns true once it has ended; a wait that is still
// running after limit fails the test (see above) and never returns.
inline bool EndsWithin(std::function<void()> wait, std::chrono::milliseconds limit, const std::string& what,
                       const std::source_location& where = std::source_location::current()) {
    auto waiting = std::async(std::launch::async, std::move(wait));
    if (waiting.wait_for(limit) != std::future_status::ready)
        FailHung(what, limit, where);
    return true;
}

} // namespace mv::test
