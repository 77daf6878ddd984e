#include "platform/desktop/system_events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace corvane::desktop {

namespace {

constexpr std::uint64_t kCallTimeoutUs = 1'000'000;
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";

std::string bus_error(const char* what, int r) {
  return std::string(what) + ": " + std::strerror(-r) + ".";
}

}  // namespace

// One bus connection served on its own thread until destroyed.
class BusThread {
 public:
  explicit BusThread(sd_bus* bus) : bus_(bus) {}
  ~BusThread() {
    if (stop_[1] >= 0) {
      const char byte = 1;
      (void)!::write(stop_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus_);
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  sd_bus* bus() const { return bus_; }
  void keep(sd_bus_slot* slot) { slots_.push_back(slot); }

  bool run() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

 private:
  void loop() {
    for (;;) {
      for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;  // the bus went away
        if (r == 0) break;
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_[0], POLLIN, 0}};
      std::uint64_t usec = 0;
      int timeout = -1;
      if (sd_bus_get_timeout(bus_, &usec) > 0 && usec != UINT64_MAX) timeout = 100;
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  sd_bus* bus_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<sd_bus_slot*> slots_;
};

// --- Sleep ---

namespace {

int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
  (*static_cast<std::function<void(bool)>*>(userdata))(sleeping != 0);
  return 0;
}

}  // namespace

std::expected<std::unique_ptr<SleepWatch>, std::string> SleepWatch::start(
    std::function<void(bool)> on_change) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return std::unexpected(bus_error("System bus", r));
  auto watch = std::unique_ptr<SleepWatch>(new SleepWatch());
  watch->bus_ = std::make_unique<BusThread>(bus);
  auto* callback = new std::function<void(bool)>(std::move(on_change));
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                              on_prepare_for_sleep, callback);
  if (r < 0) {
    delete callback;
    return std::unexpected(bus_error("Sleep notifications", r));
  }
  sd_bus_slot_set_destroy_callback(
      slot, [](void* p) { delete static_cast<std::function<void(bool)>*>(p); });
  watch->bus_->keep(slot);
  if (!watch->bus_->run()) return std::unexpected("Sleep notifications could not start.");
  return watch;
}

SleepWatch::~SleepWatch() = default;

// --- Appearance ---

struct AppearanceWatch::State {
  mutable std::mutex mutex;
  Appearance value;
  std::function<void(Appearance)> on_change;
};

namespace {

// The setting's value inside the reply's variant (the portal wraps it once more in older
// versions). Leaves `m` after the value.
template <class T>
bool read_setting(sd_bus_message* m, char type, T& out) {
  int depth = 0;
  for (;;) {
    char t = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &t, &contents) <= 0) return false;
    if (t != SD_BUS_TYPE_VARIANT) break;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) < 0) return false;
    ++depth;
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

void read_one(sd_bus* bus, Appearance& a, const char* ns, const char* key) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, kPortal, kPortalPath, kSettings, "Read", &error, &reply, "ss", ns,
                         key) >= 0) {
    apply(a, ns, key, reply);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

int on_setting_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<AppearanceWatch::State*>(userdata);
  const char* ns = nullptr;
  const char* key = nullptr;
  if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return 0;
  Appearance now;
  {
    std::lock_guard lock(state->mutex);
    Appearance next = state->value;
    apply(next, ns, key, m);
    if (next == state->value) return 0;
    state->value = next;
    now = next;
  }
  if (state->on_change) state->on_change(now);
  return 0;
}

}  // namespace

std::expected<std::unique_ptr<AppearanceWatch>, std::string> AppearanceWatch::start(
    std::function<void(Appearance)> on_change) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) return std::unexpected(bus_error("Session bus", r));
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  auto watch = std::unique_ptr<AppearanceWatch>(new AppearanceWatch());
  watch->state_ = std::make_shared<State>();
  watch->bus_ = std::make_unique<BusThread>(bus);
  Appearance initial;
  read_one(bus, initial, "org.freedesktop.appearance", "color-scheme");
  read_one(bus, initial, "org.gnome.desktop.interface", "enable-animations");
  watch->state_->value = initial;
  watch->state_->on_change = std::move(on_change);
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_match_signal(bus, &slot, kPortal, kPortalPath, kSettings, "SettingChanged",
                              on_setting_changed, watch->state_.get());
  if (r < 0) return std::unexpected(bus_error("Settings notifications", r));
  watch->bus_->keep(slot);
  if (!watch->bus_->run()) return std::unexpected("Settings notifications could not start.");
  return watch;
}

AppearanceWatch::~AppearanceWatch() {
  bus_.reset();  // the bus thread stops before the state it calls into goes
}

Appearance AppearanceWatch::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

}  // namespace corvane::desktop
