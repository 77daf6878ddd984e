#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace corvane::test {
namespace {

bool has_command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  char c = 0;
  return static_cast<bool>(in.get(c));
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> all = overrides;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    const auto name = var.substr(0, var.find('=') + 1);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      return std::string_view(o).starts_with(name);
    });
    if (!replaced) all.emplace_back(var);
  }
  return all;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment)
    : path_(argv.at(0)) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, args.data(), env.data());
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "could not start " << path_ << ": " << rc;
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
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
