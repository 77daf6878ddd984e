#include "tests/support/time_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// A test's time is counted on the steady clock: the wall clock set forward (by hand, or by a
// time service catching up) takes nothing from the waits of the tests running then. Run again
// under libfaketime, whose wall clock the test sets through a file.
TEST(TimeLeft, AWallClockSetForwardTakesNoTimeFromTheTest) {
  if (kSanitized) GTEST_SKIP() << "libfaketime cannot be loaded before a sanitizer's runtime";
  const char* clock = std::getenv("FAKETIME_TIMESTAMP_FILE");
  if (!clock) {
    TempDir dir;
    const std::string file = (dir / "clock").string();
    std::ofstream(file) << "+0\n";
    const Finished run_out =
        run({.argv = {"/proc/self/exe",
                      "--gtest_filter=TimeLeft."
                      "AWallClockSetForwardTakesNoTimeFromTheTest",
                      "--gtest_repeat=1"},
             .environment = {"LD_PRELOAD=" CORVANE_FAKETIME, "FAKETIME_TIMESTAMP_FILE=" + file,
                             "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"}});
    EXPECT_EQ(run_out.status, 0) << run_out.out;
    EXPECT_NE(run_out.out.find("[       OK ]"), std::string::npos) << run_out.out;
    return;
  }
  const auto before = time_left();
  const auto wall = std::chrono::system_clock::now();
  std::ofstream(clock) << "+1d\n";
  ASSERT_GT(std::chrono::system_clock::now() - wall, 23h) << "the wall clock did not move";
  EXPECT_GT(time_left(), before - 60s);
}

}  // namespace
}  // namespace corvane::test
