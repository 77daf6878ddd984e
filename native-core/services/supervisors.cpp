// The hub's unattended work: the 2 s tracking tick while something is supervised, recognition
// results and account changes as they come, the launcher libraries every 30 s, recognition
// passes on a timer and on foreground changes, and session sharing.
#include "native-core/services/supervisors.hpp"

#include <chrono>
#include <utility>

#include "native-core/backend/backend.hpp"
#include "native-core/services/inner.hpp"
#include "platform/common/json.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/settled.hpp"

namespace corvane::services {

namespace rt = corvane::runtime;
using namespace std::chrono_literals;

namespace {

// Must stay well below kMaxObservationGap, 6 s in tracking.hpp: a session not observed for longer
// than that is treated as interrupted by sleep. At 2 s there is room for a late tick or two.
constexpr auto kTickPeriod = 2s;
constexpr auto kLibraryPeriod = 30s;
constexpr auto kFullPassPeriod = 300s;
constexpr auto kForegroundPassPeriod = 30s;
// Used while there is no foreground listener. A poll starts a pass if the pid differs from the
// last one polled.
constexpr auto kForegroundPollPeriod = 2s;
constexpr auto kShareWake = 300s;
// Gives sessions that end close together time to go out in one share.
constexpr auto kShareSettle = 5s;

// Runs `work` on the blocking pool; its failure is ignored, the task's own abort is not.
rt::Task<void> on_blocking_pool(std::function<void()> work) {
  // The caller resumes after the job has settled, so a loop awaiting this function does not start
  // its next round while the last one is still working.
  auto job = rt::blocking(std::move(work));
  co_await rt::settled(std::move(job));
}

// Returns at once unless recognition's start is held; then once it is released.
rt::Task<void> start_settles(std::shared_ptr<Inner> inner) {
  if (!inner->recognition_hold) co_return;
  auto released = rt::until_released(*inner->recognition_hold);
  co_await std::move(released);
}

// `work` once the start has settled.
rt::Task<void> after_start(std::shared_ptr<Inner> inner, rt::Task<void> work) {
  auto settles = start_settles(std::move(inner));
  co_await std::move(settles);
  co_await std::move(work);
}

// Takes an interval's first tick without doing work for it, so a loop's timed work begins with the
// second.
rt::Task<void> first_tick(std::shared_ptr<rt::Interval> interval) {
  auto tick = interval->tick();
  co_await std::move(tick);
}

// Runs hub.tick() for as long as next_tracking_tick returns true. The two share the interval and
// the feed, so their state carries over from one call to the next.
rt::Task<void> tracking_ticks(NativeServices hub, rt::WatchReceiver<bool> supervision) {
  auto interval = std::make_shared<rt::Interval>(kTickPeriod);
  auto feed = std::make_shared<rt::WatchReceiver<bool>>(std::move(supervision));
  auto first = first_tick(interval);
  co_await std::move(first);
  for (;;) {
    auto next = next_tracking_tick(interval, feed);
    const bool go = co_await std::move(next);
    // Shutdown is checked after the wait, since it may have begun while the task slept. A false
    // `go` means the supervision feed has closed.
    if (!go || hub.shutting_down()) co_return;
    std::function<void()> work = [hub] { hub.tick(); };
    auto step = on_blocking_pool(std::move(work));
    co_await std::move(step);
  }
}

// Applies the latest discovery before the first wait, so a result published before this task
// started is taken up without waiting for another change.
rt::Task<void> discovery_observer(NativeServices hub,
                                  rt::WatchReceiver<classification::Changed> feed) {
  for (;;) {
    if (hub.shutting_down()) co_return;
    std::function<void()> work = [hub] { (void)hub.apply_latest_discovery(); };
    auto step = on_blocking_pool(std::move(work));
    co_await std::move(step);
    const bool changed = co_await feed.changed();
    if (!changed) co_return;
  }
}

// Like discovery_observer, it works once before the first wait, so the account present at start is
// reconciled too.
rt::Task<void> scope_follower(NativeServices hub, rt::WatchReceiver<auth::Changed> feed) {
  for (;;) {
    if (hub.shutting_down()) co_return;
    std::function<void()> work = [hub] {
      // Checked again inside the job, because shutdown may begin between queueing the work and its
      // turn on the pool.
      if (hub.shutting_down()) return;
      const auto& inner = hub.inner();
      if (auto c = inner->companion.lock()) (**c).reconcile_scope(inner->auth);
      // Sent even if the companion could not be locked, so that subscribers reread the account
      // state after an account change.
      inner->changes->send(Signal{});
    };
    auto step = on_blocking_pool(std::move(work));
    co_await std::move(step);
    const bool changed = co_await feed.changed();
    if (!changed) co_return;
  }
}

// With the first tick consumed, the first refresh waits for the second. A refresh is awaited
// before the next tick is asked for, so two do not overlap.
rt::Task<void> library_refresh(NativeServices hub) {
  auto interval = std::make_shared<rt::Interval>(kLibraryPeriod);
  auto first = first_tick(interval);
  co_await std::move(first);
  for (;;) {
    auto tick = interval->tick();
    co_await std::move(tick);
    if (hub.shutting_down()) co_return;
    auto refresh = hub.inner()->refresh_libraries(hub.inner()->classification);
    co_await std::move(refresh);
  }
}

// --- Foreground and recognition ---

enum class Event {
  // ScanRequest and FullTimer lead to a full pass; ForegroundPid, ForegroundTimer and a PollTimer
  // that finds a new pid lead to a foreground pass. ScanClosed ends the loop.
  ScanRequest,
  ScanClosed,
  FullTimer,
  ForegroundClosed,
  NoForeground,
  ForegroundPid,
  ForegroundTimer,
  PollTimer,
};

using Listener = std::unique_ptr<desktop::ForegroundListener>;

// A refused subscription and a failed job both come back as null, which recognition_loop takes as
// the sign to poll instead.
rt::Task<Listener> subscribe_foreground(NativeServices hub) {
  auto subscribe = hub.inner()->foreground;
  std::function<Listener()> work = [subscribe]() -> Listener {
    auto listener = subscribe();
    return listener ? std::move(*listener) : nullptr;
  };
  auto job = rt::blocking(std::move(work));
  auto listener = co_await rt::settled(std::move(job));
  if (!listener) co_return nullptr;
  co_return std::move(*listener);
}

// Labels a tick with its event, so that timers and feeds have the same task type and can wait
// together in first_events.
rt::Task<Event> ticked(std::shared_ptr<rt::Interval> interval, Event event) {
  auto tick = interval->tick();
  co_await std::move(tick);
  co_return event;
}

rt::Task<Event> scan_requested(std::shared_ptr<rt::WatchReceiver<Signal>> feed) {
  const bool changed = co_await feed->changed();
  co_return changed ? Event::ScanRequest : Event::ScanClosed;
}

// Separates the three outcomes of foreground_changed: feed closed, no known foreground
// application, and a pid. The pid itself is dropped, since the pass is told nothing but its kind.
rt::Task<Event> foreground_event(std::shared_ptr<desktop::ForegroundReceiver> feed) {
  auto change = foreground_changed(feed);
  auto pid = co_await std::move(change);
  if (!pid) co_return Event::ForegroundClosed;
  co_return *pid ? Event::ForegroundPid : Event::NoForeground;
}

// Every event that finished by the time the first one did.
rt::Task<std::vector<Event>> first_events(std::vector<rt::Task<Event>> waits) {
  // Races the first wait against a recursive call on the others: [A, B, C] becomes A against (B
  // against C). If B finishes first the result is {B}, with A added if it had finished too. At
  // least one wait is required, because `front()` is read unconditionally.
  std::vector<Event> out;
  if (waits.size() == 1) {
    const Event only = co_await std::move(waits.front());
    out.push_back(only);
    co_return out;
  }
  rt::Task<Event> head = std::move(waits.front());
  waits.erase(waits.begin());
  rt::Task<std::vector<Event>> rest = first_events(std::move(waits));
  auto race = rt::first_of(std::move(head), std::move(rest));
  auto [first, others] = co_await std::move(race);
  if (first) out.push_back(*first);
  if (others) out.insert(out.end(), others->begin(), others->end());
  co_return out;
}

// Runs one pass and keeps its failure text as the tracking detail.
rt::Task<void> run_pass(NativeServices hub, std::uint8_t kind) {
  const auto& inner = hub.inner();
  auto pass = inner->scan(inner->classification, inner->auth, kind);
  auto result = co_await std::move(pass);
  if (result) co_return;
  // The companion is locked after the pass, not across its await. An unchanged text is not stored
  // or signalled again, so a failure repeating on each timer does not wake subscribers.
  if (auto c = inner->companion.lock(); c && (**c).automatic.detail != result.error()) {
    (**c).automatic.detail = result.error();
    (**c).signal_change();
  }
}

// Alternates between one pass and a wait for a reason to run the next. Foreground changes come
// from a listener where there is one and from polling otherwise.
rt::Task<void> recognition_loop(NativeServices hub, rt::WatchReceiver<Signal> scans) {
  auto settles = start_settles(hub.inner());
  co_await std::move(settles);
  auto subscribing = subscribe_foreground(hub);
  Listener listener = co_await std::move(subscribing);
  std::shared_ptr<desktop::ForegroundReceiver> foreground;
  if (listener) foreground = std::make_shared<desktop::ForegroundReceiver>(listener->receiver());
  auto scan_feed = std::make_shared<rt::WatchReceiver<Signal>>(std::move(scans));
  auto full = std::make_shared<rt::Interval>(kFullPassPeriod);
  auto passes = std::make_shared<rt::Interval>(kForegroundPassPeriod);
  auto poll = std::make_shared<rt::Interval>(kForegroundPollPeriod);
  // The three first ticks are used up before the initial pass, so the timers do not ask for a
  // second pass straight after it.
  auto first_full = first_tick(full);
  co_await std::move(first_full);
  auto first_pass = first_tick(passes);
  co_await std::move(first_pass);
  auto first_poll = first_tick(poll);
  co_await std::move(first_poll);
  bool full_pass = true;
  // The outer none means not polled yet, the inner none that no pid was known. The first poll
  // therefore counts as a change even when it finds no application.
  std::optional<std::optional<std::uint32_t>> last_polled;
  for (;;) {
    if (hub.shutting_down()) co_return;
    auto pass =
        run_pass(hub, full_pass ? classification::kFullPass : classification::kForegroundPass);
    co_await std::move(pass);
    full_pass = false;
    bool run = false;
    while (!run) {
      // The waits are one-shot tasks and are built anew each round; the intervals and receivers
      // behind them are shared and persist. There are four either way, with the listener's wait or
      // the poll timer.
      std::vector<rt::Task<Event>> waits;
      waits.push_back(scan_requested(scan_feed));
      waits.push_back(ticked(full, Event::FullTimer));
      if (foreground) waits.push_back(foreground_event(foreground));
      waits.push_back(ticked(passes, Event::ForegroundTimer));
      if (!foreground) waits.push_back(ticked(poll, Event::PollTimer));
      auto waiting = first_events(std::move(waits));
      const std::vector<Event> events = co_await std::move(waiting);
      // Events that finished together are handled before one pass runs. The foreground cases leave
      // `full_pass` alone, so FullTimer with ForegroundPid gives a single full pass.
      for (Event event : events) {
        switch (event) {
          case Event::ScanClosed:
            co_return;
          case Event::ScanRequest:
            full_pass = true;
            run = true;
            break;
          case Event::FullTimer:
            full_pass = true;
            run = true;
            // Without a listener, the full timer also tries to subscribe again. Until that
            // succeeds the loop keeps polling, so a lost listener is retried about every 300 s.
            if (!listener) {
              auto again = subscribe_foreground(hub);
              listener = co_await std::move(again);
              if (listener) {
                foreground = std::make_shared<desktop::ForegroundReceiver>(listener->receiver());
              }
            }
            break;
          case Event::ForegroundClosed:
            // Clearing both makes the next round wait on the poll timer. Keeping the closed
            // receiver would make its wait finish at once, round after round.
            listener.reset();
            foreground.reset();
            break;
          case Event::NoForeground:
            break;
          case Event::ForegroundPid:
          case Event::ForegroundTimer:
            run = true;
            break;
          case Event::PollTimer: {
            auto pid = hub.inner()->foreground_pid();
            if (!last_polled || *last_polled != pid) {
              last_polled = pid;
              run = true;
            }
            break;
          }
        }
      }
    }
  }
}

}  // namespace

// Waits for a tick that falls while supervision is on; false means the supervision feed has
// closed. While supervision is off it waits on the feed alone, so an idle hub is not woken every 2
// s.
rt::Task<bool> next_tracking_tick(std::shared_ptr<rt::Interval> interval,
                                  std::shared_ptr<rt::WatchReceiver<bool>> supervision) {
  for (;;) {
    const bool supervised = supervision->borrow_and_update();
    if (!supervised) {
      const bool changed = co_await supervision->changed();
      if (!changed) co_return false;
      continue;
    }
    auto tick = interval->tick();
    auto change = supervision->changed();
    auto race = rt::first_of(std::move(tick), std::move(change));
    auto [ticked, changed] = co_await std::move(race);
    if (ticked) {
      // The value is read again because supervision may have been turned off just as the tick came
      // due. Such a tick is discarded.
      if (supervision->borrow_and_update()) co_return true;
      continue;
    }
    // A change without a tick goes back to the top, where the new value is read.
    if (changed && !*changed) co_return false;
  }
}

// The outer none means the feed closed; the inner one is the feed's own value for no known
// foreground application.
rt::Task<std::optional<std::optional<std::uint32_t>>> foreground_changed(
    std::shared_ptr<desktop::ForegroundReceiver> feed) {
  const bool changed = co_await feed->changed();
  if (!changed) co_return std::nullopt;
  co_return feed->borrow();
}

void spawn_supervisors(const NativeServices& hub, rt::WatchReceiver<bool> supervision,
                       rt::Task<void> catalog) {
  const auto& inner = hub.inner();
  rt::Runtime& runtime = *inner->runtime;
  hub.own_task(runtime.spawn(tracking_ticks(hub, std::move(supervision))));
  hub.own_task(runtime.spawn(discovery_observer(hub, inner->classification.changes())));
  hub.own_task(runtime.spawn(scope_follower(hub, inner->auth.changes())));
  hub.own_task(runtime.spawn(library_refresh(hub)));
  hub.own_task(runtime.spawn(after_start(inner, std::move(catalog))));
  // Subscribes here, not inside the loop, so a scan requested while the loop still waits for the
  // start to settle finds an existing receiver.
  hub.own_task(runtime.spawn(recognition_loop(hub, inner->scan_request->subscribe())));
}

// --- Sharing ---

rt::Task<void> network_loop(NativeServices hub, rt::WatchReceiver<Signal> trigger) {
  auto feed = std::make_shared<rt::WatchReceiver<Signal>>(std::move(trigger));
  for (;;) {
    auto nap = rt::sleep(kShareWake);
    auto woken = feed->changed();
    auto race = rt::first_of(std::move(nap), std::move(woken));
    auto [slept, changed] = co_await std::move(race);
    if (changed && !*changed) co_return;
    // Triggers arriving during this pause are marked as seen by the read below. Triggers at 0, 2
    // and 4 s thus lead to one share at 5 s, not three.
    auto settle = rt::sleep(kShareSettle);
    co_await std::move(settle);
    (void)feed->borrow_and_update();
    if (hub.shutting_down()) co_return;
    hub.prune_local_data();
    // The result is dropped: after a failure, the next trigger or the 300 s wake tries again.
    auto share = hub.share_sessions();
    co_await std::move(share);
  }
}

namespace {

// Works in three steps: check that sharing is enabled, build a batch under the companion's lock,
// then upload it and record the reply.
rt::Task<std::expected<void, std::string>> share(NativeServices hub) {
  using Done = std::expected<void, std::string>;
  const auto& inner = hub.inner();
  if (hub.shutting_down()) co_return std::unexpected(std::string(kShuttingDown));
  auto fetch = inner->api ? backend::fetch_config(inner->api) : backend::fetch_config();
  auto config = co_await std::move(fetch);
  // A configuration that could not be fetched counts as sharing turned off, and so does a version
  // other than 1. Both end below as success with nothing sent.
  const bool enabled = config && config->play_sessions && config->play_sessions->version == 1;
  auto scope = inner->auth.classification_scope();
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  if (!enabled || !scope->authenticated) co_return Done();

  std::optional<UploadBatch> batch;
  {
    // The lock lives in this block so that it is released before the upload is awaited; ticks need
    // the same state meanwhile.
    auto c = inner->companion.lock();
    if (!c) co_return std::unexpected(std::string(kStateUnavailable));
    (**c).reconcile_scope(inner->auth);
    auto body = (**c).session_upload_body(*scope);
    if (!body) co_return std::unexpected(std::move(body.error()));
    batch = std::move(*body);
  }
  if (!batch) co_return Done();
  auto parsed = common::json::parse(batch->body);
  if (!parsed) co_return std::unexpected(std::string("Session sharing canceled."));
  auto upload = inner->auth.upload_sessions(*scope, std::move(*parsed));
  auto reply = co_await std::move(upload);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // Locked afresh after the upload. The acknowledgement names the sessions in the batch that was
  // sent, so one that finished during the upload is not taken for shared.
  auto c = inner->companion.lock();
  if (!c) co_return std::unexpected(std::string(kStateUnavailable));
  Companion& companion = **c;
  auto acknowledged = companion.uploads.acknowledge(batch->sessions, *reply, companion.now_ms());
  if (!acknowledged) co_return std::unexpected(std::move(acknowledged.error()));
  companion.refresh_history(companion.now_ms());
  co_return Done();
}

}  // namespace

rt::Task<std::expected<void, std::string>> NativeServices::share_sessions() const {
  return share(*this);
}

}  // namespace corvane::services
