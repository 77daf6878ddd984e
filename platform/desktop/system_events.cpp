#include "platform/desktop/system_events.hpp"

#include <systemd/sd-bus.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/common/x_connect.hpp"
#include "platform/dbus/connection.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::desktop {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

constexpr char kSleepRule[] =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
constexpr char kSettingRule[] =
    "type='signal',sender='org.freedesktop.portal.Desktop',path='/org/freedesktop/portal/desktop',"
    "interface='org.freedesktop.portal.Settings',member='SettingChanged'";

// A one-way flag a plain thread can wait for.
class Settled {
 public:
  void set(bool ok = true) {
    std::lock_guard lock(mutex_);
    done_ = true;
    ok_ = ok;
    cv_.notify_all();
  }
  // True once set with ok; false when set failing. Unset after `limit`: nullopt.
  std::optional<bool> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) return std::nullopt;
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

}  // namespace

// A connection served by the runtime until the watcher goes.
struct ServedBus {
  std::shared_ptr<dbus::Connection> connection;
  runtime::TaskHandle pump;

  static std::expected<std::unique_ptr<ServedBus>, std::string> open(runtime::Runtime& runtime,
                                                                     dbus::Connection::Bus which) {
    auto connection = dbus::Connection::open(which);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto served = std::make_unique<ServedBus>();
    served->connection = *connection;
    served->pump = runtime.spawn(dbus::Connection::pump(*connection));
    return served;
  }
  ~ServedBus() {
    // Waits for a handler that runs now; none runs after it.
    connection->close();
    pump.abort();
  }
};

// --- Sleep ---

std::expected<std::unique_ptr<SleepWatch>, std::string> SleepWatch::start(
    runtime::Runtime& runtime, std::function<void(bool)> on_change,
    std::chrono::milliseconds settle) {
  auto bus = ServedBus::open(runtime, dbus::Connection::Bus::system);
  if (!bus) return std::unexpected("System bus: " + bus.error() + ".");
  auto watch = std::unique_ptr<SleepWatch>(new SleepWatch());
  watch->bus_ = std::move(*bus);
  auto in_place = std::make_shared<Settled>();
  dbus::Connection::Handler handler = [on_change = std::move(on_change)](sd_bus_message* m) {
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return;
    on_change(sleeping != 0);
  };
  const int r = watch->bus_->connection->match(kSleepRule, std::move(handler),
                                               [in_place](bool ok) { in_place->set(ok); });
  if (r < 0) return std::unexpected(std::string("Sleep notifications: ") + std::strerror(-r) + ".");
  if (in_place->wait(settle) == false) {
    return std::unexpected("Sleep notifications: the system bus refused them.");
  }
  return watch;
}

SleepWatch::~SleepWatch() = default;

// --- Appearance ---

namespace {

// The setting's value inside the reply's variant (the portal wraps it once more in older
// versions). Leaves `m` after the value.
template <class T>
bool read_setting(sd_bus_message* m, char type, T& out) {
  for (;;) {
    char t = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &t, &contents) <= 0) return false;
    if (t != SD_BUS_TYPE_VARIANT) break;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) < 0) return false;
  }
  char t = 0;
  if (sd_bus_message_peek_type(m, &t, nullptr) <= 0 || t != type) return false;
  const char sig[2] = {type, 0};
  return sd_bus_message_read(m, sig, &out) >= 0;
}

void apply(Appearance& a, const char* ns, const char* key, sd_bus_message* m) {
  if (std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
    std::uint32_t scheme = 0;
    if (read_setting(m, SD_BUS_TYPE_UINT32, scheme)) a.dark = scheme == 1;
  } else if (std::strcmp(ns, "org.gnome.desktop.interface") == 0 &&
             std::strcmp(key, "enable-animations") == 0) {
    int on = 1;
    if (read_setting(m, SD_BUS_TYPE_BOOLEAN, on)) a.reduce_motion = on == 0;
  }
}

struct Setting {
  const char* ns;
  const char* key;
};
constexpr Setting kRead[] = {{"org.freedesktop.appearance", "color-scheme"},
                             {"org.gnome.desktop.interface", "enable-animations"}};

}  // namespace

struct AppearanceWatch::State {
  mutable std::mutex mutex;
  Appearance value;
  bool reporting = false;  // settle() has returned: the owner hears of changes from here on
  std::function<void(Appearance)> on_change;
  Settled first_values;

  // One setting, from a reply or a signal; both arrive in the order the portal sent them, so
  // the latest is always the one that holds.
  void update(const char* ns, const char* key, sd_bus_message* m) {
    Appearance now;
    {
      std::lock_guard lock(mutex);
      Appearance next = value;
      apply(next, ns, key, m);
      if (next == value) return;
      value = next;
      if (!reporting) return;
      now = next;
    }
    if (on_change) on_change(now);
  }
};

namespace {

// Reads the settings once; the watch's match is already in place, so no change falls between.
runtime::Task<void> read_settings(std::shared_ptr<dbus::Connection> connection,
                                  std::shared_ptr<AppearanceWatch::State> state) {
  for (const Setting& setting : kRead) {
    dbus::Connection::Append append = [setting](sd_bus_message* m) {
      return sd_bus_message_append(m, "ss", setting.ns, setting.key);
    };
    dbus::Connection::Read read = [state, setting](sd_bus_message* m) -> dbus::CallResult<void> {
      state->update(setting.ns, setting.key, m);
      return {};
    };
    dbus::Method method{kPortal, kPortalPath, kSettings, "Read"};
    // Without the portal, or without this setting, the default stands.
    auto answered =
        co_await connection->call(std::move(method), std::move(append), std::move(read));
    (void)answered;
  }
  state->first_values.set();
}

}  // namespace

std::expected<std::unique_ptr<AppearanceWatch>, std::string> AppearanceWatch::start(
    runtime::Runtime& runtime, std::function<void(Appearance)> on_change,
    std::chrono::milliseconds settle) {
  auto watch = begin(runtime, std::move(on_change));
  if (watch) (*watch)->settle(settle);
  return watch;
}

std::expected<std::unique_ptr<AppearanceWatch>, std::string> AppearanceWatch::begin(
    runtime::Runtime& runtime, std::function<void(Appearance)> on_change) {
  auto bus = ServedBus::open(runtime, dbus::Connection::Bus::session);
  if (!bus) return std::unexpected("Session bus: " + bus.error() + ".");
  auto watch = std::unique_ptr<AppearanceWatch>(new AppearanceWatch());
  watch->state_ = std::make_shared<State>();
  watch->state_->on_change = std::move(on_change);
  watch->bus_ = std::move(*bus);
  dbus::Connection::Handler handler = [state = watch->state_](sd_bus_message* m) {
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return;
    state->update(ns, key, m);
  };
  const int r = watch->bus_->connection->match(kSettingRule, std::move(handler));
  if (r < 0) {
    return std::unexpected(std::string("Settings notifications: ") + std::strerror(-r) + ".");
  }
  runtime.spawn(read_settings(watch->bus_->connection, watch->state_));
  return watch;
}

void AppearanceWatch::settle(std::chrono::milliseconds settle) {
  (void)state_->first_values.wait(settle);
  std::lock_guard lock(state_->mutex);
  state_->reporting = true;
}

AppearanceWatch::~AppearanceWatch() {
  bus_.reset();  // no signal reaches the state once the connection is closed
}

Appearance AppearanceWatch::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

// --- The tray's host ---

namespace {

// What the watcher said of the tray's host.
enum class Watcher {
  hosts,   // a host is registered
  none,    // no host registered, or no watcher on the bus
  silent,  // no reply in time: a toolkit that asks it now waits as long
};

// What the watcher on `connection`'s bus says.
runtime::Task<Watcher> host_registered(std::shared_ptr<dbus::Connection> connection,
                                       std::uint64_t limit_usec) {
  dbus::Connection::Append append = [](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", kWatcher, "IsStatusNotifierHostRegistered");
  };
  auto registered = std::make_shared<int>(0);
  dbus::Connection::Read read = [registered](sd_bus_message* m) -> dbus::CallResult<void> {
    if (!read_setting(m, SD_BUS_TYPE_BOOLEAN, *registered)) *registered = 0;
    return {};
  };
  dbus::Method method{kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get"};
  auto answered =
      co_await connection->call(std::move(method), std::move(append), std::move(read), limit_usec);
  if (answered) co_return *registered != 0 ? Watcher::hosts : Watcher::none;
  // The call's own time-out, or a watcher that went without replying: either way it did not
  // answer. Any other error is the bus's answer (no such name, no such property).
  co_return answered.error().name == SD_BUS_ERROR_NO_REPLY ? Watcher::silent : Watcher::none;
}

// The XEmbed tray of the X display in DISPLAY: whoever owns the screen's _NET_SYSTEM_TRAY_S<n>
// selection. Its calls wait for the X server: run them on the blocking pool.
class XembedTray {
 public:
  // Nothing without a reachable X display.
  static std::shared_ptr<XembedTray> open() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    int screen = 0;
    xcb_connection_t* connection =
        common::in_x_connect_turn([&] { return xcb_connect(nullptr, &screen); });
    auto tray = std::shared_ptr<XembedTray>(new XembedTray(connection));
    if (xcb_connection_has_error(connection)) return nullptr;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    if (!atom) return nullptr;
    tray->selection_ = atom->atom;
    std::free(atom);
    return tray;
  }
  ~XembedTray() { xcb_disconnect(connection_); }
  XembedTray(const XembedTray&) = delete;
  XembedTray& operator=(const XembedTray&) = delete;

  bool present() const {
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return owned;
  }

 private:
  explicit XembedTray(xcb_connection_t* connection) : connection_(connection) {}
  xcb_connection_t* connection_;
  xcb_atom_t selection_ = XCB_NONE;
};

// Whether an XEmbed tray is on the X display; false where none is seen within `limit`. The look
// waits for the X server on the blocking pool, and is left there if it does not answer.
runtime::Task<bool> xembed_shown(runtime::Duration limit) {
  auto look = runtime::blocking([] {
    const auto tray = XembedTray::open();
    return tray && tray->present();
  });
  auto bounded = runtime::timeout(limit, std::move(look));
  const auto shown = co_await std::move(bounded);
  co_return shown.value_or(false);
}

runtime::Task<void> ask_tray_host(std::shared_ptr<dbus::Connection> connection,
                                  std::chrono::milliseconds limit,
                                  runtime::OneshotSender<Watcher> answer) {
  // Zero would be the bus's default time-out.
  const auto usec = std::max<std::uint64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  const Watcher said = co_await host_registered(std::move(connection), usec);
  answer.send(said);
}

}  // namespace

struct TrayHostQuestion::State {
  runtime::Instant deadline;
  std::optional<runtime::OneshotReceiver<Watcher>> watcher;
};

namespace {

runtime::Task<bool> answered(std::unique_ptr<ServedBus> bus,
                             std::shared_ptr<TrayHostQuestion::State> state, bool xembed) {
  if (!state) co_return false;
  // A question whose task was dropped unanswered (the runtime shutting down) had no answer.
  const std::optional<Watcher> said = co_await state->watcher->recv();
  bus.reset();
  if (said == Watcher::hosts) co_return true;
  // A watcher that does not answer holds whoever asks it next, the toolkit making its icon too.
  if (said != Watcher::none || !xembed) co_return false;
  const runtime::Duration left = state->deadline - runtime::now();
  const bool shown = co_await xembed_shown(std::max<runtime::Duration>(left, kTrayLook));
  co_return shown;
}

}  // namespace

TrayHostQuestion TrayHostQuestion::ask(runtime::Runtime& runtime, std::chrono::milliseconds limit) {
  TrayHostQuestion question;
  question.state_ = std::make_shared<State>();
  question.state_->deadline = runtime.now() + limit;
  auto [tx, rx] = runtime::oneshot<Watcher>();
  question.state_->watcher.emplace(std::move(rx));
  auto bus = ServedBus::open(runtime, dbus::Connection::Bus::session);
  if (!bus) {
    // Without a session bus the toolkit has no watcher to ask either.
    tx.send(Watcher::none);
    return question;
  }
  question.bus_ = std::move(*bus);
  runtime.spawn(ask_tray_host(question.bus_->connection, limit, std::move(tx)));
  return question;
}

TrayHostQuestion::TrayHostQuestion(TrayHostQuestion&&) noexcept = default;
TrayHostQuestion& TrayHostQuestion::operator=(TrayHostQuestion&&) noexcept = default;
TrayHostQuestion::~TrayHostQuestion() = default;

runtime::Task<bool> TrayHostQuestion::answer(bool xembed) && {
  return answered(std::move(bus_), std::move(state_), xembed);
}

// --- Waiting for a tray ---

namespace {

// The watcher's name taken or given up, and a host registering with it.
constexpr char kWatcherOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";
constexpr char kHostRegisteredRule[] =
    "type='signal',interface='org.kde.StatusNotifierWatcher',"
    "member='StatusNotifierHostRegistered'";

// A watcher that does not answer is asked again at the next look.
constexpr std::uint64_t kHostAskUsec = 1'000'000;

}  // namespace

runtime::Task<bool> tray_host_appears(std::chrono::milliseconds limit) {
  const runtime::Instant deadline = runtime::now() + limit;
  auto changed = std::make_shared<runtime::Notify>();
  std::unique_ptr<ServedBus> bus;
  if (auto opened = ServedBus::open(*runtime::Runtime::current(), dbus::Connection::Bus::session)) {
    bus = std::move(*opened);
    // Each match is asked for before the first question, on the same connection: a watcher that
    // comes after the answer is heard of.
    for (const char* rule : {kWatcherOwnerRule, kHostRegisteredRule}) {
      (void)bus->connection->match(rule, [changed](sd_bus_message*) { changed->notify_one(); });
    }
  }
  auto connect = runtime::blocking([] { return XembedTray::open(); });
  const std::shared_ptr<XembedTray> xembed = co_await std::move(connect);
  for (;;) {
    if (bus) {
      const Watcher said = co_await host_registered(bus->connection, kHostAskUsec);
      if (said == Watcher::hosts) co_return true;
    }
    if (xembed) {
      auto look = runtime::blocking([xembed] { return xembed->present(); });
      const bool shown = co_await std::move(look);
      if (shown) co_return true;
    }
    const runtime::Instant now = runtime::now();
    if (now >= deadline) co_return false;
    const runtime::Duration pause = std::min<runtime::Duration>(kTrayLook, deadline - now);
    auto race = runtime::first_of(changed->notified(), runtime::sleep(pause));
    (void)co_await std::move(race);
  }
}

}  // namespace corvane::desktop
