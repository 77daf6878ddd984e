// SessionEngine: times at most one play session at a time and keeps the recent history.
//
// The engine never reads a clock. Its owner passes a monotonic time (a Duration since a base
// instant fixed at start-up) and the wall time in Unix ms to every timed operation, and calls it
// under its own mutex: the engine is not synchronised itself.
//
//   SessionEngine engine = SessionEngine::with_history(store_history);
//   engine.start(identity, observed, now, wall_ms);   // expected<void, string>
//   engine.tick(observed, now, wall_ms);              // ends it as process_exited when gone
//   engine.stop(EndReason::UserStopped, now, wall_ms);
//   auto records = engine.take_finished();            // then persist them with the checkpoint
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "session-core/records.hpp"

namespace corvane::session_core {

// A non-negative monotonic duration: whole seconds and nanoseconds below one second.
// Subtraction saturates at zero; time running backwards is never an error.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // Negative durations become zero; nanoseconds above one second carry into secs.
  static Duration from_chrono(std::chrono::nanoseconds d);
  static constexpr Duration seconds(std::uint64_t s) { return Duration{s, 0}; }
  // Saturates at the largest nanoseconds count.
  std::chrono::nanoseconds to_chrono() const;
  // Whole milliseconds, truncated; saturates at UINT64_MAX.
  std::uint64_t whole_millis() const;
  // This minus `earlier`, or zero when `earlier` is later.
  Duration saturating_sub(Duration earlier) const;

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

using MonoInstant = std::chrono::steady_clock::time_point;

// Read-only view of the running session.
struct ActiveSnapshot {
  std::string app_name;
  std::optional<std::string> upload_id;
  std::optional<std::string> title;
  Duration elapsed;         // from the start to the snapshot time, zero if that is earlier
  MonoInstant observed_at;  // the caller's instant, so a view can extrapolate the clock
  std::uint64_t started_at_ms = 0;
  std::uint64_t elapsed_secs = 0;  // whole seconds of `elapsed`

  friend bool operator==(const ActiveSnapshot&, const ActiveSnapshot&) = default;
};

struct Snapshot {
  std::vector<SessionRecord> history;  // newest first
  std::optional<ActiveSnapshot> active;
  std::optional<std::string> notice;  // passed through from the caller

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class SessionEngine {
 public:
  static constexpr std::size_t kHistoryLimit = 200;
  static constexpr std::size_t kTitleLimit = 160;  // Unicode scalar values

  SessionEngine() = default;
  // Takes the history as given (newest first, not cut).
  static SessionEngine with_history(std::vector<SessionRecord> history);

  std::expected<void, std::string> start(const ProcessIdentity& identity,
                                         const std::optional<ProcessIdentity>& observed,
                                         Duration now, std::uint64_t wall_ms);
  void tick(const std::optional<ProcessIdentity>& observed, Duration now, std::uint64_t wall_ms);
  // true when a session was running and is now recorded.
  bool stop(EndReason reason, Duration now, std::uint64_t wall_ms);
  // Ends the running session as of its latest tick; true when one was running.
  bool interrupt();
  // The record the running session would leave if the companion vanished now.
  std::optional<SessionRecord> checkpoint() const;
  bool observation_gap(Duration now, std::uint64_t wall_ms, Duration max_gap) const;

  void set_title(std::string_view title, TitleSource source);
  void set_id(std::string id);

  std::optional<ActiveSnapshot> active_snapshot(Duration now, MonoInstant observed_at) const;
  Snapshot snapshot(Duration now, MonoInstant observed_at, std::optional<std::string> notice) const;

  // Puts records taken earlier back ahead of those that finished since.
  void restore_finished(std::vector<SessionRecord> records);
  void replace_history(std::vector<SessionRecord> history);
  // Moves the finished records out, leaving the list empty.
  std::vector<SessionRecord> take_finished();

  const std::vector<SessionRecord>& history() const { return history_; }
  const std::vector<SessionRecord>& finished() const { return finished_; }
  bool is_tracking() const { return active_.has_value(); }
  // The running session's process.
  std::optional<ProcessIdentity> running() const {
    return active_ ? std::optional<ProcessIdentity>(active_->identity) : std::nullopt;
  }

 private:
  struct Active {
    ProcessIdentity identity;
    std::optional<std::string> upload_id;
    std::optional<std::string> title;
    Duration started;
    Duration last_observed;
    std::uint64_t started_wall_ms = 0;
    std::uint64_t elapsed_secs = 0;
    std::uint64_t last_wall_ms = 0;
    std::optional<TitleSource> title_source;
  };

  void append(SessionRecord record);

  std::vector<SessionRecord> history_;
  std::vector<SessionRecord> finished_;
  std::optional<Active> active_;
};

}  // namespace corvane::session_core
