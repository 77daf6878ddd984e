// Foreground observation: a listener, served by the runtime, that publishes the frontmost
// application's pid into a latest-value feed; the feed closes when the listener stops. See
// platform/desktop.
#pragma once

#include "platform/desktop/foreground.hpp"

namespace corvane::foreground_events {

using Listener = desktop::ForegroundListener;
using Receiver = desktop::ForegroundReceiver;

// Blocking: call on the runtime's blocking pool (the listener is then served by that runtime).
inline std::expected<std::unique_ptr<Listener>, std::string> subscribe() {
  return Listener::subscribe();
}

}  // namespace corvane::foreground_events
