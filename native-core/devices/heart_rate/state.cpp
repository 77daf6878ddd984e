/*
 * Turns a raw heart rate value into the strap's state: the value is parsed and the clock read
 * first, then a single write replaces phase, message and reading together.
 */
#include "native-core/devices/heart_rate/state.hpp"

#include "native-core/devices/heart_rate/measurement.hpp"

namespace corvane::heart_rate {

void Shared::measurement(std::uint64_t generation, std::span<const std::uint8_t> value) {
  const auto parsed = measurement::parse(value);
  const auto now = clock().monotonic();
  write(generation, [&](State& state) {
    // Starting from a cleared reading in Waiting means a rate of 0 ends there without a message,
    // while 300 goes Live and 301 gives kInvalid.
    state.clear_reading();
    state.phase = DevicePhase::Waiting;
    state.message = devices::kNoMessage;
    switch (parsed.kind) {
      case measurement::Measurement::Kind::Malformed:
        state.message = kInvalid;
        break;
      case measurement::Measurement::Kind::NoContact:
        state.message = kContact;
        break;
      case measurement::Measurement::Kind::Rate:
        if (parsed.bpm > kMaxBpm) {
          state.message = kInvalid;
        } else if (parsed.bpm > 0) {
          state.bpm = parsed.bpm;
          state.last_reading = now;
          state.phase = DevicePhase::Live;
        }
        break;
    }
  });
}

}  // namespace corvane::heart_rate
