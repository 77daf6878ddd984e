#pragma once
// The walking-pad handle: the twin of the heart-rate handle, carrying the steps walked since the
// connect request (kept across reconnections and sleep) with the time of the last reading.
//
//   walking_pad::WalkingPad pad(runtime, central, clock);
//   pad.connect("walking-pad-3-0");
//   walking_pad::Snapshot s = pad.snapshot();   // s.steps, s.observed_at, s.generation

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/devices/walking_pad/state.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::ble {
class Central;
}

namespace corvane::walking_pad {

struct Snapshot {
  DevicePhase phase = DevicePhase::Idle;
  std::optional<Message> message;
  std::vector<Device> devices;
  std::optional<Device> selected;
  std::optional<std::uint64_t> steps;
  std::optional<std::uint64_t> age;          // whole seconds since the last valid reading
  std::optional<std::uint64_t> observed_at;  // Unix seconds of the last valid reading
  std::uint64_t generation = 0;
  bool operator==(const Snapshot&) const = default;
};

class WalkingPad : public devices::Handle<Shared> {
 public:
  // Starts the driver task on `runtime`; it lives until shutdown or destruction.
  WalkingPad(runtime::Runtime& runtime, std::shared_ptr<ble::Central> central,
             std::shared_ptr<const common::Clock> clock);

  Snapshot snapshot();
};

}  // namespace corvane::walking_pad
