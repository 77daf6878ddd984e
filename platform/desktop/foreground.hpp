// The desktop's frontmost application and its regular applications, and a listener that
// follows the frontmost one as it changes. On Linux this is X11 through EWMH: the root window's
// _NET_ACTIVE_WINDOW read as _NET_WM_PID, and the windows of _NET_CLIENT_LIST. Without an X
// display (a pure Wayland session, or none) there is no frontmost application.
//
//   auto workspace = desktop::x11_workspace();            // $DISPLAY
//   std::optional<uint32_t> pid = workspace->foreground_pid();
//
//   auto listener = desktop::ForegroundListener::subscribe();     // blocks until observing
//   auto rx = listener->receiver();
//   bool changed = co_await rx.changed();  // false once the listener's thread has ended
//   std::optional<uint32_t> now = rx.borrow();
//   listener.reset();                                              // stops and joins the thread
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/watch.hpp"

namespace corvane::desktop {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The pid of the frontmost application; nothing when there is none or its pid is not positive.
  virtual std::optional<std::uint32_t> foreground_pid() = 0;
  // The pids of the regular applications (those with a managed top-level window), ascending,
  // without duplicates.
  virtual std::vector<std::uint32_t> regular_application_pids() = 0;
};

// The X11 workspace of `display` (the DISPLAY environment variable when not given). Connects on
// first use and again after the connection broke; without a display every answer is empty.
std::shared_ptr<Workspace> x11_workspace(std::optional<std::string> display = std::nullopt);

using ForegroundReceiver = runtime::WatchReceiver<std::optional<std::uint32_t>>;

// A thread named "foreground-events" that publishes the frontmost pid whenever it changes.
class ForegroundListener {
 public:
  // Starts the thread and returns once it observes, or with the reason it could not.
  static std::expected<std::unique_ptr<ForegroundListener>, std::string> subscribe(
      std::optional<std::string> display = std::nullopt);

  // Stops the thread and waits for it.
  ~ForegroundListener();
  ForegroundListener(const ForegroundListener&) = delete;
  ForegroundListener& operator=(const ForegroundListener&) = delete;

  // Absent while no application is frontmost; closed once the thread has ended.
  ForegroundReceiver receiver() const { return receiver_; }

 private:
  ForegroundListener(ForegroundReceiver receiver, int wake, std::thread thread)
      : receiver_(std::move(receiver)), wake_(wake), thread_(std::move(thread)) {}
  ForegroundReceiver receiver_;
  int wake_;
  std::thread thread_;
};

}  // namespace corvane::desktop
