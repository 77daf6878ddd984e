#pragma once
// The phase vocabulary both fitness-device handles report.

#include <cstdint>
#include <optional>

namespace corvane::devices {

enum class DevicePhase : std::uint8_t {
  Idle = 0,
  Scanning = 1,
  Connecting = 2,
  Waiting = 3,
  Live = 4,
  Stale = 5,  // only in snapshots: live, but the last reading is too old
  Reconnecting = 6,
  Disconnected = 7,
  Failed = 8,
};

// Message code meaning "no message"; codes 0 to 15 index the device's message keys.
inline constexpr std::uint8_t kNoMessage = 255;

// A device's message from its code in the shared state: nothing for kNoMessage.
template <class Message>
constexpr std::optional<Message> message_of(std::uint8_t code) {
  if (code == kNoMessage) return std::nullopt;
  return static_cast<Message>(code);
}

// Phases of a session in progress with a selected device (connecting to reconnecting).
constexpr bool in_session(DevicePhase phase) {
  return phase >= DevicePhase::Connecting && phase <= DevicePhase::Reconnecting;
}

}  // namespace corvane::devices
