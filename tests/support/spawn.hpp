// Child processes for tests: the one way to start a program, and to run one to its end.
//
//   pid_t pid = test::spawn({.argv = {"Xvfb", "-displayfd", "3"}, .io = {test::Io::from(3, fd)}});
//   test::Finished bus = test::run({.argv = {"dbus-daemon", "--session", "--print-address=1"}});
//   bus.status, bus.out                                     // exit status, standard output
//   int status = test::wait_exit(pid);                      // 128 + signal when killed
//
// argv[0] without a slash is looked up in PATH. The child's environment is this process's with
// `environment` ("NAME=value") replacing its namesakes, or only `environment` when
// `inherit_environment` is false.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::test {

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

// Waits for the child; its exit status, or 128 + the signal that ended it, or -1.
int wait_exit(pid_t pid);

struct Finished {
  int status = -1;  // as wait_exit; -1 when the program did not start
  std::string out;  // its standard output
};
// Runs a program to its end with `input` on its standard input, collecting its standard output.
Finished run(Spawn what, const std::string& input = "");

}  // namespace corvane::test
