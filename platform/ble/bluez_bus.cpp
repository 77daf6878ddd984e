#include "platform/ble/bluez_bus.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/runtime/fd.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::ble::bluez {
namespace {

// The connection's own bound on a call; callers bound theirs more tightly.
constexpr std::uint64_t kCallLimitUsec = 30'000'000;
// Messages handled in one go before other tasks get a turn.
constexpr int kProcessBatch = 64;

CallError closed_error() {
  return CallError{"org.freedesktop.DBus.Error.Disconnected", "the D-Bus connection is closed"};
}
CallError bad_reply(const char* what) {
  return CallError{"org.freedesktop.DBus.Error.InvalidArgs",
                   std::string("unexpected reply to ") + what};
}

// Enters the variant when it holds `signature`, skips it otherwise; >0 when entered.
int enter_variant(sd_bus_message* m, const char* signature) {
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, nullptr, &contents);
  if (r < 0) return r;
  if (contents == nullptr || std::strcmp(contents, signature) != 0) {
    r = sd_bus_message_skip(m, "v");
    return r < 0 ? r : 0;
  }
  return sd_bus_message_enter_container(m, 'v', signature);
}

int read_bool(sd_bus_message* m, bool& out) {
  int r = enter_variant(m, "b");
  if (r <= 0) return r;
  int value = 0;
  r = sd_bus_message_read(m, "b", &value);
  if (r < 0) return r;
  out = value != 0;
  return sd_bus_message_exit_container(m);
}

// `signature` is "s" or "o".
int read_text(sd_bus_message* m, const char* signature, std::string& out) {
  int r = enter_variant(m, signature);
  if (r <= 0) return r;
  const char* value = nullptr;
  r = sd_bus_message_read_basic(m, signature[0], &value);
  if (r < 0) return r;
  out = value != nullptr ? value : "";
  r = sd_bus_message_exit_container(m);
  return r < 0 ? r : 1;
}

int read_texts(sd_bus_message* m, std::vector<std::string>& out) {
  int r = enter_variant(m, "as");
  if (r <= 0) return r;
  char** list = nullptr;
  r = sd_bus_message_read_strv(m, &list);
  if (r < 0) return r;
  out.clear();
  for (char** item = list; item != nullptr && *item != nullptr; ++item) {
    out.emplace_back(*item);
    std::free(*item);
  }
  std::free(list);
  return sd_bus_message_exit_container(m);
}

int read_bytes(sd_bus_message* m, std::optional<std::vector<std::uint8_t>>& out) {
  int r = enter_variant(m, "ay");
  if (r <= 0) return r;
  const void* data = nullptr;
  std::size_t size = 0;
  r = sd_bus_message_read_array(m, 'y', &data, &size);
  if (r < 0) return r;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.emplace(bytes, bytes + size);
  return sd_bus_message_exit_container(m);
}

int read_property(sd_bus_message* m, std::string_view interface, std::string_view key,
                  Object& object, std::optional<std::vector<std::uint8_t>>* value) {
  if (interface == kAdapter1 && key == "Powered") return read_bool(m, object.powered);
  if (interface == kDevice1) {
    if (key == "Name") {
      std::string name;
      const int r = read_text(m, "s", name);
      if (r > 0) object.name = std::move(name);
      return r;
    }
    if (key == "UUIDs") return read_texts(m, object.uuids);
    if (key == "Connected") return read_bool(m, object.connected);
    if (key == "ServicesResolved") return read_bool(m, object.services_resolved);
    if (key == "Adapter") return read_text(m, "o", object.parent);
  }
  if (interface == kGattService1) {
    if (key == "UUID") return read_text(m, "s", object.uuid);
    if (key == "Device") return read_text(m, "o", object.parent);
  }
  if (interface == kGattCharacteristic1) {
    if (key == "UUID") return read_text(m, "s", object.uuid);
    if (key == "Service") return read_text(m, "o", object.parent);
    if (key == "Flags") return read_texts(m, object.flags);
    if (key == "Value" && value != nullptr) return read_bytes(m, *value);
  }
  return sd_bus_message_skip(m, "v");
}

// Walks a dictionary: `array` is its element signature ("{sv}"), `entry` the same without braces
// and `key` the key's type ("s" or "o"). `read_value(key)` reads or skips each value. Leaves `m`
// after the dictionary.
template <class F>
int read_dict(sd_bus_message* m, const char* array, const char* entry, const char* key,
              F read_value) {
  int r = sd_bus_message_enter_container(m, 'a', array);
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, 'e', entry);
    if (r < 0) return r;
    if (r == 0) break;
    const char* name = nullptr;
    r = sd_bus_message_read(m, key, &name);
    if (r < 0) return r;
    r = read_value(name);
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

// Reads one interface's properties (a{sv}) into `object`; the names seen go to `keys`.
int read_properties(sd_bus_message* m, std::string_view interface, Object& object,
                    std::set<std::string>* keys, std::optional<std::vector<std::uint8_t>>* value) {
  return read_dict(m, "{sv}", "sv", "s", [&](const char* key) {
    if (keys != nullptr) keys->insert(key);
    return read_property(m, interface, key, object, value);
  });
}

bool* flag_of(Object& object, std::string_view interface) {
  if (interface == kAdapter1) return &object.adapter;
  if (interface == kDevice1) return &object.device;
  if (interface == kGattService1) return &object.service;
  if (interface == kGattCharacteristic1) return &object.characteristic;
  return nullptr;
}

// Reads a{sa{sv}} (the interfaces of one object) into `object`; the BlueZ interfaces go to `added`.
int read_interfaces(sd_bus_message* m, Object& object, std::vector<std::string>* added) {
  return read_dict(m, "{sa{sv}}", "sa{sv}", "s", [&](const char* interface) {
    bool* flag = flag_of(object, interface);
    if (flag == nullptr) return sd_bus_message_skip(m, "a{sv}");
    *flag = true;
    if (added != nullptr) added->emplace_back(interface);
    return read_properties(m, interface, object, nullptr, nullptr);
  });
}

int read_managed_objects(sd_bus_message* m, Objects& out) {
  return read_dict(m, "{oa{sa{sv}}}", "oa{sa{sv}}", "o", [&](const char* path) {
    Object object;
    const int r = read_interfaces(m, object, nullptr);
    if (r < 0) return r;
    if (object.any()) out.insert_or_assign(path, std::move(object));
    return r;
  });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<runtime::Instant> deadline_of(std::uint64_t usec) {
  if (usec == UINT64_MAX) return std::nullopt;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 +
                            static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
  const auto left = std::chrono::microseconds(usec > now ? usec - now : 0);
  return runtime::now() + std::chrono::duration_cast<runtime::Duration>(left);
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

// --- connection ---

Bus::Bus(sd_bus* bus) : bus_(bus), changed_(runtime::watch<std::uint64_t>(0).first) {}

Bus::~Bus() {
  std::lock_guard lock(mutex_);
  for (auto& [cookie, call] : in_flight_) {
    if (call.slot != nullptr) sd_bus_slot_unref(call.slot);
  }
  in_flight_.clear();
  sd_bus_close_unref(bus_);
}

std::expected<std::shared_ptr<Bus>, std::string> Bus::open(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  if (r < 0) {
    if (raw != nullptr) sd_bus_close_unref(raw);
    return std::unexpected(std::string("cannot reach the D-Bus system bus: ") + std::strerror(-r));
  }
  std::shared_ptr<Bus> bus(new Bus(raw));
  r = bus->watch_signals();
  if (r < 0) return std::unexpected(std::string("cannot watch BlueZ: ") + std::strerror(-r));
  return bus;
}

int Bus::watch_signals() {
  static constexpr const char* kRules[] = {
      "type='signal',path='/',interface='org.freedesktop.DBus.ObjectManager',"
      "member='InterfacesAdded'",
      "type='signal',path='/',interface='org.freedesktop.DBus.ObjectManager',"
      "member='InterfacesRemoved'",
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "path_namespace='/org/bluez'",
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
  };
  static constexpr sd_bus_message_handler_t kHandlers[] = {
      &Bus::on_interfaces_added, &Bus::on_interfaces_removed, &Bus::on_properties_changed,
      &Bus::on_owner_changed};
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    const int r = sd_bus_add_match_async(bus_, nullptr, kRules[i], kHandlers[i], nullptr, this);
    if (r < 0) return r;
  }
  // Who owns org.bluez now; NameOwnerChanged follows it from here on.
  auto on_owner = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* bus = static_cast<Bus*>(userdata);
    const char* owner = nullptr;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "s", &owner) > 0 &&
        bus->owner_.empty()) {
      bus->owner_ = owner;
    }
    return 0;
  };
  return sd_bus_call_method_async(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", on_owner, this, "s",
                                  kBluez);
}

runtime::Task<void> Bus::pump(std::shared_ptr<Bus> bus) {
  struct Closer {
    Bus* bus;
    ~Closer() {
      std::lock_guard lock(bus->mutex_);
      bus->close_locked();
    }
  };
  Closer closer{bus.get()};
  for (;;) {
    int fd = -1;
    auto interest = runtime::FdInterest::readable;
    std::optional<runtime::Instant> deadline;
    bool ended = false;
    {
      std::lock_guard lock(bus->mutex_);
      ended = bus->closed_;
      int handled = 0;
      while (!ended && handled < kProcessBatch) {
        const int r = sd_bus_process(bus->bus_, nullptr);
        if (r < 0) ended = true;
        if (r <= 0) break;
        ++handled;
      }
      if (!ended) {
        fd = sd_bus_get_fd(bus->bus_);
        const int events = sd_bus_get_events(bus->bus_);
        std::uint64_t usec = UINT64_MAX;
        if (fd < 0 || events < 0 || sd_bus_get_timeout(bus->bus_, &usec) < 0) ended = true;
        if (events > 0 && (events & POLLOUT) != 0) interest = runtime::FdInterest::writable;
        deadline = handled == kProcessBatch ? std::optional(runtime::now()) : deadline_of(usec);
      }
    }
    if (ended) co_return;
    co_await runtime::wait_fd(fd, interest, bus->wake_, deadline);
  }
}

bool Bus::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Bus::close_locked() {
  if (closed_) return;
  closed_ = true;
  for (auto& [cookie, call] : in_flight_) {
    if (call.reply) std::exchange(call.reply, nullptr)->send(std::unexpected(closed_error()));
  }
  objects_.clear();
  for (auto& sink : event_sinks_) sink.tx.close();
  for (auto& sink : notification_sinks_) sink.tx.close();
  event_sinks_.clear();
  notification_sinks_.clear();
  discoveries_.clear();
  sd_bus_close(bus_);
  changed_locked();
}

void Bus::changed_locked() {
  changed_.send(++version_);
}

// --- calls ---

runtime::Task<CallResult<void>> Bus::call(std::string path, const char* interface,
                                          const char* member, Append append, Read read) {
  auto self = shared_from_this();
  auto [tx, rx] = runtime::oneshot<CallResult<void>>();
  std::uint64_t cookie = 0;
  std::optional<CallError> failed;
  {
    std::lock_guard lock(mutex_);
    sd_bus_message* m = nullptr;
    sd_bus_slot* slot = nullptr;
    int r = closed_ ? -ENOTCONN : 0;
    if (r >= 0)
      r = sd_bus_message_new_method_call(bus_, &m, kBluez, path.c_str(), interface, member);
    if (r >= 0 && append) r = append(m);
    if (r >= 0) r = sd_bus_call_async(bus_, &slot, m, &Bus::on_reply, this, kCallLimitUsec);
    if (r >= 0) r = sd_bus_message_get_cookie(m, &cookie);
    if (m != nullptr) sd_bus_message_unref(m);
    if (r < 0) {
      if (slot != nullptr) sd_bus_slot_unref(slot);
      failed = closed_
                   ? closed_error()
                   : CallError{"org.freedesktop.DBus.Error.Failed",
                               std::string(member) + " could not be sent: " + std::strerror(-r)};
    } else {
      InFlight call;
      call.slot = slot;
      call.read = std::move(read);
      call.reply = std::make_shared<runtime::OneshotSender<CallResult<void>>>(std::move(tx));
      in_flight_.insert_or_assign(cookie, std::move(call));
    }
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  wake_->notify_one();
  struct Forget {
    Bus* bus;
    std::uint64_t cookie;
    ~Forget() { bus->forget(cookie); }
  };
  Forget forget{this, cookie};
  std::optional<CallResult<void>> reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(closed_error());
  co_return std::move(*reply);
}

runtime::Task<CallResult<void>> Bus::call(std::string path, const char* interface,
                                          const char* member) {
  Append none;
  Read nothing;
  auto done =
      co_await call(std::move(path), interface, member, std::move(none), std::move(nothing));
  co_return done;
}

void Bus::forget(std::uint64_t cookie) {
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(cookie);
  if (it == in_flight_.end()) return;
  // Unreferencing a slot whose reply has not come cancels the wait for it.
  if (it->second.slot != nullptr) sd_bus_slot_unref(it->second.slot);
  in_flight_.erase(it);
}

int Bus::on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* bus = static_cast<Bus*>(userdata);
  std::uint64_t cookie = 0;
  if (sd_bus_message_get_reply_cookie(m, &cookie) < 0) return 0;
  auto it = bus->in_flight_.find(cookie);
  if (it == bus->in_flight_.end() || !it->second.reply) return 0;
  CallResult<void> result;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(m);
    result = std::unexpected(CallError{error && error->name ? error->name : "",
                                       error && error->message ? error->message : ""});
  } else if (it->second.read) {
    result = it->second.read(m);
  }
  std::exchange(it->second.reply, nullptr)->send(std::move(result));
  return 0;
}

runtime::Task<CallResult<bool>> Bus::get_bool(std::string path, const char* interface,
                                              const char* property) {
  auto value = std::make_shared<std::optional<bool>>();
  Append append = [interface, property](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface, property);
  };
  Read read = [value, property](sd_bus_message* m) -> CallResult<void> {
    bool b = false;
    if (read_bool(m, b) <= 0) return std::unexpected(bad_reply(property));
    *value = b;
    return {};
  };
  auto done =
      co_await call(std::move(path), kProperties, "Get", std::move(append), std::move(read));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return **value;
}

runtime::Task<CallResult<std::vector<std::string>>> Bus::load_objects() {
  auto adapters = std::make_shared<std::vector<std::string>>();
  Read read = [this, adapters](sd_bus_message* m) -> CallResult<void> {
    Objects fresh;
    if (read_managed_objects(m, fresh) < 0) return std::unexpected(bad_reply("GetManagedObjects"));
    objects_ = std::move(fresh);
    for (const auto& [path, object] : objects_) {
      if (object.adapter) adapters->push_back(path);
    }
    // Streams of objects that are gone end.
    std::erase_if(event_sinks_, [this](EventSink& sink) {
      auto it = objects_.find(sink.adapter);
      if (it != objects_.end() && it->second.adapter) return false;
      sink.tx.close();
      return true;
    });
    std::erase_if(notification_sinks_, [this](NotificationSink& sink) {
      auto it = objects_.find(sink.device);
      if (it != objects_.end() && it->second.device && it->second.connected) return false;
      sink.tx.close();
      return true;
    });
    changed_locked();
    return {};
  };
  Append none;
  auto done =
      co_await call("/", kObjectManager, "GetManagedObjects", std::move(none), std::move(read));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*adapters);
}

// --- discovery ---

std::vector<std::string> Bus::merged(const Scans& scans) {
  std::set<std::string> all;
  for (const auto& [scan, uuids] : scans) {
    if (uuids.empty()) return {};
    all.insert(uuids.begin(), uuids.end());
  }
  return {all.begin(), all.end()};
}

std::vector<std::string> Bus::join_discovery(const std::string& adapter, const void* scan,
                                             std::vector<std::string> uuids) {
  std::lock_guard lock(mutex_);
  Scans& scans = discoveries_[adapter];
  scans.insert_or_assign(scan, std::move(uuids));
  return merged(scans);
}

std::optional<std::vector<std::string>> Bus::leave_discovery(const std::string& adapter,
                                                             const void* scan) {
  std::lock_guard lock(mutex_);
  auto it = discoveries_.find(adapter);
  if (it != discoveries_.end()) it->second.erase(scan);
  if (it == discoveries_.end() || it->second.empty()) {
    if (it != discoveries_.end()) discoveries_.erase(it);
    return std::nullopt;
  }
  return merged(it->second);
}

// --- streams and waits ---

std::optional<runtime::Receiver<CentralEvent>> Bus::events(const std::string& adapter) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  auto [tx, rx] = runtime::unbounded_channel<CentralEvent>();
  event_sinks_.push_back(EventSink{adapter, std::move(tx)});
  return std::move(rx);
}

std::optional<runtime::Receiver<Notification>> Bus::notifications(
    const std::string& device, std::shared_ptr<const Subscriptions> subscribed) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  auto [tx, rx] = runtime::unbounded_channel<Notification>();
  auto it = objects_.find(device);
  if (it == objects_.end() || !it->second.device || !it->second.connected) {
    tx.close();
  } else {
    notification_sinks_.push_back(NotificationSink{device, std::move(subscribed), std::move(tx)});
  }
  return std::move(rx);
}

runtime::Task<CallResult<void>> Bus::wait_until(Check check) {
  auto self = shared_from_this();
  auto changes = changed_.subscribe();
  for (;;) {
    std::optional<CallResult<void>> answer;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        answer = std::unexpected(closed_error());
      } else {
        answer = check(objects_);
      }
    }
    if (answer) co_return std::move(*answer);
    const bool open = co_await changes.changed();
    if (!open) co_return std::unexpected(closed_error());
  }
}

void Bus::emit_locked(const std::string& adapter, CentralEvent::Kind kind,
                      const std::string& device) {
  std::erase_if(event_sinks_, [&](EventSink& sink) {
    if (sink.adapter != adapter) return false;
    return !sink.tx.send(CentralEvent{kind, device});
  });
}

void Bus::end_device_locked(const std::string& device) {
  std::erase_if(notification_sinks_, [&](NotificationSink& sink) {
    if (sink.device != device) return false;
    sink.tx.close();
    return true;
  });
}

void Bus::end_adapter_locked(const std::string& adapter) {
  std::erase_if(event_sinks_, [&](EventSink& sink) {
    if (sink.adapter != adapter) return false;
    sink.tx.close();
    return true;
  });
}

void Bus::deliver_locked(const std::string& characteristic, std::vector<std::uint8_t> value) {
  if (value.size() > kMaxValue) return;
  auto c = objects_.find(characteristic);
  if (c == objects_.end() || !c->second.characteristic) return;
  auto s = objects_.find(c->second.parent);
  if (s == objects_.end() || !s->second.service) return;
  const auto uuid = parse_uuid(c->second.uuid);
  const auto service = parse_uuid(s->second.uuid);
  if (!uuid || !service) return;
  std::erase_if(notification_sinks_, [&](NotificationSink& sink) {
    if (sink.device != s->second.parent || !sink.subscribed->paths.contains(characteristic))
      return false;
    return !sink.tx.send(Notification{*uuid, *service, value});
  });
}

bool Bus::from_bluez_locked(sd_bus_message* m) const {
  const char* sender = sd_bus_message_get_sender(m);
  return sender != nullptr && !owner_.empty() && owner_ == sender;
}

// --- signals ---

int Bus::on_interfaces_added(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* bus = static_cast<Bus*>(userdata);
  if (!bus->from_bluez_locked(m)) return 0;
  const char* path = nullptr;
  if (sd_bus_message_read(m, "o", &path) < 0) return 0;
  Object& object = bus->objects_[path];
  std::vector<std::string> added;
  const int r = read_interfaces(m, object, &added);
  if (!object.any()) {
    bus->objects_.erase(path);
    return 0;
  }
  if (r < 0) return 0;
  if (std::find(added.begin(), added.end(), kDevice1) != added.end()) {
    bus->emit_locked(object.parent, CentralEvent::Kind::DeviceDiscovered, path);
  }
  bus->changed_locked();
  return 0;
}

int Bus::on_interfaces_removed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* bus = static_cast<Bus*>(userdata);
  if (!bus->from_bluez_locked(m)) return 0;
  const char* path = nullptr;
  char** interfaces = nullptr;
  if (sd_bus_message_read(m, "o", &path) < 0 || sd_bus_message_read_strv(m, &interfaces) < 0) {
    return 0;
  }
  auto it = bus->objects_.find(path);
  for (char** interface = interfaces; interface != nullptr && *interface != nullptr; ++interface) {
    if (it != bus->objects_.end()) {
      if (bool* flag = flag_of(it->second, *interface)) *flag = false;
    }
    if (std::strcmp(*interface, kDevice1) == 0) bus->end_device_locked(path);
    if (std::strcmp(*interface, kAdapter1) == 0) bus->end_adapter_locked(path);
    std::free(*interface);
  }
  std::free(interfaces);
  if (it != bus->objects_.end() && !it->second.any()) bus->objects_.erase(it);
  bus->changed_locked();
  return 0;
}

int Bus::on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* bus = static_cast<Bus*>(userdata);
  if (!bus->from_bluez_locked(m)) return 0;
  const char* path = sd_bus_message_get_path(m);
  const char* interface = nullptr;
  if (path == nullptr || sd_bus_message_read(m, "s", &interface) < 0) return 0;
  // BlueZ announces every object before it changes; others are not ours to follow.
  auto it = bus->objects_.find(path);
  if (it == bus->objects_.end()) return 0;
  Object& object = it->second;
  if (bool* flag = flag_of(object, interface); flag == nullptr || !*flag) return 0;
  std::set<std::string> keys;
  std::optional<std::vector<std::uint8_t>> value;
  if (read_properties(m, interface, object, &keys, &value) < 0) return 0;

  using Kind = CentralEvent::Kind;
  const std::string_view changed(interface);
  if (changed == kAdapter1 && keys.contains("Powered")) {
    bus->emit_locked(path, Kind::StateUpdate, path);
  } else if (changed == kDevice1) {
    if (keys.contains("Connected")) {
      bus->emit_locked(object.parent,
                       object.connected ? Kind::DeviceConnected : Kind::DeviceDisconnected, path);
      if (!object.connected) bus->end_device_locked(path);
    }
    if (keys.contains("UUIDs") || keys.contains("ServiceData")) {
      bus->emit_locked(object.parent, Kind::ServicesAdvertisement, path);
    } else if (keys.contains("Name") || keys.contains("Alias") || keys.contains("RSSI") ||
               keys.contains("ManufacturerData") || keys.contains("TxPower")) {
      bus->emit_locked(object.parent, Kind::DeviceUpdated, path);
    }
  } else if (changed == kGattCharacteristic1 && value) {
    bus->deliver_locked(path, std::move(*value));
  }
  bus->changed_locked();
  return 0;
}

int Bus::on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* bus = static_cast<Bus*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::strcmp(name, kBluez) != 0) return 0;
  bus->owner_ = new_owner;
  // BlueZ left (or was replaced): its objects and every stream of them are gone.
  bus->objects_.clear();
  for (auto& sink : bus->event_sinks_) sink.tx.close();
  for (auto& sink : bus->notification_sinks_) sink.tx.close();
  bus->event_sinks_.clear();
  bus->notification_sinks_.clear();
  bus->discoveries_.clear();
  bus->changed_locked();
  return 0;
}

}  // namespace corvane::ble::bluez
