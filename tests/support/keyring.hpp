#pragma once
// A private Secret Service for tests: its own D-Bus session bus and a gnome-keyring daemon,
// unlocked with a throwaway password, under a temporary HOME. The constructor points this
// process's environment (HOME, XDG_*, DBUS_SESSION_BUS_ADDRESS) at it, so construct it before
// anything talks to D-Bus. The destructor stops both daemons, and whatever the bus started,
// and removes the directory; the daemons end with the test process at the latest.
// GLib connects a process to its session bus once and keeps that connection for the process's
// life, closed once the bus is gone: a test with a keyring runs in a process of its own.
//
//   if (test::ran_in_own_process()) return;    // tests/support/own_process.hpp
//   tests::PrivateKeyring keyring;
//   ASSERT_TRUE(keyring.ready()) << keyring.error();

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::tests {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& home() const { return home_; }

  // Runs a command with this keyring's environment; returns its exit status and standard output.
  struct Result {
    int status = -1;
    std::string out;
  };
  Result run(const std::vector<std::string>& argv, const std::string& input = "") const;

  // Stops the daemon (SIGSTOP), so that every call to the Secret Service waits for an answer, as
  // with a keyring that hangs; resume_daemon(), or the destructor, lets it go on. False when the
  // bus does not name the daemon's process.
  bool pause_daemon();
  void resume_daemon();

 private:
  // Short whatever TMPDIR names: the daemon's control socket goes in its runtime folder. The bus
  // and the daemon have it as their home.
  test::TempDir dir_{test::ShortPath{}};
  std::string home_ = dir_.path().string();
  std::optional<test::PrivateBus> bus_;
  std::string error_;
  pid_t daemon_ = -1;
  pid_t paused_ = 0;
};

}  // namespace corvane::tests
