// A private D-Bus bus for tests (dbus-daemon with the session configuration), stopped when the
// object goes. Nothing points at it until the owner says so.
//
//   test::PrivateBus bus;
//   ASSERT_TRUE(bus.ready()) << bus.error();
//   ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  std::string error_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace corvane::test
