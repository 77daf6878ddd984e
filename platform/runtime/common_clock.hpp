#pragma once
// The runtime's clock as a common::Clock, for logic that takes an injected clock.
//
//   rt::Runtime runtime{rt::Runtime::virtual_time()};
//   auto clock = rt::common_clock(runtime);     // std::shared_ptr<const common::Clock>
//   Account account(clock, ...);                 // its 300 s expiry follows rt::sleep
//
// On a real runtime it reads the machine's clocks. On a virtual one both readings
// move with the virtual clock: monotonic() is the runtime's now() and wall()
// starts at `virtual_wall_start_ms` and advances by the same amounts.

#include "platform/common/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::runtime {

class RuntimeClock final : public common::Clock {
 public:
  explicit RuntimeClock(runtime::Clock clock,
                        std::uint64_t virtual_wall_start_ms = 1'700'000'000'000)
      : clock_(std::move(clock)),
        mono_start_(clock_.now()),
        wall_start_(std::chrono::milliseconds(virtual_wall_start_ms)) {}

  common::MonoInstant monotonic() const override { return clock_.now(); }
  common::WallInstant wall() const override {
    if (!clock_.is_virtual()) return std::chrono::system_clock::now();
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             clock_.now() - mono_start_);
  }

 private:
  runtime::Clock clock_;
  Instant mono_start_;
  common::WallInstant wall_start_;
};

inline std::shared_ptr<const common::Clock> common_clock(
    const Runtime& runtime, std::uint64_t virtual_wall_start_ms = 1'700'000'000'000) {
  return std::make_shared<RuntimeClock>(runtime.clock(), virtual_wall_start_ms);
}

}  // namespace corvane::runtime
