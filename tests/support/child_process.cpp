/*
 * Starts a child through spawn, polls it with waitpid and keeps the exit status made from the raw
 * one. The destructor and wait both hand a reaped child to ended, which records that status before
 * the captured output files are searched for a sanitizer's report. Once status_ is set, waitpid is
 * not called for that pid again, since the number may by then belong to another process.
 */
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

namespace corvane::test {
namespace {

// A file that is missing or still empty yields no first byte, and so false.
bool has_command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  char c = 0;
  return static_cast<bool>(in.get(c));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment)
    : ChildProcess(Spawn{.argv = std::move(argv), .environment = std::move(environment)}) {}

ChildProcess::ChildProcess(const Spawn& what) : path_(what.argv.at(0)) {
  for (const Io& io : what.io) {
    const bool file = io.kind == Io::Kind::file || io.kind == Io::Kind::append;
    if (file && (io.child_fd == 1 || io.child_fd == 2)) outputs_.push_back(io.path);
  }
  pid_ = spawn(what);
  if (pid_ < 0) ADD_FAILURE() << "could not start " << path_ << ": " << std::strerror(errno);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_) return;
  // One that already ended says how; a report it made before it is killed is in its output.
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) {
    ::kill(pid_, SIGKILL);
    // Blocks until the killed child is reaped, so that no zombie is left; an interrupted wait
    // starts again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ended(status);
}

int ChildProcess::ended(int wait_status) {
  const int status = exit_status(pid_, wait_status);
  status_ = status;
  if (status != kSanitizerStatus) check_output();  // else failed already
  return status;
}

void ChildProcess::check_output() const {
  for (const auto& path : outputs_) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (auto report = sanitizer_report(text)) {
      ADD_FAILURE() << path_ << " made a sanitizer's report, in " << path << ": " << *report;
    }
  }
}

// The child is asked before the clock, so a limit of 0 still finds one that has ended. With 25 ms,
// the polls come at about 0, 10, 20 and 30 ms, and the last gives none.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (status_) return status_;
  for (;;) {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      return ended(status);
    }
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::wait_until_started() const {
  // test::spawn returns after the exec; this only covers the command line coming later.
  auto link = std::filesystem::path("/proc") / std::to_string(pid_) / "exe";
  // Compares the files, not the spelling of their paths, so a path_ that is a symbolic link
  // matches too.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    // The executable changes before the new command line is in place: wait for both.
    if (!ec && std::filesystem::equivalent(target, path_, ec) && has_command_line(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "child " << pid_ << " did not start " << path_;
}

}  // namespace corvane::test
