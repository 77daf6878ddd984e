/*
 * Turns wall-clock instants into unsigned milliseconds and owns the one shared system clock.
 */
#include "platform/common/clock.hpp"

namespace corvane::common {

std::uint64_t to_wall_ms(WallInstant instant) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  // Without the clamp, an instant before 1970 would wrap to a huge unsigned number.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t wall_ms() {
  return to_wall_ms(std::chrono::system_clock::now());
}

const Clock& system_clock() {
  return *shared_system_clock();
}

std::shared_ptr<const Clock> shared_system_clock() {
  // Initialised once even under concurrent first calls; it also keeps system_clock's reference
  // valid.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace corvane::common
