#include "tests/support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/spawn.hpp"

namespace corvane::test {

PrivateBus::PrivateBus() {
  // The bus runs as this test's child (so it ends with the test) and prints its address on
  // descriptor 3 once it listens.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  pid_ = spawn({.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=3", "--nosyslog"},
                .io = {Io::null(0), Io::null(1), Io::from(3, fds[1])}});
  ::close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (pid_ > 0 && ::poll(&p, 1, 20'000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(fds[0]);
  address_ = line;
  if (address_.empty()) error_ = "dbus-daemon did not start";
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_exit(pid_);
}

}  // namespace corvane::test
