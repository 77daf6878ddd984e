/*
 * Keeps a live copy of BlueZ's object tree and turns its signals into streams and wake-ups.
 * GetManagedObjects fills the table, and signals from the current owner of org.bluez update it,
 * each handler changing the table first and then telling the streams and the waiters. The table,
 * the sinks and the scan registrations share the connection's lock; methods ending in _locked
 * expect it to be held. The sd-bus readers below follow one convention: negative is an error, and
 * the cursor must end just past each value, even one that is skipped. Losing BlueZ empties the
 * table and ends its streams, while losing the connection ends the machine streams too.
 */
#include "platform/ble/bluez_bus.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/runtime/runtime.hpp"

namespace corvane::ble::bluez {
namespace {

using dbus::closed_error;

// Gives a malformed reply the same shape as an error sent by D-Bus, so callers handle both in one
// way.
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
    // Skipping moves the cursor past the variant, which the enclosing dictionary needs before it
    // can leave the entry.
    r = sd_bus_message_skip(m, "v");
    return r < 0 ? r : 0;
  }
  return sd_bus_message_enter_container(m, 'v', signature);
}

int read_bool(sd_bus_message* m, bool& out) {
  int r = enter_variant(m, "b");
  if (r <= 0) return r;
  // sd-bus stores a D-Bus boolean through an int pointer, so it is read into an int first; passing
  // the address of a bool would overwrite its neighbours.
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
  // The text belongs to the message, so it is copied before the message can go away.
  out = value != nullptr ? value : "";
  r = sd_bus_message_exit_container(m);
  // Returns exactly 1 after a read, so a caller can tell a stored text from a 0 for a value of
  // another type, as the "Name" case does.
  return r < 0 ? r : 1;
}

int read_texts(sd_bus_message* m, std::vector<std::string>& out) {
  int r = enter_variant(m, "as");
  if (r <= 0) return r;
  char** list = nullptr;
  // This read allocates the array and each string in it for the caller, which is why both are
  // freed below.
  r = sd_bus_message_read_strv(m, &list);
  if (r < 0) return r;
  // The property carries the complete list, so the old entries are replaced, not added to.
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
  // Copies the bytes out of the message. An empty array still sets the optional, so an empty value
  // differs from no value at all.
  out.emplace(bytes, bytes + size);
  return sd_bus_message_exit_container(m);
}

// Stores the properties that the rest of the code needs and skips the others. `parent` has a
// different source for each interface: a device names its adapter, a service its device and a
// characteristic its service, which makes the chain that lookups climb.
int read_property(sd_bus_message* m, std::string_view interface, std::string_view key,
                  Object& object, std::optional<std::vector<std::uint8_t>>* value) {
  if (interface == kAdapter1 && key == "Powered") return read_bool(m, object.powered);
  if (interface == kDevice1) {
    if (key == "Name") {
      // Read into a temporary, so the stored name changes only when a string really came.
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
    // A value is taken only when the caller offers a place for it, which the PropertiesChanged
    // handler does. The listings pass null, so a value BlueZ merely has in store is not mistaken
    // for a notification.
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
    // Entering returns 0 at the end of the array, which ends the loop; a negative result is an
    // error. After any error the cursor stands inside the dictionary, so the caller has to give up
    // on the message.
    if (r < 0) return r;
    if (r == 0) break;
    const char* name = nullptr;
    r = sd_bus_message_read(m, key, &name);
    if (r < 0) return r;
    r = read_value(name);
    // The reader must have consumed the whole value, or leaving the entry on the next step fails.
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
    // The name is noted even when the property is then skipped. That is how a changed "RSSI",
    // which is not stored, can still lead to an event.
    if (keys != nullptr) keys->insert(key);
    return read_property(m, interface, key, object, value);
  });
}

// Ties an interface to the flag that says whether the object has it. Null stands for an interface
// that is not followed, and callers use it as that test.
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
    // The skip covers the whole property dictionary of an interface that is not followed, leaving
    // the cursor at the next interface.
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
    // Objects with none of the followed interfaces are left out, so a path found in the table has
    // at least one of them.
    if (object.any()) out.insert_or_assign(path, std::move(object));
    return r;
  });
}

// Gives the value of a hexadecimal digit in either case, 'b' and 'B' both being 11, and -1 for
// other characters.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts only the full form of 36 characters with dashes; a short form such as "180d" gives
// nullopt. Bytes are stored in the order they are written.
std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The dashes stand at fixed places, and the groups between them have even lengths, so digits
    // are taken in pairs without straddling a dash and text[i + 1] stays within the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // In "0000180d-...", i = 4 gives 0x18 for byte 2 and i = 6 gives 0x0d for byte 3; i = 8 is
    // then the dash. The 32 digits fill 16 bytes.
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

// --- connection ---

Bus::Bus(std::shared_ptr<dbus::Connection> connection)
    : connection_(std::move(connection)), changed_(runtime::watch<std::uint64_t>(0).first) {}

Bus::~Bus() = default;

std::expected<std::shared_ptr<Bus>, std::string> Bus::open(const std::string& address) {
  // An empty address selects the system bus; any other is opened as given.
  auto connection = address.empty() ? dbus::Connection::open(dbus::Connection::Bus::system)
                                    : dbus::Connection::open(address);
  if (!connection) {
    return std::unexpected("cannot reach the D-Bus system bus: " + connection.error());
  }
  std::shared_ptr<Bus> bus(new Bus(std::move(*connection)));
  // The pump keeps the bus alive while it runs, and the connection closes only from it or
  // before it starts: the hook never outlives the bus.
  bus->connection_->on_close([raw = bus.get()] { raw->closed_locked(); });
  const int r = bus->watch_signals();
  // sd-bus reports failures as negated errno values, hence the sign change before the text is
  // looked up.
  if (r < 0) return std::unexpected(std::string("cannot watch BlueZ: ") + std::strerror(-r));
  return bus;
}

int Bus::watch_signals() {
  // The order must match kHandlers, since the loop pairs the two by index. The first two rules do
  // not name a sender, so the handlers check it themselves; the last one matches only ownership
  // changes of org.bluez.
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
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    const int r = connection_->match(kRules[i], [this, handler = kHandlers[i]](sd_bus_message* m) {
      // The handlers have the signature of sd-bus callbacks and get the bus as their user data;
      // their return value is not used here.
      handler(m, this, nullptr);
    });
    if (r < 0) return r;
  }
  // Who owns org.bluez now; NameOwnerChanged follows it from here on.
  auto on_owner = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* bus = static_cast<Bus*>(userdata);
    const char* owner = nullptr;
    // An error reply, as when nobody owns the name, leaves owner_ empty. An owner already set by
    // NameOwnerChanged is newer than this answer and is kept.
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "s", &owner) > 0 &&
        bus->owner_.empty()) {
      bus->owner_ = owner;
    }
    return 0;
  };
  auto lock = connection_->lock();
  // Asked after the match rules are in place, so an ownership change between the two steps is not
  // missed. The reply is handled by on_owner when the connection is driven, not before this
  // returns.
  return sd_bus_call_method_async(connection_->raw_locked(), nullptr, "org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                                  on_owner, this, "s", kBluez);
}

runtime::Task<void> Bus::pump(std::shared_ptr<Bus> bus) {
  // `bus` stays alive in this frame for as long as its connection is driven.
  auto driving = dbus::Connection::pump(bus->connection_);
  co_await std::move(driving);
}

bool Bus::closed() const {
  return connection_->closed();
}

void Bus::closed_locked() {
  // Runs with the lock held, when the connection closes. Closing the senders ends the readers'
  // streams; the final changed_locked() wakes those in wait_until(), who then find the connection
  // closed.
  objects_.clear();
  for (auto& sink : event_sinks_) sink.tx.close();
  for (auto& sink : notification_sinks_) sink.tx.close();
  for (auto& sink : machine_sinks_) sink.close();
  event_sinks_.clear();
  notification_sinks_.clear();
  machine_sinks_.clear();
  discoveries_.clear();
  changed_locked();
}

void Bus::changed_locked() {
  // The number has no meaning beyond being new each time; it makes waiters look at the table
  // again.
  changed_.send(++version_);
}

// --- calls ---

runtime::Task<CallResult<void>> Bus::call(std::string path, const char* interface,
                                          const char* member, Append append, Read read) {
  // Keeps the bus alive while the call is suspended, which also covers reply readers that capture
  // a bare `this`, such as the one in load_objects().
  auto self = shared_from_this();
  dbus::Method method{kBluez, std::move(path), interface, member};
  auto done = co_await connection_->call(std::move(method), std::move(append), std::move(read));
  co_return done;
}

runtime::Task<CallResult<void>> Bus::call(std::string path, const char* interface,
                                          const char* member) {
  Append none;
  Read nothing;
  auto done =
      co_await call(std::move(path), interface, member, std::move(none), std::move(nothing));
  co_return done;
}

runtime::Task<CallResult<bool>> Bus::get_bool(std::string path, const char* interface,
                                              const char* property) {
  // Shared between this frame and the reply reader, so the reader always has a valid place to
  // write, whichever of the two goes first.
  auto value = std::make_shared<std::optional<bool>>();
  Append append = [interface, property](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface, property);
  };
  Read read = [value, property](sd_bus_message* m) -> CallResult<void> {
    bool b = false;
    // A 0 means that the property is not a boolean. For a direct question that is an error,
    // whereas in a signal it is only skipped.
    if (read_bool(m, b) <= 0) return std::unexpected(bad_reply(property));
    *value = b;
    return {};
  };
  auto done =
      co_await call(std::move(path), kProperties, "Get", std::move(append), std::move(read));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Reached only after the reader succeeded, and it does so only once the value is set, so the
  // optional is engaged.
  co_return **value;
}

runtime::Task<CallResult<std::vector<std::string>>> Bus::load_objects() {
  auto adapters = std::make_shared<std::vector<std::string>>();
  Read read = [this, adapters](sd_bus_message* m) -> CallResult<void> {
    // The reply is read into a separate table first; a malformed one leaves the current objects
    // and streams as they were.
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
      // A device that is still listed but no longer connected ends its notification streams too,
      // the same rule that on_properties_changed() applies.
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
  auto lock = connection_->lock();
  Scans& scans = discoveries_[adapter];
  // Joining again under the same key replaces that scan's list, so a restarted scan is not counted
  // twice.
  scans.insert_or_assign(scan, std::move(uuids));
  return merged(scans);
}

// Removes a scan and returns the filter for those left. Nullopt means that none is left and
// discovery can stop; an empty list means that one is left and wants every device. Leaving twice,
// or without having joined, is harmless.
std::optional<std::vector<std::string>> Bus::leave_discovery(const std::string& adapter,
                                                             const void* scan) {
  auto lock = connection_->lock();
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
  auto lock = connection_->lock();
  // Checked under the same lock as the insertion below. Otherwise the connection could close in
  // between and the new sink would never be closed by closed_locked().
  if (connection_->closed_locked()) return std::nullopt;
  auto [tx, rx] = runtime::unbounded_channel<CentralEvent>();
  event_sinks_.push_back(EventSink{adapter, std::move(tx)});
  return std::move(rx);
}

std::optional<runtime::Receiver<CentralEvent>> Bus::machine_events() {
  auto lock = connection_->lock();
  if (connection_->closed_locked()) return std::nullopt;
  auto [tx, rx] = runtime::unbounded_channel<CentralEvent>();
  machine_sinks_.push_back(std::move(tx));
  return std::move(rx);
}

std::optional<runtime::Receiver<Notification>> Bus::notifications(
    const std::string& device, std::shared_ptr<const Subscriptions> subscribed) {
  auto lock = connection_->lock();
  if (connection_->closed_locked()) return std::nullopt;
  auto [tx, rx] = runtime::unbounded_channel<Notification>();
  auto it = objects_.find(device);
  if (it == objects_.end() || !it->second.device || !it->second.connected) {
    // A device that is not connected will send no disconnection that could end the stream, so the
    // stream is handed out already ended instead of leaving its reader waiting.
    tx.close();
  } else {
    notification_sinks_.push_back(NotificationSink{device, std::move(subscribed), std::move(tx)});
  }
  return std::move(rx);
}

runtime::Task<CallResult<void>> Bus::wait_until(Check check) {
  auto self = shared_from_this();
  // Subscribes before the first check, so a change that falls between the check and the wait still
  // wakes this task.
  auto changes = changed_.subscribe();
  for (;;) {
    std::optional<CallResult<void>> answer;
    {
      // The lock covers only the check and is released before the task suspends; holding it across
      // the wait would block the handlers that bring the change.
      auto lock = connection_->lock();
      if (connection_->closed_locked()) {
        answer = std::unexpected(closed_error());
      } else {
        // The check may be run many times and sees the table under the lock, so it must be quick
        // and must not take that lock itself.
        answer = check(objects_);
      }
    }
    if (answer) co_return std::move(*answer);
    const bool open = co_await changes.changed();
    if (!open) co_return std::unexpected(closed_error());
  }
}

// Sends an event to the streams of one adapter. A sink whose send fails is removed in the same
// pass, which is how abandoned streams get cleaned up.
void Bus::emit_locked(const std::string& adapter, CentralEvent::Kind kind,
                      const std::string& device) {
  std::erase_if(event_sinks_, [&](EventSink& sink) {
    if (sink.adapter != adapter) return false;
    return !sink.tx.send(CentralEvent{kind, device});
  });
}

// Ends the notification streams of one device, whichever characteristics they listen to.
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

// Machine streams get a bare StateUpdate without a device: it says that something about the
// adapters changed, and the reader has to list them to learn what.
void Bus::machine_changed_locked() {
  std::erase_if(machine_sinks_, [](runtime::UnboundedSender<CentralEvent>& sink) {
    return !sink.send(CentralEvent{CentralEvent::Kind::StateUpdate, {}});
  });
}

// Climbs from the characteristic to its service and on to the device to find the streams
// concerned. A value longer than kMaxValue, or one whose chain is broken or whose UUIDs do not
// parse, is dropped.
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
    // A sink gets only the characteristics its peripheral has subscribed to. BlueZ may also report
    // values started by others, and those are held back here.
    if (sink.device != s->second.parent || !sink.subscribed->paths.contains(characteristic))
      return false;
    // Each sink gets its own copy, as several streams may listen to the same characteristic.
    return !sink.tx.send(Notification{*uuid, *service, value});
  });
}

// Messages carry the sender's unique name, such as ":1.7", and not "org.bluez", so it is compared
// with the remembered owner. While the owner is unknown, signals are ignored.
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
  // Uses the existing entry if there is one, because BlueZ may add an interface to an object that
  // is already known.
  Object& object = bus->objects_[path];
  std::vector<std::string> added;
  const int r = read_interfaces(m, object, &added);
  // The entry was created just above, so an object with none of the followed interfaces has to be
  // taken out again.
  if (!object.any()) {
    bus->objects_.erase(path);
    return 0;
  }
  if (r < 0) return 0;
  if (std::find(added.begin(), added.end(), kDevice1) != added.end()) {
    // object.parent was filled from the "Adapter" property while the interfaces were read, so the
    // event can be sent to that adapter's streams only now.
    bus->emit_locked(object.parent, CentralEvent::Kind::DeviceDiscovered, path);
  }
  if (std::find(added.begin(), added.end(), kAdapter1) != added.end()) {
    bus->machine_changed_locked();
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
  // The iterator is used throughout the loop, which is fine because ending streams touches only
  // the sinks; the entry itself is erased after the loop.
  auto it = bus->objects_.find(path);
  bool adapter_gone = false;
  for (char** interface = interfaces; interface != nullptr && *interface != nullptr; ++interface) {
    if (it != bus->objects_.end()) {
      // Only the flag of the removed interface is cleared, since an object may lose one interface
      // and keep others.
      if (bool* flag = flag_of(it->second, *interface)) *flag = false;
    }
    if (std::strcmp(*interface, kDevice1) == 0) bus->end_device_locked(path);
    if (std::strcmp(*interface, kAdapter1) == 0) {
      bus->end_adapter_locked(path);
      adapter_gone = true;
    }
    std::free(*interface);
  }
  std::free(interfaces);
  // The entry goes once its last followed interface is gone. An object that lost one of two stays,
  // with the remaining flag set.
  if (it != bus->objects_.end() && !it->second.any()) bus->objects_.erase(it);
  if (adapter_gone) bus->machine_changed_locked();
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
  // The interface must have been announced for this very object; otherwise properties would be
  // stored for something the table says does not exist.
  if (bool* flag = flag_of(object, interface); flag == nullptr || !*flag) return 0;
  std::set<std::string> keys;
  std::optional<std::vector<std::uint8_t>> value;
  // Updates the object before any event is sent, so the code below and the waiters see the new
  // values. `keys` tells what changed, `value` holds a characteristic's new bytes.
  if (read_properties(m, interface, object, &keys, &value) < 0) return 0;

  using Kind = CentralEvent::Kind;
  const std::string_view changed(interface);
  if (changed == kAdapter1 && keys.contains("Powered")) {
    // For the adapter itself, the path serves both to select the streams and as the subject of the
    // event.
    bus->emit_locked(path, Kind::StateUpdate, path);
  } else if (changed == kDevice1) {
    if (keys.contains("Connected")) {
      // The property has already been stored, so object.connected is the new state and decides the
      // kind of event.
      bus->emit_locked(object.parent,
                       object.connected ? Kind::DeviceConnected : Kind::DeviceDisconnected, path);
      if (!object.connected) bus->end_device_locked(path);
    }
    // At most one advertisement event is sent per signal, the services taking precedence: a change
    // of both "UUIDs" and "RSSI" gives ServicesAdvertisement alone. A connection event may come in
    // addition.
    if (keys.contains("UUIDs") || keys.contains("ServiceData")) {
      bus->emit_locked(object.parent, Kind::ServicesAdvertisement, path);
    } else if (keys.contains("Name") || keys.contains("Alias") || keys.contains("RSSI") ||
               keys.contains("ManufacturerData") || keys.contains("TxPower")) {
      bus->emit_locked(object.parent, Kind::DeviceUpdated, path);
    }
  } else if (changed == kGattCharacteristic1 && value) {
    bus->deliver_locked(path, std::move(*value));
  }
  // Sent even when no event matched, because waiters depend on properties without an event of
  // their own, such as "ServicesResolved".
  bus->changed_locked();
  return 0;
}

int Bus::on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* bus = static_cast<Bus*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  // Only the bus daemon may report a change of owner, since owner_ decides whose signals are
  // accepted.
  if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::strcmp(name, kBluez) != 0) return 0;
  // The new owner is an empty string when BlueZ has left, and from then on signals are refused
  // until the name is owned again.
  bus->owner_ = new_owner;
  // BlueZ left (or was replaced): its objects and every stream of them are gone.
  bus->objects_.clear();
  for (auto& sink : bus->event_sinks_) sink.tx.close();
  for (auto& sink : bus->notification_sinks_) sink.tx.close();
  bus->event_sinks_.clear();
  bus->notification_sinks_.clear();
  // Scans belonged to the old BlueZ process; keeping them would mix their filters into those of
  // scans started later.
  bus->discoveries_.clear();
  // Machine streams stay open across a restart of BlueZ. This event is their cue to list the
  // adapters again, which also refills the table.
  bus->machine_changed_locked();
  bus->changed_locked();
  return 0;
}

}  // namespace corvane::ble::bluez
