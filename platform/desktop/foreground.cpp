#include "platform/desktop/foreground.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <variant>

namespace corvane::desktop {
namespace {

// One EWMH connection to an X display.
class Ewmh {
 public:
  static std::unique_ptr<Ewmh> connect(const std::optional<std::string>& display) {
    int screen = 0;
    xcb_connection_t* conn = xcb_connect(display ? display->c_str() : nullptr, &screen);
    if (!conn) return nullptr;
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return nullptr;
    }
    auto ewmh = std::unique_ptr<Ewmh>(new Ewmh(conn, screen));
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(conn, &ewmh->ewmh_);
    if (!cookies || !xcb_ewmh_init_atoms_replies(&ewmh->ewmh_, cookies, nullptr)) return nullptr;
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

  std::optional<std::uint32_t> foreground_pid() {
    xcb_window_t window = 0;
    auto cookie = xcb_ewmh_get_active_window(&ewmh_, screen_);
    if (!xcb_ewmh_get_active_window_reply(&ewmh_, cookie, &window, nullptr) || window == 0) {
      return std::nullopt;
    }
    std::uint32_t pid = 0;
    auto pid_cookie = xcb_ewmh_get_wm_pid(&ewmh_, window);
    if (!xcb_ewmh_get_wm_pid_reply(&ewmh_, pid_cookie, &pid, nullptr)) return std::nullopt;
    if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
    return pid;
  }

  std::vector<std::uint32_t> regular_application_pids() {
    std::vector<std::uint32_t> pids;
    xcb_ewmh_get_windows_reply_t list;
    auto cookie = xcb_ewmh_get_client_list(&ewmh_, screen_);
    if (!xcb_ewmh_get_client_list_reply(&ewmh_, cookie, &list, nullptr)) return pids;
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(list.windows_len);
    for (std::uint32_t i = 0; i < list.windows_len; ++i) {
      cookies.push_back(xcb_ewmh_get_wm_pid(&ewmh_, list.windows[i]));
    }
    xcb_ewmh_get_windows_reply_wipe(&list);
    for (auto c : cookies) {
      std::uint32_t pid = 0;
      if (xcb_ewmh_get_wm_pid_reply(&ewmh_, c, &pid, nullptr) && pid > 0 && pid <= 0x7fffffffu) {
        pids.push_back(pid);
      }
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
  }

 private:
  Ewmh(xcb_connection_t* conn, int screen) : conn_(conn), screen_(screen) {}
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
    if (!ewmh_ && has_display()) ewmh_ = Ewmh::connect(display_);
    return ewmh_.get();
  }
  bool has_display() const {
    if (display_) return !display_->empty();
    const char* env = std::getenv("DISPLAY");
    return env && *env;
  }

  std::mutex mutex_;
  std::optional<std::string> display_;
  std::unique_ptr<Ewmh> ewmh_;
};

using Startup = std::variant<std::monostate, std::string>;  // ready, or why not

void publish(runtime::WatchSender<std::optional<std::uint32_t>>& tx,
             std::optional<std::uint32_t> pid, bool always) {
  tx.send_if_modified([&](std::optional<std::uint32_t>& value) {
    if (!always && value == pid) return false;
    value = pid;
    return true;
  });
}

void drain(int fd) {
  char buffer[32];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void run(runtime::WatchSender<std::optional<std::uint32_t>> tx, int wake,
         std::optional<std::string> display, std::promise<Startup> started) {
  pthread_setname_np(pthread_self(), "foreground-events");
  bool has_display =
      display ? !display->empty() : (std::getenv("DISPLAY") && *std::getenv("DISPLAY"));
  std::unique_ptr<Ewmh> ewmh = has_display ? Ewmh::connect(display) : nullptr;
  if (!ewmh) {
    ::close(wake);
    started.set_value(Startup(std::string("failed to access foreground listener run loop")));
    return;
  }
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  auto cookie =
      xcb_change_window_attributes_checked(ewmh->conn(), ewmh->root(), XCB_CW_EVENT_MASK, &mask);
  if (xcb_generic_error_t* error = xcb_request_check(ewmh->conn(), cookie)) {
    std::free(error);
    ::close(wake);
    started.set_value(Startup(std::string("failed to create foreground listener run-loop source")));
    return;
  }
  publish(tx, ewmh->foreground_pid(), true);
  started.set_value(Startup());

  pollfd fds[2] = {{wake, POLLIN, 0}, {xcb_get_file_descriptor(ewmh->conn()), POLLIN, 0}};
  for (;;) {
    bool active_changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(ewmh->conn())) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->atom == ewmh->active_window_atom()) active_changed = true;
      }
      std::free(event);
    }
    if (ewmh->broken()) break;
    if (active_changed) {
      publish(tx, ewmh->foreground_pid(), false);
      // Reading the property waits for its reply, and events that arrive meanwhile are queued
      // inside xcb, where poll() cannot see them: look at the queue again before sleeping.
      continue;
    }
    xcb_flush(ewmh->conn());
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      drain(wake);
      break;
    }
  }
  ::close(wake);
  // The sender goes with this frame, which closes the channel.
}

}  // namespace

std::shared_ptr<Workspace> x11_workspace(std::optional<std::string> display) {
  return std::make_shared<X11Workspace>(std::move(display));
}

std::expected<std::unique_ptr<ForegroundListener>, std::string> ForegroundListener::subscribe(
    std::optional<std::string> display) {
  auto [tx, rx] = runtime::watch<std::optional<std::uint32_t>>(std::nullopt);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(std::string("failed to create foreground listener wake source: ") +
                           std::strerror(errno));
  }
  for (int fd : pair) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      std::string text = std::string("failed to configure foreground listener wake source: ") +
                         std::strerror(errno);
      ::close(pair[0]);
      ::close(pair[1]);
      return std::unexpected(text);
    }
  }
  std::promise<Startup> started;
  std::future<Startup> ready = started.get_future();
  std::thread thread;
  try {
    thread = std::thread(run, std::move(tx), pair[0], std::move(display), std::move(started));
  } catch (const std::system_error& e) {
    ::close(pair[0]);
    ::close(pair[1]);
    return std::unexpected(std::string("failed to start foreground event listener: ") + e.what());
  }
  Startup outcome;
  try {
    outcome = ready.get();
  } catch (const std::future_error&) {
    thread.join();
    ::close(pair[1]);
    return std::unexpected(std::string("foreground event listener exited during startup"));
  }
  if (auto* error = std::get_if<std::string>(&outcome)) {
    thread.join();
    ::close(pair[1]);
    return std::unexpected(*error);
  }
  return std::unique_ptr<ForegroundListener>(
      new ForegroundListener(std::move(rx), pair[1], std::move(thread)));
}

ForegroundListener::~ForegroundListener() {
  const char byte = 0x01;
  while (::write(wake_, &byte, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
}

}  // namespace corvane::desktop
