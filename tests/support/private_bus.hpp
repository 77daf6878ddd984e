// A private D-Bus bus for tests (dbus-daemon with the session configuration), stopped when the
// object goes. Nothing points at it until the owner says so.
//
//   test::PrivateBus bus;
//   ASSERT_TRUE(bus.ready()) << bus.error();
//   ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
//
// The bus starts the desktop's services asked of it (a keyring, say) with a home of its own, or
// the one given: HOME and the XDG folders there, never in the home of whoever runs the tests.
// What it started ends with it, daemons that forked themselves away included, and none of them
// writes to the test's output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace corvane::test {

class PrivateBus {
 public:
  // Its services' home a temporary folder of its own, removed with it.
  PrivateBus();
  // Its services' home `home`, which the caller keeps until the bus has gone.
  explicit PrivateBus(const std::filesystem::path& home);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  void start(const std::filesystem::path& home);

  // Short whatever TMPDIR names: a service's sockets go in its runtime folder.
  std::optional<TempDir> own_home_;
  std::string error_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace corvane::test
