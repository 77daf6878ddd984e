#include "tests/support/mock_bluez.hpp"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "tests/support/spawn.hpp"

namespace corvane::tests {
namespace {

constexpr const char* kMockInterface = "org.bluez.Mock";
// Debian's interpreter, the one python3-dbusmock is installed for.
constexpr const char* kPython = "/usr/bin/python3";

using Append = std::function<int(sd_bus_message*)>;

// Calls `member` of the mock on `path`; the reply (to unref) or null after failing the test.
sd_bus_message* call(sd_bus* bus, const std::string& path, const char* interface,
                     const char* member, const Append& append) {
  // Each step runs only while r is not negative, so the first failure skips the rest and reaches
  // the single report below with its negative errno.
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &m, "org.bluez", path.c_str(), interface, member);
  if (r >= 0 && append) r = append(m);
  // The time-out is in microseconds: 5'000'000 is five seconds, after which a mock that does not
  // answer fails the test instead of hanging it.
  if (r >= 0) r = sd_bus_call(bus, m, 5'000'000, &error, &reply);
  sd_bus_message_unref(m);
  if (r < 0) {
    // error.message is set when the bus or the mock sent back an error; a failure while building
    // the message leaves it null, and then the errno text is used.
    ADD_FAILURE() << "mock BlueZ refused " << member << ": "
                  << (error.message != nullptr ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    return nullptr;
  }
  return reply;
}

std::string call_for_path(sd_bus* bus, const char* member, const Append& append) {
  sd_bus_message* reply = call(bus, "/", kMockInterface, member, append);
  std::string out;
  const char* path = nullptr;
  // The string read belongs to the reply, so it is copied before the unref. A refused call gives
  // an empty path.
  if (reply != nullptr && sd_bus_message_read(reply, "s", &path) > 0) out = path;
  sd_bus_message_unref(reply);
  return out;
}

void call_for_nothing(sd_bus* bus, const char* member, const Append& append) {
  sd_bus_message_unref(call(bus, "/", kMockInterface, member, append));
}

// Copies the string array at the reply's read position and moves past it. sd-bus allocates the
// array and each string for the caller, so both are freed here; the reply itself stays the
// caller's to unref. A null reply gives an empty list.
std::vector<std::string> read_strings(sd_bus_message* reply) {
  std::vector<std::string> out;
  char** items = nullptr;
  if (reply == nullptr || sd_bus_message_read_strv(reply, &items) < 0) return out;
  for (char** item = items; item != nullptr && *item != nullptr; ++item) {
    out.emplace_back(*item);
    std::free(*item);
  }
  std::free(items);
  return out;
}

// An empty list still opens and closes the container, so the message carries an empty array and
// keeps the signature the method expects.
int append_strings(sd_bus_message* m, const std::vector<std::string>& items) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  for (std::size_t i = 0; r >= 0 && i < items.size(); ++i) {
    r = sd_bus_message_append(m, "s", items[i].c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

void stop(pid_t pid) {
  // kill treats 0 and negative ids as process groups, and -1 as every process it may signal, so a
  // mock that never started must not get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  test::wait_exit(pid);
}

}  // namespace

MockBluez::MockBluez(Services services) {
  // Each stage runs only if the one before left error_ empty, so error_ names the first failure
  // and ready() follows from it.
  error_ = start_bus();
  if (error_.empty() && services == kBluez) error_ = start_bluez();
  // This connection only ever calls; what reaches it waits for ever.
  if (error_.empty() && services == kSilentBluez &&
      sd_bus_request_name(control_, "org.bluez", 0) < 0) {
    error_ = "cannot own org.bluez on the test bus";
  }
}

MockBluez::~MockBluez() {
  // This body runs before the members are destroyed, so the connection closes and the mock ends
  // while bus_ still exists.
  if (control_ != nullptr) sd_bus_flush_close_unref(control_);
  stop(bluez_pid_);
}

std::string MockBluez::start_bus() {
  if (!bus_.ready()) return bus_.error();
  address_ = bus_.address();
  // control_ belongs to the object from here on, so the destructor releases it even when a later
  // step fails.
  int r = sd_bus_new(&control_);
  if (r >= 0) r = sd_bus_set_address(control_, address_.c_str());
  // Makes sd_bus_start register with the bus daemon, which gives the connection a name of its own;
  // without this it would act as a direct peer link.
  if (r >= 0) r = sd_bus_set_bus_client(control_, 1);
  if (r >= 0) r = sd_bus_start(control_);
  if (r < 0) return std::string("cannot reach the test bus: ") + std::strerror(-r);
  return "";
}

std::string MockBluez::start_bluez() {
  // The mock logs every call on its output.
  bluez_pid_ = test::spawn({.argv = {kPython, "-m", "dbusmock", "--template", "bluez5"},
                            .environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + address_},
                            .io = {test::Io::null(1)}});
  if (bluez_pid_ <= 0) return "python3-dbusmock did not start";
  // spawn returns before Python has claimed org.bluez, so the bus is asked every 10 ms, for up to
  // 30 seconds, whether the name has an owner. A failed query counts as not yet owned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool owned = false;
  while (!owned && std::chrono::steady_clock::now() < deadline) {
    sd_bus_message* reply = nullptr;
    // sd-bus writes a D-Bus boolean as an int, so a bool here would be overrun.
    int has = 0;
    if (sd_bus_call_method(control_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           "org.bluez") >= 0 &&
        sd_bus_message_read(reply, "b", &has) > 0) {
      owned = has != 0;
    }
    sd_bus_message_unref(reply);
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!owned) return "the mock BlueZ did not appear on the test bus";
  sd_bus_message* loaded =
      call(control_, "/", "org.freedesktop.DBus.Mock", "AddTemplate", [](sd_bus_message* m) {
        // The 0 is the entry count of the a{sv} dictionary: no options, so no further arguments
        // follow.
        return sd_bus_message_append(m, "sa{sv}", CORVANE_MOCK_BLUEZ_GATT, 0);
      });
  if (loaded == nullptr) return "the GATT helpers did not load into the mock BlueZ";
  sd_bus_message_unref(loaded);
  return "";
}

std::string MockBluez::add_adapter(const std::string& name) {
  // Capturing by reference is fine here and below, because the lambda runs inside the call and is
  // not kept.
  return call_for_path(control_, "AddAdapter", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", name.c_str(), "companion-test");
  });
}

std::string MockBluez::add_device(const std::string& adapter, const std::string& address,
                                  const std::string& name, const std::vector<std::string>& uuids,
                                  bool advertising) {
  return call_for_path(control_, "AddLeDevice", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "sss", adapter.c_str(), address.c_str(), name.c_str());
    // The array has to sit between the three strings and the boolean, since the append order fixes
    // the message signature: sssasb.
    if (r >= 0) r = append_strings(m, uuids);
    return r < 0 ? r : sd_bus_message_append(m, "b", advertising ? 1 : 0);
  });
}

std::string MockBluez::add_service(const std::string& device, std::uint16_t handle,
                                   const std::string& uuid) {
  return call_for_path(control_, "AddGattService", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sqs", device.c_str(), handle, uuid.c_str());
  });
}

std::string MockBluez::add_characteristic(const std::string& service, std::uint16_t handle,
                                          const std::string& uuid,
                                          const std::vector<std::string>& flags) {
  return call_for_path(control_, "AddGattCharacteristic", [&](sd_bus_message* m) {
    const int r = sd_bus_message_append(m, "sqs", service.c_str(), handle, uuid.c_str());
    return r < 0 ? r : append_strings(m, flags);
  });
}

void MockBluez::set_powered(const std::string& adapter, bool powered) {
  call_for_nothing(control_, "SetPowered", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sb", adapter.c_str(), powered ? 1 : 0);
  });
}

void MockBluez::remove_adapter(const std::string& adapter) {
  call_for_nothing(control_, "RemoveAdapterWithDevices", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", adapter.c_str());
  });
}

void MockBluez::notify(const std::string& characteristic, const std::vector<std::uint8_t>& value) {
  call_for_nothing(control_, "Notify", [&](sd_bus_message* m) {
    const int r = sd_bus_message_append(m, "s", characteristic.c_str());
    // The size is in bytes, which for type 'y' equals the element count: {0x00, 0x48} is sent as
    // an array of two.
    return r < 0 ? r : sd_bus_message_append_array(m, 'y', value.data(), value.size());
  });
}

std::vector<std::string> MockBluez::write_types(const std::string& characteristic) {
  sd_bus_message* reply = call(control_, "/", kMockInterface, "WriteTypes", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", characteristic.c_str());
  });
  std::vector<std::string> out = read_strings(reply);
  sd_bus_message_unref(reply);
  return out;
}

void MockBluez::rename(const std::string& device, const std::string& name) {
  call_for_nothing(control_, "Rename", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", device.c_str(), name.c_str());
  });
}

MockBluez::Discovery MockBluez::discovery(const std::string& adapter) {
  sd_bus_message* reply = call(control_, "/", kMockInterface, "Discovery", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", adapter.c_str());
  });
  Discovery out;
  const char* transport = nullptr;
  int discovering = 0;
  // The reply is read in its order: transport, UUID array, then the flag. Each read moves the
  // position on, so these cannot be swapped. A refused call leaves the default Discovery.
  if (reply != nullptr && sd_bus_message_read(reply, "s", &transport) > 0) {
    out.transport = transport;
    out.uuids = read_strings(reply);
    if (sd_bus_message_read(reply, "b", &discovering) > 0) out.discovering = discovering != 0;
  }
  sd_bus_message_unref(reply);
  return out;
}

void MockBluez::drop_link(const std::string& device) {
  call_for_nothing(control_, "DropLink", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", device.c_str());
  });
}

void MockBluez::stop_bluez() {
  // Clearing the pid keeps the destructor, or a second stop, from signalling a process that is
  // already reaped and whose id the system may have reused.
  stop(std::exchange(bluez_pid_, -1));
}

void MockBluez::restart_bluez() {
  // The bus, its address and control_ outlive the old process, so start_bluez can use them again
  // for the new one.
  stop(std::exchange(bluez_pid_, -1));
  const std::string error = start_bluez();
  // Reported as a test failure rather than stored, so ready() and error() keep describing the
  // construction.
  if (!error.empty()) ADD_FAILURE() << error;
}

void MockBluez::remove_device(const std::string& device) {
  call_for_nothing(control_, "RemoveLeDevice", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", device.c_str());
  });
}

}  // namespace corvane::tests
