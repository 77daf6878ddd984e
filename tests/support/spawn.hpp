// Child processes for tests: the one way to start a program, and to run one to its end.
//
//   pid_t pid = test::spawn({.argv = {"Xvfb", "-displayfd", "3"}, .io = {test::Io::from(3, fd)}});
//   test::Finished bus = test::run({.argv = {"dbus-daemon", "--session", "--print-address=1"}});
//   bus.status, bus.out                                     // exit status, standard output
//   int status = test::wait_exit(pid);                      // 128 + signal when killed
//
// A child starts with every signal at its default action, whatever the test process was started
// with: a test run in the background of a script or under nohup ignores SIGINT or SIGHUP, and a
// child keeping that would never end by the signal a test sends it.
//
// A child starts in a process group of its own (its pid the group's id). A test stops some
// children (SIGSTOP); in the test's own group, a stopped child would be sent SIGHUP and SIGCONT,
// and end, once that group is orphaned, as it is when the shell that started the run exits.
//
// A wait for a child is bounded (until shortly before the test's time limit unless given): one
// still running then fails the test, saying so, and is killed, so that a child that never ends
// fails the test with its own message rather than at ctest's time-out.
//
// argv[0] without a slash is looked up in PATH. The child's environment is this process's with
// `environment` ("NAME=value") replacing its namesakes, or only `environment` when
// `inherit_environment` is false.
//
// A child lives no longer than the test that started it: it is killed when the test process
// ends, however it ends (a crash, a sanitizer's report, ctest's time-out), so nothing the test
// started keeps running or holds ctest's output open. In a test built with a sanitizer the
// child also runs under the test's sanitizer options, set to end with kSanitizerStatus after a
// report, and a child found to have ended so fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/time_limit.hpp"

namespace corvane::test {

// Whether this build is instrumented by AddressSanitizer or ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The status an instrumented child ends with after a sanitizer's report (ThreadSanitizer's own
// default, and what spawn sets for AddressSanitizer, whose default of 1 is an ordinary refusal).
inline constexpr int kSanitizerStatus = 66;

// This process's environment with `overrides` ("NAME=value") replacing their namesakes.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// What one of the child's descriptors is, set up in the order given.
struct Io {
  enum class Kind { copy, null, file, append };
  int child_fd = -1;
  Kind kind = Kind::null;
  int parent_fd = -1;  // copy: this descriptor (of the parent, or of the child set up before)
  std::string path;    // file (truncated) and append, created 0600

  static Io from(int child_fd, int parent_fd) { return {child_fd, Kind::copy, parent_fd, {}}; }
  static Io null(int child_fd) { return {child_fd, Kind::null, -1, {}}; }
  static Io file(int child_fd, std::string path) {
    return {child_fd, Kind::file, -1, std::move(path)};
  }
  static Io append(int child_fd, std::string path) {
    return {child_fd, Kind::append, -1, std::move(path)};
  }
};

struct Spawn {
  std::vector<std::string> argv;
  std::vector<std::string> environment = {};
  bool inherit_environment = true;
  std::vector<Io> io = {};
};

// The child's pid, or -1 (with errno set) when it could not start.
pid_t spawn(const Spawn& what);

// Waits for the child, at most `limit`; waitpid's status, or -1 when `pid` is not a child of
// this process. A child still running then fails the test and is killed.
int wait_status(pid_t pid, std::chrono::milliseconds limit = time_left());

// Waits for the child as wait_status does; its exit status, or 128 + the signal that ended it,
// or -1.
int wait_exit(pid_t pid, std::chrono::milliseconds limit = time_left());

// The exit status in waitpid's `wait_status` of the child `pid`, as wait_exit gives it; the
// running test fails when it is kSanitizerStatus. For tests that reap a child themselves.
int exit_status(pid_t pid, int wait_status);

// The first line of a sanitizer's report summary ("SUMMARY: ThreadSanitizer: data race ...") in
// a program's output, for children whose status cannot be seen (a grandchild's log).
std::optional<std::string> sanitizer_report(std::string_view output);

struct Finished {
  int status = -1;  // as wait_exit; -1 when the program did not start
  std::string out;  // its standard output
};
// Runs a program to its end with `input` on its standard input, collecting its standard output.
Finished run(Spawn what, const std::string& input = "");

}  // namespace corvane::test
