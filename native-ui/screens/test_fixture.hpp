// Shared by the screens' tests and benchmarks: a host that logs what the
// screens dispatch, virtual time, and model builders.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "native-ui/kit/init.hpp"
#include "native-ui/model/host.hpp"
#include "native-ui/screens/native_ui.hpp"
#include "platform/ui/headless.hpp"

namespace corvane::native_ui::testing {

// Keeps dispatched actions in arrival order and acts on none of them, so a test sees a model
// change only if it makes one itself.
class LoggingHost final : public model::Host {
 public:
  void dispatch(model::HostAction action) override { actions.push_back(std::move(action)); }
  // Counts the logged actions that hold alternative A; the log is never cleared here, so counts
  // run from construction on.
  template <class A>
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(
        actions.begin(), actions.end(), [](const auto& a) { return a.template is<A>(); }));
  }
  std::vector<model::HostAction> actions;
};

// A steady clock that moves only when told, with the timers it fires.
class VirtualTime {
 public:
  // Starting an hour in leaves room to subtract up to an hour without going below the clock's
  // epoch.
  clock::Instant now{std::chrono::hours(1)};

  // Both callbacks capture this, so the VirtualTime must outlive every copy of the timebase and
  // must not move.
  clock::Timebase timebase() {
    clock::Timebase tb;
    tb.now = [this] { return now; };
    tb.after = [this](std::chrono::nanoseconds delay, std::function<void()> fn) {
      // The flag is shared between the queue entry and the returned timer; the entry counts as
      // cancelled once the flag reads false.
      auto alive = std::make_shared<bool>(true);
      pending_.push_back({now + delay, alive, std::move(fn)});
      return ui::Timer(alive);
    };
    return tb;
  }

  // Runs due timers in time order, with now set to each one's own due time. Equal times run in the
  // order they were queued, because min_element returns the first minimum. Timers added by a
  // callback also run if they fall within the target: one that re-arms every 30 ms, advanced by
  // 100 ms, fires at 30, 60 and 90, and now ends at 100.
  void advance(std::chrono::nanoseconds d) {
    clock::Instant target = now + d;
    for (;;) {
      // Repeated on each pass because the callback just run may have cancelled another timer.
      std::erase_if(pending_, [](const Pending& p) { return !*p.alive; });
      auto it = std::min_element(pending_.begin(), pending_.end(),
                                 [](const Pending& a, const Pending& b) { return a.at < b.at; });
      if (it == pending_.end() || it->at > target) break;
      now = it->at;
      // The callback is moved out and its entry erased before the call, since it may queue a new
      // timer and so invalidate the iterator.
      auto fn = std::move(it->fn);
      pending_.erase(it);
      fn();
    }
    now = target;
  }

  // Drops cancelled entries first, so the result counts only timers that can still fire.
  std::size_t pending() {
    std::erase_if(pending_, [](const Pending& p) { return !*p.alive; });
    return pending_.size();
  }

 private:
  struct Pending {
    clock::Instant at;
    std::shared_ptr<bool> alive;
    std::function<void()> fn;
  };
  std::vector<Pending> pending_;
};

// The setup runs once per process and later calls return the same app, so changes a test makes to
// it carry over to the next test.
inline ui::App& app() {
  // The final 0 keeps a platform already set in the environment; the call comes before the app is
  // fetched so that the value is in place by then.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static bool ready = false;
  ui::App& a = ui::headless_app();
  if (!ready) {
    // Cleared before init, so that whatever init binds is kept.
    a.keymap().clear();
    init(a);
    a.set_reduce_motion(true);
    ready = true;
  }
  return a;
}

inline model::AppModel signed_out_model() {
  model::AppModel m;
  m.preferences.onboarding = model::LoadState<bool>::ready(true);
  m.preferences.theme = model::ThemePreference::Light;
  m.account.email_code_enabled = true;
  m.account.google_enabled = true;
  m.account.riot_enabled = true;
  m.account.apple_enabled = true;
  m.connection = model::ConnectionStatus::Connected;
  return m;
}

// Builds on the signed-out model, so the sign-in flags and the connection stay set. The lists are
// loaded but empty, not still loading.
inline model::AppModel signed_in_model() {
  model::AppModel m = signed_out_model();
  m.account.user = model::AccountUser{"user-1", "Ana Lima", "ana@example.com", true};
  m.account.status = model::AccountStatus::Authenticated;
  m.automatic = model::AutomaticStatus{std::nullopt, true, false, model::AutomaticKind::Waiting};
  m.sessions = model::LoadState<std::vector<model::GameSession>>::empty("No sessions.");
  m.leaderboard = model::LoadState<model::Leaderboard>::empty("");
  m.workouts = model::LoadState<model::WorkoutHistory>::empty("");
  return m;
}

// The rank must be at least 1, as it divides both figures. They shrink as the rank grows, which
// keeps the board in order: rank 1 has 5000 minutes and 100000 steps, rank 42 about 119 minutes
// and 2380 steps.
inline model::LeaderboardEntry standing(int rank, bool you = false) {
  model::LeaderboardEntry e;
  e.puuid = "p" + std::to_string(rank);
  e.name = you ? "Ana Lima #BR1" : "Player " + std::to_string(rank) + " #NA1";
  e.rank_label = "Gold II";
  e.tier = "gold";
  e.validated_minutes = 5000.0 / rank;
  e.steps = 100000u / static_cast<unsigned>(rank);
  e.rank = static_cast<std::uint32_t>(rank);
  e.is_you = you;
  return e;
}

// A busy week, 50 sessions, 100 standings and a running game.
inline model::AppModel full_stage_model() {
  model::AppModel m = signed_in_model();
  model::ActiveSession s;
  s.key = "game.exe";
  s.title = "League of Legends";
  s.id = "upload-1";
  s.elapsed_secs = 3723;
  m.active_session = s;
  // The dereference relies on signed_in_model having filled the optional.
  m.automatic->kind = model::AutomaticKind::Tracking;
  for (int d = 0; d < 7; ++d) {
    model::WeekActivity day;
    day.label = "2026-03-0" + std::to_string(d + 1);
    // Four play blocks start at minutes 120, 420, 720 and 1020 and last 60 + 10 d minutes each, so
    // their sum matches play_minutes below: 240 on the first day, 480 on the last.
    for (int i = 0; i < 4; ++i)
      day.intervals.push_back({"Game", static_cast<std::uint32_t>(120 + 300 * i),
                               static_cast<std::uint32_t>(180 + 300 * i + 10 * d),
                               model::IntervalKind::Play});
    // Overlaps the fourth play block from minute 1020 to 1045, so each day also covers intervals
    // that collide.
    day.intervals.push_back({"Walk", 1000, 1045, model::IntervalKind::Workout});
    day.workout_minutes = 45;
    day.play_minutes = static_cast<std::uint32_t>(240 + 40 * d);
    // Only the last day has a current minute, and it falls inside that day's final block, 1020 to
    // 1140.
    if (d == 6) day.now_minute = 1100;
    m.week.push_back(day);
  }
  std::vector<model::GameSession> sessions;
  // The 5400 seconds match the 90 minutes of the time label; adding i gives each session a
  // distinct length.
  for (int i = 0; i < 50; ++i)
    sessions.push_back({"s" + std::to_string(i), "Game number " + std::to_string(i),
                        "20:00\u201321:30", "2026-03-07", "game.exe",
                        static_cast<std::uint64_t>(5400 + i), 0, 0, std::nullopt, 0});
  m.sessions = model::LoadState<std::vector<model::GameSession>>::ready(std::move(sessions));
  model::Leaderboard board;
  for (int r = 1; r <= 100; ++r) board.entries.push_back(standing(r, r == 42));
  m.leaderboard = model::LoadState<model::Leaderboard>::ready(std::move(board));
  m.heart_rate.phase = model::DevicePhase::Live;
  m.heart_rate.bpm = 128;
  m.walking_pad.phase = model::DevicePhase::Live;
  m.walking_pad.steps = 12345;
  return m;
}

// A window with a view, sized as asked.
struct Screen {
  // The render callback reads view through this, and view is still null while the window is
  // constructed. The view needs the window to exist, so the window comes first, and the refresh
  // must wait until the view is in place. The captured pointer also ties the Screen to its
  // address.
  Screen(model::AppModel model, float width = 420, float height = 500) {
    app();
    ui::WindowOptions o;
    o.bounds = ui::Bounds{0, 0, width, height};
    window = std::make_unique<ui::Window>(o, [this](ui::Window& w) { return view->render(w); });
    ViewServices services;
    services.timebase = time.timebase();
    view = std::make_unique<NativeUi>(std::move(model), host, *window, services);
    view->set_chrome(titlebar::WindowChrome::Standard);  // what the openers record here
    window->refresh();
  }
  ~Screen() {
    // The window goes first because its render callback dereferences view.
    window.reset();
    view.reset();
  }
  ui::Headless driver() { return ui::Headless(*window); }

  std::shared_ptr<LoggingHost> host = std::make_shared<LoggingHost>();
  // Declared before view, so the clock and its queue outlive the view that was given the timebase.
  VirtualTime time;
  std::unique_ptr<NativeUi> view;
  std::unique_ptr<ui::Window> window;
};

}  // namespace corvane::native_ui::testing
