// The running test's time limit: the TIMEOUT the build gives ctest for each test. A test waits
// for what is sure to come (a companion's tray item or session, the desktop's services, a child's
// end) until shortly before that limit, however busy the machine: a cap of its own, shorter than
// the limit, fails a test that would have passed in the time it was given.
//
//   ASSERT_TRUE(bus.wait_for_item(test::time_left())) << slurp(app.err);
#pragma once

#include <chrono>

namespace corvane::test {

// Kept back from the limit by time_left(): time for the test to say what it waited for, and to
// end what it started, before ctest ends it.
inline constexpr std::chrono::seconds kReportTime{10};

// The time the build gives each test.
std::chrono::milliseconds time_limit();

// What is left of the running test's time limit, counted from the test's start (from the
// process's, outside a test), less `keep`; zero when nothing is.
std::chrono::milliseconds time_left(std::chrono::milliseconds keep = kReportTime);

}  // namespace corvane::test
