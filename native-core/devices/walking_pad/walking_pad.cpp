/*
 * Starts the driver task with the state it shares with the handle, and builds snapshots from that
 * state under its lock, judging staleness at the moment of the call.
 */
#include "native-core/devices/walking_pad/walking_pad.hpp"

#include "native-core/devices/walking_pad/platform.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::walking_pad {

WalkingPad::WalkingPad(runtime::Runtime& runtime, std::shared_ptr<ble::Central> central,
                       std::shared_ptr<const common::Clock> clock)
    : Handle(std::move(clock)) {
  runtime.spawn(platform::run(requests_.subscribe(), shared_, std::move(central)));
}

Snapshot WalkingPad::snapshot() {
  auto guard = shared_->lock();
  if (!guard) return Snapshot{DevicePhase::Failed, kStateUnavailable};
  const State& state = **guard;
  Snapshot snapshot{state.phase,   devices::message_of<Message>(state.message),
                    state.devices, state.selected,
                    state.steps,   std::nullopt,
                    std::nullopt,  state.generation};
  snapshot.age = elapsed_seconds(state, shared_->clock());
  // A missing age, as after the wall clock was set back, counts as stale too.
  const bool stale = !snapshot.age || *snapshot.age >= kStaleSeconds;
  // Times before the epoch are left out because observed_at is unsigned.
  if (state.last_reading_wall && *state.last_reading_wall >= common::WallInstant{}) {
    snapshot.observed_at = common::to_wall_ms(*state.last_reading_wall) / 1000;
  }
  // Only the copy turns Stale; the shared state stays Live until the driver changes it.
  if (state.phase == DevicePhase::Live && stale) {
    snapshot.phase = DevicePhase::Stale;
    snapshot.steps.reset();
  }
  return snapshot;
}

}  // namespace corvane::walking_pad
