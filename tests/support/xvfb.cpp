#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/spawn.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::test {

Xvfb::Xvfb(bool resets) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // -noreset: by default the server resets when its last client leaves, and a client that
  // connects during the reset is refused.
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten",
                                   "tcp",           "-screen",    "0", "320x240x24"};
  if (!resets) argv.push_back("-noreset");
  pid_ = spawn({.argv = argv, .io = {Io::from(3, fds[1])}});
  const int failure = errno;
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "could not start Xvfb: " << std::strerror(failure);
    return;
  }
  // Xvfb writes the display number and a newline once it accepts clients. On a busy machine,
  // with many servers taking the low display numbers, that has taken over ten seconds: it is
  // waited for within the test's time limit. A server that finds no one reading its number gives
  // up.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + time_left();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb reported no display";
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_exit(pid_);
  }
  if (!held_.empty()) ::rmdir(held_.c_str());
}

void Xvfb::end() {
  if (pid_ <= 0) return;
  // A server started with -displayfd takes the first number whose sockets it can make: the
  // abstract one, which goes with the server that holds it, and /tmp/.X11-unix/X<n>, which it
  // unlinks before it binds there. A folder standing at that path cannot be unlinked, so no
  // server binds the number while it stands; this server still answers on its abstract socket
  // until it ends, and a client finds neither socket after.
  const std::string path = "/tmp/.X11-unix/X" + display_.substr(1);
  if ((::unlink(path.c_str()) == 0 || errno == ENOENT) && ::mkdir(path.c_str(), 0700) == 0) {
    held_ = path;
  } else {
    ADD_FAILURE() << "could not keep the display number of " << display_ << ": "
                  << std::strerror(errno);
  }
  ::kill(pid_, SIGTERM);
  wait_exit(pid_);
  pid_ = -1;
}

struct Desktop::State {
  xcb_connection_t* conn = nullptr;
  xcb_ewmh_connection_t ewmh{};
  xcb_window_t root = 0;
  std::vector<xcb_window_t> windows;
};

Desktop::Desktop(const std::string& display) : state_(std::make_unique<State>()) {
  int screen = 0;
  state_->conn = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(state_->conn)) {
    ADD_FAILURE() << "cannot connect to " << display;
    return;
  }
  xcb_ewmh_init_atoms_replies(&state_->ewmh, xcb_ewmh_init_atoms(state_->conn, &state_->ewmh),
                              nullptr);
  state_->root = state_->ewmh.screens[screen]->root;
}

Desktop::~Desktop() {
  xcb_ewmh_connection_wipe(&state_->ewmh);
  xcb_disconnect(state_->conn);
}

std::uint32_t Desktop::open_window(std::uint32_t pid) {
  xcb_window_t window = xcb_generate_id(state_->conn);
  xcb_create_window(state_->conn, XCB_COPY_FROM_PARENT, window, state_->root, 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_ewmh_set_wm_pid(&state_->ewmh, window, pid);
  state_->windows.push_back(window);
  xcb_ewmh_set_client_list(&state_->ewmh, 0, static_cast<std::uint32_t>(state_->windows.size()),
                           state_->windows.data());
  free(xcb_get_input_focus_reply(state_->conn, xcb_get_input_focus(state_->conn), nullptr));
  return window;
}

void Desktop::activate(std::uint32_t window) {
  xcb_ewmh_set_active_window(&state_->ewmh, 0, window);
  free(xcb_get_input_focus_reply(state_->conn, xcb_get_input_focus(state_->conn), nullptr));
}

namespace {

// Whether a window manager has announced itself on the display's root window.
bool manager_announced(const std::string& display) {
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(display.c_str(), &screen);
  bool announced = false;
  if (!xcb_connection_has_error(conn)) {
    xcb_ewmh_connection_t ewmh{};
    if (xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(conn, &ewmh), nullptr)) {
      xcb_window_t check = XCB_NONE;
      announced = xcb_ewmh_get_supporting_wm_check_reply(
                      &ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, ewmh.screens[screen]->root),
                      &check, nullptr) &&
                  check != XCB_NONE;
      xcb_ewmh_connection_wipe(&ewmh);
    }
  }
  xcb_disconnect(conn);
  return announced;
}

}  // namespace

WindowManager::WindowManager(const std::string& display) {
  // A home of its own, empty: the user's settings play no part.
  std::vector<std::string> environment = home_environment(home_.path());
  environment.push_back("DISPLAY=" + display);
  pid_ = spawn({.argv = {"/usr/bin/openbox", "--sm-disable"},
                .environment = std::move(environment),
                .io = {Io::null(1), Io::null(2)}});
  if (pid_ < 0) {
    ADD_FAILURE() << "could not start openbox: " << std::strerror(errno);
    return;
  }
  // The manager starts in well under a second on an idle machine; on a busy one it is waited for
  // within the test's time limit.
  const auto deadline = std::chrono::steady_clock::now() + time_left();
  while (!(ready_ = manager_announced(display)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready_) ADD_FAILURE() << "openbox did not take the display " << display;
}

WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_exit(pid_);
}

}  // namespace corvane::test
