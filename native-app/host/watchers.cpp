/*
 * Runs the host's background waits as coroutines: each loop races several feeds or timers, checks
 * which ended and then acts. The device watchers and the step bridge compare the account epoch
 * with the device's owner, so one account's device is not left to another. The services watcher
 * and the restoration observer touch no model themselves but send commands to the worker's lanes.
 * The loops hold devices weakly and lock them only briefly, and they end when a feed closes or the
 * device is gone.
 */
#include "native-app/host/watchers.hpp"

#include <chrono>
#include <vector>

#include "native-core/devices/heart_rate/heart_rate.hpp"
#include "native-core/devices/walking_pad/walking_pad.hpp"
#include "native-core/devices/wow_bridge.hpp"
#include "platform/common/log.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/settled.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

constexpr char kRestorationSlow[] =
    "Account restoration is taking longer than expected. Reopen the window to retry.";
// 120 polls, 250 ms apart, give the restoration 30 seconds before it is reported as slow.
constexpr int kRestorationPolls = 120;
constexpr auto kRestorationPollEvery = 250ms;
constexpr auto kSessionRefreshEvery = 60s;

// The flag is set only after the branch has finished, so a branch cancelled in the race leaves its
// entry false. The vector is shared because the branches and the waiter all use it.
runtime::Task<void> note_end(runtime::Task<void> branch, std::shared_ptr<std::vector<bool>> ended,
                             std::size_t index) {
  co_await std::move(branch);
  (*ended)[index] = true;
}

// Ends as soon as one of the branches ends; the others are cancelled.
runtime::Task<void> any_end(std::vector<runtime::Task<void>> branches) {
  // Folds the list into nested two-way races: for [a, b, c] it races c against any_end([a, b]),
  // which races b against a. The list must not be empty, since back() is taken before any check.
  runtime::Task<void> last = std::move(branches.back());
  branches.pop_back();
  if (branches.empty()) {
    co_await std::move(last);
    co_return;
  }
  runtime::Task<void> rest = any_end(std::move(branches));
  auto race = runtime::first_of(std::move(rest), std::move(last));
  co_await std::move(race);
}

// Waits for the first of several branches; says which ended.
runtime::Task<std::vector<bool>> first_to_end(std::vector<runtime::Task<void>> branches) {
  // Entry i of the result belongs to branches[i], so callers rely on the order in which they
  // pushed the branches. They test each index they care about, as more than one branch may have
  // ended.
  auto ended = std::make_shared<std::vector<bool>>(branches.size(), false);
  std::vector<runtime::Task<void>> noted;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    noted.push_back(note_end(std::move(branches[i]), ended, i));
  }
  runtime::Task<void> any = any_end(std::move(noted));
  co_await std::move(any);
  co_return *ended;
}

// One branch of a wait on several feeds: records whether the feed is still open.
template <class T>
runtime::Task<void> next_change(std::shared_ptr<runtime::WatchReceiver<T>> feed,
                                std::shared_ptr<bool> open) {
  // If this branch is cancelled, `*open` keeps the true it was created with. Callers therefore
  // read it together with the branch's fired flag.
  const bool still_open = co_await feed->changed();
  *open = still_open;
}

// Shared body of both device watchers. The device is locked only for short stretches and never
// across the wait, so this task does not keep it alive.
template <class Handle>
runtime::Task<void> watch_device(std::weak_ptr<Handle> weak, std::shared_ptr<DeviceOwner> owner,
                                 std::shared_ptr<Core> core) {
  std::shared_ptr<runtime::WatchReceiver<devices::Tick>> ticks;
  {
    auto device = weak.lock();
    if (!device) co_return;
    ticks = std::make_shared<runtime::WatchReceiver<devices::Tick>>(device->subscribe());
  }
  auto accounts = std::make_shared<runtime::WatchReceiver<auth::Changed>>(
      core->services.subscribe_account_changes());
  for (;;) {
    // Fresh flags each round keep the branches of an earlier round from affecting this one.
    auto ticks_open = std::make_shared<bool>(true);
    auto accounts_open = std::make_shared<bool>(true);
    std::vector<runtime::Task<void>> branches;
    branches.push_back(next_change(ticks, ticks_open));
    branches.push_back(next_change(accounts, accounts_open));
    const std::vector<bool> fired = co_await first_to_end(std::move(branches));
    // A closed feed can bring no further change, so the watcher ends instead of spinning on it.
    if ((fired[0] && !*ticks_open) || (fired[1] && !*accounts_open)) co_return;
    auto device = weak.lock();
    if (!device) co_return;
    {
      auto guard = owner->lock();
      if (guard && **guard) {
        const auto epoch = core->services.account_epoch();
        // An epoch that can't be read counts as moved. With owner 4 and current epoch 5, the owner
        // is cleared and the device disconnected; clearing it means the next round finds no owner
        // and does not disconnect again.
        if (!epoch || *epoch != ***guard) {
          **guard = std::nullopt;
          device->disconnect();
        }
      }
    }
    // Drops the strong reference before the next wait, which may last as long as no feed changes.
    device.reset();
    core->wake();
  }
}

// One branch of the bridge's wait: the interval's tick, noting the instant it was due.
runtime::Task<void> tick_of(std::shared_ptr<runtime::Interval> interval,
                            std::shared_ptr<runtime::Instant> due) {
  const runtime::Instant at = co_await interval->tick();
  *due = at;
}

// The beat after the one due at `due`, in the interval's phase; beats already past `now` are
// skipped, as the interval skips the ticks its owner missed.
runtime::Instant beat_after(runtime::Instant due, runtime::Instant now, runtime::Duration period) {
  // The result is later than `now` and keeps the phase of `due`. With due 10, period 5 and now 23,
  // next starts at 15, (23 - 15) / 5 + 1 = 2 periods are added, and the answer is 25. With now
  // exactly 15 it is 20, not 15.
  runtime::Instant next = due + period;
  if (next <= now) next += period * ((now - next) / period + 1);
  return next;
}

runtime::Task<void> wait_for_restoration(std::shared_ptr<Core> core, LaneSender control) {
  // The generation at the start marks the account state this wait belongs to. Once it changes, or
  // an interruption is pending, the observer ends without sending anything.
  const std::uint64_t start = core->generation.load();
  const auto interrupted = [&core, start] {
    return core->pending_interruption.load() != 0 || core->generation.load() != start;
  };
  for (int poll = 0; poll < kRestorationPolls; ++poll) {
    if (interrupted()) co_return;
    const auto account = core->services.account();
    // Asked again because the account read above may straddle a change, and its result would then
    // belong to the old generation.
    if (interrupted()) co_return;
    if (!account) {
      // A failed read ends the wait at once and passes on the service's own error instead of the
      // slow-restoration text.
      Command timed_out = Command::RestorationTimedOut{account.error(), start};
      const bool sent = co_await control.send(std::move(timed_out));
      (void)sent;
      co_return;
    }
    // Any status other than Restoring counts as settled; the worker reads the account itself, so
    // the status is not sent along.
    if (account->status != auth::AccountStatus::Restoring) {
      Command sent_command = Command::ReadAccount{};
      const bool sent = co_await control.send(std::move(sent_command));
      (void)sent;
      co_return;
    }
    co_await runtime::sleep(kRestorationPollEvery);
  }
  // Reached only after all polls found Restoring. The last sleep may have hidden an interruption,
  // so it is checked once more before the timeout is reported.
  if (interrupted()) co_return;
  Command timed_out = Command::RestorationTimedOut{kRestorationSlow, start};
  const bool sent = co_await control.send(std::move(timed_out));
  (void)sent;
}

}  // namespace

runtime::Task<void> watch_heart_rate(std::weak_ptr<heart_rate::HeartRate> device,
                                     std::shared_ptr<DeviceOwner> owner,
                                     std::shared_ptr<Core> core) {
  // A plain function, not a coroutine: it hands back the template's task and keeps the template
  // private to this source.
  return watch_device(std::move(device), std::move(owner), std::move(core));
}

runtime::Task<void> watch_walking_pad(std::weak_ptr<walking_pad::WalkingPad> device,
                                      std::shared_ptr<DeviceOwner> owner,
                                      std::shared_ptr<Core> core) {
  return watch_device(std::move(device), std::move(owner), std::move(core));
}

runtime::Task<void> services_watcher(runtime::WatchReceiver<bool> visibility,
                                     runtime::WatchReceiver<bool> session_active,
                                     runtime::WatchReceiver<services::Signal> changes,
                                     LaneSender main, LaneSender control) {
  auto visible = std::make_shared<runtime::WatchReceiver<bool>>(std::move(visibility));
  auto active = std::make_shared<runtime::WatchReceiver<bool>>(std::move(session_active));
  auto changed = std::make_shared<runtime::WatchReceiver<services::Signal>>(std::move(changes));
  for (;;) {
    // While hidden, only visibility is awaited, so no refresh is sent for a window nobody sees.
    if (!visible->borrow()) {
      const bool open = co_await visible->changed();
      if (!open) co_return;
      continue;
    }
    // Read once per round because it decides whether a fourth branch exists. The test of fired[3]
    // below must use this same value, or it could index past the end.
    const bool session_on_screen = active->borrow();
    auto active_open = std::make_shared<bool>(true);
    auto changed_open = std::make_shared<bool>(true);
    auto visible_open = std::make_shared<bool>(true);
    std::vector<runtime::Task<void>> branches;
    branches.push_back(next_change(active, active_open));
    branches.push_back(next_change(changed, changed_open));
    branches.push_back(next_change(visible, visible_open));
    // The sleep is created anew each round, so every wake restarts the minute: after a services
    // change at 50 s, the timed refresh comes at 110 s, not 60 s.
    if (session_on_screen) branches.push_back(runtime::sleep(kSessionRefreshEvery));
    const std::vector<bool> fired = co_await first_to_end(std::move(branches));
    if ((fired[0] && !*active_open) || (fired[1] && !*changed_open) ||
        (fired[2] && !*visible_open)) {
      co_return;
    }
    if (session_on_screen && fired[3]) {
      Command sent_command = Command::RefreshLocal{};
      const bool sent = co_await main.send(std::move(sent_command));
      if (!sent) co_return;
    }
    // Visibility is read again because the window may have been hidden in the same wake; the
    // change then asks for nothing.
    if (fired[1] && visible->borrow()) {
      // The account read goes to the control lane, which the worker empties before the main lane,
      // so it is served ahead of a refresh still waiting there.
      Command read_command = Command::ReadAccount{};
      const bool read = co_await control.send(std::move(read_command));
      if (!read) co_return;
      Command refreshed_command = Command::RefreshLocal{};
      const bool refreshed = co_await main.send(std::move(refreshed_command));
      if (!refreshed) co_return;
    }
  }
}

void spawn_restoration_observer(std::shared_ptr<Core> core, LaneSender control) {
  // Taken out first because `core` is moved into the task on the next line.
  runtime::Runtime* runtime = core->runtime;
  runtime->spawn(wait_for_restoration(std::move(core), std::move(control)));
}

// ---- step bridge ---------------------------------------------------------------------------

namespace {

constexpr char kBridgeOpenFailed[] =
    "WoW step bridge could not open the generated addon directory.";
constexpr char kBridgeStopped[] = "WoW step bridge stopped after a payload write failure.";
constexpr char kClockUnavailable[] = "System clock is unavailable.";

// Clears the phase and the steps but keeps the other fields. The bridge still needs the generation
// afterwards to detect changes.
walking_pad::Snapshot disconnected(walking_pad::Snapshot snapshot) {
  snapshot.phase = devices::DevicePhase::Disconnected;
  snapshot.steps.reset();
  return snapshot;
}

// The pad's readings belong to the current account only while the owner names its epoch, read
// before and after the check.
bool owned_by(DeviceOwner& owner, const services::NativeServices& services,
              const std::expected<std::uint64_t, std::string>& epoch) {
  if (!epoch) return false;
  {
    auto guard = owner.lock();
    // An owner without an epoch compares unequal to any number, so an unowned pad is refused here
    // as well.
    if (!guard || **guard != *epoch) return false;
  }
  // Catches an account switch during the check: if the epoch was 7, the owner says 7 and this read
  // gives 8, the readings are not published.
  const auto again = services.account_epoch();
  return again && *again == *epoch;
}

// The write as a job for a blocking thread. Time passes between the bridge's decision and the job,
// so it takes a new snapshot and repeats the ownership check instead of trusting the one the loop
// saw.
struct BridgeWrite {
  std::shared_ptr<wow_bridge::Publisher> publisher;
  std::weak_ptr<walking_pad::WalkingPad> pad;
  std::shared_ptr<DeviceOwner> owner;
  services::NativeServices services;
  std::shared_ptr<const common::Clock> clock;
  std::expected<std::uint64_t, std::string> epoch;
  std::uint64_t generation = 0;

  std::expected<void, std::string> operator()() const {
    walking_pad::Snapshot snapshot;
    if (auto device = pad.lock()) snapshot = device->snapshot();
    bool owned = false;
    const auto now_epoch = services.account_epoch();
    if (now_epoch && epoch && *now_epoch == *epoch) {
      auto guard = owner->lock();
      owned = guard && **guard == *now_epoch;
    }
    // A pad that has moved to another generation since the decision is written as disconnected.
    // The loop remembers the old generation, so its next wake sees the new one as a change and
    // writes again.
    if (!owned || snapshot.generation != generation) {
      snapshot = disconnected(std::move(snapshot));
    } else {
      const auto again = services.account_epoch();
      if (!again || *again != *epoch) snapshot = disconnected(std::move(snapshot));
    }
    const common::WallInstant wall = clock->wall();
    // A wall time before the clock's zero point is an error, and the loop below stops on any
    // failed write.
    if (wall < common::WallInstant{}) return std::unexpected(std::string(kClockUnavailable));
    return publisher->publish(snapshot, clock->unix_seconds());
  }
};

}  // namespace

runtime::Task<void> run_step_bridge(std::filesystem::path addon_dir,
                                    std::weak_ptr<walking_pad::WalkingPad> pad,
                                    std::shared_ptr<DeviceOwner> owner,
                                    services::NativeServices services,
                                    std::shared_ptr<const common::Clock> clock) {
  // Opening the directory runs as a blocking job so that the file work does not hold up the
  // coroutines.
  auto opening = runtime::blocking([addon_dir] { return wow_bridge::Publisher::open(addon_dir); });
  auto opened = co_await runtime::settled(std::move(opening));
  // Two layers can fail: the job itself and, inside it, the publisher's open.
  if (!opened || !*opened) {
    log::line(kBridgeOpenFailed);
    co_return;
  }
  auto publisher = std::make_shared<wow_bridge::Publisher>(std::move(**opened));
  const auto interval_length = std::chrono::seconds(publisher->interval_seconds());
  auto interval = std::make_shared<runtime::Interval>(interval_length);
  std::shared_ptr<runtime::WatchReceiver<devices::Tick>> changes;
  {
    auto device = pad.lock();
    if (!device) co_return;
    changes = std::make_shared<runtime::WatchReceiver<devices::Tick>>(device->subscribe());
  }
  // Starting at the present makes the first interval tick a beat. The two empty values below make
  // the first pass count as a change in any case.
  runtime::Instant next_due = runtime::now();
  std::optional<std::uint64_t> last_generation;
  std::optional<bool> last_live;

  for (;;) {
    auto changes_open = std::make_shared<bool>(true);
    auto tick_due = std::make_shared<runtime::Instant>();
    std::vector<runtime::Task<void>> branches;
    branches.push_back(tick_of(interval, tick_due));
    branches.push_back(next_change(changes, changes_open));
    const std::vector<bool> fired = co_await first_to_end(std::move(branches));
    if (fired[1] && !*changes_open) co_return;

    auto device = pad.lock();
    if (!device) co_return;
    const auto epoch = services.account_epoch();
    walking_pad::Snapshot snapshot = device->snapshot();
    device.reset();
    if (!owned_by(*owner, services, epoch)) snapshot = disconnected(std::move(snapshot));

    const bool live = snapshot.phase == devices::DevicePhase::Live;
    // A tick is measured from when it was due, not from when this task got to read the clock:
    // otherwise the next tick, one interval later, comes a hair early and is skipped.
    const runtime::Instant now = fired[0] ? *tick_due : runtime::now();
    // Liveness is compared besides the generation because disconnected() keeps the generation:
    // losing the owner alone would otherwise go unnoticed until the next beat.
    const bool changed =
        !last_generation || last_live != live || *last_generation != snapshot.generation;
    // A device change that arrives at or after the due time also counts as the beat. New readings
    // within the same generation wait for a beat, as they are not a change.
    const bool beat = now >= next_due;
    if (!changed && !beat) continue;
    last_generation = snapshot.generation;
    last_live = live;
    // Only the beat moves the beat: a change is written at once and the next regular payload
    // stays where the interval puts it, so no two payloads are further apart than the interval.
    if (beat) next_due = beat_after(fired[0] ? *tick_due : next_due, now, interval_length);

    BridgeWrite write{publisher, pad, owner, services, clock, epoch, snapshot.generation};
    auto job = runtime::blocking(std::move(write));
    auto written = co_await runtime::settled(std::move(job));
    // A failed write ends the bridge for good; this task does not retry or reopen the directory.
    if (!written || !*written) {
      log::line(kBridgeStopped);
      co_return;
    }
  }
}

}  // namespace corvane::host
