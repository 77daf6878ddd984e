// A real child process for tests, killed and reaped when the object goes. It ends with the test
// process at the latest (see spawn.hpp). A sanitizer's report in the child fails the test: its
// exit status, or the report's summary in a file its standard output or error went to.
//
//   test::ChildProcess child({"/bin/sleep", "30"});
//   pid_t pid = child.pid();
//   child.wait_until_started();   // its executable has replaced the forked copy
//   std::optional<int> status = child.wait(std::chrono::seconds(5));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/spawn.hpp"

namespace corvane::test {

class ChildProcess {
 public:
  // Starts argv[0] with the arguments, in this process's environment with `environment`
  // ("NAME=value") replacing its namesakes; the test fails when it cannot start.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
  // Any start, as test::spawn has it.
  explicit ChildProcess(const Spawn& what);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Still the child's once it has been reaped, never -1 (kill(-1) signals every process of the
  // user): a signal to one that has ended finds nothing, unless the number was given again since.
  pid_t pid() const { return pid_; }
  // Returns once /proc shows the child's own executable (exec has happened).
  void wait_until_started() const;
  // Its exit status (as test::wait_exit), or none while it still runs after `limit`; asked
  // again once it has ended, the same status.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  // Its status from waitpid's, once it has been reaped; checks it and its output.
  int ended(int wait_status);
  void check_output() const;

  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped
  std::string path_;
  std::vector<std::string> outputs_;  // files its standard output and error go to
};

}  // namespace corvane::test
