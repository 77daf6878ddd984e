#include "tests/support/private_bus.hpp"

#include <signal.h>

#include <cstdlib>

#include "tests/support/spawn.hpp"

namespace corvane::test {

PrivateBus::PrivateBus() {
  // The bus prints its address and pid, then runs on in the background.
  const Finished bus = run({.argv = {"dbus-daemon", "--session", "--fork", "--print-address=1",
                                     "--print-pid=1", "--nosyslog"}});
  const auto newline = bus.out.find('\n');
  if (bus.status != 0 || newline == std::string::npos) {
    error_ = "dbus-daemon did not start";
    return;
  }
  address_ = bus.out.substr(0, newline);
  pid_ = static_cast<pid_t>(std::atoi(bus.out.c_str() + newline + 1));
  if (address_.empty() || pid_ <= 0) error_ = "dbus-daemon did not start";
}

PrivateBus::~PrivateBus() {
  // Forked off: not our child, so there is nothing to wait for.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace corvane::test
