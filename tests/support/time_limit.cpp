#include "tests/support/time_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::test {

namespace {

using std::chrono::milliseconds;

// When this process began, for waits outside a test.
const auto g_process_start = std::chrono::system_clock::now();

}  // namespace

milliseconds time_limit() {
  return std::chrono::seconds(CORVANE_TEST_TIME_LIMIT_S);
}

milliseconds time_left(milliseconds keep) {
  // GoogleTest stamps each test's start with the system clock, in ms since the epoch.
  std::chrono::system_clock::time_point start = g_process_start;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    start = std::chrono::system_clock::time_point(milliseconds(info->result()->start_timestamp()));
  }
  const auto used =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now() - start);
  return std::max(milliseconds(0), time_limit() - used - keep);
}

}  // namespace corvane::test
