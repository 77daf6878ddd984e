#include "platform/desktop/foreground.hpp"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/common/log.hpp"
#include "platform/common/shared_library.hpp"
#include "platform/common/x_connect.hpp"
#include "platform/runtime/fd.hpp"

namespace corvane::desktop {
namespace {

using Pid = std::optional<std::uint32_t>;

// libxcb-ewmh is loaded by its first use: recognition asks for the foreground window only after
// the start's first frame. The header's inline readers are called through it here.
struct EwmhLibrary {
  xcb_intern_atom_cookie_t* (*init_atoms)(xcb_connection_t*, xcb_ewmh_connection_t*) = nullptr;
  uint8_t (*init_atoms_replies)(xcb_ewmh_connection_t*, xcb_intern_atom_cookie_t*,
                                xcb_generic_error_t**) = nullptr;
  xcb_get_property_cookie_t (*get_active_window)(xcb_ewmh_connection_t*, int) = nullptr;
  xcb_get_property_cookie_t (*get_wm_pid)(xcb_ewmh_connection_t*, xcb_window_t) = nullptr;
  xcb_get_property_cookie_t (*get_client_list)(xcb_ewmh_connection_t*, int) = nullptr;
  uint8_t (*get_windows_reply)(xcb_ewmh_connection_t*, xcb_get_property_cookie_t,
                               xcb_ewmh_get_windows_reply_t*, xcb_generic_error_t**) = nullptr;
  void (*get_windows_reply_wipe)(xcb_ewmh_get_windows_reply_t*) = nullptr;
  uint8_t (*get_window_from_reply)(xcb_window_t*, xcb_get_property_reply_t*) = nullptr;
  uint8_t (*get_cardinal_from_reply)(uint32_t*, xcb_get_property_reply_t*) = nullptr;
};

const EwmhLibrary* ewmh_library() {
  static const EwmhLibrary* loaded = []() -> const EwmhLibrary* {
    auto lib = common::SharedLibrary::open("libxcb-ewmh.so.2");
    if (!lib) {
      log::line(lib.error());
      return nullptr;
    }
    static EwmhLibrary table;
    lib->bind(table.init_atoms, "xcb_ewmh_init_atoms");
    lib->bind(table.init_atoms_replies, "xcb_ewmh_init_atoms_replies");
    lib->bind(table.get_active_window, "xcb_ewmh_get_active_window");
    lib->bind(table.get_wm_pid, "xcb_ewmh_get_wm_pid");
    lib->bind(table.get_client_list, "xcb_ewmh_get_client_list");
    lib->bind(table.get_windows_reply, "xcb_ewmh_get_windows_reply");
    lib->bind(table.get_windows_reply_wipe, "xcb_ewmh_get_windows_reply_wipe");
    lib->bind(table.get_window_from_reply, "xcb_ewmh_get_window_from_reply");
    lib->bind(table.get_cardinal_from_reply, "xcb_ewmh_get_cardinal_from_reply");
    if (auto bound = lib->bound(); !bound) {
      log::line(bound.error());
      return nullptr;
    }
    return &table;
  }();
  return loaded;
}

struct FreeReply {
  void operator()(xcb_get_property_reply_t* reply) const { std::free(reply); }
};
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, FreeReply>;

// A window's _NET_WM_PID read as a pid: nothing unless it is positive. Only a connection made
// with the library loaded has replies to read.
Pid pid_of(xcb_get_property_reply_t* reply) {
  std::uint32_t pid = 0;
  if (!reply || !ewmh_library()->get_cardinal_from_reply(&pid, reply)) return std::nullopt;
  if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
  return pid;
}

// The root's _NET_ACTIVE_WINDOW: nothing when no window is active.
std::optional<xcb_window_t> active_window_of(xcb_get_property_reply_t* reply) {
  xcb_window_t window = 0;
  if (!reply || !ewmh_library()->get_window_from_reply(&window, reply) || window == 0) {
    return std::nullopt;
  }
  return window;
}

bool names_a_display(const std::optional<std::string>& display) {
  if (display) return !display->empty();
  const char* env = std::getenv("DISPLAY");
  return env && *env;
}

// One EWMH connection to an X display.
class Ewmh {
 public:
  static std::unique_ptr<Ewmh> connect(const std::optional<std::string>& display) {
    const EwmhLibrary* lib = ewmh_library();
    if (!lib) return nullptr;
    int screen = 0;
    xcb_connection_t* conn = common::in_x_connect_turn(
        [&] { return xcb_connect(display ? display->c_str() : nullptr, &screen); });
    if (!conn) return nullptr;
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return nullptr;
    }
    auto ewmh = std::unique_ptr<Ewmh>(new Ewmh(conn, screen, *lib));
    xcb_intern_atom_cookie_t* cookies = lib->init_atoms(conn, &ewmh->ewmh_);
    if (!cookies || !lib->init_atoms_replies(&ewmh->ewmh_, cookies, nullptr)) return nullptr;
    ewmh->atoms_ = true;
    return ewmh;
  }
  ~Ewmh() {
    if (atoms_) xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(conn_);
  }

  bool broken() const { return xcb_connection_has_error(conn_) != 0; }
  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return ewmh_.screens[screen_]->root; }
  xcb_atom_t active_window_atom() const { return ewmh_._NET_ACTIVE_WINDOW; }

  // The two requests behind the frontmost pid; their replies are read with pid_of and
  // active_window_of.
  xcb_get_property_cookie_t ask_active_window() { return lib_.get_active_window(&ewmh_, screen_); }
  xcb_get_property_cookie_t ask_pid(xcb_window_t window) { return lib_.get_wm_pid(&ewmh_, window); }

  // Waits for the X server's answers.
  Pid foreground_pid() {
    auto window = active_window_of(reply(ask_active_window()).get());
    return window ? pid_of(reply(ask_pid(*window)).get()) : std::nullopt;
  }

  std::vector<std::uint32_t> regular_application_pids() {
    std::vector<std::uint32_t> pids;
    xcb_ewmh_get_windows_reply_t list;
    auto cookie = lib_.get_client_list(&ewmh_, screen_);
    if (!lib_.get_windows_reply(&ewmh_, cookie, &list, nullptr)) return pids;
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(list.windows_len);
    for (std::uint32_t i = 0; i < list.windows_len; ++i)
      cookies.push_back(ask_pid(list.windows[i]));
    lib_.get_windows_reply_wipe(&list);
    for (auto c : cookies) {
      if (Pid pid = pid_of(reply(c).get())) pids.push_back(*pid);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
  }

 private:
  Ewmh(xcb_connection_t* conn, int screen, const EwmhLibrary& lib)
      : lib_(lib), conn_(conn), screen_(screen) {}
  PropertyReply reply(xcb_get_property_cookie_t cookie) {
    return PropertyReply(xcb_get_property_reply(conn_, cookie, nullptr));
  }

  const EwmhLibrary& lib_;
  xcb_connection_t* conn_;
  int screen_;
  xcb_ewmh_connection_t ewmh_{};
  bool atoms_ = false;
};

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(std::optional<std::string> display) : display_(std::move(display)) {}

  std::optional<std::uint32_t> foreground_pid() override {
    std::lock_guard lock(mutex_);
    Ewmh* ewmh = connection();
    return ewmh ? ewmh->foreground_pid() : std::nullopt;
  }
  std::vector<std::uint32_t> regular_application_pids() override {
    std::lock_guard lock(mutex_);
    Ewmh* ewmh = connection();
    return ewmh ? ewmh->regular_application_pids() : std::vector<std::uint32_t>{};
  }

 private:
  Ewmh* connection() {
    if (ewmh_ && ewmh_->broken()) ewmh_.reset();
    if (!ewmh_ && names_a_display(display_)) ewmh_ = Ewmh::connect(display_);
    return ewmh_.get();
  }

  std::mutex mutex_;
  std::optional<std::string> display_;
  std::unique_ptr<Ewmh> ewmh_;
};

}  // namespace

// The listener's end of its feed and the task's: whichever lets go first closes it, and once it
// is closed nothing more is published.
class ForegroundListener::Feed {
 public:
  explicit Feed(runtime::WatchSender<Pid> tx) : tx_(std::move(tx)) {}

  // `always`: a change even when the pid is the one already there.
  void publish(Pid pid, bool always) {
    std::lock_guard lock(mutex_);
    if (!tx_) return;
    tx_->send_if_modified([&](Pid& value) {
      if (!always && value == pid) return false;
      value = pid;
      return true;
    });
  }

  void close() {
    std::optional<runtime::WatchSender<Pid>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(tx_);
  }

 private:
  std::mutex mutex_;
  std::optional<runtime::WatchSender<Pid>> tx_;
};

namespace {

using Feed = ForegroundListener::Feed;

// Closes the feed when the task's frame goes: however the task ends, or when it never starts.
class FeedCloser {
 public:
  explicit FeedCloser(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  FeedCloser(FeedCloser&&) noexcept = default;
  ~FeedCloser() {
    if (feed_) feed_->close();
  }
  Feed* operator->() const { return feed_.get(); }

 private:
  std::shared_ptr<Feed> feed_;
};

// The reply to `request`, read whenever the connection's descriptor is readable, so the worker
// is never held while the X server answers. Null when the request failed or the connection broke.
runtime::Task<PropertyReply> reply_of(xcb_connection_t* conn, unsigned int request,
                                      std::shared_ptr<runtime::Notify> wake) {
  xcb_flush(conn);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(conn, request, &reply, &error)) {
      std::free(error);
      co_return PropertyReply(static_cast<xcb_get_property_reply_t*>(reply));
    }
    co_await runtime::wait_fd(xcb_get_file_descriptor(conn), runtime::FdInterest::readable, wake,
                              std::nullopt);
  }
}

runtime::Task<Pid> read_foreground(Ewmh* ewmh, std::shared_ptr<runtime::Notify> wake) {
  auto asking = reply_of(ewmh->conn(), ewmh->ask_active_window().sequence, wake);
  PropertyReply active = co_await std::move(asking);
  const auto window = active_window_of(active.get());
  if (!window) co_return std::nullopt;
  auto owner = reply_of(ewmh->conn(), ewmh->ask_pid(*window).sequence, wake);
  PropertyReply pid = co_await std::move(owner);
  co_return pid_of(pid.get());
}

// Publishes each change of the active window until aborted or the connection breaks; the X
// connection goes with the frame, once nothing waits on its descriptor any more.
runtime::Task<void> follow(std::unique_ptr<Ewmh> ewmh, FeedCloser feed) {
  // Never notified: the listener ends the task by aborting it.
  auto wake = std::make_shared<runtime::Notify>();
  for (;;) {
    bool active_changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(ewmh->conn())) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->atom == ewmh->active_window_atom()) active_changed = true;
      }
      std::free(event);
    }
    if (ewmh->broken()) co_return;
    if (active_changed) {
      auto reading = read_foreground(ewmh.get(), wake);
      const Pid pid = co_await std::move(reading);
      feed->publish(pid, false);
      // Events that arrived with the replies wait in xcb's queue, where the descriptor does not
      // show them: look at the queue again before waiting.
      continue;
    }
    xcb_flush(ewmh->conn());
    co_await runtime::wait_fd(xcb_get_file_descriptor(ewmh->conn()), runtime::FdInterest::readable,
                              wake, std::nullopt);
  }
}

}  // namespace

std::shared_ptr<Workspace> x11_workspace(std::optional<std::string> display) {
  return std::make_shared<X11Workspace>(std::move(display));
}

ForegroundListener::ForegroundListener(ForegroundReceiver receiver, std::shared_ptr<Feed> feed,
                                       runtime::TaskHandle task,
                                       std::unique_ptr<runtime::Runtime> own_runtime)
    : own_runtime_(std::move(own_runtime)),
      receiver_(std::move(receiver)),
      feed_(std::move(feed)),
      task_(std::move(task)) {}

std::expected<std::unique_ptr<ForegroundListener>, std::string> ForegroundListener::subscribe(
    std::optional<std::string> display) {
  std::unique_ptr<Ewmh> ewmh = names_a_display(display) ? Ewmh::connect(display) : nullptr;
  if (!ewmh) return std::unexpected(std::string("failed to access foreground listener run loop"));
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  auto cookie =
      xcb_change_window_attributes_checked(ewmh->conn(), ewmh->root(), XCB_CW_EVENT_MASK, &mask);
  if (xcb_generic_error_t* error = xcb_request_check(ewmh->conn(), cookie)) {
    std::free(error);
    return std::unexpected(std::string("failed to create foreground listener run-loop source"));
  }
  auto [tx, rx] = runtime::watch<Pid>(std::nullopt);
  auto feed = std::make_shared<Feed>(std::move(tx));
  // Changes from here on are queued for the task: none falls between this reading and its first
  // look.
  feed->publish(ewmh->foreground_pid(), true);

  std::unique_ptr<runtime::Runtime> own_runtime;
  runtime::Runtime* serving = runtime::Runtime::current();
  if (!serving) {
    runtime::Options options;
    options.worker_threads = 1;
    options.max_blocking_threads = 1;
    own_runtime = std::make_unique<runtime::Runtime>(options);
    serving = own_runtime.get();
  }
  runtime::TaskHandle task = serving->spawn(follow(std::move(ewmh), FeedCloser(feed)));
  return std::unique_ptr<ForegroundListener>(new ForegroundListener(
      std::move(rx), std::move(feed), std::move(task), std::move(own_runtime)));
}

ForegroundListener::~ForegroundListener() {
  // Closed here, not when the task's frame goes: the feed is closed once this returns, whatever
  // the runtime is doing.
  feed_->close();
  task_.abort();
}

}  // namespace corvane::desktop
