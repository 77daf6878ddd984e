/*
 * Turns the pad's raw counter into a running total and dates each reading by two clocks.
 * begin_stream drops the baseline but keeps steps_total; measured_steps then adds the rise over
 * last_counter. Both write under the caller's generation, and elapsed_seconds tells whether the
 * old baseline still counts.
 */
#include "native-core/devices/walking_pad/state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace corvane::walking_pad {

std::optional<std::uint64_t> elapsed_seconds(const State& state, const common::Clock& clock) {
  if (!state.last_reading || !state.last_reading_wall) return std::nullopt;
  const auto wall_now = clock.wall();
  // A negative span would become a huge number in the unsigned cast below.
  if (wall_now < *state.last_reading_wall) return std::nullopt;
  const std::uint64_t mono = devices::whole_seconds(*state.last_reading, clock.monotonic());
  const std::uint64_t wall = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(wall_now - *state.last_reading_wall)
          .count());
  return std::max(mono, wall);
}

void Shared::begin_stream(std::uint64_t generation) {
  write(generation, [](State& state) {
    state.clear_reading();
    state.phase = DevicePhase::Waiting;
    state.message = devices::kNoMessage;
  });
}

void Shared::measured_steps(std::uint64_t generation, std::optional<std::uint32_t> counter) {
  const auto& clock = this->clock();
  write(generation, [&](State& state) {
    if (!counter) {
      state.clear_reading();
      state.phase = DevicePhase::Waiting;
      state.message = kInvalid;
      return;
    }
    if (state.last_reading) {
      auto gap = elapsed_seconds(state, clock);
      // The reading then only sets a new baseline: 1010, then 1030 six seconds later, adds
      // nothing.
      if (!gap || *gap >= kStaleSeconds) state.counter_valid = false;
    }
    // A lower counter means the pad restarted its count: 1025, then 10, adds nothing.
    if (state.counter_valid && *counter >= state.last_counter) {
      const std::uint64_t added = *counter - state.last_counter;
      // Adding no more than the room left stops the total at its maximum instead of wrapping.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - state.steps_total;
      state.steps_total += std::min(added, room);
    }
    state.counter_valid = true;
    state.last_counter = *counter;
    state.last_reading = clock.monotonic();
    state.last_reading_wall = clock.wall();
    state.steps = state.steps_total;
    state.phase = DevicePhase::Live;
    state.message = devices::kNoMessage;
  });
}

}  // namespace corvane::walking_pad
