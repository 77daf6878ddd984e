#pragma once
// Which of the toolkit's platforms can show a window on this desktop, asked before the App is
// made: making it with none that can ends the process ("no Qt platform plugin could be
// initialized"), and one that starts without a desktop (offscreen, minimal, eglfs, linuxfb, vnc)
// shows nobody a window, or ends the process in its own start.
//
//   ui::HeldDisplay held;
//   auto platforms = ui::reachable_platforms(held);
//   if (!platforms) { /* refuse the start, saying why: platforms.error() */ }
//   ui::App app(argc, argv, *platforms);
//   held = {};                                        // the toolkit has its own connection

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/task.hpp"

struct xcb_connection_t;

namespace corvane::ui {

// The connection to the X display that the look for one made, kept until the toolkit has its
// own: an X server started without -noreset resets as its last client goes, and refuses the
// connections that come meanwhile, so a look that was its only client and let go at once left
// the toolkit's connection a moment later refused.
class HeldDisplay {
 public:
  HeldDisplay() = default;
  explicit HeldDisplay(xcb_connection_t* connection) : connection_(connection) {}
  ~HeldDisplay();
  HeldDisplay(HeldDisplay&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  HeldDisplay& operator=(HeldDisplay&& other) noexcept;

  // The held connection's descriptor, open while this holds it; -1 where it holds none.
  int descriptor() const;

 private:
  xcb_connection_t* connection_ = nullptr;
};

// The end of a display server seen on a connection to it, while a start waits before it makes
// its App (a start at login waiting for the desktop's tray): the server hangs up every
// connection as it ends, at a logout or a crash, and a display of the same name may come up
// soon after, for the next login.
//
//   ui::DisplayLine line;
//   line.watch(held.descriptor());          // until stop(), which comes before `held` lets go
//   co_await line.ended();                  // in a task: ends once the server has hung up
//   line.gone();                            // from any thread: true from that moment on
//   line.stop();                            // once no task waits on it any more
class DisplayLine {
 public:
  DisplayLine() = default;
  DisplayLine(const DisplayLine&) = delete;
  DisplayLine& operator=(const DisplayLine&) = delete;

  // Watches the connection on `fd` (none where it is negative), which must stay open until
  // stop().
  void watch(int fd);
  // Watches no more; gone() keeps saying what it saw.
  void stop();
  // Whether the server has hung up the connection, looked at now; once true, true for good.
  bool gone() const;
  // Ends once the server has hung up the connection watched when it began; never where none
  // was. Must have ended before stop().
  runtime::Task<void> ended() const;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  mutable bool gone_ = false;
};

// What the choice depends on, asked only as far as it needs.
struct PlatformFacts {
  std::string_view named;        // QT_QPA_PLATFORM; empty where unset
  bool wayland_session = false;  // WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland
  std::function<bool(std::string_view name)> installed;  // the toolkit has this platform
  std::function<bool()> x_reachable;                     // an X display answers
  std::function<bool()> wayland_reachable;  // a Wayland compositor answers on WAYLAND_DISPLAY
};

// Why no platform is left to show a window.
enum class NoWindow {
  no_display,       // no display answers the platforms the toolkit would try
  named_platforms,  // one does, but QT_QPA_PLATFORM names only platforms that cannot use it
};

// The platforms the toolkit is to try, in its own form (entries joined by `;`, each a name with
// its options after colons): those QT_QPA_PLATFORM names, or the toolkit's default where it is
// unset (Wayland then X in a Wayland session, X elsewhere), in their order, less the ones that
// cannot show a window on this desktop: a platform the toolkit lacks, X where no X display
// answers, Wayland (any of its platforms) where no compositor answers (one connection each,
// closed at once), and every other platform. Where the variable names no platform the toolkit
// has, X where it answers. With no entry left, why: the variable's choice where the toolkit's
// default would have found a display, no display otherwise.
std::expected<std::string, NoWindow> reachable_platforms(const PlatformFacts& facts);
// The same over this process's environment, the toolkit's plugins, the X display and the
// Wayland compositor. The X display's connection, where one answered, is kept in `held`.
std::expected<std::string, NoWindow> reachable_platforms(HeldDisplay& held);

// Whether a Wayland compositor takes a connection where the toolkit's Wayland client looks for
// one, within `limit`: the connection handed down in WAYLAND_SOCKET where that is set (looked
// at, left open and in the environment for the toolkit), else the socket WAYLAND_DISPLAY names
// (wayland-0 where unset), under XDG_RUNTIME_DIR (which must be absolute) unless the name is an
// absolute path.
bool wayland_compositor_answers(std::chrono::milliseconds limit = std::chrono::seconds(1));

// Whether the toolkit has the platform `name` (in any case), looking where it looks: the
// platforms folder of each of its plugin folders (its own, those QT_PLUGIN_PATH names, the
// program's) and the folder QT_QPA_PLATFORM_PLUGIN_PATH names, by each plugin's own keys.
bool platform_installed(std::string_view name);

}  // namespace corvane::ui
