#pragma once
// What other threads ask of the UI thread's shell loop, on a channel of capacity 8. Every sender
// tries (a full channel drops the request) except Quit, which displaces the oldest request.

#include <cstdint>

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
using ShellSender = runtime::Sender<ShellEvent>;
using ShellReceiver = runtime::Receiver<ShellEvent>;

inline void try_send(const ShellSender& sender, ShellEvent event) {
  (void)sender.try_send(event);
}
inline void send_quit(const ShellSender& sender) {
  (void)sender.force_send(ShellEvent::quit());
}

}  // namespace corvane::shell
