/*
 * Runs the strap's driver task and reports on it: the constructor gives the task the receiving end
 * of the requests and the shared state, and snapshot() copies that state under its lock.
 */
#include "native-core/devices/heart_rate/heart_rate.hpp"

#include "native-core/devices/heart_rate/platform.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::heart_rate {

HeartRate::HeartRate(runtime::Runtime& runtime, std::shared_ptr<ble::Central> central,
                     std::shared_ptr<const common::Clock> clock)
    : Handle(std::move(clock)) {
  runtime.spawn(platform::run(requests_.subscribe(), shared_, std::move(central)));
}

Snapshot HeartRate::snapshot() {
  auto guard = shared_->lock();
  if (!guard) return Snapshot{DevicePhase::Failed, kStateUnavailable};
  const State& state = **guard;
  const auto now = shared_->clock().monotonic();
  Snapshot snapshot{state.phase, devices::message_of<Message>(state.message), state.devices,
                    state.selected, state.bpm};
  if (state.last_reading) {
    snapshot.age = devices::whole_seconds(*state.last_reading, now);
    // Staleness is worked out in the copy, so the stored phase stays Live: at 9.9 s the age is 9,
    // at 10 s the rate is withheld.
    if (state.phase == DevicePhase::Live && *snapshot.age >= kStaleSeconds) {
      snapshot.phase = DevicePhase::Stale;
      snapshot.bpm.reset();
    }
  }
  return snapshot;
}

}  // namespace corvane::heart_rate
