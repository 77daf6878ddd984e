// The wide stage's backend data: the global standings and the user's validated workouts, with a
// per-account admission throttle and short retries while the account is not projected yet.
#include <algorithm>
#include <chrono>

#include "native-app/host/calendar.hpp"
#include "native-app/host/stage_loading.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/auth/service.hpp"
#include "native-core/backend/leaderboard.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

constexpr char kLoadingStandings[] = "Loading public standings…";
constexpr char kLoadingWorkouts[] = "Loading validated workouts…";
constexpr char kLoadingOlderWorkouts[] = "Loading older validated workouts…";
constexpr char kNoWorkouts[] = "No validated workouts yet.";
constexpr char kNoOlderWorkouts[] = "No older validated workouts.";
constexpr char kWorkoutsAccountChanged[] = "Account changed while workouts were loading. Retry.";
// Bounds consecutive retries while the account's generation lags behind; the count returns to zero
// only when a load is admitted.
constexpr std::uint8_t kMaxStageRetries = 3;
constexpr auto kIdentityRetryDelay = 5s;
// Added to each retry delay so the retry lands after the interval has passed; one that woke
// slightly early would still be refused.
constexpr auto kRetrySlack = 50ms;
constexpr auto kSettledInterval = 300s;
constexpr auto kForcedInterval = 5s;
constexpr auto kDefaultInterval = 30s;
// Must not be shorter than the longest interval, here 300 s, or admitting one account could forget
// another whose wait is still running.
constexpr auto kAdmissionLifetime = 300s;

// Parameters are taken by value because the spawned coroutine outlives the call that started it.
// The generation is read after the sleep, so the command carries the one current when it is sent.
runtime::Task<void> retry_stage(runtime::Duration delay, std::shared_ptr<std::atomic<bool>> pending,
                                std::shared_ptr<Core> core, LaneSender lane) {
  co_await runtime::sleep(delay);
  // Cleared before the send, so the refresh this command causes can schedule a further retry.
  pending->store(false);
  Command retry = Command::Action{model::HostAction::RefreshStage{false}, core->generation.load()};
  const bool sent = co_await lane.send(std::move(retry));
  (void)sent;
}

}  // namespace

// A refusal leaves the map untouched, so repeated requests do not extend the wait. With a 30 s
// interval, a request 29 s after the last admission is refused and one at exactly 30 s passes.
bool admit_stage_load(std::map<Identity, common::MonoInstant>& admissions, Identity key,
                      common::MonoInstant now, runtime::Duration interval) {
  if (const auto found = admissions.find(key); found != admissions.end()) {
    if (now - found->second < interval) return false;
  }
  std::erase_if(admissions, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >=
           kAdmissionLifetime;
  });
  admissions.insert_or_assign(std::move(key), now);
  return true;
}

bool stage_load_obsolete(const Identity& key, std::uint64_t generation,
                         const std::optional<StageInFlight>& in_flight) {
  return !in_flight || in_flight->key != key || in_flight->generation != generation;
}

std::vector<model::Workout> project_workouts(const std::vector<auth::fitness::Workout>& workouts) {
  std::vector<model::Workout> out;
  out.reserve(workouts.size());
  for (const auto& w : workouts) {
    model::Workout projected;
    projected.id = w.workout_uuid;
    // The date comes from the start alone: a workout from 23:40 to 00:25 is listed under the day
    // it began.
    projected.date = calendar::local_date(w.workout_start_ts);
    projected.time_range = calendar::local_time(w.workout_start_ts) + "\u2013" +
                           calendar::local_time(w.workout_end_ts);
    projected.kind = w.workout_type;
    projected.duration_minutes = w.workout_duration_minutes;
    projected.overlap_minutes = w.total_overlap_minutes;
    projected.started_ms = w.workout_start_ts;
    projected.ended_ms = w.workout_end_ts;
    projected.matches = w.total_matches;
    out.push_back(std::move(projected));
  }
  return out;
}

void Worker::retry_stage_after(runtime::Duration delay) {
  // At most one retry is outstanding; while one waits, further requests are dropped, even those
  // asking for a shorter delay.
  if (retry_pending->exchange(true)) return;
  core->runtime->spawn(retry_stage(delay + kRetrySlack, retry_pending, core, command_sender));
}

// Settles which account is current, applies the throttle, then loads the standings and queues the
// workouts as a separate step.
runtime::Task<void> Worker::refresh_stage(bool force) {
  history_wanted = true;
  co_await refresh_local_for_generation(core->generation.load());
  // Compared after the await, since the generation can move while suspended. A mismatch schedules
  // up to three retries, each about 5 s later, and then gives up until another request arrives.
  if (core->generation.load() != identity_generation) {
    if (stage_retries < kMaxStageRetries) {
      ++stage_retries;
      retry_stage_after(kIdentityRetryDelay);
    }
    co_return;
  }
  if (!account_identity) co_return;
  // Only a load for the same account and generation blocks this one. An outdated record is
  // overwritten below, and its queued workouts step is then ignored because its sequence no longer
  // matches.
  if (stage_in_flight &&
      !stage_load_obsolete(*account_identity, identity_generation, stage_in_flight)) {
    co_return;
  }
  const common::MonoInstant now = core->clock->monotonic();
  std::optional<common::MonoInstant> previous;
  if (const auto found = stage_admissions.find(*account_identity);
      found != stage_admissions.end()) {
    previous = found->second;
  }
  // Settled data takes precedence over `force`: even a forced refresh then waits out 300 s.
  // Otherwise a forced one waits 5 s and a plain one 30 s, which also applies when the model lock
  // fails.
  runtime::Duration interval = kDefaultInterval;
  bool workouts_unavailable = false;
  if (auto guard = core->model.lock()) {
    const model::AppModel& m = **guard;
    if (m.workouts.settled() && m.leaderboard.settled()) {
      interval = kSettledInterval;
    } else if (force) {
      interval = kForcedInterval;
    }
    workouts_unavailable = m.workouts.is(model::LoadKind::Unavailable);
  }
  if (!admit_stage_load(stage_admissions, *account_identity, now, interval)) {
    // A refused request is normally dropped, but unavailable workouts get a retry for the rest of
    // the interval: admitted 12 s ago with a 30 s interval, it runs in 18 s plus the slack.
    if (workouts_unavailable && previous) {
      retry_stage_after(std::max(runtime::Duration::zero(), interval - (now - *previous)));
    }
    co_return;
  }
  stage_retries = 0;
  ++stage_sequence;
  // Recorded before the loads are awaited, so a refresh arriving meanwhile can see that one is
  // running.
  stage_in_flight = StageInFlight{*account_identity, stage_sequence, identity_generation};
  const std::uint64_t sequence = stage_sequence;
  co_await refresh_leaderboard(0);
  co_await queue_stage_workouts(sequence);
}

runtime::Task<void> Worker::queue_stage_workouts(std::uint64_t sequence) {
  const auto queued = command_sender.try_send(Command::StageWorkouts{sequence});
  // A full lane runs the load here instead of losing it; otherwise the in-flight record would stay
  // set and block later refreshes for the same account and generation.
  if (queued == runtime::SendResult::full) co_await stage_workouts(sequence);
}

runtime::Task<void> Worker::stage_workouts(std::uint64_t sequence) {
  // A stale step must leave the record alone because it belongs to a newer load: if step 4 arrives
  // after load 5 was recorded, it does nothing.
  if (!stage_in_flight || stage_in_flight->sequence != sequence) co_return;
  // If the account or generation has changed, the load is skipped but the record is still cleared
  // below.
  if (account_identity == stage_in_flight->key &&
      core->generation.load() == stage_in_flight->generation) {
    co_await refresh_workouts(std::nullopt, false);
  }
  stage_in_flight.reset();
}

runtime::Task<void> Worker::refresh_leaderboard(std::uint8_t metric) {
  if (!visible()) co_return;
  using Board = model::LoadState<model::Leaderboard>;
  update([](model::AppModel& m) { m.leaderboard = Board::loading(kLoadingStandings); });
  co_await start_settles();
  std::expected<leaderboard::Board, std::string> board = std::unexpected(std::string());
  const auto network = core->services.ensure_network();
  if (!network) {
    board = std::unexpected(network.error());
  } else {
    const auto which = metric == 0 ? leaderboard::Metric::Minutes : leaderboard::Metric::Steps;
    board = co_await leaderboard::get_public_leaderboard(core->services.api(), which);
  }
  if (!board) {
    update([&](model::AppModel& m) { m.leaderboard = Board::failed(board.error()); });
    co_return;
  }
  std::optional<std::string> own;
  // The account may have changed during the request, so its game identity is passed on only while
  // it belongs to the current generation; otherwise the board is projected without one.
  if (account_identity && core->generation.load() == identity_generation) {
    own = account_identity->game;
  }
  const std::uint64_t generation = core->generation.load();
  model::Leaderboard projected = project_leaderboard(std::move(*board), metric, own);
  update_if_generation(
      generation, [&](model::AppModel& m) { m.leaderboard = Board::ready(std::move(projected)); });
  load_board_artwork();
}

// Without a cursor this asks for the first page and replaces the list; with `older` the new page
// is appended to what is shown. User and generation are captured before the first await, and later
// results are checked against them.
runtime::Task<void> Worker::refresh_workouts(std::optional<std::uint64_t> cursor, bool older) {
  if (!visible()) co_return;
  using Workouts = model::LoadState<model::WorkoutHistory>;
  if (!account_identity) {
    update([](model::AppModel& m) {
      m.workouts = Workouts::unavailable(std::string(kSignInForWorkouts));
    });
    co_return;
  }
  const std::string user = account_identity->user;
  const std::uint64_t generation = core->generation.load();
  if (generation != identity_generation) co_return;
  // Copied before the loading state below replaces the history, or the older page would have
  // nothing to append to.
  std::vector<model::Workout> shown;
  if (older) {
    if (auto guard = core->model.lock()) {
      if (const auto* history = (**guard).workouts.value()) shown = history->workouts;
    }
  }
  const bool loading = update_if_generation(generation, [&](model::AppModel& m) {
    m.workouts = Workouts::loading(older ? kLoadingOlderWorkouts : kLoadingWorkouts);
  });
  if (!loading) co_return;
  const auto fail = [&](const std::string& text) {
    update_if_generation(generation,
                         [&](model::AppModel& m) { m.workouts = Workouts::failed(text); });
  };
  co_await start_settles();
  const auto network = core->services.ensure_network();
  if (!network) {
    fail(network.error());
    co_return;
  }
  const auth::FitnessResult page = co_await core->services.auth().fitness(cursor);
  if (!page) {
    fail(page.error());
    co_return;
  }
  // The answer names the account it belongs to; a sign-in change during the request must not put
  // another account's workouts into this list.
  if (page->id != user) {
    fail(kWorkoutsAccountChanged);
    co_return;
  }
  for (auto& workout : project_workouts(page->page.workouts)) shown.push_back(std::move(workout));
  const std::uint64_t now = now_ms();
  update_if_generation(generation, [&](model::AppModel& m) {
    // Tests the combined list, not the page: with 20 workouts held, an empty older page still
    // publishes those 20 with the new cursor.
    if (shown.empty()) {
      m.workouts = Workouts::empty(older ? kNoOlderWorkouts : kNoWorkouts);
    } else {
      m.workouts = Workouts::ready(model::WorkoutHistory{page->page.next_cursor, std::move(shown)});
    }
    m.week = calendar::week(m, now);
  });
}

}  // namespace corvane::host
