#pragma once
// Event and notification streams fed by a runtime channel: they end when every sender is gone
// or the channel is closed.

#include <memory>

#include "platform/ble/central.hpp"
#include "platform/runtime/channel.hpp"

namespace corvane::ble {

std::shared_ptr<EventStream> event_stream(runtime::Receiver<CentralEvent> rx);
std::shared_ptr<NotificationStream> notification_stream(runtime::Receiver<Notification> rx);

}  // namespace corvane::ble
