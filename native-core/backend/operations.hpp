#pragma once

// Operation telemetry: how long notable operations take and whether they succeed, folded into
// at most 48 in-memory aggregates and posted in small batches to "/events/track". It carries no
// user data: operation names, outcomes, counts, durations and the time of each aggregate's
// first measurement.
//
//   operations::Observation obs(operations::Operation::CatalogLoad);
//   ... work ...
//   obs.set_outcome(operations::Outcome::Success);   // recorded when obs goes out of scope
//
// An observation dropped without an outcome counts as a failure. Recording never blocks: it
// only try-locks the queue, and an observation that meets a held lock is lost.

#include <memory>
#include <type_traits>

#include "native-core/backend/operation_names.hpp"
#include "platform/common/clock.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::operations {

class Reporter;

// The process-wide reporter installed by `start`; null before (observations are then no-ops).
std::shared_ptr<Reporter> installed();

class Observation {
 public:
  // Times `operation` for the installed reporter.
  explicit Observation(Operation operation);
  // Times `operation` for the given reporter (null: records nothing).
  Observation(Operation operation, std::shared_ptr<Reporter> reporter);
  Observation(Observation&& other) noexcept;
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  Observation& operator=(Observation&&) = delete;
  // Records with the current outcome (failure unless set).
  ~Observation();

  void set_outcome(Outcome outcome) { outcome_ = outcome; }
  // Sets the outcome and records now.
  void finish(Outcome outcome);

 private:
  void record();
  std::shared_ptr<Reporter> reporter_;
  common::MonoInstant started_;
  common::WallInstant wall_started_;
  bool armed_ = false;
  Outcome outcome_ = Outcome::Failure;
  Operation operation_;
};

// Runs `work`, timed as `operation`: success when it returns a value (an engaged
// std::expected, or true), failure otherwise. The result is returned unchanged.
template <class F>
auto measure(Operation operation, F&& work) -> std::invoke_result_t<F&> {
  Observation observation(operation);
  auto result = work();
  observation.set_outcome(static_cast<bool>(result) ? Outcome::Success : Outcome::Failure);
  return result;
}

// Installs the process-wide reporter (once) and spawns the exporter on `runtime`, posting to
// the API origin. Does nothing when not `enabled` or when already started.
void start(runtime::Runtime& runtime, bool enabled);
// Wakes the exporter (on quit); it still sends only when its next attempt is due.
void request_quit_flush();

}  // namespace corvane::operations
