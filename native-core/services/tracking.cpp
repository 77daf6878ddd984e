/*
 * Times one session at a time and keeps the store in step with it. A tick rereads the watched
 * processes, passes the running one to the engine, forgets those that are gone, then starts or
 * switches to a recognised one. Changes go from the engine through `save` to the store; after a
 * failed write the finished records return to the engine and `persist_error` keeps supervision on,
 * so that later ticks retry. Sleep and quit set their flag before their last write, which makes
 * the supervision update in `save` turn ticking off.
 */
#include "native-core/services/tracking.hpp"

#include <algorithm>

#include "native-core/backend/operations.hpp"
#include "native-core/storage/local_store.hpp"
#include "platform/common/random.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::services {

namespace {

using operations::Observation;
using operations::Operation;
using operations::Outcome;

// An observation that records only when `record` holds.
Observation observation(Operation operation, bool record) {
  return record ? Observation(operation) : Observation(operation, nullptr);
}

}  // namespace

Companion Companion::create(Parts parts) {
  // Copied out first because two members below need it. The clock is likewise read for `base`
  // before the probes are moved; braced initialisers run in the order written.
  auto store = parts.store;
  Companion c{
      .engine = std::move(parts.engine),
      .automatic = {},
      .processes = {},
      .persist_error = std::nullopt,
      .store_error = std::move(parts.store_error),
      .focus = {},
      .account = std::nullopt,
      .last_checkpoint = std::nullopt,
      .base = parts.probes.clock->monotonic(),
      .store = store,
      .uploads = session_uploads::Uploads(store),
      .upload_trigger = std::move(parts.upload_trigger),
      .changes = std::move(parts.changes),
      .supervision = std::move(parts.supervision),
      .history_lock = std::move(parts.history_lock),
      .probes = std::move(parts.probes),
      .last_write_wait = parts.last_write_wait,
  };
  c.automatic.history_available = !parts.load_error.has_value();
  c.automatic.load_error = std::move(parts.load_error);
  return c;
}

// The engine gets times as offsets from the companion's creation on the monotonic clock, so
// changing the wall clock does not alter a session's length.
Duration Companion::since_base() const {
  return Duration::from_chrono(probes.clock->monotonic() - base);
}

std::uint64_t Companion::now_ms() const {
  return probes.clock->wall_ms();
}

void Companion::signal_change() {
  if (changes) changes->send(Signal{});
}

void Companion::signal_upload() {
  if (upload_trigger) upload_trigger->send(Signal{});
}

// A failed save keeps ticks running even with no game about, because the tick is what retries it.
// With a store error `save` writes nothing, so there is no retry to stay awake for.
bool Companion::supervised() const {
  if (quitting || asleep) return false;
  return engine.is_tracking() || !automatic.recognised.empty() || !automatic.stopped.empty() ||
         (persist_error && !store_error);
}

void Companion::update_supervision() {
  if (!supervision) return;
  const bool value = supervised();
  // Receivers are notified if the value really changes, so calling this after each save costs them
  // nothing.
  supervision->send_if_modified([value](bool& current) {
    if (current == value) return false;
    current = value;
    return true;
  });
}

void Companion::refresh_processes(const std::vector<std::uint32_t>& pids, bool replace) {
  if (replace) processes.clear();
  for (std::uint32_t pid : pids) {
    auto identity = probes.process ? probes.process(pid) : std::nullopt;
    if (identity) {
      processes.insert_or_assign(pid, std::move(*identity));
    } else {
      // A pid that can no longer be read must lose its old entry, or `observed` would go on
      // reporting the dead process.
      processes.erase(pid);
    }
  }
}

std::optional<ProcessIdentity> Companion::observed(std::uint32_t pid) const {
  auto found = processes.find(pid);
  if (found == processes.end()) return std::nullopt;
  const ProcessIdentity& p = found->second;
  // Without a start time or a name the process cannot be identified, so it counts as gone.
  if (p.start_time == 0 || common::unicode::trim(p.name).empty()) return std::nullopt;
  ProcessIdentity identity = p;
  identity.name = common::unicode::lossy_utf8(p.name);
  return identity;
}

void Companion::tick() {
  if (quitting || asleep) return;
  if (engine.observation_gap(since_base(), now_ms(), kMaxObservationGap)) {
    // The machine slept without telling us: end the session where it was last seen.
    prepare_for_sleep();
    // This calls tick again, now without the session that was just interrupted, so a game still
    // running can start a new one in the same round.
    resume_from_sleep();
    return;
  }
  const automatic::View before = automatic.snapshot(engine.is_tracking(), storage_problem());

  std::vector<std::uint32_t> pids;
  if (auto r = running()) pids.push_back(r->pid);
  for (const auto& p : automatic.recognised) pids.push_back(p.pid);
  for (const auto& p : automatic.stopped) pids.push_back(p.pid);
  // A running game is usually in the recognised list as well. Pids 40, 12, 40 become 12, 40, and
  // each is read once.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  if (!pids.empty()) refresh_processes(pids, true);

  if (auto r = running()) {
    auto seen = observed(r->pid);
    // Decided before the engine's tick so that the measurement covers it. A different process
    // under the same pid ends the session just as a missing one does.
    const bool ends = !seen || !(*seen == *r);
    Observation stop = observation(Operation::TrackingStop, ends);
    engine.tick(seen, since_base(), now_ms());
    if (!engine.is_tracking()) {
      stop.finish(Outcome::Success);
      // Saved before the upload signal, so that a share it wakes can find the session in the
      // store.
      persist();
      signal_upload();
    }
  } else if (persist_error && !store_error) {
    persist();
  }
  if (!engine.is_tracking()) automatic.auto_started = false;

  auto still_running = [this](const ProcessIdentity& p) {
    auto seen = observed(p.pid);
    return seen && *seen == p;
  };
  // A stopped game is forgotten once its process ends, so launching it again can start a session.
  // Both lists must be cleaned before auto_start chooses from them.
  std::erase_if(automatic.stopped, [&](const auto& p) { return !still_running(p); });
  std::erase_if(automatic.recognised, [&](const auto& p) { return !still_running(p); });

  auto_start();

  auto foreground = probes.foreground_pid ? probes.foreground_pid() : std::nullopt;
  // True asks for a switch of focus: the old session ends as switched and is saved before
  // auto_start picks the next game.
  if (focus.observe(automatic, running(), foreground, since_base())) {
    if (engine.stop(EndReason::Switched, since_base(), now_ms())) {
      automatic.auto_started = false;
      persist();
      signal_upload();
      auto_start();
    }
  }
  update_supervision();
  if (automatic.snapshot(engine.is_tracking(), storage_problem()) != before) signal_change();
}

void Companion::auto_start() {
  if (quitting || asleep || engine.is_tracking() || store_error) return;
  auto foreground = probes.foreground_pid ? probes.foreground_pid() : std::nullopt;
  auto chosen = automatic.choose(foreground);
  if (!chosen) return;
  // Read again just before starting, as the chosen process may have exited since the list was
  // made.
  refresh_processes({chosen->pid}, false);
  auto seen = observed(chosen->pid);
  auto started = operations::measure(Operation::TrackingStart, [&] {
    return engine.start(*chosen, seen, since_base(), now_ms());
  });
  if (!started) return;
  // The id and title are set before `persist`, so the first checkpoint already carries them.
  name_active(*chosen);
  automatic.auto_started = true;
  persist();
}

void Companion::name_active(const ProcessIdentity& identity) {
  if (auto id = common::uuid_v4()) engine.set_id(std::move(*id));
  if (!probes.title) return;
  if (auto title = probes.title(identity)) engine.set_title(title->text, title->source);
}

void Companion::persist() {
  (void)save(local_store::kBusyWait);
}

std::expected<void, local_store::WriteFailure> Companion::save(std::chrono::milliseconds wait) {
  if (store_error) return {};
  // This empties the engine's queue, so a failed write must put the records back.
  std::vector<SessionRecord> finished = engine.take_finished();
  std::optional<SessionRecord> checkpoint = engine.checkpoint();
  // Skips the write if nothing has changed since the last successful one. Before the first write
  // `last_checkpoint` is empty, so even an empty checkpoint is written once.
  if (finished.empty() && !persist_error && last_checkpoint && *last_checkpoint == checkpoint) {
    update_supervision();
    return {};
  }
  auto written = operations::measure(Operation::TrackingPersist, [&] {
    return store->record_sessions(checkpoint, finished, wait);
  });
  if (written) {
    last_checkpoint = std::move(checkpoint);
    persist_error.reset();
    if (!finished.empty()) refresh_history(now_ms());
  } else {
    // Nothing finished is dropped: the records wait, in order, for the next write.
    engine.restore_finished(std::move(finished));
    persist_error = written.error().text;
  }
  update_supervision();
  signal_change();
  return written;
}

void Companion::refresh_history(std::uint64_t now) {
  const std::optional<std::string> before = persist_error;
  // A failed prune is reported like a failed save. A failed history read leaves the engine's
  // earlier history in place.
  if (auto pruned = store->prune(now); !pruned) persist_error = std::move(pruned.error());
  if (auto history = store->history()) engine.replace_history(std::move(*history));
  if (persist_error != before) {
    update_supervision();
    signal_change();
  }
}

void Companion::stop_by_user() {
  Observation stop(Operation::TrackingStop);
  const bool was_running = engine.is_tracking();
  if (auto r = running()) {
    refresh_processes({r->pid}, false);
    auto seen = observed(r->pid);
    // If the machine slept since the last observation, the session is interrupted first, so the
    // tick below does not count the sleep as play.
    if (engine.observation_gap(since_base(), now_ms(), kMaxObservationGap)) engine.interrupt();
    engine.tick(seen, since_base(), now_ms());
    // Still running, so it is remembered as stopped; otherwise the next tick could start it again.
    if (seen && *seen == *r && !automatic.is_stopped(*r)) automatic.stopped.push_back(*r);
  }
  engine.stop(EndReason::UserStopped, since_base(), now_ms());
  stop.finish(was_running ? Outcome::Success : Outcome::Unavailable);
  automatic.auto_started = false;
  persist();
  if (was_running) signal_upload();
}

std::expected<void, std::string> Companion::ensure_running() const {
  if (quitting) return std::unexpected(std::string(kShuttingDown));
  if (asleep) return std::unexpected(std::string(kAsleep));
  return {};
}

void Companion::prepare_for_sleep() {
  if (quitting || asleep) return;
  asleep = true;
  focus.candidate.reset();
  automatic.auto_started = false;
  const bool interrupted = engine.interrupt();
  persist();
  if (interrupted) signal_upload();
}

bool Companion::resume_from_sleep() {
  if (!asleep || quitting) return false;
  // Must be cleared before the tick, which returns at once while asleep.
  asleep = false;
  tick();
  signal_change();
  return true;
}

QuitWrite Companion::quit() {
  if (quitting) return {};
  quitting = true;
  Observation stop(Operation::TrackingStop);
  const bool was_running = engine.is_tracking();
  // Records that earlier writes could not save wait in order ahead of the running session's end.
  const std::size_t waiting = engine.finished().size();
  if (engine.observation_gap(since_base(), now_ms(), kMaxObservationGap)) engine.interrupt();
  engine.stop(EndReason::CompanionClosed, since_base(), now_ms());
  stop.finish(was_running ? Outcome::Success : Outcome::Unavailable);
  // Must be worked out before `save` takes the queue. With 2 records waiting, 3 now means the
  // running session's end was added; still 2 means none was running.
  const bool session_end = engine.finished().size() > waiting;
  // No later write retries this one: it waits longer for a store another program holds.
  auto written = save(last_write_wait);
  if (written) return {};
  return std::unexpected(UnsavedQuit{std::move(written.error()), session_end, waiting});
}

ServicesSnapshot Companion::snapshot() const {
  std::optional<std::string> notice = store_error ? store_error : persist_error;
  const bool problem = notice.has_value();
  // `problem` is taken before `notice` is moved away, and `s.active` is tested below before it is
  // moved into the result.
  session_core::Snapshot s =
      engine.snapshot(since_base(), probes.clock->monotonic(), std::move(notice));
  automatic::View view = automatic.snapshot(s.active.has_value(), problem);
  return ServicesSnapshot{std::move(s.history),   std::move(s.active), std::move(s.notice),
                          std::move(view.detail), view.status,         view.history_available,
                          view.automatic};
}

ServicesSnapshot Companion::tracking_snapshot() const {
  std::optional<std::string> notice = store_error ? store_error : persist_error;
  auto active = engine.active_snapshot(since_base(), probes.clock->monotonic());
  automatic::View view = automatic.snapshot(active.has_value(), notice.has_value());
  return ServicesSnapshot{{},          std::move(active),      std::move(notice), view.detail,
                          view.status, view.history_available, view.automatic};
}

}  // namespace corvane::services
