// A real child process for tests, killed and reaped when the object goes.
//
//   test::ChildProcess child({"/bin/sleep", "30"});
//   pid_t pid = child.pid();
//   child.wait_until_started();   // its executable has replaced the forked copy
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::test {

// This process's environment with `overrides` ("NAME=value") replacing their namesakes.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

class ChildProcess {
 public:
  // Starts argv[0] with the arguments, in this process's environment with `environment`
  // ("NAME=value") added; the test fails when it cannot start.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Returns once /proc shows the child's own executable (exec has happened).
  void wait_until_started() const;

 private:
  pid_t pid_ = -1;
  std::string path_;
};

}  // namespace corvane::test
