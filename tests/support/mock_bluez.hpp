#pragma once
// BlueZ for tests: a private D-Bus bus standing in for the system bus, with python-dbusmock's
// bluez5 template owning org.bluez and the low-energy and GATT helpers of mock_bluez_gatt.py.
// Both processes end with the object.
//
//   tests::MockBluez bluez;                                 // or kBusOnly, kSilentBluez
//   ASSERT_TRUE(bluez.ready()) << bluez.error();
//   auto central = ble::bluez_central(runtime, bluez.address());
//   bluez.add_adapter("hci0");
//   auto strap = bluez.add_device("hci0", "C0:00:00:00:00:01", "Polar H10", {kHeartRate});
//   auto service = bluez.add_service(strap, 0x10, kHeartRate);
//   auto measurement = bluez.add_characteristic(service, 0x11, kMeasurement, {"notify"});
//   bluez.notify(measurement, {0x00, 0x48});
//
// Every helper fails the running test when the mock refuses it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"

struct sd_bus;

namespace corvane::tests {

class MockBluez {
 public:
  // kSilentBluez: org.bluez is owned by a connection that never answers (a hung BlueZ).
  enum Services { kBluez, kBusOnly, kSilentBluez };
  explicit MockBluez(Services services = kBluez);
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

  // Returns the object path of what it adds.
  std::string add_adapter(const std::string& name);
  // A low-energy device that advertises `uuids` and `name` (none when empty); an advertising one
  // is seen again whenever discovery starts.
  std::string add_device(const std::string& adapter, const std::string& address,
                         const std::string& name, const std::vector<std::string>& uuids,
                         bool advertising = true);
  std::string add_service(const std::string& device, std::uint16_t handle, const std::string& uuid);
  std::string add_characteristic(const std::string& service, std::uint16_t handle,
                                 const std::string& uuid, const std::vector<std::string>& flags);
  void set_powered(const std::string& adapter, bool powered);
  // The adapter is unplugged: it goes, with its devices.
  void remove_adapter(const std::string& adapter);
  // The device advertises `name`.
  void rename(const std::string& device, const std::string& name);
  // What the adapter's last SetDiscoveryFilter asked for, and whether it discovers now.
  struct Discovery {
    std::string transport;
    std::vector<std::string> uuids;
    bool discovering = false;
    bool operator==(const Discovery&) const = default;
  };
  Discovery discovery(const std::string& adapter);
  // The characteristic's value changes (a notification).
  void notify(const std::string& characteristic, const std::vector<std::uint8_t>& value);
  // The "type" of every write to the characteristic so far.
  std::vector<std::string> write_types(const std::string& characteristic);
  // BlueZ drops the device's link.
  void drop_link(const std::string& device);
  // The device object goes away.
  void remove_device(const std::string& device);
  // BlueZ stops (its name leaves the bus).
  void stop_bluez();
  // A stopped BlueZ starts again, as a fresh one: no adapters until the test adds them.
  void restart_bluez();

 private:
  std::string start_bus();
  std::string start_bluez();

  test::PrivateBus bus_;
  std::string error_;
  std::string address_;
  pid_t bluez_pid_ = -1;
  sd_bus* control_ = nullptr;
};

}  // namespace corvane::tests
