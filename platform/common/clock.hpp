// Clocks: the real wall and monotonic time (tests have a manual one in tests/support).
//
//   std::uint64_t now = corvane::common::wall_ms();        // Unix ms, 0 before 1970
//
//   // Logic takes a clock instead of reading one:
//   void Engine::tick(const corvane::common::Clock& clock) {
//     auto started = clock.monotonic();                    // steady_clock::time_point
//     std::uint64_t wall = clock.wall_ms();
//   }
//   Engine engine(corvane::common::system_clock());        // production
//
// Every clock here is safe to read from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::common {

using MonoInstant = std::chrono::steady_clock::time_point;
using WallInstant = std::chrono::system_clock::time_point;

// Unix milliseconds of a wall-clock instant; 0 for instants before 1970.
std::uint64_t to_wall_ms(WallInstant instant);

// The current Unix time in milliseconds from the system clock; 0 before 1970.
std::uint64_t wall_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: never goes back, unrelated to the calendar.
  virtual MonoInstant monotonic() const = 0;
  // Wall (calendar) time; may jump when the user or NTP changes it.
  virtual WallInstant wall() const = 0;

  // Unix milliseconds of wall(), 0 before 1970.
  std::uint64_t wall_ms() const { return to_wall_ms(wall()); }
  // Whole Unix seconds of wall(), 0 before 1970.
  std::uint64_t unix_seconds() const { return wall_ms() / 1000; }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  MonoInstant monotonic() const override { return std::chrono::steady_clock::now(); }
  WallInstant wall() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock, for code that holds a `const Clock&`.
const Clock& system_clock();
// The same clock as a shared pointer, for owners that keep a shared_ptr<const Clock>.
std::shared_ptr<const Clock> shared_system_clock();

}  // namespace corvane::common
