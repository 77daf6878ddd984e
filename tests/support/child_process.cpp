#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::test {
namespace {

bool has_command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  char c = 0;
  return static_cast<bool>(in.get(c));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment)
    : ChildProcess(Spawn{.argv = std::move(argv), .environment = std::move(environment)}) {}

ChildProcess::ChildProcess(const Spawn& what) : path_(what.argv.at(0)) {
  pid_ = spawn(what);
  if (pid_ < 0) ADD_FAILURE() << "could not start " << path_ << ": " << std::strerror(errno);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(pid_);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::wait_until_started() const {
  // posix_spawn returns after exec on glibc; this only covers slower systems.
  auto link = std::filesystem::path("/proc") / std::to_string(pid_) / "exe";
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
