#include "tests/support/time_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace corvane::test {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// When this process began, for waits outside a test.
const Clock::time_point g_process_start = Clock::now();

// When the running test began, on the steady clock. GoogleTest stamps a test's start with the
// wall clock, which a clock set forward would have taken every wait of the test along with it.
std::atomic<Clock::rep> g_test_start{g_process_start.time_since_epoch().count()};

class TestStart : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    g_test_start.store(Clock::now().time_since_epoch().count());
  }
};

// Listening from the process's start, before any test runs.
[[maybe_unused]] const bool g_listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestStart);
  return true;
}();

}  // namespace

milliseconds time_limit() {
  return std::chrono::seconds(CORVANE_TEST_TIME_LIMIT_S);
}

milliseconds time_left(milliseconds keep) {
  Clock::time_point start = g_process_start;
  if (::testing::UnitTest::GetInstance()->current_test_info()) {
    start = Clock::time_point(Clock::duration(g_test_start.load()));
  }
  const auto used = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return std::max(milliseconds(0), time_limit() - used - keep);
}

}  // namespace corvane::test
