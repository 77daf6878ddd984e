#pragma once
// The heart-rate strap handle: turns scan, connect, disconnect, sleep and wake into requests for
// its driver task, and offers snapshots of the strap's state with a change feed.
//
//   heart_rate::HeartRate strap(runtime, central, clock);
//   strap.scan();
//   auto changes = strap.subscribe();
//   for (;;) {
//     show(strap.snapshot());
//     const bool open = co_await changes.changed();
//     if (!open) break;
//   }

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/devices/heart_rate/state.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::ble {
class Central;
}

namespace corvane::heart_rate {

// A live reading this old is reported stale.
inline constexpr std::uint64_t kStaleSeconds = 10;

struct Snapshot {
  DevicePhase phase = DevicePhase::Idle;
  std::optional<Message> message;
  std::vector<Device> devices;
  std::optional<Device> selected;
  std::optional<std::uint16_t> bpm;
  std::optional<std::uint64_t> age;  // whole seconds since the last valid reading
  bool operator==(const Snapshot&) const = default;
};

class HeartRate : public devices::Handle<Shared> {
 public:
  // Starts the driver task on `runtime`; it lives until shutdown or destruction.
  HeartRate(runtime::Runtime& runtime, std::shared_ptr<ble::Central> central,
            std::shared_ptr<const common::Clock> clock);

  Snapshot snapshot();
};

}  // namespace corvane::heart_rate
