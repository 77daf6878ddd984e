/*
 * Checks how the companion picks a game, tracks it and stores its sessions, and how a recognition
 * result becomes a status and detail text. The first tests call the plain selection and text
 * functions. The fixture tests drive a real Companion: they edit a scripted process table, advance
 * a manual clock, call tick and persist by hand, then read the outcome from snapshots, watch
 * channels and a separate SQLite connection to the same file. Time moves only when a test advances
 * the clock, so elapsed seconds can be compared exactly.
 */
#include "native-core/services/tracking.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>

#include "native-core/recognition/pass/classification.hpp"
#include "native-core/storage/local_store.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::services {
namespace {

namespace rt = corvane::runtime;
using namespace std::chrono_literals;
using session_core::SessionEngine;

constexpr std::uint64_t kStartMs = 1'800'000'000'000;

// Takes the pid first, while ProcessIdentity is filled as name, start time, pid. Two calls with
// the same pid but different start times describe different processes, which the restart tests
// depend on.
ProcessIdentity game(std::uint32_t pid, std::uint64_t start, std::string name = "game") {
  return ProcessIdentity{std::move(name), start, pid};
}

// Keeps just the sending half of a new watch channel; receivers are made later with subscribe().
SignalSender signal_sender() {
  return std::make_shared<rt::WatchSender<Signal>>(rt::watch(Signal{}).first);
}

bool is_uuid_v4(const std::string& id) {
  // Static, so the pattern is compiled once. The third group must begin with 4 and the fourth with
  // 8, 9, a or b, the version and variant marks of a random UUID; uppercase hex does not match.
  static const std::regex shape(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, shape);
}

TEST(Automatic, ChoosesTheGameToTrack) {
  struct Case {
    const char* name;
    std::vector<ProcessIdentity> recognised;
    std::vector<ProcessIdentity> stopped;
    std::optional<std::uint32_t> foreground;
    std::optional<std::uint32_t> chosen;
  };
  // Foreground 99 belongs to no listed game, so the choice falls back to the latest start time
  // (500 beats 400, giving pid 10) and then to the greater pid. A foreground game wins even with
  // the earliest start, as pid 12 does at 300. Stopped games drop out before either rule: with pid
  // 10 stopped yet in the foreground, 11 is chosen.
  const Case cases[] = {
      {"the later launched of two in the background", {game(10, 500), game(11, 400)}, {}, 99, 10},
      {"equal start times: the greater pid", {game(10, 500), game(12, 500)}, {}, std::nullopt, 12},
      {"the only one, though not in the foreground", {game(10, 500)}, {}, 99, 10},
      {"the foreground one", {game(10, 500), game(11, 400), game(12, 300)}, {}, 12, 12},
      {"a stopped game is passed over", {game(10, 500), game(11, 400)}, {game(10, 500)}, 10, 11},
      {"every game stopped", {game(10, 500)}, {game(10, 500)}, 10, std::nullopt},
      {"nothing recognised", {}, {}, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    automatic::Automatic a;
    a.history_available = true;
    a.recognised = c.recognised;
    a.stopped = c.stopped;
    auto chosen = a.choose(c.foreground);
    // Asserted first, so that the pid comparison below reads c.chosen only when both sides hold a
    // value.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->pid, *c.chosen);
    }
  }
  // history_available keeps its default here, and that alone must prevent a choice: the game is
  // recognised, in the foreground and not stopped.
  automatic::Automatic unusable;
  unusable.recognised = {game(10, 500)};
  EXPECT_FALSE(unusable.choose(10));  // no local history
}

TEST(Automatic, PausedUntilIsAUtcTimeOfDay) {
  // The argument is in seconds since the epoch; whole days and leftover seconds are dropped.
  // 86'399 is 23:59:59 and shows 23:59. 1'700'000'000 leaves 80'000 s after whole days, which is
  // 22 h 13 min 20 s and shows 22:13.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {86'399, "23:59"}, {3660, "01:01"}, {0, "00:00"}, {1'700'000'000, "22:13"}};
  for (const auto& [until, clock] : cases) {
    EXPECT_EQ(automatic::paused_detail(until),
              std::string("New games can be identified again after ") + clock +
                  " UTC. Recognized games keep tracking.");
  }
}

classification::AppClassification app(ProcessIdentity process, std::string reason,
                                      classification::Category category,
                                      bool possible_game = false) {
  classification::AppClassification a;
  a.process = std::move(process);
  a.reason = std::move(reason);
  a.category = category;
  a.possible_game = possible_game;
  return a;
}

TEST(RecognitionStatus, WordAndDetailOfAResult) {
  using classification::Category;
  using classification::Discovery;
  // The reason text matters as much as the category: "offline" marks an app that could not be
  // classified and "pending" one still being worked on, and the cases below expect different
  // statuses for them.
  const auto unknown_offline = app(game(1, 1), "offline", Category::Unknown);
  const auto pending_game = app(game(2, 1), "pending", Category::Game);
  struct Case {
    const char* name;
    Discovery discovery;
    Status status;
    std::optional<std::string> detail;
  };
  // The cases also fix precedence. A pending app gives Identifying even when paused_until is set,
  // and the notice is then the detail. With an offline app, the pause or outage supplies its own
  // text. The sign-in status depends on the notice wording: one letter less and the result is
  // Waiting, though the notice is still shown.
  const Case cases[] = {
      {"nothing running", {}, Status::Waiting, std::nullopt},
      {"sign-in notice",
       {.notice = "Sign in to classify"},
       Status::SignInRequired,
       "Sign in to classify"},
      {"a shorter notice", {.notice = "Sign in to classif"}, Status::Waiting, "Sign in to classif"},
      {"paused while cooling",
       {.paused_until = 86'399, .apps = {unknown_offline}},
       Status::IdentificationPaused,
       "New games can be identified again after 23:59 UTC. Recognized games keep tracking."},
      {"paused while pending",
       {.paused_until = 5, .apps = {pending_game}, .notice = "n"},
       Status::Identifying,
       "n"},
      {"service down while cooling",
       {.apps = {unknown_offline}, .offline = true},
       Status::ServiceUnavailable,
       "New games can't be identified right now. Recognized games keep tracking."},
      {"pending", {.apps = {pending_game}}, Status::Identifying, std::nullopt},
      {"a possible game",
       {.apps = {app(game(3, 1), "unmatched", Category::Unknown, true)}, .notice = "x"},
       Status::GameNotIdentified,
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecognitionStatus r = recognition_status(c.discovery);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail, c.detail);
  }
}

// The tracking state over a real store in a temporary directory, a scripted process table (so
// start times and pids can be chosen) and a manual clock.
class Tracking : public ::testing::Test {
 protected:
  // Builds a companion over the fixture's store, clock and channels. Calling it again within a
  // test acts like a restart: the store and its file stay, while the recognised and stopped lists
  // begin empty, so games must be launched after the new companion is in place.
  Companion make() {
    Companion::Parts parts;
    parts.probes.clock = clock_;
    // Looks the pid up at call time, so erasing it from machine_ is how a test makes a process
    // exit.
    parts.probes.process = [this](std::uint32_t pid) -> std::optional<ProcessIdentity> {
      auto found = machine_.find(pid);
      if (found == machine_.end()) return std::nullopt;
      return found->second;
    };
    parts.probes.foreground_pid = [this] { return foreground_; };
    parts.probes.title = [](const ProcessIdentity& p) -> std::optional<Title> {
      // The surrounding spaces are deliberate: the snapshot is expected to show the title trimmed.
      return Title{"  Title of " + p.name + " ", TitleSource::Catalog};
    };
    parts.store = store_;
    // Seeds the engine with the sessions already stored, so a companion made later in a test also
    // carries the earlier ones in its history.
    parts.engine = SessionEngine::with_history(*store_->history());
    parts.upload_trigger = uploads_;
    parts.changes = changes_;
    parts.supervision = supervision_;
    return Companion::create(std::move(parts));
  }

  // Launches a game that recognition lists.
  ProcessIdentity launch(std::uint32_t pid, std::uint64_t start, std::string name = "game") {
    ProcessIdentity p = game(pid, start, std::move(name));
    machine_[pid] = p;
    // Recognition is bypassed by writing to the list directly. The entry stays after the process
    // exits, so a test ends a game through machine_ and not through this list.
    c_.automatic.recognised.push_back(p);
    return p;
  }
  // Ticks every 2 s for `seconds`, saving the running session as the tick task does.
  void run_for(int seconds) {
    // Integer division: an odd number of seconds loses its last one, so callers pass even values.
    for (int i = 0; i < seconds / 2; ++i) {
      clock_->advance(2s);
      c_.tick();
      if (c_.running()) c_.persist();
    }
  }
  // Throws when no session is active, so call it only while one is expected to run.
  std::string running_id() const { return c_.snapshot().active.value().upload_id.value(); }

  // Opens its own connection, so it sees what has been committed to the file and not what the
  // companion holds in memory. A failed query fails the test and yields -1, which no caller
  // expects as a result.
  std::int64_t query(const std::string& sql) {
    auto db = sqlite::Connection::open(dir_.path() / "local.sqlite", SQLITE_OPEN_READWRITE);
    auto value = local_store::query_int(*db, sql);
    EXPECT_TRUE(value) << sql;
    return value.value_or(-1);
  }
  void exec(const char* sql) {
    auto db = sqlite::Connection::open(dir_.path() / "local.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db->execute(sql)) << sql;
  }
  // End reasons as read back from the store, newest first.
  std::vector<std::string> ended() {
    std::vector<std::string> out;
    // The history must outlive the loop: a range over a member of a temporary ends with it.
    const auto history = store_->history();
    for (const auto& r : *history) out.emplace_back(session_core::to_text(r.end_reason));
    return out;
  }

  // Members are built in this order and destroyed in reverse. The directory must exist before the
  // store opens in it, and c_ must stay last because make() reads the members above and its probes
  // capture the fixture.
  test::TempDir dir_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(kStartMs);
  std::map<std::uint32_t, ProcessIdentity> machine_;
  std::optional<std::uint32_t> foreground_;
  std::shared_ptr<local_store::LocalStore> store_ =
      local_store::LocalStore::open(dir_.path(), kStartMs);
  SignalSender uploads_ = signal_sender();
  SignalSender changes_ = signal_sender();
  SupervisionSender supervision_ = std::make_shared<rt::WatchSender<bool>>(rt::watch(false).first);
  // Subscribed before any companion exists, so has_changed() reports every signal since then
  // unless a test marks the value as seen with borrow_and_update().
  rt::WatchReceiver<Signal> upload_rx_ = uploads_->subscribe();
  rt::WatchReceiver<Signal> change_rx_ = changes_->subscribe();
  Companion c_ = make();
};

TEST_F(Tracking, AGameIsTrackedSavedEveryTickAndEndsWhenItsProcessExits) {
  EXPECT_FALSE(supervision_->borrow());
  launch(40, 1000);
  c_.tick();
  ServicesSnapshot s = c_.snapshot();
  ASSERT_TRUE(s.active);
  EXPECT_TRUE(is_uuid_v4(*s.active->upload_id)) << *s.active->upload_id;
  EXPECT_EQ(s.active->title, "Title of game");
  EXPECT_EQ(s.status, Status::Tracking);
  EXPECT_TRUE(s.automatic);
  EXPECT_TRUE(supervision_->borrow());
  for (std::uint64_t step = 0; step <= 3; ++step) {
    // Step 0 is read before any persist() call, so the first tick must write the checkpoint row by
    // itself. Each later step finds it 2000 ms further on.
    EXPECT_EQ(query("SELECT observed_at_ms FROM active_session"), kStartMs + step * 2000);
    run_for(2);
  }

  // Nothing changed: nothing is written and nobody is told.
  c_.persist();
  (void)change_rx_.borrow_and_update();
  c_.persist();
  EXPECT_FALSE(change_rx_.has_changed());
  // Uploads are signalled when a session ends; starting one and saving its checkpoints must leave
  // this receiver untouched.
  EXPECT_FALSE(upload_rx_.has_changed());

  machine_.erase(40);
  run_for(2);
  EXPECT_EQ(ended(), std::vector<std::string>{"process_exited"});
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 0);
  // The loop covers 8 s and the tick that finds the process gone comes 2 s later, so the session
  // counts 10 s.
  EXPECT_EQ(query("SELECT elapsed_secs FROM sessions"), 10);
  EXPECT_TRUE(upload_rx_.has_changed());
  EXPECT_FALSE(supervision_->borrow());
  EXPECT_EQ(c_.snapshot().history.size(), 1u);
}

TEST_F(Tracking, AStoppedGameIsNotRestartedUntilItIsLaunchedAgain) {
  ProcessIdentity first = launch(40, 1000);
  c_.tick();
  c_.stop_by_user();
  ServicesSnapshot s = c_.snapshot();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.status, Status::Paused);
  // The whole identity is remembered, start time included, so a later process that reuses pid 40
  // is not held back by it.
  EXPECT_EQ(c_.automatic.stopped, std::vector<ProcessIdentity>{first});
  run_for(10);
  EXPECT_FALSE(c_.snapshot().active);
  EXPECT_EQ(ended(), std::vector<std::string>{"user_stopped"});

  // The same pid comes back as another process: it is a new game to track.
  machine_.erase(40);
  // A tick with the process absent is what clears the stopped entry.
  run_for(2);
  EXPECT_TRUE(c_.automatic.stopped.empty());
  launch(40, 9000);
  run_for(2);
  EXPECT_TRUE(c_.snapshot().active);
}

// Runs both sides of the limit, each with a fresh companion on the same store.
TEST_F(Tracking, FocusFollowsAnotherRecognisedGameAfter120Seconds) {
  // Ticks come every 2 s, so 118 s is the longest hold short of the limit.
  for (int held : {118, 120}) {
    SCOPED_TRACE(held);
    c_ = make();
    launch(40, 1000);
    launch(41, 500);
    foreground_ = 40;
    c_.tick();
    const std::string first = running_id();
    (void)upload_rx_.borrow_and_update();
    foreground_ = 41;
    // For 118 this makes 60 ticks: the first, at +2 s, starts the hold and the last, at +120 s, is
    // 118 s into it. For 120 there are 61, and the last reaches the limit.
    run_for(held + 2);  // the first tick sees it, the last one `held` seconds later
    if (held < 120) {
      // Back to the tracked game and away again: the hold starts over.
      foreground_ = 40;
      run_for(2);
      foreground_ = 41;
      // The two holds together come to 236 s, far past the limit, so an unchanged id proves they
      // are not added up.
      run_for(held + 2);
      EXPECT_EQ(running_id(), first);
      EXPECT_FALSE(upload_rx_.has_changed());
    } else {
      EXPECT_NE(running_id(), first);
      EXPECT_EQ(c_.running()->pid, 41u);
      // The engine's history is newest first, so the front is the session just left and not one
      // from the previous round.
      EXPECT_EQ(c_.engine.history().front().end_reason, EndReason::Switched);
      EXPECT_TRUE(upload_rx_.has_changed());
    }
    machine_.clear();
    c_.quit();
  }
}

TEST_F(Tracking, ASilentGapInterruptsTheSessionAndStartsANewOne) {
  launch(40, 1000);
  c_.tick();
  run_for(4);
  const std::string first = running_id();
  // One jump with no ticks in between, where ticks normally come 2 s apart.
  clock_->advance(10s);
  c_.tick();
  const SessionRecord& r = c_.engine.history().front();
  EXPECT_EQ(r.end_reason, EndReason::Interrupted);
  // The session ends at the last tick before the gap, so the ten unobserved seconds are not
  // counted. The same late tick then opens the new session.
  EXPECT_EQ(r.ended_at_ms, kStartMs + 4000);
  EXPECT_EQ(r.elapsed_secs, 4u);
  ASSERT_TRUE(c_.snapshot().active);
  EXPECT_NE(running_id(), first);
  EXPECT_EQ(ended(), std::vector<std::string>{"interrupted"});
}

TEST_F(Tracking, FailedSavesKeepFinishedSessionsQueuedInOrder) {
  // Refuses rows for finished sessions only; the checkpoint in active_session can still be
  // written.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
  ProcessIdentity a = launch(40, 1000, "first");
  c_.tick();
  machine_.erase(40);
  run_for(2);
  launch(41, 2000, "second");
  run_for(2);
  c_.stop_by_user();
  ServicesSnapshot s = c_.snapshot();
  EXPECT_EQ(s.notice, "Local data could not be saved.");
  EXPECT_EQ(s.status, Status::StorageError);
  // Both ended sessions wait in memory: the first ended by process exit, the second by the user.
  EXPECT_EQ(c_.engine.finished().size(), 2u);
  // Nothing runs, yet the tick keeps retrying the save.
  machine_.erase(41);
  run_for(2);
  // Supervision stays on with nothing running, because unsaved sessions still need the tick.
  EXPECT_TRUE(supervision_->borrow());

  exec("DROP TRIGGER refuse");
  launch(42, 3000, "third");
  run_for(2);
  machine_.erase(42);
  run_for(2);
  // One successful save must write the whole queue, and seq must follow the order in which the
  // sessions ended, not just hold the newest one.
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 3);
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE seq = 1 AND app_name = 'first' AND "
                  "end_reason = 'process_exited'"),
            1);
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE seq = 2 AND app_name = 'second' AND "
                  "end_reason = 'user_stopped'"),
            1);
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE seq = 3 AND app_name = 'third'"), 1);
  // Once the queue is empty the notice goes away and supervision can switch off.
  EXPECT_FALSE(c_.snapshot().notice);
  EXPECT_FALSE(supervision_->borrow());
  (void)a;
}

TEST_F(Tracking, SleepAndQuit) {
  launch(40, 1000);
  c_.tick();
  const std::string first = running_id();
  c_.prepare_for_sleep();
  EXPECT_EQ(c_.ensure_running().error(), kAsleep);
  EXPECT_FALSE(supervision_->borrow());
  // A tick during sleep must not start tracking, although the game is still running and
  // recognised.
  c_.tick();
  EXPECT_FALSE(c_.snapshot().active);
  // The first resume starts a new session itself, without a tick; a second has nothing to resume
  // and returns false.
  EXPECT_TRUE(c_.resume_from_sleep());
  EXPECT_FALSE(c_.resume_from_sleep());
  EXPECT_NE(running_id(), first);

  run_for(4);
  c_.quit();
  // Repeating quit, or ticking after it, must add no record: the store ends with just two
  // sessions.
  c_.quit();
  c_.tick();
  EXPECT_EQ(c_.ensure_running().error(), kShuttingDown);
  // Newest first: the quit's session, then the one that sleep interrupted.
  EXPECT_EQ(ended(), (std::vector<std::string>{"companion_closed", "interrupted"}));
  EXPECT_EQ(query("SELECT elapsed_secs FROM sessions WHERE end_reason = 'companion_closed'"), 4);
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 0);
}

// A quit whose write meets the store held by another program through its wait says why, keeps
// the records it could not write, and leaves the checkpoint row as last written: the next start
// records the session from it, as interrupted.
TEST_F(Tracking, AQuitThatCannotWriteSaysWhyAndLeavesTheLastCheckpoint) {
  // Shortened so that the test does not sit through the full default wait on the locked store.
  c_.last_write_wait = 200ms;
  launch(40, 1000);
  c_.tick();
  run_for(18);
  auto holder = sqlite::Connection::open(dir_.path() / "local.sqlite", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder && holder->execute("BEGIN EXCLUSIVE"));
  // Moves the clock past the last checkpoint: the end that quit fails to write is at 19 s, while
  // the stored row still says 18. The final check can therefore tell which of the two was
  // recovered.
  clock_->advance(1s);
  auto written = c_.quit();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().why.text, local_store::kBusy);
  EXPECT_TRUE(written.error().why.held_elsewhere);
  // The failure is reported once; a second quit succeeds although the record is still unsaved, as
  // the next line shows.
  EXPECT_TRUE(c_.quit());
  EXPECT_EQ(c_.engine.take_finished().size(), 1u);
  ASSERT_TRUE(holder->execute("COMMIT"));
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 0);

  // Opening the store again is what turns the leftover checkpoint into a session.
  auto next = local_store::LocalStore::open(dir_.path(), kStartMs + 60'000);
  const auto history = next->history();
  ASSERT_TRUE(history && history->size() == 1u);
  EXPECT_EQ(history->front().end_reason, EndReason::Interrupted);
  EXPECT_EQ(history->front().elapsed_secs, 18u);
}

// A quit whose write fails says what it could not save: the running session's end, and the
// sessions that had finished before it and were still waiting for a write, which go with the
// process.
TEST_F(Tracking, AQuitThatCannotWriteSaysWhatItCouldNotSave) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
  struct Case {
    const char* name;
    std::size_t ended_before;
    bool running;
  };
  const Case cases[] = {
      {"the running session", 0, true},
      {"a session that ended before it, and the running one", 1, true},
      {"two sessions that ended, none running", 2, false},
  };
  // Carried across cases so that no pid is used for two launches: the cases use 40, then 41 and
  // 42, then 43 and 44.
  std::uint32_t pid = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.clear();
    c_ = make();
    for (std::size_t i = 0; i < c.ended_before; ++i, ++pid) {
      launch(pid, 1000 + pid);
      run_for(2);
      machine_.erase(pid);
      run_for(2);
    }
    if (c.running) {
      launch(pid++, 5000);
      run_for(2);
    }
    auto written = c_.quit();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().why.text, local_store::kSaveFailed);
    EXPECT_FALSE(written.error().why.held_elsewhere);
    EXPECT_EQ(written.error().session_end, c.running);
    // The running session is reported by session_end and is not counted here: one ended plus one
    // running gives true and 1, not 2.
    EXPECT_EQ(written.error().finished, c.ended_before);
  }
}

TEST_F(Tracking, AResultExcludingTheTrackedGameStopsIt) {
  ProcessIdentity tracked = launch(40, 1000);
  c_.tick();
  classification::Discovery d;
  // The process is unchanged and still alive; only its category turns to Other, and that ends the
  // session as if the user had stopped it.
  d.apps = {app(tracked, "your exclusion", classification::Category::Other)};
  c_.apply_discovery(d);
  EXPECT_EQ(ended(), std::vector<std::string>{"user_stopped"});
  EXPECT_EQ(c_.automatic.stopped, std::vector<ProcessIdentity>{tracked});
  EXPECT_TRUE(c_.automatic.recognised.empty());
  // Listed as a game again while the same process runs: still not restarted.
  d.apps = {app(tracked, "local cache", classification::Category::Game)};
  c_.apply_discovery(d);
  run_for(4);
  EXPECT_FALSE(c_.snapshot().active);
  EXPECT_EQ(c_.snapshot().status, Status::Paused);
}

// Only some parts are supplied: the title and foreground probes and the upload and change senders
// stay at their defaults.
TEST_F(Tracking, AnUnusableStoreNeverStartsOrWrites) {
  Companion::Parts parts;
  parts.probes.clock = clock_;
  // at() throws for an unknown pid, so this probe suits only pids launched in the test.
  parts.probes.process = [this](std::uint32_t pid) { return machine_.at(pid); };
  parts.store = local_store::LocalStore::unavailable("Local data is unavailable.");
  parts.store_error = "Local data is unavailable.";
  parts.load_error = "Local data is unavailable.";
  parts.supervision = supervision_;
  c_ = Companion::create(std::move(parts));
  launch(40, 1000);
  run_for(4);
  ServicesSnapshot s = c_.snapshot();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.status, Status::StorageError);
  EXPECT_EQ(s.notice, "Local data is unavailable.");
  EXPECT_EQ(s.detail, "Local data is unavailable.");
  EXPECT_FALSE(s.history_available);
}

}  // namespace
}  // namespace corvane::services
