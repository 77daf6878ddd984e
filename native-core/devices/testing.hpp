#pragma once
// Test helpers for the device handles and drivers (used by tests only).

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/common/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::devices::testing {

// A clock that follows a (virtual) runtime's monotonic time; the wall clock moves with it from a
// fixed start and can be shifted apart, as when the machine slept or the user changed the time.
class RuntimeClock final : public common::Clock {
 public:
  explicit RuntimeClock(runtime::Clock clock, std::uint64_t wall_ms = 1'700'000'000'000)
      : clock_(clock),
        start_(clock.now()),
        wall_start_(common::WallInstant{} + std::chrono::milliseconds(wall_ms)) {}

  common::MonoInstant monotonic() const override { return clock_.now(); }
  common::WallInstant wall() const override {
    std::lock_guard lock(mutex_);
    return wall_start_ + shift_ +
           std::chrono::duration_cast<common::WallInstant::duration>(clock_.now() - start_);
  }
  void shift_wall(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    shift_ += by;
  }

 private:
  runtime::Clock clock_;
  runtime::Instant start_;
  common::WallInstant wall_start_;
  mutable std::mutex mutex_;
  std::chrono::milliseconds shift_{0};
};

// Waits (in virtual time, at most `limit`) until the handle's snapshot satisfies `done`.
template <class Handle, class Done>
runtime::Task<decltype(std::declval<Handle&>().snapshot())> wait_for(
    Handle* handle, Done done, runtime::Duration limit = std::chrono::minutes(5)) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  auto changes = handle->subscribe();
  const runtime::Instant deadline = runtime::now() + limit;
  for (;;) {
    Snapshot snapshot = handle->snapshot();
    if (done(snapshot)) co_return snapshot;
    auto changed = co_await runtime::timeout(deadline - runtime::now(), changes.changed());
    if (!changed || !*changed) co_return snapshot;  // the caller's check reports the miss
  }
}

}  // namespace corvane::devices::testing
