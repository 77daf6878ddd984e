#pragma once
// What other threads ask of the UI thread's shell loop, on a channel of capacity 8. Every request
// is tried (a full channel drops it) except the quit, which displaces the oldest request.
// A quit also acts at once, on the thread that asks for it, before it is queued: the UI thread
// may be busy for a while, and from the moment a quit is asked the companion takes no launch.

#include <cstdint>
#include <utility>

#include "native-app/shell/instance.hpp"
#include "native-app/updates/status.hpp"
#include "platform/runtime/channel.hpp"

namespace corvane::shell {

struct ShellEvent {
  enum class Kind : std::uint8_t { Open, CheckForUpdates, AutomaticInstall, SetUpdatePolicy, Quit };
  Kind kind = Kind::Open;
  UpdatePolicy policy = UpdatePolicy::Manual;  // SetUpdatePolicy only

  static ShellEvent open() { return {Kind::Open}; }
  static ShellEvent quit() { return {Kind::Quit}; }
  static ShellEvent set_policy(UpdatePolicy p) { return {Kind::SetUpdatePolicy, p}; }
  bool operator==(const ShellEvent&) const = default;
};

// Every shell event but the quit: what may be tried on the channel. A quit goes only through
// ShellSender::quit(), which refuses launches first.
class ShellRequest {
 public:
  static ShellRequest open() { return ShellRequest(ShellEvent::open()); }
  static ShellRequest check_for_updates() {
    return ShellRequest(ShellEvent{ShellEvent::Kind::CheckForUpdates});
  }
  static ShellRequest automatic_install() {
    return ShellRequest(ShellEvent{ShellEvent::Kind::AutomaticInstall});
  }
  static ShellRequest set_policy(UpdatePolicy p) { return ShellRequest(ShellEvent::set_policy(p)); }
  const ShellEvent& event() const { return event_; }

 private:
  explicit ShellRequest(ShellEvent event) : event_(event) {}
  ShellEvent event_;
};

inline constexpr std::size_t kShellChannelCapacity = 8;
using ShellReceiver = runtime::Receiver<ShellEvent>;

// The channel's sending end, bound to the launches the companion takes: a quit refuses them for
// good on the asking thread (a signal's task, the tray's, the updater's), then is queued.
class ShellSender {
 public:
  explicit ShellSender(runtime::Sender<ShellEvent> sender, instance::EventSink launches)
      : sender_(std::move(sender)), launches_(std::move(launches)) {}
  runtime::SendResult try_send(const ShellRequest& request) const {
    return sender_.try_send(request.event());
  }
  void quit() const {
    launches_.end();
    (void)sender_.force_send(ShellEvent::quit());
  }

 private:
  runtime::Sender<ShellEvent> sender_;
  instance::EventSink launches_;
};

inline void try_send(const ShellSender& sender, const ShellRequest& request) {
  (void)sender.try_send(request);
}
inline void send_quit(const ShellSender& sender) {
  sender.quit();
}

}  // namespace corvane::shell
