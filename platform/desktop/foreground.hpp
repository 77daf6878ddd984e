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
//   bool changed = co_await rx.changed();  // false once the listener has stopped
//   std::optional<uint32_t> now = rx.borrow();
//   listener.reset();                      // the feed is closed when this returns
//
// The listener has no thread of its own: a task on the runtime that subscribes (call subscribe()
// from its blocking pool) waits for the X connection's descriptor on the runtime's fd pump. A
// caller outside any runtime gets a one-worker runtime that lives as long as the listener.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"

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

// Publishes the frontmost pid whenever it changes.
class ForegroundListener {
 public:
  // Returns once it observes, or with the reason it could not.
  static std::expected<std::unique_ptr<ForegroundListener>, std::string> subscribe(
      std::optional<std::string> display = std::nullopt);

  // Closes the feed and stops the task; never waits for it, so any thread may drop a listener,
  // a worker of the runtime that serves it included.
  ~ForegroundListener();
  ForegroundListener(const ForegroundListener&) = delete;
  ForegroundListener& operator=(const ForegroundListener&) = delete;

  // Absent while no application is frontmost; closed once the listener has stopped (dropped, or
  // the X connection broke).
  ForegroundReceiver receiver() const { return receiver_; }

  class Feed;  // the sending end, shared with the task that serves the listener

 private:
  ForegroundListener(ForegroundReceiver receiver, std::shared_ptr<Feed> feed,
                     runtime::TaskHandle task, std::unique_ptr<runtime::Runtime> own_runtime);
  // Declared first, gone last: the task it serves is stopped before it shuts down.
  std::unique_ptr<runtime::Runtime> own_runtime_;
  ForegroundReceiver receiver_;
  std::shared_ptr<Feed> feed_;
  runtime::TaskHandle task_;
};

}  // namespace corvane::desktop
