/*
 * Does the duration arithmetic and drives one session through its life. A start fills the active
 * slot, ticks refresh its last-seen values, and a stop, a failed identity check or an interrupt
 * empties it into a record. That record goes into both the finished list, which waits to be taken,
 * and the capped history. Elapsed time comes from the monotonic clock alone; wall times only stamp
 * the record, so the two can disagree.
 */
#include "session-core/engine.hpp"

#include <limits>
#include <utility>

#include "platform/common/unicode.hpp"

namespace corvane::session_core {

namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

}  // namespace

// Duration

Duration Duration::from_chrono(std::chrono::nanoseconds d) {
  // Leaving early here keeps a negative count from becoming a huge unsigned value in the cast
  // below.
  if (d.count() <= 0) return {};
  auto count = static_cast<std::uint64_t>(d.count());
  return Duration{count / kNanosPerSec, static_cast<std::uint32_t>(count % kNanosPerSec)};
}

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing the limit avoids overflowing the product: with zero nanos, 9223372036 secs still fits
  // and 9223372037 saturates.
  if (secs > (kMax - nanos) / kNanosPerSec) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * kNanosPerSec + nanos));
}

std::uint64_t Duration::whole_millis() const {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t extra = nanos / 1'000'000;
  if (secs > (kMax - extra) / 1000) return kMax;
  return secs * 1000 + extra;
}

Duration Duration::saturating_sub(Duration earlier) const {
  if (*this <= earlier) return {};
  Duration out{secs - earlier.secs, nanos};
  // Borrows a second: 5 s 200 ns minus 3 s 700 ns gives 1 s 999999500 ns. The check above ensures
  // secs differ by at least one here, so the decrement cannot wrap.
  if (nanos < earlier.nanos) {
    out.secs -= 1;
    out.nanos = nanos + kNanosPerSec - earlier.nanos;
  } else {
    out.nanos = nanos - earlier.nanos;
  }
  return out;
}

// SessionEngine

SessionEngine SessionEngine::with_history(std::vector<SessionRecord> history) {
  SessionEngine engine;
  engine.history_ = std::move(history);
  return engine;
}

std::expected<void, std::string> SessionEngine::start(
    const ProcessIdentity& identity, const std::optional<ProcessIdentity>& observed, Duration now,
    std::uint64_t wall_ms) {
  if (active_) {
    return std::unexpected("A session is already running. Stop it before selecting another app.");
  }
  // A zero start time or blank name is refused even when the observation matches it.
  if (identity.start_time == 0 || common::unicode::trim(identity.name).empty() || !observed ||
      !(*observed == identity)) {
    return std::unexpected("That process is no longer available. Refresh and choose it again.");
  }
  Active a;
  a.identity = identity;
  a.started = now;
  a.last_observed = now;
  a.started_wall_ms = wall_ms;
  a.last_wall_ms = wall_ms;
  active_ = std::move(a);
  return {};
}

void SessionEngine::tick(const std::optional<ProcessIdentity>& observed, Duration now,
                         std::uint64_t wall_ms) {
  if (!active_) return;
  // Updated before the identity check, so a record ended here carries this tick's values.
  active_->elapsed_secs = now.saturating_sub(active_->started).secs;
  active_->last_wall_ms = wall_ms;
  active_->last_observed = now;
  // A different identity ends the session just as an absent one does.
  if (observed && *observed == active_->identity) return;
  stop(EndReason::ProcessExited, now, wall_ms);
}

bool SessionEngine::stop(EndReason reason, Duration now, std::uint64_t wall_ms) {
  if (!active_) return false;
  Active a = std::move(*active_);
  // Moving out of an optional leaves it engaged, so the slot is cleared explicitly.
  active_.reset();
  SessionRecord record;
  record.app_name = std::move(a.identity.name);
  record.upload_id = std::move(a.upload_id);
  record.title = std::move(a.title);
  record.title_source = a.title_source;
  record.started_at_ms = a.started_wall_ms;
  record.ended_at_ms = wall_ms;
  record.elapsed_secs = now.saturating_sub(a.started).secs;
  record.end_reason = reason;
  append(std::move(record));
  return true;
}

// Copies the values of the latest tick and leaves the session running. Before the first tick,
// elapsed is zero and the end equals the start.
std::optional<SessionRecord> SessionEngine::checkpoint() const {
  if (!active_) return std::nullopt;
  SessionRecord record;
  record.app_name = active_->identity.name;
  record.upload_id = active_->upload_id;
  record.title = active_->title;
  record.title_source = active_->title_source;
  record.started_at_ms = active_->started_wall_ms;
  record.ended_at_ms = active_->last_wall_ms;
  record.elapsed_secs = active_->elapsed_secs;
  record.end_reason = EndReason::Interrupted;
  return record;
}

bool SessionEngine::interrupt() {
  // Built before the reset, which would discard its source. Time since the latest tick is not
  // counted.
  auto record = checkpoint();
  if (!record) return false;
  active_.reset();
  append(std::move(*record));
  return true;
}

// Must be asked before tick, which overwrites both last-seen values. A gap equal to max_gap does
// not count.
bool SessionEngine::observation_gap(Duration now, std::uint64_t wall_ms, Duration max_gap) const {
  if (!active_) return false;
  if (now.saturating_sub(active_->last_observed) > max_gap) return true;
  std::uint64_t last = active_->last_wall_ms;
  // Wall time may jump either way: from 10000 back to 4000 is a gap of 6000 ms, over a 5 s limit.
  std::uint64_t wall_gap = wall_ms >= last ? wall_ms - last : last - wall_ms;
  return wall_gap > max_gap.whole_millis();
}

void SessionEngine::set_title(std::string_view title, TitleSource source) {
  std::string_view trimmed = common::unicode::trim(title);
  // A blank title leaves the earlier title and source in place.
  if (!active_ || trimmed.empty()) return;
  active_->title = std::string(common::unicode::truncate_scalars(trimmed, kTitleLimit));
  active_->title_source = source;
}

void SessionEngine::set_id(std::string id) {
  // The first id holds for the whole session; later ones are ignored.
  if (active_ && !active_->upload_id) active_->upload_id = std::move(id);
}

std::optional<ActiveSnapshot> SessionEngine::active_snapshot(Duration now,
                                                             MonoInstant observed_at) const {
  if (!active_) return std::nullopt;
  ActiveSnapshot s;
  s.app_name = active_->identity.name;
  s.upload_id = active_->upload_id;
  s.title = active_->title;
  // Computed from the caller's time, so it can be ahead of the value the latest tick stored.
  s.elapsed = now.saturating_sub(active_->started);
  s.observed_at = observed_at;
  s.started_at_ms = active_->started_wall_ms;
  s.elapsed_secs = s.elapsed.secs;
  return s;
}

Snapshot SessionEngine::snapshot(Duration now, MonoInstant observed_at,
                                 std::optional<std::string> notice) const {
  return Snapshot{history_, active_snapshot(now, observed_at), std::move(notice)};
}

void SessionEngine::restore_finished(std::vector<SessionRecord> records) {
  // With A and B returned and C finished since, the list becomes A, B, C. History is untouched.
  records.insert(records.end(), std::make_move_iterator(finished_.begin()),
                 std::make_move_iterator(finished_.end()));
  finished_ = std::move(records);
}

void SessionEngine::replace_history(std::vector<SessionRecord> history) {
  history_ = std::move(history);
}

std::vector<SessionRecord> SessionEngine::take_finished() {
  return std::exchange(finished_, {});
}

void SessionEngine::append(SessionRecord record) {
  finished_.push_back(record);
  history_.insert(history_.begin(), std::move(record));
  // Newest records sit at the front, so resizing drops the oldest. The finished list has no such
  // limit.
  if (history_.size() > kHistoryLimit) history_.resize(kHistoryLimit);
}

}  // namespace corvane::session_core
