#pragma once
// What other threads ask of the UI thread's shell loop, on a channel of capacity 8. Every sender
// tries (a full channel drops the request) except Quit, which displaces the oldest request.
// A quit also acts at once, on the thread that asks for it, before it is queued: the UI thread
// may be busy for a while, and from the moment a quit is asked the companion takes no launch.

#include <cstdint>
#include <functional>
#include <utility>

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

inline constexpr std::size_t kShellChannelCapacity = 8;
using ShellReceiver = runtime::Receiver<ShellEvent>;

// The channel's sending end, with what a quit does before it is queued (`on_quit`, thread-safe
// and quick: it runs on the asking thread, a signal's task or the tray's included).
class ShellSender {
 public:
  // Implicit: a sender with nothing to do at a quit is the channel's own.
  ShellSender(runtime::Sender<ShellEvent> sender, std::function<void()> on_quit = {})
      : sender_(std::move(sender)), on_quit_(std::move(on_quit)) {}
  runtime::SendResult try_send(ShellEvent event) const { return sender_.try_send(event); }
  void quit() const {
    if (on_quit_) on_quit_();
    (void)sender_.force_send(ShellEvent::quit());
  }

 private:
  runtime::Sender<ShellEvent> sender_;
  std::function<void()> on_quit_;
};

inline void try_send(const ShellSender& sender, ShellEvent event) {
  (void)sender.try_send(event);
}
inline void send_quit(const ShellSender& sender) {
  sender.quit();
}

}  // namespace corvane::shell
