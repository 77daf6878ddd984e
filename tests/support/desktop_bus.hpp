#pragma once
// A private D-Bus bus standing in for both the session and the system bus, with the desktop
// services of desktop_services.py on it: a StatusNotifierWatcher (unless `tray` is false), the
// settings portal and logind's sleep signal. The constructor points DBUS_SESSION_BUS_ADDRESS and
// DBUS_SYSTEM_BUS_ADDRESS at it; the destructor stops both processes. Given the address of a bus
// that runs already (one the companion started), the services go there instead.
//
//   test::DesktopBus bus({.dark = true});
//   ASSERT_TRUE(bus.ready()) << bus.error();
//   bus.sleep(true);                                   // PrepareForSleep(true)
//   bus.hang(true);                                    // nothing on it answers any more
//   bus.show_tray();                       // the watcher of {.tray_on_request = true} comes now
//   bus.set_setting("org.gnome.desktop.interface", "enable-animations", "boolean:false");
//   auto item = bus.wait_for_item();             // "<name> <path>" of a tray item

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::test {

class DesktopBus {
 public:
  struct Options {
    bool tray = true;
    // The panel's tray host answers the first question only, then is gone.
    bool tray_host_leaves = false;
    // The watcher takes its name this long after the bus is ready (a panel that starts late).
    std::chrono::milliseconds tray_after{0};
    // The watcher takes its name when the test calls show_tray() (a panel that comes late).
    bool tray_on_request = false;
    bool dark = false;
    bool reduce_motion = false;
    // The bus the services go on, which the test ends; empty: a private one of their own.
    std::string on_bus;
  };
  explicit DesktopBus(Options options);
  ~DesktopBus();
  DesktopBus(const DesktopBus&) = delete;
  DesktopBus& operator=(const DesktopBus&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

  void sleep(bool start);
  // The desktop's services stop answering, as a panel that hangs (SIGSTOP), or go on (SIGCONT).
  void hang(bool hung);
  // The watcher of a bus made with tray_on_request takes its name now.
  void show_tray();
  // `value` in dbus-send's form, e.g. "uint32:1" or "boolean:false".
  void set_setting(const std::string& ns, const std::string& key, const std::string& value);
  // The next tray item registered with the watcher: its bus name and object path. Waited for
  // within the test's time limit unless `limit` is given.
  std::optional<std::pair<std::string, std::string>> wait_for_item(
      std::chrono::milliseconds limit = time_left());
  // Runs dbus-send with these arguments on the bus; its output, or none when it failed.
  std::optional<std::string> send(const std::vector<std::string>& arguments);

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  std::optional<PrivateBus> bus_;
  std::string address_;
  std::string error_;
  pid_t services_pid_ = -1;
  int services_out_ = -1;
  std::string buffered_;
};

}  // namespace corvane::test
