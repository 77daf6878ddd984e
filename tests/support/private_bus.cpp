#include "tests/support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "tests/support/spawn.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::test {

PrivateBus::PrivateBus() : own_home_(std::in_place, ShortPath{}) {
  start(own_home_->path());
}

PrivateBus::PrivateBus(const std::filesystem::path& home) {
  start(home);
}

void PrivateBus::start(const std::filesystem::path& home) {
  // The bus runs as this test's child under the reaper, which ends every service the bus
  // started with it, and prints its address on descriptor 3 once it listens. What it says goes
  // to a file in its home: a service it starts writes where it does.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  const std::string log = (home / "bus.log").string();
  pid_ = spawn({.argv = {CORVANE_TEST_REAPER, "dbus-daemon", "--session", "--nofork",
                         "--print-address=3", "--nosyslog"},
                .environment = home_environment(home),
                .io = {Io::null(0), Io::null(1), Io::append(2, log), Io::from(3, fds[1])}});
  ::close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + time_left();
  while (pid_ > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(fds[0]);
  address_ = line;
  if (address_.empty()) {
    std::ifstream said(log);
    error_ = "dbus-daemon did not start: " + std::string(std::istreambuf_iterator<char>(said), {});
  }
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_exit(pid_);
}

}  // namespace corvane::test
