#pragma once
// The D-Bus side of the BlueZ back end (included by its sources only): BlueZ's calls on the
// companion's D-Bus connection (platform/dbus, driven by a task on the runtime), and a copy of
// BlueZ's objects kept current from its signals, which feeds the device-event and notification
// streams.
//
// The copy is guarded by the connection's lock: reply parsers and signal handlers run under it
// (inside the pump's processing) and must not take it again.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ble/types.hpp"
#include "platform/dbus/connection.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::ble::bluez {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapter1 = "org.bluez.Adapter1";
inline constexpr const char* kDevice1 = "org.bluez.Device1";
inline constexpr const char* kGattService1 = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristic1 = "org.bluez.GattCharacteristic1";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

// Longest attribute value; anything longer did not come from a peripheral.
inline constexpr std::size_t kMaxValue = 512;

using dbus::CallError;
template <class T>
using CallResult = dbus::CallResult<T>;

// What the back end keeps of one BlueZ object.
struct Object {
  bool adapter = false;
  bool device = false;
  bool service = false;
  bool characteristic = false;
  bool powered = false;             // adapter
  std::optional<std::string> name;  // device: the advertised or GAP name
  std::vector<std::string> uuids;   // device: advertised services
  bool connected = false;           // device
  bool services_resolved = false;   // device
  std::string uuid;                 // service, characteristic
  std::string parent;               // device: adapter; service: device; characteristic: service
  std::vector<std::string> flags;   // characteristic
  bool any() const { return adapter || device || service || characteristic; }
};
// Ordered by path, so a device's attributes come in handle order.
using Objects = std::map<std::string, Object, std::less<>>;

// The characteristics a peripheral subscribed to (paths); guarded by the bus lock.
struct Subscriptions {
  std::set<std::string> paths;
};

std::optional<Uuid> parse_uuid(std::string_view text);

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  using Append = dbus::Connection::Append;
  // Reads a successful reply (under the bus lock).
  using Read = dbus::Connection::Read;
  using Check = std::function<std::optional<CallResult<void>>(const Objects&)>;

  // Connects to `address`, or to the system bus when it is empty.
  static std::expected<std::shared_ptr<Bus>, std::string> open(const std::string& address);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // Drives the connection until it closes or the task is aborted; the bus is closed then.
  static runtime::Task<void> pump(std::shared_ptr<Bus> bus);

  // Calls a method of BlueZ; `read` runs on a successful reply.
  runtime::Task<CallResult<void>> call(std::string path, const char* interface, const char* member,
                                       Append append, Read read);
  runtime::Task<CallResult<void>> call(std::string path, const char* interface, const char* member);
  // Properties.Get of a boolean.
  runtime::Task<CallResult<bool>> get_bool(std::string path, const char* interface,
                                           const char* property);
  // Replaces the copy of BlueZ's objects with GetManagedObjects' answer; returns the adapters.
  runtime::Task<CallResult<std::vector<std::string>>> load_objects();

  // Runs f(objects) (or f(objects, this) for locked edits) under the lock.
  template <class F>
  auto inspect(F f) {
    auto lock = connection_->lock();
    return f(static_cast<const Objects&>(objects_));
  }
  template <class F>
  auto locked(F f) {
    auto lock = connection_->lock();
    return f();
  }

  // Device events of one adapter; nullopt once the bus is closed.
  std::optional<runtime::Receiver<CentralEvent>> events(const std::string& adapter);
  // A StateUpdate whenever an adapter comes or goes, or BlueZ starts or stops; ends with the bus.
  std::optional<runtime::Receiver<CentralEvent>> machine_events();
  // Values of `subscribed` characteristics of one device, until its link goes; a stream opened
  // without a link ends at once.
  std::optional<runtime::Receiver<Notification>> notifications(
      const std::string& device, std::shared_ptr<const Subscriptions> subscribed);
  // Waits until `check` answers; it is asked again after every change of the objects.
  runtime::Task<CallResult<void>> wait_until(Check check);

  bool closed() const;

  // BlueZ runs one discovery per connection: the scans that share it run under the union of
  // their service filters (an empty list stands for every advertiser), and it stops with the
  // last of them. Both return the filter the adapter's discovery needs now; leaving returns
  // nullopt when no scan remains.
  std::vector<std::string> join_discovery(const std::string& adapter, const void* scan,
                                          std::vector<std::string> uuids);
  std::optional<std::vector<std::string>> leave_discovery(const std::string& adapter,
                                                          const void* scan);

 private:
  using Scans = std::map<const void*, std::vector<std::string>>;
  static std::vector<std::string> merged(const Scans& scans);

  struct EventSink {
    std::string adapter;
    runtime::UnboundedSender<CentralEvent> tx;
  };
  struct NotificationSink {
    std::string device;
    std::shared_ptr<const Subscriptions> subscribed;
    runtime::UnboundedSender<Notification> tx;
  };
  friend struct BusAccess;

  explicit Bus(std::shared_ptr<dbus::Connection> connection);
  int watch_signals();
  void closed_locked();
  void changed_locked();
  void emit_locked(const std::string& adapter, CentralEvent::Kind kind, const std::string& device);
  void end_device_locked(const std::string& device);
  void end_adapter_locked(const std::string& adapter);
  void machine_changed_locked();
  void deliver_locked(const std::string& characteristic, std::vector<std::uint8_t> value);
  bool from_bluez_locked(sd_bus_message* m) const;

  static int on_interfaces_added(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_interfaces_removed(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error* error);

  const std::shared_ptr<dbus::Connection> connection_;
  runtime::WatchSender<std::uint64_t> changed_;
  std::uint64_t version_ = 0;
  // The unique name that owns org.bluez; signals from anyone else are not BlueZ's.
  std::string owner_;
  Objects objects_;
  std::vector<EventSink> event_sinks_;
  // Outlive BlueZ itself: they report it leaving and coming back.
  std::vector<runtime::UnboundedSender<CentralEvent>> machine_sinks_;
  std::vector<NotificationSink> notification_sinks_;
  std::map<std::string, Scans, std::less<>> discoveries_;
};

}  // namespace corvane::ble::bluez
