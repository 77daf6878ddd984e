/*
 * Maps BlueZ's D-Bus objects onto the Central, Adapter and Peripheral interfaces. A central opens
 * one Bus and hands it to each adapter it lists, and an adapter hands it on to its peripherals, so
 * they all work on the same object table and connection. Adapters and peripherals are thin: each
 * holds an object path, turns its methods into D-Bus calls on that path, and reads remembered
 * state through inspect(). Writing and subscribing look their target up in the list that
 * discover_services() stores, so discovery has to come first. Errors leave as plain text, after a
 * few harmless ones have been turned into success.
 */
#include "platform/ble/bluez.hpp"

#include <algorithm>
#include <mutex>

#include "platform/ble/bluez_bus.hpp"
#include "platform/ble/streams.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::ble {
namespace bluez {
namespace {

// These names are compared with the error name of a failed call. Each one says that the state
// asked for already holds, so the caller that passes it to edge() reports success.
constexpr const char* kInProgress = "org.bluez.Error.InProgress";
constexpr const char* kAlreadyConnected = "org.bluez.Error.AlreadyConnected";
constexpr const char* kNotConnected = "org.bluez.Error.NotConnected";

// Turns a bus result into the interface's result: the value is moved out, and of an error only the
// text is kept. Its name is lost here, so any decision on the name must be made before this point.
template <class T>
Result<T> edge(CallResult<T> result) {
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}
// The overload for calls without a value. An error whose name equals `harmless` counts as success;
// with the default null, each error is passed on.
Result<void> edge(CallResult<void> result, const char* harmless = nullptr) {
  if (result || (harmless != nullptr && result.error().name == harmless)) return {};
  return std::unexpected(result.error().text());
}

// Folds BlueZ's flag words into one bit mask. Words not listed here add nothing, so {"read",
// "notify", "reliable-write"} gives kRead | kNotify.
std::uint8_t properties_of(const std::vector<std::string>& flags) {
  std::uint8_t out = 0;
  for (const auto& flag : flags) {
    if (flag == "read") out |= kRead;
    if (flag == "write") out |= kWrite;
    if (flag == "write-without-response") out |= kWriteWithoutResponse;
    if (flag == "notify") out |= kNotify;
    if (flag == "indicate") out |= kIndicate;
  }
  return out;
}

// A device object of BlueZ, its path being the peripheral's id.
class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}

  PeripheralId id() const override { return path_; }

  runtime::Task<Result<std::optional<PeripheralProperties>>> properties() override {
    // Answers from the object table the bus keeps up to date by signals, with no D-Bus call. A
    // device missing from the table, or an entry that has lost its device interface, is an error
    // rather than an empty answer.
    auto known = bus_->inspect(
        [this](const Objects& objects) -> Result<std::optional<PeripheralProperties>> {
          auto it = objects.find(path_);
          if (it == objects.end() || !it->second.device)
            return std::unexpected("the device is gone");
          PeripheralProperties properties;
          properties.local_name = it->second.name;
          for (const auto& text : it->second.uuids) {
            // A UUID that does not parse is left out; the others are still reported.
            if (auto uuid = parse_uuid(text)) properties.services.push_back(*uuid);
          }
          return properties;
        });
    co_return known;
  }

  // A device that is already connected counts as connected by this call, so connecting twice
  // succeeds.
  runtime::Task<Result<void>> connect() override {
    auto done = co_await bus_->call(path_, kDevice1, "Connect");
    co_return edge(std::move(done), kAlreadyConnected);
  }

  // BlueZ discovers the attributes by itself once connected; this waits for it to finish.
  runtime::Task<Result<void>> discover_services() override {
    // The condition is run again after each change of the object table. An error or a success ends
    // the wait and nullopt continues it, so a device that vanishes or disconnects halfway fails at
    // once instead of waiting for a resolution that cannot come.
    Bus::Check resolved = [this](const Objects& objects) -> std::optional<CallResult<void>> {
      auto it = objects.find(path_);
      if (it == objects.end() || !it->second.device) {
        return std::unexpected(CallError{"org.bluez.Error.DoesNotExist", "the device is gone"});
      }
      if (!it->second.connected) {
        return std::unexpected(CallError{kNotConnected, "the device is not connected"});
      }
      if (!it->second.services_resolved) return std::nullopt;
      return CallResult<void>{};
    };
    auto done = co_await bus_->wait_until(std::move(resolved));
    if (!done) co_return std::unexpected(done.error().text());
    // Joins the flat table by parent paths: a characteristic names its service and the service
    // names its device. Only those whose service belongs to path_ are kept, so the characteristics
    // of other connected devices stay out.
    auto found = bus_->inspect([this](const Objects& objects) {
      std::vector<Attribute> out;
      for (const auto& [path, object] : objects) {
        if (!object.characteristic) continue;
        auto service = objects.find(object.parent);
        if (service == objects.end() || !service->second.service || service->second.parent != path_)
          continue;
        const auto uuid = parse_uuid(object.uuid);
        const auto service_uuid = parse_uuid(service->second.uuid);
        if (!uuid || !service_uuid) continue;
        out.push_back(
            Attribute{Characteristic{*uuid, *service_uuid, properties_of(object.flags)}, path});
      }
      return out;
    });
    // The list is built before mutex_ is taken and then replaces the earlier one as a whole, so
    // readers see either the old discovery or the new one.
    std::lock_guard lock(mutex_);
    discovered_ = std::move(found);
    co_return Result<void>{};
  }

  // Gives a copy of the last discovery in the order of the object table; before the first
  // discovery it is empty.
  std::vector<Characteristic> characteristics() const override {
    std::lock_guard lock(mutex_);
    std::vector<Characteristic> out;
    for (const auto& attribute : discovered_) out.push_back(attribute.characteristic);
    return out;
  }

  runtime::Task<Result<std::shared_ptr<NotificationStream>>> notifications() override {
    // The bus shares subscriptions_ with the stream it creates, so a characteristic subscribed
    // later reaches a stream opened earlier. If the device is not connected, the caller still gets
    // a stream, but one that has already ended.
    auto rx = bus_->notifications(path_, subscriptions_);
    if (!rx) co_return std::unexpected("the D-Bus connection is closed");
    co_return notification_stream(std::move(*rx));
  }

  runtime::Task<Result<void>> subscribe(Characteristic characteristic) override {
    auto path = path_of(characteristic);
    if (!path) co_return std::unexpected("no such characteristic");
    // Listed first: a value may follow StartNotify's answer at once.
    bus_->locked([&] { subscriptions_->paths.insert(*path); });
    auto done = co_await bus_->call(*path, kGattCharacteristic1, "StartNotify");
    // InProgress means that notifications are already being started, which serves this caller as
    // well.
    co_return edge(std::move(done), kInProgress);
  }

  runtime::Task<Result<void>> write(Characteristic characteristic, std::vector<std::uint8_t> value,
                                    WriteType type) override {
    auto path = path_of(characteristic);
    if (!path) co_return std::unexpected("no such characteristic");
    const char* kind = type == WriteType::WithResponse ? "request" : "command";
    // The callback owns a copy of the bytes, since it is handed to the call and must not depend on
    // this frame. `kind` may stay a bare pointer because it points to a string literal.
    Bus::Append append = [value, kind](sd_bus_message* m) {
      int r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
      // WriteValue takes the bytes and then a dictionary of options; the 1 is the number of
      // entries that follow, here the single entry "type".
      if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "type", "s", kind);
      return r;
    };
    Bus::Read ignored;
    auto done = co_await bus_->call(*path, kGattCharacteristic1, "WriteValue", std::move(append),
                                    std::move(ignored));
    co_return edge(std::move(done));
  }

  runtime::Task<Result<bool>> is_connected() override {
    // Asks BlueZ itself instead of reading the remembered flag, so the answer does not depend on
    // which signals have been handled.
    auto connected = co_await bus_->get_bool(path_, kDevice1, "Connected");
    co_return edge(std::move(connected));
  }

  runtime::Task<Result<void>> disconnect() override {
    auto done = co_await bus_->call(path_, kDevice1, "Disconnect");
    co_return edge(std::move(done), kNotConnected);
  }

 private:
  // Pairs what callers see with the D-Bus path it is reached by.
  struct Attribute {
    Characteristic characteristic;
    std::string path;
  };

  // Finds the path by comparing the whole description, so a characteristic must be passed back as
  // characteristics() gave it. Should two entries compare equal, the first one is used.
  std::optional<std::string> path_of(const Characteristic& characteristic) const {
    std::lock_guard lock(mutex_);
    for (const auto& attribute : discovered_) {
      if (attribute.characteristic == characteristic) return attribute.path;
    }
    return std::nullopt;
  }

  const std::shared_ptr<Bus> bus_;
  const std::string path_;
  const std::shared_ptr<Subscriptions> subscriptions_ = std::make_shared<Subscriptions>();
  mutable std::mutex mutex_;
  std::vector<Attribute> discovered_;
};

// One BlueZ adapter. Its own address is the key under which the bus remembers its scan, so one
// adapter object has at most one scan, and starting again replaces the service list.
class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}
  // The key is this object's address, which may be reused once the object is gone, so the entry
  // must not outlast it. Only the entry is dropped; no message is sent from here.
  ~BluezAdapter() override { bus_->leave_discovery(path_, this); }

  runtime::Task<Result<AdapterState>> state() override {
    auto powered = co_await bus_->get_bool(path_, kAdapter1, "Powered");
    if (!powered) co_return std::unexpected(powered.error().text());
    co_return *powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
  }

  runtime::Task<Result<std::shared_ptr<EventStream>>> events() override {
    auto rx = bus_->events(path_);
    if (!rx) co_return std::unexpected("the D-Bus connection is closed");
    co_return event_stream(std::move(*rx));
  }

  runtime::Task<Result<void>> start_scan(std::vector<Uuid> services) override {
    std::vector<std::string> uuids;
    for (const auto& uuid : services) uuids.push_back(uuid.text());
    // Registers the scan first and gets back the filter for all scans on this adapter. One scan
    // for A and another for B yield {A, B}, so starting the second does not blind the first.
    auto filter = bus_->join_discovery(path_, this, std::move(uuids));
    auto filtered = co_await set_filter(std::move(filter));
    if (!filtered) co_return std::unexpected(filtered.error().text());
    auto started = co_await bus_->call(path_, kAdapter1, "StartDiscovery");
    // InProgress means that discovery is already running, for instance for another scan; the
    // filter set above covers this one too.
    co_return edge(std::move(started), kInProgress);
  }

  // Another scan on the same connection may still run: it keeps the discovery, under its filter.
  runtime::Task<Result<void>> stop_scan() override {
    auto remaining = bus_->leave_discovery(path_, this);
    // Tests whether a scan remains, not whether its list has entries: an empty list here means
    // that a remaining scan wants every device.
    if (remaining) {
      auto filtered = co_await set_filter(std::move(*remaining));
      co_return edge(std::move(filtered));
    }
    auto done = co_await bus_->call(path_, kAdapter1, "StopDiscovery");
    co_return edge(std::move(done));
  }

  runtime::Task<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override {
    // The id must name a device that belongs to this adapter; the same path under another
    // adapter's parent is refused.
    const bool known = bus_->inspect([&](const Objects& objects) {
      auto it = objects.find(id);
      return it != objects.end() && it->second.device && it->second.parent == path_;
    });
    if (!known) co_return std::unexpected("unknown device " + id);
    std::shared_ptr<Peripheral> peripheral = std::make_shared<BluezPeripheral>(bus_, id);
    co_return peripheral;
  }

 private:
  // Low energy only; a service list narrows it to advertisers of those services.
  runtime::Task<CallResult<void>> set_filter(std::vector<std::string> uuids) {
    Bus::Append filter = [uuids](sd_bus_message* m) {
      int r = sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "Transport", "s", "le");
      // With no services the UUIDs key is left out altogether, so the filter narrows by transport
      // only.
      if (r >= 0 && !uuids.empty()) {
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "UUIDs");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
        for (std::size_t i = 0; r >= 0 && i < uuids.size(); ++i) {
          r = sd_bus_message_append(m, "s", uuids[i].c_str());
        }
        // Closes the inner array, the variant and the dictionary entry, the three containers
        // opened for UUIDs. The outer dictionary is closed below in either case.
        for (int level = 0; r >= 0 && level < 3; ++level) r = sd_bus_message_close_container(m);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    };
    Bus::Read ignored;
    auto done = co_await bus_->call(path_, kAdapter1, "SetDiscoveryFilter", std::move(filter),
                                    std::move(ignored));
    co_return done;
  }

  const std::shared_ptr<Bus> bus_;
  const std::string path_;
};

// Owns the connection and the task that drives it. Adapters and peripherals share the bus, so they
// may outlive a reconnect, but they stay bound to the bus they were created with.
class BluezCentral final : public Central {
 public:
  BluezCentral(runtime::Runtime& runtime, std::string address)
      : runtime_(runtime), address_(std::move(address)) {}
  // The pump holds a reference to the bus; aborting it ends the driving when the central goes.
  ~BluezCentral() override {
    std::lock_guard lock(mutex_);
    pump_.abort();
  }

  bool usage_description_present() const override { return true; }

  runtime::Task<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    auto bus = connection();
    if (!bus) co_return std::unexpected(std::move(bus.error()));
    // The listing also refills the object table, which peripheral() and discover_services() rely
    // on afterwards.
    auto listed = co_await (*bus)->load_objects();
    if (!listed) co_return std::unexpected(listed.error().text());
    std::vector<std::shared_ptr<Adapter>> out;
    for (const auto& path : *listed) out.push_back(std::make_shared<BluezAdapter>(*bus, path));
    co_return out;
  }

  runtime::Task<Result<std::shared_ptr<EventStream>>> events() override {
    auto bus = connection();
    if (!bus) co_return std::unexpected(std::move(bus.error()));
    auto rx = (*bus)->machine_events();
    if (!rx) co_return std::unexpected("the D-Bus connection is closed");
    co_return event_stream(std::move(*rx));
  }

 private:
  // The live connection, opened (again) when there is none.
  std::expected<std::shared_ptr<Bus>, std::string> connection() {
    // Held over the check and the opening, so that two callers who find the connection lost do not
    // open one each.
    std::lock_guard lock(mutex_);
    if (bus_ && !bus_->closed()) return bus_;
    auto opened = Bus::open(address_);
    if (!opened) return opened;
    // The old pump is stopped before its handle is overwritten. If opening fails, the function has
    // already returned and the old state is untouched.
    pump_.abort();
    bus_ = *opened;
    pump_ = runtime_.spawn(Bus::pump(bus_));
    return bus_;
  }

  runtime::Runtime& runtime_;
  const std::string address_;
  std::mutex mutex_;
  std::shared_ptr<Bus> bus_;
  runtime::TaskHandle pump_;
};

}  // namespace
}  // namespace bluez

std::shared_ptr<Central> system_central(runtime::Runtime& runtime) {
  return std::make_shared<bluez::BluezCentral>(runtime, std::string());
}

std::shared_ptr<Central> bluez_central(runtime::Runtime& runtime, std::string address) {
  return std::make_shared<bluez::BluezCentral>(runtime, std::move(address));
}

}  // namespace corvane::ble
