// Runs the running test again in a process of its own: this test binary started afresh with only
// that test selected. For a test of something a process sets up once and keeps for its life (the
// session bus GLib connects to, the fonts registered with the text system), which the test would
// find already made, or made for a bus that is gone, after other tests or its own earlier repeat.
//
//   TEST(Suite, Name) {
//     if (test::ran_in_own_process()) return;  // here: the child's run decided the result
//     ...                                       // the body, run in the child
//   }
//
// The child's failures fail the test here, with its output; a skip there skips it here. The wait
// for the child is bounded as every wait for a child is (by the test's time limit).
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

// False in the process made for the running test, which then runs the body; true elsewhere, once
// that process has run the test and its result is this test's. That process's environment is
// this one's with `environment` ("NAME=value") replacing its namesakes.
bool ran_in_own_process(const std::vector<std::string>& environment = {});

}  // namespace corvane::test
