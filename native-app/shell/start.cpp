// The start of the companion: the process's entry, and the phases from the command line to the
// UI loop (the instance, the login's wait for the tray, the local history, the tray, the
// services), with their refusals and refusal windows, and the one ending every exit goes
// through. What the companion keeps and does once it runs is in companion.cpp.
#include "native-app/shell/start.hpp"

#include "native-app/shell/running_companion.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/host/preview_host.hpp"
#include "native-app/host/startup.hpp"
#include "native-app/shell/crash.hpp"
#include "native-app/shell/instance.hpp"
#include "native-app/shell/launch.hpp"
#include "native-app/shell/shell_event.hpp"
#include "native-app/shell/termination.hpp"
#include "native-app/shell/tray_menu.hpp"
#include "native-app/shell/web_auth.hpp"
#include "native-app/shell/window_memory.hpp"
#include "native-app/updates/config.hpp"
#include "native-app/updates/drivers.hpp"
#include "native-app/updates/install.hpp"
#include "native-app/updates/updater.hpp"
#include "native-core/services/native_services.hpp"
#include "native-core/storage/local_store.hpp"
#include "native-ui/kit/palette.hpp"
#include "native-ui/resources/fonts.hpp"
#include "platform/ble/bluez.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/log.hpp"
#include "platform/common/process_end.hpp"
#include "platform/desktop/system_events.hpp"
#include "platform/runtime/hold.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/settled.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/display_end.hpp"
#include "platform/ui/display_reach.hpp"
#include "platform/ui/lifetime.hpp"
#include "platform/ui/tray.hpp"
#include "session-core/history_lock.hpp"

namespace corvane::shell {

namespace rt = corvane::runtime;
namespace fs = std::filesystem;

namespace {

constexpr char kNoDisplay[] = " could not reach a display; refusing to run invisibly.";

// How long the end of the process waits for a request that was under way as the companion quit:
// far beyond loading the HTTP library on a busy machine.
constexpr std::chrono::seconds kHttpEndLimit{10};

// How long the quit's write of the running session's end waits for a store another program holds
// (an ordinary write waits local_store::kBusyWait): nothing retries it, so it waits as long as a
// quit may take, within what a quit may take before a further signal ends it, which the steps
// around it share (the placement's write before it, the runtime's stop after it).
constexpr std::chrono::milliseconds kLastWriteWait = termination::kStuckAfter / 2;
static_assert(local_store::kBusyWait + kLastWriteWait + instance::kShutdownLimit +
                  rt::kWorkerExitLimit <
              termination::kStuckAfter);

// The refusal of a start that has no platform to show its window on: where a display is there,
// the variable that kept the toolkit from it is named, with its value, so it can be set right.
std::string no_window_refusal(ui::NoWindow why) {
  // One string appended to and returned, never a concatenation or a move: g++ 12 takes the
  // inlined copy of a temporary's characters for a write past the string's end (-Warray-bounds).
  std::string line(kDisplayName);
  if (why == ui::NoWindow::no_display) {
    line += kNoDisplay;
    return line;
  }
  const char* named = std::getenv("QT_QPA_PLATFORM");
  std::string value = named ? named : "";
  // One line on standard error, whatever the variable holds.
  for (char& c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  line += " cannot show a window on the platforms QT_QPA_PLATFORM names (";
  line += value;
  line += "); refusing to run invisibly.";
  return line;
}

int refuse(std::string_view text) {
  log::line(kErrorPrefix + std::string(text));
  return 1;
}

// How long a start at login waits for the desktop's tray: the desktop starts its panel beside
// the programs of the login, and a slow login (a busy disk, a network home) takes it long.
constexpr std::chrono::seconds kTrayHostWait{60};

// `wait`, or the milliseconds that tests alone give in `variable`.
std::chrono::milliseconds test_wait(const char* variable, std::chrono::milliseconds wait) {
  const char* value = std::getenv(variable);
  if (!value) return wait;
  const std::string_view text(value);
  unsigned ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc() || end != text.data() + text.size()) return wait;
  return std::chrono::milliseconds(ms);
}

// The wait, shortened by tests alone through CORVANE_TEST_TRAY_HOST_WAIT_MS: a test of a login
// without a panel need not wait a minute.
std::chrono::milliseconds tray_host_wait() {
  return test_wait("CORVANE_TEST_TRAY_HOST_WAIT_MS", kTrayHostWait);
}

// How long the desktop's panel has to say whether it hosts tray icons, lengthened by tests
// alone through CORVANE_TEST_TRAY_ANSWER_MS: a test of a quit while a panel does not answer
// shows that the quit, not the limit, ends the wait.
std::chrono::milliseconds tray_answer_limit() {
  return test_wait("CORVANE_TEST_TRAY_ANSWER_MS", desktop::kTrayHostAnswer);
}

// How long a start that took the instance at the end of its wait, from a companion that went
// away late in it, still waits for the local history: that companion lets go of it as its
// process exits, a moment after the instance.
constexpr std::chrono::milliseconds kHistoryAfterInstance{2000};

// Shown under the refusal's sentence in its window: what a person on GNOME can do about it.
constexpr char kNoTrayHint[] =
    "GNOME shows status-bar tray icons only with its AppIndicator extension.";
// In its place where no session bus was found, and said on standard error too: the desktop's
// tray is reached through one, whatever the desktop.
constexpr char kNoSessionBusNote[] =
    "No session bus was found: the desktop's tray is reached through one.";

// The refusal of a start that finds no tray. Appended, not concatenated: g++ 12 takes the inlined
// concatenation of a temporary for a write past the string's end (-Warray-bounds).
std::string tray_refusal() {
  std::string line(kDisplayName);
  line += tray::kRefusal;
  return line;
}

// How a start at login's wait for the desktop's tray ended.
enum class TrayWait { Came, TimedOut, Quit, DisplayGone };

struct LoginWait {
  TrayWait end = TrayWait::TimedOut;
  // A start by a person, handed over by the single-instance socket while the wait went on.
  std::optional<instance::Event> handed;
};

// Looks for the desktop's tray until `limit`; the answer goes to `came`.
rt::Task<void> look_for_tray(std::chrono::milliseconds limit, rt::OneshotSender<bool> came) {
  const bool hosted = co_await desktop::tray_host_appears(limit);
  came.send(hosted);
}

// The next start handed over; none once the instance socket is no longer served, which then
// ends no wait before `limit` has passed.
rt::Task<std::optional<instance::Event>> next_start(rt::Task<std::optional<instance::Event>> next,
                                                    std::chrono::milliseconds limit) {
  auto start = co_await std::move(next);
  if (!start) co_await rt::sleep(limit);
  co_return start;
}

// Waits for the tray's look to answer, unless a quit (a signal: the login ended), the display's
// end (the login ended without one, or the display server crashed) or a person's start comes
// first: the desktop is up by then, and the person is answered at once.
rt::Task<LoginWait> wait_for_tray(rt::Task<std::optional<bool>> look,
                                  rt::Task<std::optional<ShellEvent>> quit,
                                  rt::Task<void> display_end,
                                  rt::Task<std::optional<instance::Event>> person) {
  auto ended = rt::first_of(std::move(quit), std::move(display_end));
  auto tray_or_end = rt::first_of(std::move(look), std::move(ended));
  auto race = rt::first_of(std::move(tray_or_end), std::move(person));
  auto [settled, handed] = co_await std::move(race);
  LoginWait waited;
  if (handed && *handed) waited.handed = std::move(**handed);
  if (settled) {
    const auto& [came, end] = *settled;
    if (end && end->first && *end->first) {
      waited.end = TrayWait::Quit;
    } else if (end && end->second) {
      waited.end = TrayWait::DisplayGone;
    } else if (came && *came && **came) {
      waited.end = TrayWait::Came;
    }
  }
  co_return waited;
}

// The local history a refusal window's looks take once it has been let go. A look runs on the
// blocking pool, which a window that has gone no longer waits for: from the window's end on a
// look takes nothing, and one under way then lets go of what it took.
class HistoryRetake {
 public:
  // Takes the history unless the window has ended; whether it did.
  bool look(const fs::path& history_file) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
    }
    auto again = session_core::HistoryLock::acquire(history_file);
    std::lock_guard lock(mutex_);
    if (ended_ || !again) return false;
    taken_.emplace(std::move(*again));
    return true;
  }
  // The window ends: whether a look took the history.
  bool end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    return taken_.has_value();
  }
  // What a look took, the window having ended.
  std::optional<session_core::HistoryLock> taken() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    return std::exchange(taken_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::optional<session_core::HistoryLock> taken_;
};

// While the refusal window is open, each start handed over brings it to the front; the sign-in
// callbacks among them are kept for a start that goes on after all. Where the cause may have
// gone meanwhile, `cleared` says so (it looks again), and the window closes instead: the start
// goes on.
rt::Task<void> raise_refusal_on_starts(rt::Receiver<instance::Event>* starts,
                                       std::vector<CallbackUrl>* callbacks, ui::App* app,
                                       std::function<bool()> cleared) {
  for (;;) {
    auto start = co_await starts->recv();
    if (!start) co_return;
    if (start->callback) callbacks->push_back(*start->callback);
    if (cleared) {
      // The look is a named object: g++ 12 destroys temporaries of a co_await expression twice.
      auto look = rt::blocking(cleared);
      const bool gone = co_await std::move(look);
      if (gone) {
        app->post([app] { app->close_refusal(); });
        co_return;
      }
    }
    app->post([app] { app->raise_refusal(); });
  }
}

// Closes the refusal window once the tray's look finds a tray, and says so in `came`.
rt::Task<void> close_refusal_on_tray(rt::OneshotReceiver<bool>* look, std::shared_ptr<bool> came,
                                     ui::App* app) {
  const auto hosted = co_await look->recv();
  if (!hosted || !*hosted) co_return;
  app->post([app, came] {
    *came = true;
    app->close_refusal();
  });
}

// Quits the UI at the next shell event, and says so in `asked`: a refused start hears only the
// quit a signal sends.
rt::Task<void> quit_ui_on(rt::Task<std::optional<ShellEvent>> next, ui::App* app,
                          std::shared_ptr<bool> asked) {
  const auto event = co_await std::move(next);
  if (event) {
    app->post([app, asked] {
      *asked = true;
      app->quit();
    });
  }
}

// Ends once a quit is asked on the shell channel, where nothing else comes before the companion
// runs.
rt::Task<void> quit_asked(rt::Task<std::optional<ShellEvent>> next) {
  const auto event = co_await std::move(next);
  (void)event;
}

// What ends a start's wait for the instance early: a quit, or a refusal window brought forward
// whose start hands its own launch over (Raised::launch). For a start that only opens the window
// (`opens`) that launch shows the window as this start's would; any other start hands its own
// launch over beside that window's, following the window in `followed`. A refusal window comes
// forward at once, while this start waits to learn whether it is refused too: that wait may be
// the whole of the start's.
rt::Task<void> stop_waiting(ShellReceiver* quits, instance::DataDirectory data_dir, bool opens,
                            std::shared_ptr<instance::FollowedWindow> followed) {
  auto raise =
      instance::RefusalPlace::bring_forward(std::move(data_dir), opens ? nullptr : followed);
  auto quit_or_raised = rt::first_of(quit_asked(quits->recv()), std::move(raise));
  auto [quit, raised] = co_await std::move(quit_or_raised);
  if (quit || (raised == instance::Raised::launch && (opens || *followed))) co_return;
  auto next = quit_asked(quits->recv());
  co_await std::move(next);
}

// What a refusal window does beside showing its sentence.
struct RefusalWatch {
  // Where this start owns the instance: each start handed over meanwhile brings the window to
  // the front, its sign-in callback kept in `callbacks`; unless `cleared` finds the cause gone,
  // which closes the window.
  rt::Receiver<instance::Event>* starts = nullptr;
  std::vector<CallbackUrl>* callbacks = nullptr;
  std::function<bool()> cleared;
  // Tasks that run beside the window.
  std::vector<rt::TaskHandle> watches;
  // Runs once the window's place is this start's, before the window shows.
  std::function<void()> placed;
  // The start hands its own launch over while the window is open (Raised::launch).
  bool hands_over = false;
  // Where another start's window is open whose start hands its launch over, that window is
  // followed here (RefusalPlace::take).
  std::shared_ptr<instance::FollowedWindow> followed;
  // Set where a quit closed the window.
  std::shared_ptr<bool> quit = std::make_shared<bool>(false);
  // Runs as the window goes, before the tasks end.
  std::function<void()> closed;
};

// The refusal's window, for a person who started the companion from the desktop's menu and
// reads no standard error: `sentence` with `note` under it, until the person closes it or a
// signal (the login ending) does, as `quit` hears. One shows for the data directory at a time:
// where another start's is open, that one comes to the front instead and this start shows none
// (what that start said).
std::expected<void, instance::Raised> show_refusal_window(rt::Runtime& runtime, ui::App& app,
                                                          const instance::DataDirectory& data_dir,
                                                          rt::Task<std::optional<ShellEvent>> quit,
                                                          const std::string& sentence,
                                                          const std::string& note,
                                                          RefusalWatch watch = {}) {
  std::vector<rt::TaskHandle>& watches = watch.watches;
  const auto end_watches = [&] {
    for (const rt::TaskHandle& task : watches) {
      task.abort();
      (void)runtime.block_on(task.join());
    }
  };
  auto place = runtime.block_on(instance::RefusalPlace::take(data_dir, watch.followed));
  if (!place) {
    end_watches();
    return std::unexpected(place.error());
  }
  if (watch.placed) watch.placed();
  watches.push_back(runtime.spawn(instance::RefusalPlace::serve(
      std::move(*place), [&app] { app.post([&app] { app.raise_refusal(); }); }, watch.hands_over)));
  app.set_identity(std::string(kDesktopFileId), std::string(kDisplayName));
  app.set_focus_ring(native_ui::dialog_focus_ring());
  // Dark or light as the desktop's colour scheme is, as the companion's windows are.
  app.set_dark_dialogs(native_ui::dark_dialog_colors());
  auto appearance = desktop::AppearanceWatch::start(runtime, [&app](desktop::Appearance a) {
    app.post([&app, a] { app.set_system_dark(a.dark); });
  });
  if (appearance) app.set_system_dark((*appearance)->current().dark);
  watches.push_back(runtime.spawn(quit_ui_on(std::move(quit), &app, watch.quit)));
  if (watch.starts) {
    watches.push_back(runtime.spawn(
        raise_refusal_on_starts(watch.starts, watch.callbacks, &app, std::move(watch.cleared))));
  }
  app.show_refusal(std::string(kDisplayName), sentence, note);
  if (watch.closed) watch.closed();
  end_watches();
  return {};
}

// The crash marker reaches the disk on the blocking pool: the UI thread does not wait for it.
rt::Task<void> sync_crash_marker(crash::Session session) {
  std::function<void()> sync = [session] { session.sync_marker(); };
  auto job = rt::blocking(std::move(sync));
  co_await rt::settled(std::move(job));
}

// Tests hold the start's release at the point where the member that owns one is let go.
struct ReleaseHold {
  ReleaseHold() = default;
  ReleaseHold(const ReleaseHold&) = delete;
  ReleaseHold& operator=(const ReleaseHold&) = delete;
  ~ReleaseHold() { tray::hold_for_test("CORVANE_TEST_RELEASE_HOLD"); }
};

// The start of the companion, one phase after another: each ends in an outcome, the start going
// on or its exit status, and every exit goes through the one ending. The members are declared in
// the order they must outlive one another: the runtime first, the instance guard (its lock goes
// after everything else this process holds), the watch of the display's end, the application
// object, the launches served for the run, then the companion and what it runs on.
class Start {
 public:
  Start(int& argc, char** argv, const updates::Config& config, Launch launch, fs::path data_dir)
      : Start(argc, argv, config, std::move(launch), std::move(data_dir),
              rt::channel<ShellEvent>(kShellChannelCapacity), rt::channel<instance::Event>(8)) {}
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  // The exit status.
  int run() {
    Outcome outcome = Outcome::go_on();
    for (const auto phase : {&Start::take_instance, &Start::wait_for_login, &Start::hold_history,
                             &Start::make_tray, &Start::start_services, &Start::run_loop}) {
      outcome = (this->*phase)();
      if (outcome.ended()) break;
    }
    return end(outcome);
  }

 private:
  // What a phase ends with: the start goes on to the next, or ends with an exit status.
  class Outcome {
   public:
    static Outcome go_on() { return Outcome(std::nullopt); }
    static Outcome exit(int status) { return Outcome(status); }
    bool ended() const { return status_.has_value(); }
    int status() const { return status_.value_or(0); }

   private:
    explicit Outcome(std::optional<int> status) : status_(status) {}
    std::optional<int> status_;
  };

  using ShellEnds = std::pair<rt::Sender<ShellEvent>, ShellReceiver>;
  using InstanceEnds = std::pair<rt::Sender<instance::Event>, rt::Receiver<instance::Event>>;

  Start(int& argc, char** argv, const updates::Config& config, Launch launch, fs::path data_dir,
        ShellEnds shell, InstanceEnds instance)
      : argc_(argc),
        argv_(argv),
        config_(config),
        launch_(std::move(launch)),
        data_dir_(std::move(data_dir)),
        shell_rx_(std::move(shell.second)),
        instance_rx_(std::move(instance.second)),
        // From the moment a quit is asked, on whatever thread, launches are refused: their starts
        // wait for this process to end and then run, where a launch taken now would be answered
        // by a companion that is about to go. A signal counts from the moment it is sent, however
        // late any thread runs on it. The UI thread may act on the quit a good while later. So
        // does the end of the display before the application object is up (display_line_), which
        // ends the start: a launch meanwhile may come from the next login on a display of the
        // same name.
        launches_(std::move(instance.first),
                  [line = &display_line_] { return termination::asked() || line->gone(); }),
        shell_tx_(std::move(shell.first), launches_) {}

  // The instance: this start owns it, hands its launch to the companion that does, or refuses.
  Outcome take_instance() {
    // Until nothing can stop this start any more (it holds the local history, its services are
    // up), the launches it would take are refused, and their starts offer them again: a start
    // that gives up on the way would take them with it.
    // The login wait and the refusal windows serve them (instance::ServedLaunches), answering a
    // person at once.
    launches_.refuse();
    // SIGTERM, SIGINT and SIGHUP, blocked since main, quit from here on, as the tray's Quit does
    // (one sent earlier is pending, and quits now): a start waiting for a companion that is
    // ending gives its wait up at once, and the process that stays quits.
    if (auto signals = termination::install()) {
      runtime_.spawn(termination::quit_on_signal(*signals, shell_tx_));
    } else {
      log::line(signals.error());
    }

    ShellReceiver* quits = &shell_rx_;
    const instance::Request request = launch_.instance_request();
    const bool opens = std::holds_alternative<instance::Open>(request);
    const instance::DataDirectory data_dir = data_dir_;
    for (;;) {
      // The start's waits for a companion that is ending (its instance, then its local history)
      // share one deadline from here.
      started_ = runtime_.now();
      auto followed = std::make_shared<instance::FollowedWindow>();
      auto acquired = instance::acquire(
          runtime_, data_dir_, request, kInstalledKind, kCallbackCapable, launches_,
          instance::kEndingWait,
          [quits, data_dir, autostart = launch_.autostart, opens, followed] {
            // A start at login brings no window forward.
            if (autostart) return quit_asked(quits->recv());
            return stop_waiting(quits, data_dir, opens, followed);
          },
          launch_id_);
      std::optional<Outcome> taken;
      if (!acquired) {
        taken = refused(acquired.error(), request);
      } else if (std::holds_alternative<instance::Guard>(*acquired)) {
        guard_.emplace(std::get<instance::Guard>(std::move(*acquired)));
        taken = Outcome::go_on();
      } else if (std::holds_alternative<instance::Stopped>(*acquired) && *followed) {
        taken = behind_window(request, *followed);
      } else {
        // Handed over, its launch gone with a refusal window, or told to quit while it waited:
        // nothing of this start stays.
        return Outcome::exit(0);
      }
      // None: the refusal window this start's launch went with has gone, its launch not taken;
      // the start waits for the instance again.
      if (!taken) continue;
      if (taken->ended()) return *taken;
      break;
    }
    // This start runs the toolkit; one that hands its launch over has no use for a session bus.
    if (!settle_session_bus()) return Outcome::exit(0);
    // A start that showed a refusal window and runs in place of the companion that went has its
    // application object, on a display it reached, and settled its bus before it.
    if (app_) return Outcome::go_on();
    // The toolkit ends the process when none of its platforms can start (over ssh, from a
    // service, a QT_QPA_PLATFORM naming only platforms it lacks), and a platform without this
    // desktop's windows (offscreen, minimal, eglfs...) shows none or ends it in its own start:
    // the start refuses here instead, before its session is recorded or anything registered, so
    // it leaves no crash to report. A launch handed to a running companion above needed none.
    const auto platforms = ui::reachable_platforms(held_display_);
    if (!platforms) {
      log::line(no_window_refusal(platforms.error()));
      return Outcome::exit(1);
    }
    platforms_ = *platforms;
    // The display's end is watched on the look's connection until the toolkit has its own.
    display_line_.watch(held_display_.descriptor());
    return Outcome::go_on();
  }

  // The session bus, settled once by the start that runs the toolkit, before the toolkit's first
  // object (a refusal window's included) and so before any of its threads: where the desktop
  // gives none, the bus that libdbus would autolaunch for the display is started here instead
  // (termination.hpp), and is the bus of every D-Bus client of the process from here on, the
  // look for the tray at login first. It is waited for as long as the start waits for the
  // desktop's tray: at login, where it comes up beside the panel on a busy machine, as long as
  // the login waits for the panel; from the menu, as long as the start gives the panel to answer
  // whether it hosts tray icons. A quit ends the wait at once: false. Tests lengthen the wait
  // (CORVANE_TEST_AUTOLAUNCH_LIMIT_MS) to show that the quit ends it.
  bool settle_session_bus() {
    if (std::exchange(bus_settled_, true)) return true;
    const std::chrono::milliseconds tray_wait =
        launch_.autostart ? tray_host_wait() : desktop::kTrayHostAnswer;
    auto bus = termination::autolaunch_session_bus(
        test_wait("CORVANE_TEST_AUTOLAUNCH_LIMIT_MS", tray_wait));
    auto [found, quit] = runtime_.block_on(rt::first_of(std::move(bus), shell_rx_.recv()));
    if (quit && *quit) return false;
    if (found) {
      termination::use_session_bus(*found);
      no_session_bus_ = found->none;
    }
    return true;
  }

  // The tray's refusal on standard error, and where no session bus was found, that too.
  void say_tray_refusal() const {
    log::line(tray_refusal());
    if (no_session_bus_) log::line(kNoSessionBusNote);
  }

  // A start from the desktop's menu that meets a companion it cannot hand over to (one stopped
  // or stalled, say) says why in a window too, where a display can show one, and hands its own
  // launch to that companion once it takes launches again: the window closes then, and the start
  // ends as one handed over, saying so. Where that companion goes instead (killed, say), the start
  // takes the instance in its place, its window closes and it runs. Where another start's
  // refusal window is open, that one comes forward instead, and its start's launch, once handed
  // over, answers one that only opens the window; any other launch is handed over beside it
  // (behind_window). Go on: this start owns the instance; none: it waits for it again.
  //
  // Any other refusal (the data directory, the lock, the instance's folder, /proc) waits for
  // nothing: only the person can lift it. So does a failure there that may pass, which the wait
  // above has tried again already: its sentence says so. Its window stays until they close it,
  // and the start ends refused.
  std::optional<Outcome> refused(const instance::Refusal& refusal,
                                 const instance::Request& request) {
    const std::string& error = refusal.sentence;
    if (launch_.autostart) return Outcome::exit(refuse(error));
    if (!app_) {
      if (!settle_session_bus()) return Outcome::exit(refuse(error));
      const auto platforms = ui::reachable_platforms(held_display_);
      if (!platforms) return Outcome::exit(refuse(error));
      platforms_ = *platforms;
    }
    ui::App& app = app_ ? *app_ : make_app();
    if (refusal.kind != instance::Refusal::Kind::owner) {
      const auto shown = show_refusal_window(runtime_, app, data_dir_, shell_rx_.recv(), error, "",
                                             {.placed = [&] { (void)refuse(error); }});
      return Outcome::exit(shown ? 1 : refuse(error));
    }
    const bool opens = std::holds_alternative<instance::Open>(request);
    std::optional<instance::LateHandOver> hand_over;
    RefusalWatch watch{.placed =
                           [&] {
                             (void)refuse(error);
                             hand_over.emplace(runtime_, data_dir_, request, launch_id_,
                                               kInstalledKind, kCallbackCapable, launches_, [&app] {
                                                 app.post([&app] { app.close_refusal(); });
                                               });
                           },
                       .hands_over = true,
                       .followed = opens ? nullptr : std::make_shared<instance::FollowedWindow>()};
    const std::shared_ptr<bool> quit = watch.quit;
    const auto followed = watch.followed;
    const auto shown = show_refusal_window(runtime_, app, data_dir_, shell_rx_.recv(), error, "",
                                           std::move(watch));
    if (shown) {
      auto late = hand_over->end();
      // The instance was free once the companion had gone, and refused to this start.
      if (!late) {
        return *quit ? Outcome::exit(refuse(late.error().sentence))
                     : refused(late.error(), request);
      }
      if (!*late) return Outcome::exit(1);
      if (std::holds_alternative<instance::Forwarded>(**late)) {
        log::line(kErrorPrefix + std::string(instance::kTakenLate));
        return Outcome::exit(0);
      }
      guard_.emplace(std::get<instance::Guard>(std::move(**late)));
      // A quit closed the window as the instance became free: the start ends as refused.
      if (*quit) return Outcome::exit(1);
      log::line(kErrorPrefix + std::string(instance::kOwnedLate));
      return Outcome::go_on();
    }
    if (shown.error() == instance::Raised::launch) {
      if (opens) return Outcome::exit(0);
      if (followed && *followed) return behind_window(request, *followed);
    }
    return Outcome::exit(refuse(error));
  }

  // A start whose launch is not one that only opens the window (a sign-in callback) meets
  // another start's refusal window whose start hands its own launch over: it hands its own over
  // beside it, however long the companion takes, and ends as one handed over; where that
  // companion goes instead, it may take the instance in its place and run. Once the window has
  // gone with this launch not taken (its start closed it, or runs as the companion and takes
  // launches once it is up), none: the start waits for the instance again, as at its beginning.
  // A quit ends it as it ends that wait.
  std::optional<Outcome> behind_window(const instance::Request& request,
                                       const instance::FollowedWindow& followed) {
    auto [settled_tx, settled_rx] = rt::oneshot<bool>();
    auto settled = std::make_shared<rt::OneshotSender<bool>>(std::move(settled_tx));
    instance::LateHandOver hand_over(runtime_, data_dir_, request, launch_id_, kInstalledKind,
                                     kCallbackCapable, launches_,
                                     [settled] { settled->send(true); });
    auto gone_or_settled = rt::first_of(followed.gone(), settled_rx.recv());
    auto [waited, quit] =
        runtime_.block_on(rt::first_of(std::move(gone_or_settled), shell_rx_.recv()));
    (void)waited;
    const bool quit_asked = quit && *quit;
    auto late = hand_over.end();
    if (!late) {
      return quit_asked ? Outcome::exit(refuse(late.error().sentence))
                        : refused(late.error(), request);
    }
    if (*late && std::holds_alternative<instance::Forwarded>(**late)) return Outcome::exit(0);
    if (*late) {
      guard_.emplace(std::get<instance::Guard>(std::move(**late)));
      return quit_asked ? Outcome::exit(0) : Outcome::go_on();
    }
    if (quit_asked) return Outcome::exit(0);
    return std::nullopt;
  }

  // At login the desktop runs this start while its panel is still starting: a start at login
  // waits for the panel's tray before it records a session or registers anything, so a login
  // that ends meanwhile (a signal quits the wait) leaves nothing behind, and refuses only when
  // no tray came. A display that ends meanwhile refuses the start at once, as one without a
  // display, and from that moment it takes no launch: the next login may be on a display of the
  // same name. A start by a person is answered at once, below; so is one handed to this
  // start during its wait, which then goes on as that person's start.
  Outcome wait_for_login() {
    if (!launch_.autostart) return Outcome::go_on();
    const std::chrono::milliseconds limit = tray_host_wait();
    auto [look_tx, look_rx] = rt::oneshot<bool>();
    runtime_.spawn(look_for_tray(limit, std::move(look_tx)));
    LoginWait waited;
    {
      const instance::ServedLaunches served(*guard_);
      // Tests hold the start here, where it serves launches and has yet to wait for the tray's
      // answer, the display's end or a person's start.
      tray::hold_for_test("CORVANE_TEST_LOGIN_WAIT_HOLD");
      auto person = next_start(instance_rx_.recv(), limit);
      waited = runtime_.block_on(wait_for_tray(look_rx.recv(), shell_rx_.recv(),
                                               display_line_.ended(), std::move(person)));
    }
    if (waited.end == TrayWait::Quit) return Outcome::exit(0);
    if (waited.end == TrayWait::DisplayGone) {
      log::line(no_window_refusal(ui::NoWindow::no_display));
      return Outcome::exit(1);
    }
    if (!waited.handed && waited.end == TrayWait::TimedOut) {
      // The start gives up unless a launch came as the wait ended: one it took is served, the
      // next ones are refused and run once this process has gone.
      waited.handed = instance_rx_.try_recv();
    }
    if (waited.handed) {
      launch_.autostart = false;
      if (waited.handed->callback) handed_callbacks_.push_back(*waited.handed->callback);
      if (waited.end == TrayWait::TimedOut) tray_look_.emplace(std::move(look_rx));
    } else if (waited.end == TrayWait::TimedOut) {
      say_tray_refusal();
      return Outcome::exit(1);
    }
    tray_came_ = waited.end == TrayWait::Came;
    return Outcome::go_on();
  }

  // The local history is held before the run's session is recorded: a start ended while it
  // waits (a signal ends the wait at once, as a quit) leaves no session for the next start to
  // report as a crash. The wait is what is left of the start's, and at least a moment for a
  // companion that went away late in the instance's wait.
  //
  // Launches are refused meanwhile: a start that gave up on the way would take them with it. A
  // companion that has ended lets go of its history as its process exits, a moment after its
  // instance at the most; a history held by anything else is refused once the wait is over, in
  // a window too for a start from the desktop's menu, which serves the launches while it is open
  // (each brings it to the front, its sign-in callback kept, or, where the history has been let
  // go since, takes it and closes the window: the start goes on, with the application object
  // made for the window). A quit (a signal) ends the wait at once.
  Outcome hold_history() {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime_.now() - started_);
    const std::chrono::milliseconds wait =
        std::max(kHistoryAfterInstance, instance::kStartWait - waited);
    const fs::path history_file = data_dir_.path() / session_core::kHistoryLockFile;
    auto history_wait = session_core::HistoryLock::wait_for(history_file, wait);
    auto [history, quit] =
        runtime_.block_on(rt::first_of(std::move(history_wait), shell_rx_.recv()));
    if (!history || (quit && *quit)) return Outcome::exit(0);
    if (*history) return held(std::move(**history));
    const int status = refuse(history->error());
    if (launch_.autostart) return Outcome::exit(status);
    // Launches are served from the refusal on: a start that met this one while it waited is
    // handed over as its own wait ends, rather than refused with a window of its own.
    std::optional<instance::ServedLaunches> served(std::in_place, *guard_);
    ui::App& shown = make_app();
    // A start while the window is open finds the history let go meanwhile, or brings the window
    // forward: the next start is the person asking again.
    auto retake = std::make_shared<HistoryRetake>();
    RefusalWatch watch{.starts = &instance_rx_,
                       .callbacks = &handed_callbacks_,
                       .cleared =
                           [retake, history_file] {
                             // Tests hold the look here, before it takes the history.
                             tray::hold_for_test("CORVANE_TEST_HISTORY_LOOK_HOLD");
                             return retake->look(history_file);
                           },
                       .closed =
                           [&] {
                             if (!retake->end()) served.reset();
                           }};
    show_refusal_window(runtime_, shown, data_dir_, shell_rx_.recv(), history->error(), "",
                        std::move(watch));
    auto retaken = retake->taken();
    if (!retaken) return Outcome::exit(status);
    return held(std::move(*retaken));
  }

  Outcome held(session_core::HistoryLock history) {
    history_.emplace(std::move(history));
    return Outcome::go_on();
  }

  // The companion, the application object and its crash session, and the desktop's tray, which
  // the companion never runs without.
  Outcome make_tray() {
    // The window that opens first needs the desktop's fonts: their configuration is read while
    // the rest of the start goes on. A start at login shows only the tray and reads nothing.
    if (!launch_.autostart) ui::App::prepare_fonts(native_ui::embedded_fonts());

    // Whether the panel hosts tray icons travels on the bus while the toolkit starts; the
    // answer is read below. A start whose look for the tray is under way has its answer: none
    // yet.
    const std::chrono::milliseconds answer_limit = tray_answer_limit();
    if (!tray_came_ && !tray_look_) {
      tray_host_.emplace(desktop::TrayHostQuestion::ask(runtime_, answer_limit));
    }

    companion_ = std::make_shared<Companion>();
    companion_->tray_answer_limit = answer_limit;
    companion_->launch = launch_;
    companion_->data_dir = data_dir_.path();
    companion_->runtime = &runtime_;
    companion_->guard = &*guard_;
    companion_->launches.emplace(launches_);
    companion_->ask_appearance();
    // The run's session begins once the application object is up and its display watched: a
    // display that goes before refuses the start, which records nothing, and one that goes
    // after quits the run as the tray's Quit does.
    ui::App& app = app_ ? *app_ : make_app();
    start_crash_session();

    // Without a tray host the start refuses here, before anything is registered with the
    // desktop (the login item the first run enables, the link handler): a refused start leaves
    // no trace for later logins. A panel that does not answer in time is refused as one that
    // hosts no icons: the companion could not make its icon there. Where the panel hosts no
    // StatusNotifierItems, an XEmbed tray serves the toolkit on X11 alone, which the
    // application object says. A quit meanwhile ends the start, as at its other waits.
    if (tray_came_) return Outcome::go_on();
    if (!tray_look_) {
      auto [shown, quit] = runtime_.block_on(
          rt::first_of(std::move(*tray_host_).answer(ui::Tray::xembed()), shell_rx_.recv()));
      tray_host_.reset();
      if (quit && *quit) return Outcome::exit(0);
      if (shown && *shown) return Outcome::go_on();
    }
    // A tray that may still come says nothing yet.
    if (!tray_look_) say_tray_refusal();
    // A person who started it from the desktop's menu reads no standard error: the sentence is
    // shown in a window of its own too. The run's crash marker goes first, so a window left
    // open until the machine goes down leaves no crash to report, and a signal (the login
    // ending) closes the window as the person would. Another start meanwhile brings the window
    // to the front. Where a start at login was waiting for the tray, the look goes on behind
    // the window: a tray that comes closes it, and the start runs.
    if (launch_.autostart) return Outcome::exit(1);
    if (companion_->crash) companion_->crash->finish();
    running_ = false;
    std::optional<instance::ServedLaunches> served(std::in_place, *guard_);
    auto came = std::make_shared<bool>(false);
    std::vector<rt::TaskHandle> watches;
    if (tray_look_) {
      watches.push_back(runtime_.spawn(close_refusal_on_tray(&*tray_look_, came, &app)));
    }
    show_refusal_window(runtime_, app, data_dir_, shell_rx_.recv(), tray_refusal(),
                        no_session_bus_ ? kNoSessionBusNote : kNoTrayHint,
                        {.starts = &instance_rx_,
                         .callbacks = &handed_callbacks_,
                         .watches = std::move(watches),
                         .closed = [&] {
                           if (!*came) served.reset();
                         }});
    if (!*came) {
      if (tray_look_) say_tray_refusal();
      return Outcome::exit(1);
    }
    tray_came_ = true;
    start_crash_session();
    return Outcome::go_on();
  }

  void start_crash_session() {
    running_ = true;
    auto crash =
        crash::Session::start(data_dir_.path(), common::wall_ms(), config_.install.running_version);
    if (crash) {
      crash->install_panic_hook();
      runtime_.spawn(sync_crash_marker(*crash));
      companion_->crash = std::move(*crash);
    } else {
      log::line("Native crash recording is unavailable for this session.");
    }
  }

  // The updater, the services on the local history, the store and the host, and the
  // companion's setup handed to the UI thread.
  Outcome start_services() {
    // Tests hold the start here, where it has the local history but does not run yet.
    tray::hold_for_test("CORVANE_TEST_SERVICES_HOLD");
    Companion& c = *companion_;
    auto [updater, update_events] = updates::Handle::create(config_, data_dir_.path());
    c.updater.emplace(std::move(updater));
    c.update_events.emplace(std::move(update_events));

    const services::ServicesOptions options{true, true, true, 0};
    c.browser = web_auth::browser_session();
    // Reading the saved session loads the keyring's libraries, and recognition reads the
    // process table and its database: both wait for the window's first frame, as long as the
    // host's backend requests do at the most.
    auto [restore_release, restore_held] = rt::watch<bool>(false);
    c.restore_release.emplace(std::move(restore_release));
    const rt::Instant hold_limit = runtime_.now() + host::PreviewHost::kStartSettleLimit;
    auto services = services::NativeServices::start_with_browser(
        std::move(*history_), data_dir_.path(), runtime_, options.pack(), c.browser,
        rt::Hold{restore_held, hold_limit}, rt::Hold{restore_held, hold_limit}, kLastWriteWait);
    history_.reset();
    if (!services) return Outcome::exit(refuse(services.error()));
    services_.emplace(std::move(*services));
    c.services.emplace(*services_);
    auto store = services_->store();
    if (!store) return Outcome::exit(refuse(store.error()));
    store_ = std::move(*store);
    // The companion runs without its local history then, and shows the reason where it lists
    // the sessions; a window that never gets there (its introduction cannot be saved either)
    // would leave the person with no word of it.
    if (const auto& why = store_->unavailable_reason()) log::line(*why);
    c.window_memory = WindowMemory::create(store_, runtime_);
    auto controller = startup::Controller::create(store_);
    if (!controller) return Outcome::exit(refuse(controller.error()));
    controller_ = std::move(*controller);
    // Launches are served from here, where nothing stops the start any more, for as long as the
    // companion runs: their starts are answered by this process. A start that fails before (its
    // services, its store, its controller) has refused them, and they run once it has gone,
    // where it would have taken them with it.
    served_.emplace(*guard_);
    host::PreviewHost::Options host_options;
    host_options.bluetooth = ble::system_central(runtime_);
    host_options.backend_after_first_frame = true;
    auto [host, host_changes] =
        host::PreviewHost::create(*services_, runtime_, true, controller_, std::move(host_options));
    host_ = host;
    c.host = host;
    c.host_changes.emplace(std::move(host_changes));
    if (const char* bridge = std::getenv("CORVANE_WOW_STEP_BRIDGE_DIR")) {
      host->start_wow_step_bridge(bridge);
    }

    c.app = &*app_;
    c.shell_tx.emplace(shell_tx_);
    c.shell_rx.emplace(std::move(shell_rx_));
    c.instance_rx.emplace(std::move(instance_rx_));
    if (launch_.callback) services_->auth_callback(launch_.callback->into_string());
    for (const CallbackUrl& url : handed_callbacks_) services_->auth_callback(url.into_string());
    c.gate = std::make_shared<UpdateGate>(*services_, host);
    c.shell_requests = std::make_shared<ShellChannel>(shell_tx_);
    if (c.updater->has_release()) {
      runtime_.spawn(updates::daily_update_task(*c.updater, launch_.after_update_rollback));
      runtime_.spawn(updates::idle_install_poll(*c.updater, c.gate, c.shell_requests));
    }

    // The UI thread acts on the launches from here: each is answered once that thread has run
    // what it was handed before it, so that a quit handed to it first (the toolkit acts on the
    // tray's Quit a turn after it has answered the panel) refuses the launch, whose start then
    // waits for this process to end and runs.
    launches_.answer_after([] { return run_on_ui([] {}); });

    const bool smoke = smoke_output();
    if (smoke) smoke_line("Native launch callback: enter");
    app_->post(
        ui::guard(std::weak_ptr<Companion>(companion_), [](Companion& self) { self.setup(); }));
    if (smoke) smoke_line("Native launch callback: exit");
    return Outcome::go_on();
  }

  // The UI thread's loop, until the companion quits. The display server's end (at a logout, or
  // a crash of the server) quits as the tray's Quit does: nothing can be shown any more, and
  // the session and the store are closed as at any quit.
  Outcome run_loop() {
    looped_ = true;
    app_->run();
    return Outcome::exit(0);
  }

  // The application object, its display watched from before the toolkit connects to it until
  // after the object has gone: wherever the start is, a display that ends is a quit, or, before
  // the object is up, a refusal, and never the toolkit's own end of the process.
  ui::App& make_app() {
    // Tests hold the start here, where it has looked for its display and not yet connected.
    tray::hold_for_test("CORVANE_TEST_DISPLAY_HOLD");
    display_end_.emplace(
        [this] {
          display_gone();
          // A refusal window closes, and the start ends as its refusal does.
          if (looped_) {
            companion_->quit_action();
          } else {
            app_->quit();
          }
        },
        [this] { return end_for_display(); });
    ui::App& app = app_.emplace(argc_, argv_, platforms_);
    // The toolkit has its own connection: the look's may go without the server resetting.
    display_line_.stop();
    held_display_ = {};
    display_end_->watch_app();
    app_up_ = true;
    return app;
  }

  void display_gone() {
    if (std::exchange(display_gone_said_, true)) return;
    log::line(kErrorPrefix + std::string("the display has gone; quitting."));
  }

  // The display's end where the toolkit ends the process once this returns: everything the
  // ending does is done here, and the process exits with its status. Where the toolkit could
  // not connect to the display at all, the start is refused as without one.
  int end_for_display() {
    for_display_ = true;
    if (!app_up_) {
      log::line(no_window_refusal(ui::NoWindow::no_display));
      return end(Outcome::exit(1));
    }
    display_gone();
    if (looped_ && companion_ && !ending_) companion_->quit_hook();
    return end(Outcome::exit(running_ ? 0 : 1));
  }

  // The one ending, whichever phase the start ended in, the display's end included: what
  // follows the event loop where the companion ran, once, and the holders of the store let go;
  // a session that began and does not run is finished, and the instance's socket goes. The
  // application object, the launches served and the instance's lock go with the start, in the
  // order of its members. A start that refused to run is a failed start.
  int end(Outcome outcome) {
    if (ending_) return end_again();
    ending_ = true;
    status_ = outcome.status();
    // Tests hold the start here, where it has begun its ending.
    tray::hold_for_test("CORVANE_TEST_ENDING_HOLD");
    if (looped_ && companion_) {
      companion_->after_loop();
      if (companion_->refused || companion_->unsaved) status_ = 1;
      companion_.reset();
      host_.reset();
      // The quit is done: a job still running, or one the shutdown leaves behind, begins no use
      // of the libraries that the process's exit tears down.
      common::process_end::begin();
      runtime_.shutdown(instance::kShutdownLimit);
    } else {
      common::process_end::begin();
      if (companion_ && companion_->crash) companion_->crash->finish();
      // The process ends as this returns, from wherever the start was: the tasks of a refusal
      // window still open (its place in the instance's folder) go first, with the runtime.
      if (for_display_) runtime_.shutdown(instance::kShutdownLimit);
    }
    controller_.reset();
    store_.reset();
    services_.reset();
    if (guard_) guard_->shutdown();
    display_line_.stop();
    // From here a display that ends, as the application object goes, ends the process with
    // this status at once.
    if (display_end_) display_end_->ended(status_);
    return status_;
  }

  // The display's end met from inside the ending (the X connection broken as the window or the
  // tray goes), where the toolkit ends the process once this returns: the steps of the ending
  // not yet taken are taken here, each of which acts once, and the status is the ending's.
  int end_again() {
    if (looped_ && companion_) {
      companion_->quit_hook();
      if (companion_->refused || companion_->unsaved) status_ = 1;
    }
    if (guard_) guard_->shutdown();
    return status_;
  }

  int& argc_;
  char** argv_;
  const updates::Config& config_;
  Launch launch_;
  // Opened once, by the instance's acquire: every step of the instance reaches it through that.
  const instance::DataDirectory data_dir_;
  rt::Runtime runtime_;
  ShellReceiver shell_rx_;
  rt::Receiver<instance::Event> instance_rx_;
  // The end of the display, watched on the connection of the look for it (held_display_) from
  // the look until the application object has its own.
  ui::DisplayLine display_line_;
  const instance::EventSink launches_;
  const ShellSender shell_tx_;
  // This start's launch, the same in each of its offers to the companion.
  const instance::LaunchId launch_id_ = instance::LaunchId::make();
  rt::Instant started_;
  // Held until the start's end: its lock goes after everything else this process holds.
  std::optional<instance::Guard> guard_;
  std::string platforms_;
  ui::HeldDisplay held_display_;
  // What the login wait leaves: whether the tray came, the look for it that a person's start
  // cut short, still under way, and the sign-in callbacks handed over meanwhile.
  bool tray_came_ = false;
  std::optional<rt::OneshotReceiver<bool>> tray_look_;
  std::vector<CallbackUrl> handed_callbacks_;
  // The watch of the display's end, made just before the application object and let go just
  // after it (make_app).
  std::optional<ui::DisplayEndWatch> display_end_;
  // The toolkit's application object, made where the start first needs it: the refusal window
  // of a history held elsewhere hands it on when the start goes on after all.
  std::optional<ui::App> app_;
  // Tests hold the start's release here, just before the application object goes.
  ReleaseHold release_hold_;
  std::optional<session_core::HistoryLock> history_;
  std::optional<instance::ServedLaunches> served_;
  std::optional<desktop::TrayHostQuestion> tray_host_;
  std::shared_ptr<Companion> companion_;
  std::optional<services::NativeServices> services_;
  std::shared_ptr<local_store::LocalStore> store_;
  std::shared_ptr<startup::Controller> controller_;
  std::shared_ptr<host::PreviewHost> host_;
  bool app_up_ = false;
  // The session bus is settled (settle_session_bus), and whether none was found.
  bool bus_settled_ = false;
  bool no_session_bus_ = false;
  // The run's session has begun (start_crash_session) and not been finished for a refusal.
  bool running_ = false;
  bool looped_ = false;
  bool display_gone_said_ = false;
  bool ending_ = false;
  // The ending is the display's, and the process exits as it returns.
  bool for_display_ = false;
  int status_ = 0;
};

}  // namespace

int run(int argc, char** argv, const updates::Config& config) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto launch = Launch::parse_for(args);
  if (!launch) return refuse(launch.error());
  if (const char* control = std::getenv("CORVANE_NATIVE_DEV_CONTROL")) {
    return refuse(std::string_view(control) == "stdio-v1"
                      ? "Development control requires the isolated offline preview artifact."
                      : "Unsupported native development control protocol.");
  }
  if (std::getenv("CORVANE_NATIVE_DEV_DIRECTORY")) {
    return refuse("Disposable development storage requires offline development control.");
  }
  auto data_dir = identity_directory();
  if (!data_dir) return refuse(data_dir.error());
  Start start(argc, argv, config, std::move(*launch), std::move(*data_dir));
  return start.run();
}

int main_entry(int argc, char** argv) {
  const updates::Config config = updates::build_config();
  auto helper = update_install::relaunch_helper_result(argc, argv, config.install);
  if (helper.kind != update_install::HelperOutcome::Kind::NotHelper) {
    if (helper.exit_code() != 0) log::line(kErrorPrefix + helper.message);
    return helper.exit_code();
  }
  // Before any thread is made, so that every thread blocks the signals that ask for a quit: the
  // kernel keeps one sent pending for the process, where the instance looks before it takes a
  // launch, until the runtime reads it (termination.hpp).
  termination::block();
  const int status = run(argc, argv, config);
  // A request under way as the companion quit ends with the process, not under it (see CurlUse):
  // stopped, it ends at once unless it is still loading the HTTP library. The instance and the
  // local history are already let go, so a start meanwhile does not wait for this.
  return termination::end_requests(status, kHttpEndLimit);
}

}  // namespace corvane::shell
