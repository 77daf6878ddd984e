#include "platform/common/clock.hpp"

namespace corvane::common {

std::uint64_t to_wall_ms(WallInstant instant) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t wall_ms() {
  return to_wall_ms(std::chrono::system_clock::now());
}

const Clock& system_clock() {
  return *shared_system_clock();
}

std::shared_ptr<const Clock> shared_system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::uint64_t wall_ms)
    // A day of uptime, so that subtracting small durations never lands before the epoch.
    : mono_(MonoInstant(std::chrono::hours(24))),
      wall_(WallInstant(std::chrono::milliseconds(wall_ms))) {}

MonoInstant ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

WallInstant ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  if (by.count() <= 0) return;
  std::lock_guard lock(mutex_);
  mono_ += by;
  wall_ += std::chrono::duration_cast<WallInstant::duration>(by);
}

void ManualClock::advance_monotonic(std::chrono::nanoseconds by) {
  if (by.count() <= 0) return;
  std::lock_guard lock(mutex_);
  mono_ += by;
}

void ManualClock::set_wall_ms(std::uint64_t unix_ms) {
  set_wall(WallInstant(std::chrono::milliseconds(unix_ms)));
}

void ManualClock::set_wall(WallInstant instant) {
  std::lock_guard lock(mutex_);
  wall_ = instant;
}

}  // namespace corvane::common
