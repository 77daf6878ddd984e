// Work run as the process exits, after the objects that its code made as it ran were destroyed:
// what a job left running at the quit meets when it goes on while exit() runs the clean-up.
// Defined at namespace scope in a test's own file, whose objects the program makes before those
// of the libraries linked after it, and so destroys after theirs too. Arm it in a test that runs
// in a process of its own (own_process.hpp); `run` ends the process with a status other than 0
// (std::_Exit) to fail the test.
//
//   test::AfterExit g_after_exit;
//   g_after_exit.run = [] { if (!still_there()) std::_Exit(3); };
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvane::test {

// The environment of a process whose freed memory glibc overwrites at once, with no cache per
// thread keeping it as it was: a read of an object destroyed meanwhile goes wrong there.
//   if (test::ran_in_own_process(test::kFreedMemoryOverwritten)) return;
inline const std::vector<std::string> kFreedMemoryOverwritten = {
    "MALLOC_PERTURB_=165", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"};

struct AfterExit {
  std::function<void()> run;
  ~AfterExit() {
    if (run) run();
  }
};

}  // namespace corvane::test
