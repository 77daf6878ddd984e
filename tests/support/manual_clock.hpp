// A clock for tests that moves only when told to.
//
//   corvane::common::ManualClock clock(1'700'000'000'000);  // wall starts at that Unix ms
//   clock.advance(std::chrono::seconds(3));                 // moves monotonic and wall together
//   clock.set_wall_ms(0);                                   // wall jumps alone (clock changes)
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/common/clock.hpp"

namespace corvane::common {

// A clock that moves only when told to. Monotonic time starts at an arbitrary fixed instant.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t wall_ms = 1'700'000'000'000);

  MonoInstant monotonic() const override;
  WallInstant wall() const override;

  // Moves monotonic and wall time forward together (a negative duration is ignored).
  void advance(std::chrono::nanoseconds by);
  // Moves only the monotonic time (the wall clock stood still, e.g. it was set back meanwhile).
  void advance_monotonic(std::chrono::nanoseconds by);
  // Sets the wall time alone; it may go backwards.
  void set_wall_ms(std::uint64_t unix_ms);
  void set_wall(WallInstant instant);

 private:
  mutable std::mutex mutex_;
  MonoInstant mono_;
  WallInstant wall_;
};

}  // namespace corvane::common
