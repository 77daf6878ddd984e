/*
 * Keeps a monotonic and a wall reading behind one mutex, so one thread can move time while others
 * read it. Readings change only through the advance and set calls; nothing here consults the
 * system's clocks.
 */
#include "tests/support/manual_clock.hpp"

namespace corvane::common {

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
  // Takes no lock itself: set_wall locks the same mutex, which is not recursive.
  set_wall(WallInstant(std::chrono::milliseconds(unix_ms)));
}

void ManualClock::set_wall(WallInstant instant) {
  std::lock_guard lock(mutex_);
  wall_ = instant;
}

}  // namespace corvane::common
