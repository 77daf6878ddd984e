/*
 * Runs the whole hub in controlled surroundings: a loopback server as the backend, a virtual clock
 * the tests advance, child processes as games, and direct queries for what was saved. The Hub
 * fixture prepares the server's answers, starts hubs and takes them down before the runtime they
 * run on. A typical test starts a hub, has children recognised, advances the clock past the 2 s
 * supervision step, then compares snapshots, rows and received requests. Work outside the virtual
 * clock, such as another process or a real scan, is polled in real time up to a limit.
 */
#include "native-core/services/native_services.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "native-core/auth/vault.hpp"
#include "native-core/recognition/pass/classification.hpp"
#include "native-core/services/inner.hpp"
#include "native-core/storage/sqlite.hpp"
#include "platform/common/json.hpp"
#include "tests/support/backend_replies.hpp"
#include "tests/support/block_within.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/recognition_fixture.hpp"
#include "tests/support/services_fixture.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/steam_appinfo_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::services {
namespace {

namespace rt = corvane::runtime;
namespace json = corvane::common::json;
using namespace std::chrono_literals;
using classification::AppClassification;
using classification::Category;
using classification::Discovery;
using test::Reply;

const std::string kService = "rid.eradovaruriror.ozodizu.auth";
const std::string kAccount = "production-betterauth-session";
// Only the sharing version varies between tests: with 1 a signed-in hub shares its sessions, with
// 2 it sends none.
std::string config(int play_sessions_version) {
  return test::backend_config({.play_sessions = play_sessions_version, .desktop_auth = {}});
}

// Waits (briefly, normally) until another process holds the lock on `path`.
bool held_elsewhere(const std::filesystem::path& path) {
  // Up to 2000 tries 5 ms apart, about 10 s. The file is opened without O_CREAT, so until the
  // other process has made it the open fails and is tried again.
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // When the lock is free this call takes it for a moment, and the close gives it back. errno
      // is read here because close() may change it.
      const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(fd);
      if (busy) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

rt::Task<bool> account_settles(auth::AuthHandle account) {
  // Subscribed before the first snapshot is read, so a change that falls between the two still
  // wakes the wait.
  auto changes = account.changes();
  for (;;) {
    auto now = account.snapshot();
    if (now && now->status != auth::AccountStatus::Restoring) co_return true;
    const bool changed = co_await changes.changed();
    // The feed closed while the account was still restoring, so no later status will come.
    if (!changed) co_return false;
  }
}

// A hub on a virtual clock over a temporary data directory, the loopback backend and this
// machine's process table; children stand in for games.
class Hub : public test::ServicesFixture {
 protected:
  Hub() : test::ServicesFixture(config(1)) {
    server_.on("GET", "/api/auth/get-session", Reply::json(test::kSessionReply));
    // Accepts whatever is sent: for sessions "a" and "b" the reply is
    // {"accepted":["a","b"],"rejected":[],"known":[]}. The ids are echoed from the request because
    // the hub makes them up at run time.
    server_.on("POST", "/play-sessions", [](const test::Received& r) {
      auto doc = json::parse(r.body);
      std::string ids;
      for (const json::Value& s : *doc->find("sessions")->as_array()) {
        ids += (ids.empty() ? "\"" : ",\"") + *s.find("id")->as_string() + "\"";
      }
      return Reply::json(R"({"accepted":[)" + ids + R"(],"rejected":[],"known":[]})");
    });
  }
  ~Hub() override {
    // The order matters: hubs end while the runtime can still run their tasks, and their records,
    // which hold a plain pointer to the runtime, are released before it shuts down.
    for (auto& hub : hubs_) hub.shutdown();
    hubs_.clear();
    runtime_.shutdown(5s);
    client_.reset();
  }

  // Returns once the account has left Restoring, so a test does not race with the start-up
  // restore. The reference points into hubs_, and a further start() can move the elements and
  // leave it dangling.
  NativeServices& start(bool network = false, std::optional<Wiring> given = std::nullopt) {
    ServicesOptions options{network, true, true, 0};
    auto hub = NativeServices::start(dir_.path(), runtime_, options, given ? *given : wiring());
    EXPECT_TRUE(hub.has_value()) << (hub ? "" : hub.error());
    hubs_.push_back(std::move(*hub));
    auto account = hubs_.back().inner()->auth;
    // The limit of 60 s is there to end a stuck test with a message; the wait normally ends as
    // soon as the status changes.
    test::block_on_within(runtime_, 60s, account_settles(account), "the account to settle");
    runtime_.settle();
    return hubs_.back();
  }

  // Call it before start(), since the account is restored from the credential store as the hub
  // starts.
  void signed_in() { keys_->put(kService, kAccount, {auth::vault::to_json(saved()), "x"}); }
  static auth::SavedSession saved() {
    return auth::SavedSession{auth::cookies::SessionCookie{"saved-cookie", 4'000'000'000},
                              auth::AccountUser{"u-1", "Ana", "ana@example.org", "p-1"},
                              "2999-01-01T00:00:00Z"};
  }

  // Recognition now lists these children as games.
  void recognise(NativeServices& hub, const std::vector<const test::ChildProcess*>& games) {
    ServicesFixture::recognise(hub, games);
    runtime_.settle();
  }

  std::vector<NativeServices> hubs_;
};

TEST_F(Hub, AChildRecognisedAsAGameIsTrackedSavedAndEndsWhenItExits) {
  NativeServices& hub = start();
  // Six tasks without the network; the sharing test below counts seven with it.
  EXPECT_EQ(hub.task_count(), 6u);
  auto child = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/bin/sleep", "30"});
  recognise(hub, {child.get()});

  auto s = hub.snapshot();
  ASSERT_TRUE(s && s->active);
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(
      *s->active->upload_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(s->active->title, "Title of sleep");
  EXPECT_EQ(s->status, Status::Tracking);
  // Each 2 s step saves the running session again, so the stored time moves by exactly 2000 ms of
  // the virtual clock per turn.
  const std::int64_t first = query("SELECT observed_at_ms FROM active_session");
  for (int step = 1; step <= 2; ++step) {
    runtime_.advance(2s);
    EXPECT_EQ(query("SELECT observed_at_ms FROM active_session"), first + step * 2000);
  }

  // Destroying the child ends its process. The next supervision step notices, and the row leaves
  // active_session for a finished one in sessions.
  child.reset();
  runtime_.advance(2s);
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE end_reason = 'process_exited'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 0);
  EXPECT_FALSE(hub.tracking_snapshot()->active);
}

TEST_F(Hub, CommandsStopResumeSleepAndShutDown) {
  NativeServices& hub = start();
  test::ChildProcess child({"/bin/sleep", "30"});
  recognise(hub, {&child});
  const std::string id = *hub.tracking_snapshot()->active->upload_id;

  // A stale id changes nothing.
  // Another id of the same shape (its first digit changed, never to itself).
  const std::string stale = (id[0] == '0' ? "1" : "0") + id.substr(1);
  auto refused = hub.stop_session(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That play session has already changed. Refresh before stopping it.");
  EXPECT_TRUE(hub.tracking_snapshot()->active);
  // A running game blocks an update twice over: update_idle() denies it beforehand, and
  // handoff_update() refuses even when asked directly.
  EXPECT_FALSE(hub.update_idle());
  EXPECT_EQ(hub.handoff_update([] { return std::expected<void, std::string>(); }).error(),
            "Installation will wait until the tracked game ends.");

  auto stopped = hub.stop_session(id);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->active);
  EXPECT_EQ(stopped->status, Status::Paused);
  // Two supervision steps pass with the process still alive and recognised, which shows that the
  // stop lasts and tracking does not pick the game up again.
  runtime_.advance(4s);
  EXPECT_FALSE(hub.tracking_snapshot()->active);

  auto resumed = hub.resume_automatic_tracking();
  ASSERT_TRUE(resumed && resumed->active);
  // The process is the same but the session is new, so the id from before the stop is stale now.
  EXPECT_NE(*resumed->active->upload_id, id);

  hub.prepare_for_sleep();
  // Sleep is reported before the id is looked at, so even this stale id gets the sleep sentence.
  EXPECT_EQ(hub.stop_session(id).error(), "Tracking will resume after the computer wakes.");
  EXPECT_EQ(hub.resume_automatic_tracking().error(),
            "Tracking will resume after the computer wakes.");
  hub.resume_from_sleep();
  // Waking requests a recognition pass; settling lets it run, and tracking has to be back without
  // a user command.
  runtime_.settle();
  ASSERT_TRUE(hub.tracking_snapshot()->active);

  hub.shutdown();
  // The second call finds the flag raised and returns the stored outcome, hence one session closed
  // by the companion below and not two.
  hub.shutdown();
  EXPECT_EQ(hub.task_count(), 0u);
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE end_reason = 'companion_closed'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 0);
  EXPECT_EQ(hub.stop_session(id).error(), "The companion is shutting down.");
  EXPECT_EQ(hub.ensure_network().error(), "The companion is shutting down.");
}

// The host's worker and the shell both shut the hub down as the companion quits: the second waits
// for the first and answers as it does, here that the running session's end was not written for
// a store another program held through the quit's wait.
TEST_F(Hub, AShutDownWhileAnotherRunsAnswersHowItsWriteWent) {
  Wiring given = wiring();
  // Long enough for the second call to arrive while the first still waits for the store.
  given.last_write_wait = 1500ms;
  NativeServices& hub = start(false, given);
  test::ChildProcess child({"/bin/sleep", "30"});
  recognise(hub, {&child});
  ASSERT_TRUE(hub.tracking_snapshot()->active);
  auto holder = sqlite::Connection::open(dir_.path() / "local.sqlite", SQLITE_OPEN_READWRITE);
  // An exclusive transaction keeps the hub's own connection from writing until the COMMIT below.
  ASSERT_TRUE(holder && holder->execute("BEGIN EXCLUSIVE"));

  auto first = std::async(std::launch::async, [&hub] { return hub.shutdown(); });
  while (!hub.shutting_down()) std::this_thread::sleep_for(1ms);
  auto second = hub.shutdown();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().why.held_elsewhere);
  EXPECT_TRUE(second.error().session_end);
  EXPECT_FALSE(first.get());
  // Ends the transaction so that the queries can read the store. They find the session still
  // active and none finished: the failed write left the earlier state whole.
  ASSERT_TRUE(holder->execute("COMMIT"));
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 0);
}

TEST_F(Hub, ASecondHubOnTheSameDirectoryIsRefusedAndCreatesNothing) {
  const std::string held =
      "Local history is already in use or cannot be locked. Close the other companion "
      "instance before starting.";
  start();
  // Sorted, because directory iteration has no fixed order and the two listings are compared as
  // they stand.
  auto listing = [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  // Refused while the first hub lives in this same process: holding the history is per hub and not
  // per program.
  auto second = NativeServices::start(dir_.path(), runtime_, {}, wiring());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), held);
  EXPECT_EQ(listing(), before);

  // Held by another process: one shell that takes the lock and then becomes `sleep`, so the
  // lock (and nothing else) goes with it when the test ends.
  test::TempDir other;
  std::filesystem::create_directories(other.path());
  const std::string lock = (other.path() / "sessions.lock").string();
  test::ChildProcess holder({"/bin/sh", "-c", "exec 9>'" + lock + "'; flock 9; exec sleep 30"});
  ASSERT_TRUE(held_elsewhere(lock));
  auto third = NativeServices::start(other.path(), runtime_, {}, wiring());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), held);
  // The one entry is the lock file made by the shell's redirection, so the refused start added no
  // store beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 1);
}

// A store's creation cut off at the exit (a job left behind as the process ended) leaves its
// temporary file with a hot journal in the data folder; the next start, which holds the history,
// takes them away and leaves what it did not make.
TEST_F(Hub, WhatACreationCutOffAtTheExitLeftGoesAtTheNextStart) {
  const std::filesystem::path left = dir_.path() / ".tmpAbC123";
  const std::filesystem::path journal = dir_.path() / ".tmpAbC123-journal";
  // Shares the temporary file's prefix but is not its journal, so it shows that the cleanup does
  // not go by prefix alone.
  const std::filesystem::path other = dir_.path() / ".tmpAbC123-notes";
  std::filesystem::create_directories(dir_.path());
  // Made private as create_file makes it, then cut off inside its creating transaction.
  const auto cut = test::run({.argv = {"/usr/bin/python3", "-c",
                                       "import os, sqlite3, sys\n"
                                       "os.close(os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | "
                                       "os.O_WRONLY, 0o600))\n"
                                       "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                       "db.execute('BEGIN')\n"
                                       "db.execute('CREATE TABLE t (k TEXT)')\n"
                                       "os._exit(0)\n",
                                       left.string()}});
  ASSERT_EQ(cut.status, 0) << cut.out;
  // Without a journal here the check after the start would pass with nothing cleaned up.
  ASSERT_TRUE(std::filesystem::exists(journal));
  std::ofstream(other) << "kept";
  start();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "local.sqlite"));
}

TEST_F(Hub, TwoSessionsEndingWithinFiveSecondsAreSharedInOneRequest) {
  struct Case {
    const char* name;
    int version;
    bool signed_in;
    std::size_t posts;
  };
  // Sharing needs both the right version and an account; each later case takes away one of them
  // and expects no request.
  const Case cases[] = {
      {"sharing on, signed in", 1, true, 1},
      {"another sharing version", 2, true, 0},
      {"signed out", 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/app/config", Reply::json(config(c.version)));
    // A new store for each case, so the first case's saved session does not sign in the signed-out
    // one.
    keys_ = std::make_shared<desktop::FakeCredentialStore>();
    if (c.signed_in) signed_in();
    // The server keeps the requests of earlier cases, so a case is judged by how many were added.
    const std::size_t posts_before = server_.received("/play-sessions").size();
    NativeServices& hub = start(true);
    EXPECT_EQ(hub.task_count(), 7u);
    auto a = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/bin/sleep", "30"});
    auto b = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/bin/sleep", "31"});
    recognise(hub, {a.get(), b.get()});
    runtime_.advance(10s);
    // b, launched later, is tracked first; when it exits, a is, and the user stops it.
    b.reset();
    // The step that sees b exit also starts a. Stopping a right after it puts the two ends close
    // enough together for one request.
    runtime_.advance(2s);
    ASSERT_TRUE(hub.stop_session(*hub.tracking_snapshot()->active->upload_id));
    // Gives sharing time to send; in the cases that expect no request it gives a wrong one time to
    // show up.
    runtime_.advance(10s);

    auto posts = server_.received("/play-sessions");
    ASSERT_EQ(posts.size() - posts_before, c.posts);
    if (c.posts) {
      EXPECT_EQ(json::parse(posts.back().body)->find("sessions")->as_array()->size(), 2u);
      EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE uploaded_at_ms IS NOT NULL"), 2);
    }
    // The next case starts on the same directory, so this hub must first let go of the history it
    // holds.
    hub.shutdown();
    hubs_.clear();
    runtime_.settle();
  }
}

TEST_F(Hub, SigningOutDropsTheRecognisedGamesAndResultsOfThePreviousAccount) {
  signed_in();
  server_.on("POST", "/api/auth/sign-out", Reply::json(R"({"success":true})"));
  NativeServices& hub = start(true);
  test::ChildProcess child({"/bin/sleep", "30"});
  recognise(hub, {&child});
  ASSERT_TRUE(hub.tracking_snapshot()->active);
  // Taken before the sign-out, to publish a late result below as if its pass had begun under the
  // old account.
  const auth::ClassificationScope before = *hub.inner()->auth.classification_scope();

  auto out = hub.interrupt_sign_out();
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(runtime_.block_on(out->finish()));
  runtime_.settle();
  auto s = hub.tracking_snapshot();
  EXPECT_TRUE(s->active);  // the running session goes on
  // Read from the companion itself, since the running session alone does not show whether the list
  // was cleared.
  EXPECT_TRUE((**hub.inner()->companion.lock()).automatic.recognised.empty());

  Discovery stale;
  stale.apps = {AppClassification{}};
  ASSERT_TRUE(hub.inner()->classification.publish(stale, before));
  // Compared with false rather than tested for truth: an error would fail here, and the call has
  // to succeed while applying nothing.
  EXPECT_EQ(hub.apply_latest_discovery(), false);
  ASSERT_TRUE(hub.stop_session(*s->active->upload_id));
  // The stopped game is no longer in the recognised list, and an empty list does not count as all
  // stopped, so the status is not Paused.
  EXPECT_EQ(hub.tracking_snapshot()->status, Status::Identifying);
}

TEST_F(Hub, RecognitionPassesByTrigger) {
  NativeServices& hub = start();
  // Hands over the recorded passes and empties the list, so each check sees only those since the
  // one before. Kind 0 is the full pass and 1 the lighter one run on a focus change or every 30 s.
  // The lock is needed because passes can be recorded on another thread.
  auto kinds = [this] {
    std::lock_guard lock(recognition_->mutex);
    return std::exchange(recognition_->kinds, {});
  };
  EXPECT_EQ(kinds(), std::vector<int>{0});  // the full pass at start
  runtime_.advance(2s);                     // the polled foreground pid is first seen
  EXPECT_EQ(kinds(), std::vector<int>{1});
  runtime_.advance(2s);
  EXPECT_EQ(kinds(), std::vector<int>{});  // unchanged
  workspace_->set(4242);
  runtime_.advance(2s);
  EXPECT_EQ(kinds(), std::vector<int>{1});
  // 2 + 2 + 2 + 24 = 30 s on the virtual clock; the steps must keep adding up to the times named
  // here.
  runtime_.advance(24s);  // 30 s after start
  EXPECT_EQ(kinds(), std::vector<int>{1});
  runtime_.advance(270s);  // 300 s: the full pass, with the 30 s one due at the same time
  auto at_300 = kinds();
  // Only full passes are counted: lighter ones also fell due along the way, and their number and
  // order are not what is tested.
  EXPECT_EQ(std::count(at_300.begin(), at_300.end(), 0), 1);
  EXPECT_EQ(hub.tick_count(), 0u);  // nothing was supervised
  hub.prepare_for_sleep();
  hub.resume_from_sleep();
  runtime_.settle();
  EXPECT_EQ(kinds(), std::vector<int>{0});  // woken: a full pass
}

// The task owns a share of the flag, because the hub belongs to the fixture and outlives the test
// body's locals.
rt::Task<void> mark_loaded(std::shared_ptr<std::atomic<bool>> loaded) {
  loaded->store(true);
  co_return;
}

// A start whose recognition waits for the window's first frame, which is painted (true) or never
// is (false).
class HeldRecognition : public Hub, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldRecognition, StartsOnceTheFirstFrameIsPaintedOrAtTheLimit) {
  const bool painted = GetParam();
  auto catalogue = std::make_shared<std::atomic<bool>>(false);
  auto [release, released] = rt::watch<bool>(false);
  Wiring w = wiring();
  w.catalog = [catalogue](std::filesystem::path, bool) { return mark_loaded(catalogue); };
  // Recognition waits for the feed to turn true, but no longer than 5 s on the virtual clock.
  w.recognition_hold = rt::Hold{std::move(released), runtime_.now() + 5s};
  start(false, w);
  auto kinds = [this] {
    std::lock_guard lock(recognition_->mutex);
    return std::exchange(recognition_->kinds, {});
  };
  runtime_.advance(4s);
  // At 4 s, before the limit and with no frame painted, neither a pass nor the catalogue load may
  // have begun.
  EXPECT_EQ(kinds(), std::vector<int>{});
  EXPECT_FALSE(catalogue->load());
  if (painted) {
    release.send(true);
    runtime_.settle();
  } else {
    // Brings the clock to 4.999 s, where the hold must still stand; the last millisecond reaches
    // the limit exactly.
    runtime_.advance(1s - 1ms);
    EXPECT_EQ(kinds(), std::vector<int>{});
    runtime_.advance(1ms);
  }
  EXPECT_EQ(kinds(), std::vector<int>{0});  // the full pass of the start
  EXPECT_TRUE(catalogue->load());
}

INSTANTIATE_TEST_SUITE_P(Painted, HeldRecognition, ::testing::Bool());

// A Steam root in the hub's home with a native game and a Windows game that Proton runs: the
// library list, the app manifests and the binary app info, and Proton's prefix for the second.
struct SteamHome {
  explicit SteamHome(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    native = test::make_steam_game(home, 4242, "Star Quarry", "StarQuarry", "starquarry",
                                   CORVANE_IDLE_CHILD);
    windows = test::make_steam_game(home, 4343, "Moon Miner", "MoonMiner", "Moon.exe",
                                    CORVANE_IDLE_CHILD, ".local/share/Steam", "windows");
    const fs::path root = home / ".local/share/Steam";
    namespace ai = test_support::appinfo;
    auto bytes = ai::file(
        0x07564428,
        {ai::App{4242, ai::app_tree("Star Quarry", "game", {{"linux", "starquarry"}}), {}},
         ai::App{4343, ai::app_tree("Moon Miner", "game", {{"windows", "Moon.exe"}}), {}}});
    std::ofstream(root / "appcache/appinfo.vdf", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::ofstream(root / "steamapps/libraryfolders.vdf")
        << "\"libraryfolders\" { \"0\" { \"path\" \"" << root.string() << "\" } }";
    // The Windows game runs as a copy of the idle child in the place of Proton's loader, so the
    // process's executable lies in Proton's folder and not in the game's.
    loader = root / "steamapps/common/Proton 9.0/files/bin/wine64-preloader";
    fs::create_directories(loader.parent_path());
    fs::copy_file(CORVANE_IDLE_CHILD, loader);
    compat = root / "steamapps/compatdata/4343";
    fs::create_directories(compat / "pfx/dosdevices");
    // Drive Z: is the file system root, which lets a Z: path be resolved back to the Unix file.
    fs::create_directory_symlink("/", compat / "pfx/dosdevices/z:");
  }
  // The game's Windows path as Proton gives it: the Unix path on drive Z:.
  std::string windows_path() const {
    // "/tmp/h/Moon.exe" becomes "Z:\tmp\h\Moon.exe".
    std::string path = "Z:" + windows.string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }
  std::filesystem::path native, windows, loader, compat;
};

TEST_F(Hub, SteamGamesNativeAndUnderProtonAreSavedWithTheirSteamTitleAndShared) {
  signed_in();
  SteamHome steam(dir_ / "home");
  auto native =
      std::make_unique<test::ChildProcess>(std::vector<std::string>{steam.native.string()});
  native->wait_until_started();
  // The game is named only by the loader's argument and by the environment, which also leads to
  // the prefix; recognition has to get from these to the Steam app.
  auto proton = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{steam.loader.string(), steam.windows_path()},
      std::vector<std::string>{"STEAM_COMPAT_DATA_PATH=" + steam.compat.string(),
                               "SteamAppId=4343"});
  proton->wait_until_started();
  // Makes the Proton game the foreground candidate, so it is the one expected to be tracked first.
  workspace_->set(static_cast<std::uint32_t>(proton->pid()));

  // This machine's recognition, libraries and titles in place of the scripted ones.
  Wiring w = wiring();
  w.scan = classification::scan_kind;
  w.refresh_libraries = classification::refresh_libraries;
  w.title = [](const classification::ClassificationHandle& recognition,
               const ProcessIdentity& p) -> std::optional<Title> {
    auto titled = classification::title_for_process(recognition, p);
    if (!titled) return std::nullopt;
    return Title{titled->first, titled->second};
  };
  auto hub_or =
      NativeServices::start(dir_.path(), runtime_, ServicesOptions{true, true, true, 0}, w);
  ASSERT_TRUE(hub_or) << hub_or.error();
  hubs_.push_back(std::move(*hub_or));
  NativeServices& hub = hubs_.back();
  test::block_on_within(runtime_, 60s, account_settles(hub.inner()->auth), "the account to settle");
  // The pass at start runs on the blocking pool: wait for it to be applied.
  auto active_title = [&]() -> std::optional<std::string> {
    // Up to 500 turns of 10 ms real time. The scan works on real threads, so moving the virtual
    // clock alone would not wait for it.
    for (int i = 0; i < 500; ++i) {
      runtime_.settle();
      auto s = hub.tracking_snapshot();
      if (s && s->active && s->active->title) return s->active->title;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };

  // Both are games, by their Steam launch executables (the signed-in account's pass may follow
  // the first one); the frontmost one is tracked first.
  auto launched_game = [&](const test::ChildProcess& child) {
    for (int i = 0; i < 500; ++i) {
      runtime_.settle();
      // One turn in twenty moves the clock 2 s, up to 50 s in all, so that a game the first pass
      // missed gets further passes.
      if (i % 20 == 19) runtime_.advance(2s);  // the next foreground pass
      if (auto d = hub.discovery()) {
        for (const auto& a : d->apps) {
          if (a.process.pid == static_cast<std::uint32_t>(child.pid()) &&
              a.category == Category::Game && a.evidence == "Steam launch executable") {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(launched_game(*native));
  EXPECT_TRUE(launched_game(*proton));
  EXPECT_EQ(active_title(), "Moon Miner");
  runtime_.advance(10s);
  proton.reset();
  runtime_.advance(2s);
  // With the Proton game gone, the step that ends its session takes up the remaining game.
  EXPECT_EQ(active_title(), "Star Quarry");
  runtime_.advance(10s);
  native.reset();
  runtime_.advance(2s);
  runtime_.advance(10s);

  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE title_source = 'steam' AND title IN "
                  "('Moon Miner', 'Star Quarry')"),
            2);
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE uploaded_at_ms IS NOT NULL"), 2);
  auto posts = server_.received("/play-sessions");
  ASSERT_FALSE(posts.empty());
  // Collected as a set over the requests, since the two sessions end more than 10 s apart and may
  // be shared together or separately.
  std::set<std::string> shared;
  for (const auto& post : posts) {
    const auto body = json::parse(post.body);
    ASSERT_TRUE(body);
    for (const json::Value& s : *body->find("sessions")->as_array()) {
      shared.insert(*s.find("title")->as_string() + "/" + *s.find("titleSource")->as_string());
    }
  }
  EXPECT_EQ(shared, (std::set<std::string>{"Moon Miner/steam", "Star Quarry/steam"}));
}

}  // namespace
}  // namespace corvane::services
