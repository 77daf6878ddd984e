/*
 * Tests the store against real files in a temporary directory, mostly by acting through LocalStore
 * and then looking at the file over a second SQLite connection. The fixture supplies the paths, an
 * opening helper and that second connection, which also plants rows the store would not write
 * itself. Refusal tests compare hashes and directory listings from before and after, to show that
 * nothing was touched. One test kills a child process to leave a real checkpoint behind, and
 * another uses threads and lock waits, so it takes several seconds.
 */
#include "native-core/storage/local_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "platform/common/hex.hpp"
#include "platform/common/sha256.hpp"
#include "session-core/engine.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::local_store {
namespace {

namespace fs = std::filesystem;
using session_core::Duration;
using session_core::ProcessIdentity;
using session_core::SessionEngine;

// Times are in milliseconds. The SQL texts below repeat kNow as a literal or stay near it:
// 1799999990000 is ten seconds before it, recent enough to survive a prune.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kNow = 1'800'000'000'000;

// A file that cannot be opened hashes like an empty one, so a missing file has to be tested for
// separately.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return common::sha256_hex(bytes.str());
}

// A set, so two listings compare equal whatever order the directory yields its entries in.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

// The start lies one second before the end and stops at 0: an end of 500 gives a start of 0, where
// plain unsigned subtraction would wrap.
SessionRecord record(std::optional<std::string> id, std::uint64_t ended,
                     EndReason reason = EndReason::UserStopped) {
  SessionRecord r;
  r.app_name = "Game";
  r.upload_id = std::move(id);
  r.title = "Title";
  r.title_source = TitleSource::Steam;
  r.started_at_ms = ended > 1000 ? ended - 1000 : 0;
  r.ended_at_ms = ended;
  r.elapsed_secs = 1;
  r.end_reason = reason;
  return r;
}

class LocalStoreTest : public ::testing::Test {
 public:
  // Uses EXPECT because the ASSERT macros return without a value, which a function returning a
  // pointer cannot do. A failed opening therefore still hands back the unavailable store.
  std::shared_ptr<LocalStore> open_store(std::uint64_t now = kNow) {
    auto store = LocalStore::open(dir_, now);
    EXPECT_TRUE(store->available()) << store->unavailable_reason().value_or("");
    return store;
  }

  // A second, plain connection on the file, for looking behind the store's back.
  sqlite::Connection raw() {
    auto db = sqlite::Connection::open(path_, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db);
    // After a failed opening the caller gets an empty connection, and the dereference of an empty
    // result is avoided.
    return db ? std::move(*db) : sqlite::Connection();
  }
  // Opens a connection of its own each time, so it sees only what has been committed. The fallback
  // of -1 cannot match an expected row count.
  std::int64_t query(const char* sql) {
    auto db = raw();
    auto value = query_int(db, sql);
    EXPECT_TRUE(value) << sql;
    return value.value_or(-1);
  }
  void exec(const char* sql) {
    auto db = raw();
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(db.execute(sql)) << sql;
  }

  // Members are initialized in order of declaration, so temp_ must stay ahead of the paths built
  // from it.
  test::TempDir temp_;
  const fs::path root_ = temp_.path();
  // Not created here: the first opening has to make the directory itself.
  const fs::path dir_ = root_ / "data";
  const fs::path path_ = dir_ / "local.sqlite";
};

// Pins the format of a new file: header values, journal mode, tables and permissions. A change to
// any of them would make existing files look foreign or newly exposed.
TEST_F(LocalStoreTest, FreshStoreHasItsHeaderWalAndExactlyTheFiveTables) {
  auto store = open_store();
  auto db = raw();
  EXPECT_EQ(query_int(db, "PRAGMA application_id"), 1364869971);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(query_int(db, "PRAGMA auto_vacuum"), 2);  // incremental
  auto mode = sqlite::Statement::prepare(db, "PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step() == SQLITE_ROW);
  EXPECT_EQ(mode->text(0), "wal");

  auto objects =
      sqlite::Statement::prepare(db, "SELECT type, name FROM sqlite_master ORDER BY name");
  std::vector<std::string> listed;
  while (objects->step() == SQLITE_ROW) {
    listed.push_back(objects->text(0).value() + " " + objects->text(1).value());
  }
  // The order is by name alone, which puts the sqlite_autoindex entries between settings and
  // upload_state. SQLite makes those indexes itself for key and unique constraints.
  EXPECT_EQ(listed,
            (std::vector<std::string>{
                "table active_session", "table movement_recaps", "table sessions", "table settings",
                "index sqlite_autoindex_movement_recaps_1", "index sqlite_autoindex_sessions_1",
                "index sqlite_autoindex_settings_1", "table upload_state"}));
  // inspect leaves out SQLite's own indexes, so eight objects become five, and their SQL must
  // equal kSchema entry by entry in name order.
  auto schema = inspect(db).value();
  ASSERT_EQ(schema.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(schema[i].second, kSchema[i]);

  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // Only the owner may enter the directory or read the file; the mask drops the file type bits
  // from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // rfind with position 0 is a prefix test, so the -wal and -shm files may stand beside the
  // database but no other leftover may.
  for (const auto& name : names_in(dir_)) EXPECT_EQ(name.rfind("local.sqlite", 0), 0u) << name;

  // Opening it again passes every check.
  store.reset();
  EXPECT_TRUE(LocalStore::open(dir_, kNow)->available());
}

TEST_F(LocalStoreTest, RefusedFilesAreLeftByteForByteAsFound) {
  struct Case {
    const char* what;
    std::function<void(LocalStoreTest&)> make;
    const char* text;
  };
  // Makes a valid store, closes it and then applies one statement, so each case differs from an
  // accepted file in a single point.
  auto tweak = [](const char* sql) {
    return [sql](LocalStoreTest& t) {
      t.open_store().reset();
      t.exec(sql);
    };
  };
  const Case cases[] = {
      {"user_version 2", tweak("PRAGMA user_version = 2"),
       "Local data belongs to a different or newer version; original retained."},
      {"foreign application_id", tweak("PRAGMA application_id = 0"),
       "Local data belongs to a different or newer version; original retained."},
      {"extra index", tweak("CREATE INDEX extra ON sessions (ended_at_ms)"),
       "Local data schema is unsupported; original retained."},
      {"settings without NOT NULL",
       [](LocalStoreTest& t) {
         t.open_store().reset();
         // The table comes back with the same name and columns but without NOT NULL, so a check of
         // names alone would let it through.
         t.exec("DROP TABLE settings");
         t.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value INTEGER)");
       },
       "Local data schema is unsupported; original retained."},
      {"missing table", tweak("DROP TABLE movement_recaps"),
       "Local data schema is unsupported; original retained."},
      {"random bytes",
       [](LocalStoreTest& t) {
         fs::create_directories(t.dir_);
         std::ofstream out(t.path_, std::ios::binary);
         // A fixed pattern, the same on each run. Its first byte is 13, so the file cannot start
         // with SQLite's header text.
         for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919 + 13) % 251));
       },
       "Local data is unreadable or corrupt; original retained."},
      {"newer version with an unmerged log",
       [](LocalStoreTest& t) {
         t.open_store().reset();
         // The version change and the row stay in the log when this connection closes, while the
         // main file still carries version 1. The refusal must come from reading the log without
         // merging it.
         auto db = t.raw();
         ASSERT_TRUE(db.execute("PRAGMA user_version = 2"));
         ASSERT_TRUE(db.execute("INSERT INTO settings (key, value) VALUES ('k', 1)"));
         // As if that program had been killed: its log is never merged.
         sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
       },
       "Local data belongs to a different or newer version; original retained."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so each starts from an empty place.
    fs::remove_all(dir_);
    c.make(*this);
    // Taken after the file has been damaged, so the comparison covers only what the opening does.
    auto before = names_in(dir_);
    std::string sha = file_sha256(path_);
    std::string wal_sha =
        fs::exists(path_.string() + "-wal") ? file_sha256(path_.string() + "-wal") : std::string();

    auto store = LocalStore::open(dir_, kNow);
    ASSERT_FALSE(store->available());
    EXPECT_EQ(store->unavailable_reason(), c.text);
    // Operations must repeat the reason for the refusal and not a general read error.
    EXPECT_EQ(store->history().error(), c.text);
    EXPECT_EQ(file_sha256(path_), sha);
    if (!wal_sha.empty()) {
      EXPECT_EQ(file_sha256(path_.string() + "-wal"), wal_sha);
    }
    auto after = names_in(dir_);
    after.erase("local.sqlite-shm");  // SQLite's shared-memory index, not data
    before.erase("local.sqlite-shm");
    // Equal listings show that no backup, renamed copy or journal was left behind.
    EXPECT_EQ(after, before);
  }
}

TEST_F(LocalStoreTest, PathsThatCannotBeUsed) {
  // The data directory is a regular file.
  std::ofstream(root_ / "plain") << "x";
  // The path leads through a regular file, so lstat fails with ENOTDIR and not ENOENT, and the
  // store must not try to create anything.
  auto under_file = LocalStore::open(root_ / "plain", kNow);
  EXPECT_EQ(under_file->unavailable_reason(),
            "Local data could not be inspected; original retained.");

  // A symbolic link in place of the database is not followed, and its target not touched.
  fs::create_directories(dir_);
  // The target does not exist. Creating the database through the link would make it appear, which
  // the last check of this step would notice.
  fs::create_symlink(root_ / "elsewhere.sqlite", path_);
  auto linked = LocalStore::open(dir_, kNow);
  EXPECT_EQ(linked->unavailable_reason(),
            "Local data could not be opened; original retained. " + path_.string() +
                " is a link, and local data is never read or written through one.");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.sqlite"));

  // A FIFO is refused without blocking.
  fs::remove(path_);
  // Opening a FIFO for reading can wait forever for a writer, so a missing type check would show
  // as a hanging test.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(LocalStore::open(dir_, kNow)->unavailable_reason(),
            "Local data could not be opened; original retained.");

  // Nor is a symbolic link to the data directory followed.
  fs::create_directories(root_ / "real");
  // Here the link is the data directory itself. Only the refusal and the empty target are checked,
  // not the text.
  fs::create_symlink(root_ / "real", root_ / "link");
  auto linked_dir = LocalStore::open(root_ / "link", kNow);
  EXPECT_FALSE(linked_dir->available());
  EXPECT_TRUE(fs::is_empty(root_ / "real"));
}

// A link in the place of the store's log or index is refused in words that name it, before the
// store is made or opened: the file and what the link leads to are left as they were.
TEST_F(LocalStoreTest, ALinkBesideTheStoreIsRefusedNamingIt) {
  const fs::path target = root_ / "elsewhere";
  // Four rounds: either side file as a link, with the database present and without it.
  for (const bool made : {true, false}) {
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path link = path_.string() + suffix;
      SCOPED_TRACE(link.filename().string() + (made ? " beside the store" : " alone"));
      fs::remove_all(dir_);
      if (made) open_store().reset();
      // Needed in the rounds without a store, where the directory does not exist yet; otherwise it
      // does nothing.
      fs::create_directories(dir_);
      // create_symlink fails on a name already in use, so any side file left by the store goes
      // first.
      fs::remove(link);
      std::ofstream(target, std::ios::binary) << "kept";
      fs::create_symlink(target, link);
      const std::string sha = made ? file_sha256(path_) : "";
      const auto names = names_in(dir_);

      auto store = LocalStore::open(dir_, kNow);
      EXPECT_EQ(store->unavailable_reason(),
                "Local data could not be opened; original retained. " + link.string() +
                    " is a link, and local data is never read or written through one.");
      // In the rounds without a store this also shows that no database was created before the link
      // was noticed.
      EXPECT_EQ(names_in(dir_), names);
      if (made) {
        EXPECT_EQ(file_sha256(path_), sha);
      }
      EXPECT_EQ(file_sha256(target), common::sha256_hex("kept"));
      EXPECT_TRUE(fs::is_symlink(link));
    }
  }
}

// Links above the data directory (~/.local/share on another disk, /home a link to /var/home)
// are followed: the store is made in the folder they lead to.
TEST_F(LocalStoreTest, LinksAboveTheDataDirectoryAreFollowed) {
  fs::create_directories(root_ / "disk" / "share");
  fs::create_directories(root_ / "u" / ".local");
  fs::create_directory_symlink(root_ / "disk" / "share", root_ / "u" / ".local" / "share");
  fs::create_directory_symlink(root_ / "u", root_ / "home");
  // The first path crosses one link, share. The second crosses two, home and then share. Both must
  // end under disk/share.
  for (const fs::path& data :
       {root_ / "u" / ".local" / "share" / "app", root_ / "home" / ".local" / "share" / "other"}) {
    SCOPED_TRACE(data);
    auto store = LocalStore::open(data, kNow);
    EXPECT_TRUE(store->available()) << store->unavailable_reason().value_or("");
    // Looks under the real folder, so a store made anywhere else would not pass.
    EXPECT_TRUE(fs::is_regular_file(root_ / "disk" / "share" / data.filename() / "local.sqlite"));
  }
}

// Follows a checkpoint from a killed process to the history of the next opening. The parent waits
// for a byte on the pipe, so the kill cannot come before the checkpoint is committed.
TEST_F(LocalStoreTest, KilledWhileASessionRunsLeavesACheckpointThatBecomesInterrupted) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    auto store = LocalStore::open(dir_, kNow);
    SessionEngine engine;
    ProcessIdentity game{"Game", 42, 4242};
    // The child leaves with _exit, so it neither returns into the test runner nor runs the exit
    // handlers inherited from the parent. The codes tell which step failed.
    if (!engine.start(game, game, Duration::seconds(10), kNow)) _exit(2);
    engine.set_id("session-1");
    engine.set_title("Deep Space", TitleSource::Catalog);
    // The clock moves from 10 to 75 seconds, which gives the 65 elapsed seconds expected below.
    engine.tick(game, Duration::seconds(75), kNow + 65'000);
    if (!store->record_sessions(engine.checkpoint(), engine.take_finished())) _exit(3);
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();  // still tracking when it is killed
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 and the
  // test fail, where it would otherwise block.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // SIGKILL cannot be caught, so no destructor in the child gets to tidy the checkpoint away.
  kill(child, SIGKILL);
  const int status = test::wait_status(child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Asked before the store is opened again, because the opening itself moves the row.
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 0);

  auto store = open_store(kNow + 100'000);
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 0);
  auto history = store->history().value();
  ASSERT_EQ(history.size(), 1u);
  // The session ends at the last observation, kNow + 65000, and not at the reopening, kNow +
  // 100000.
  SessionRecord expected{"Game",        "session-1", "Deep Space",           kNow,
                         kNow + 65'000, 65,          EndReason::Interrupted, TitleSource::Catalog};
  EXPECT_EQ(history[0], expected);
}

TEST_F(LocalStoreTest, RecoveryOfCheckpointRows) {
  struct Case {
    const char* what;
    const char* setup;      // run on a fresh store before it is opened again
    const char* text;       // expected unavailability, or null
    std::int64_t sessions;  // rows in sessions afterwards
    std::int64_t active;    // rows in active_session afterwards
  };
  // The times lie ten seconds before kNow, so that the prune in the same transaction does not
  // delete the session just recovered. 'Catalog' differs from a known source only by its capital.
  const Case cases[] = {
      {"catalog title source",
       "INSERT INTO active_session VALUES (1, 'u1', 'Game', 'T', 'catalog', 100, "
       "1799999990000, 9)",
       nullptr, 1, 0},
      {"unknown title source",
       "INSERT INTO active_session VALUES (1, 'u1', 'Game', 'T', 'Catalog', 100, "
       "1799999990000, 9)",
       "An interrupted session could not be recovered; original retained.", 0, 1},
      {"negative time",
       "INSERT INTO active_session VALUES (1, 'u1', 'Game', 'T', NULL, -5, 1799999990000, 9)",
       "An interrupted session could not be recovered; original retained.", 0, 1},
      {"upload id already stored",
       "INSERT INTO sessions (upload_id, app_name, started_at_ms, ended_at_ms, elapsed_secs, "
       "end_reason, uploaded_at_ms) VALUES ('u1', 'Kept', 1, 1799999000000, 3, 'user_stopped', "
       "1799999500000); INSERT INTO active_session VALUES (1, 'u1', 'Game', NULL, NULL, 100, "
       "1799999990000, 9)",
       nullptr, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    open_store().reset();
    {
      auto db = raw();
      std::string all = c.setup;
      // Splits the setup at "; " and runs the statements one at a time. The last case yields two;
      // the others contain no separator and run whole.
      for (std::size_t from = 0; from < all.size();) {
        std::size_t semi = all.find("; ", from);
        std::string one =
            all.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
        ASSERT_TRUE(db.execute(one.c_str())) << one;
        from = semi == std::string::npos ? all.size() : semi + 2;
      }
    }
    // Calls LocalStore::open directly, since the fixture's helper would report the expected
    // refusals as failures.
    auto store = LocalStore::open(dir_, kNow);
    if (c.text) {
      EXPECT_EQ(store->unavailable_reason(), c.text);
    } else {
      EXPECT_TRUE(store->available());
    }
    EXPECT_EQ(query("SELECT count(*) FROM sessions"), c.sessions);
    // A refused recovery must leave the checkpoint in place, so the row count is 1 in those cases.
    EXPECT_EQ(query("SELECT count(*) FROM active_session"), c.active);
  }
  // The last case: the stored session won, with its upload state.
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE app_name = 'Kept' AND "
                  "uploaded_at_ms = 1799999500000 AND end_reason = 'user_stopped'"),
            1);
}

// Absent values must survive recovery as absent. A title source without a title is kept as well,
// since each column is read on its own.
TEST_F(LocalStoreTest, RecoveredSessionMatchesTheCheckpointRow) {
  open_store().reset();
  exec(
      "INSERT INTO active_session VALUES (1, NULL, 'Game', NULL, 'catalog', 100, "
      "1799999990000, 9)");
  auto history = open_store()->history().value();
  ASSERT_EQ(history.size(), 1u);
  SessionRecord expected{"Game", std::nullopt,           std::nullopt,        100, 1799999990000,
                         9,      EndReason::Interrupted, TitleSource::Catalog};
  EXPECT_EQ(history[0], expected);
}

TEST_F(LocalStoreTest, HistoryIsNewestFirstWithTiesByInsertion) {
  auto store = open_store();
  auto a = record("a", kNow - 10);
  auto b = record("b", kNow - 5);
  // Ends at the same time as b but is inserted after it, so its higher seq puts it first. It also
  // covers a record with no id, title or source.
  auto c = record(std::nullopt, kNow - 5);
  c.title.reset();
  c.title_source.reset();
  ASSERT_TRUE(store->record_sessions(std::nullopt, {a, b, c}));
  auto history = store->history().value();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], c);
  EXPECT_EQ(history[1], b);
  EXPECT_EQ(history[2], a);

  for (int i = 0; i < 210; ++i) {
    // With the three above this makes 213 sessions, all recent enough to stay, so the 200 returned
    // come from the query's limit.
    ASSERT_TRUE(store->record_sessions(std::nullopt, {record(std::nullopt, kNow - 1000 + i)}));
  }
  EXPECT_EQ(store->history().value().size(), 200u);
}

TEST_F(LocalStoreTest, HistoryFailsOnARowItCannotConvert) {
  // 'Interrupted' is not the stored form of a reason because of its capital, and NULL is no text
  // at all.
  for (const char* bad : {"'Interrupted'", "NULL"}) {
    SCOPED_TRACE(bad);
    fs::remove_all(dir_);
    auto store = open_store();
    ASSERT_TRUE(store->record_sessions(std::nullopt, {record("a", kNow)}));
    auto db = raw();
    ASSERT_TRUE(db.execute("DROP TABLE sessions"));  // to hold a row the schema would refuse
    std::string loose = std::string(kSchema[2]);
    // 24 is the length of the text being replaced. Dropping NOT NULL lets the table hold the NULL
    // reason.
    loose.replace(loose.find("end_reason TEXT NOT NULL"), 24, "end_reason TEXT");
    ASSERT_TRUE(db.execute(loose.c_str()));
    std::string insert =
        std::string(
            "INSERT INTO sessions (app_name, started_at_ms, ended_at_ms, elapsed_secs, "
            "end_reason) VALUES ('g', 1, 2, 3, ") +
        bad + ")";
    ASSERT_TRUE(db.execute(insert.c_str()));
    EXPECT_EQ(store->history().error(), "Local data could not be read.");
  }
  fs::remove_all(dir_);
  auto store = open_store();
  // The schema accepts a negative end time but the unsigned read does not. The row is added after
  // opening, because the prune at opening would have deleted it as long expired.
  exec(
      "INSERT INTO sessions (app_name, started_at_ms, ended_at_ms, elapsed_secs, end_reason) "
      "VALUES ('g', 1, -2, 3, 'switched')");
  EXPECT_EQ(store->history().error(), "Local data could not be read.");
}

TEST_F(LocalStoreTest, RecordSessionsIsAllOrNothing) {
  auto store = open_store();
  auto first_checkpoint = record("running", kNow, EndReason::Interrupted);
  ASSERT_TRUE(store->record_sessions(first_checkpoint, {}));
  // A second checkpoint must replace the first, since the table has a single row with id 1.
  auto second = record("running", kNow + 2000, EndReason::Interrupted);
  second.title = "Renamed";
  ASSERT_TRUE(store->record_sessions(second, {}));
  EXPECT_EQ(query("SELECT count(*) FROM active_session WHERE id = 1 AND title = 'Renamed' AND "
                  "observed_at_ms = 1800000002000"),
            1);
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 1);

  // The second record cannot be stored (a time SQLite cannot hold): nothing is written.
  auto bad = record("b", kNow);
  bad.started_at_ms = UINT64_MAX;
  // The good record comes first, so it is already inserted when the bad one fails at binding. Its
  // absence afterwards shows a rollback and not merely a stop.
  auto r = store->record_sessions(record("c", kNow + 5000), {record("a", kNow), bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Local data could not be saved.");
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 0);
  // The earlier checkpoint must still be there: the new one belongs to the same transaction as the
  // records.
  EXPECT_EQ(query("SELECT count(*) FROM active_session WHERE title = 'Renamed'"), 1);

  ASSERT_TRUE(store->record_sessions(std::nullopt, {record("a", kNow)}));
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 1);
}

// The quit's last write waits longer than any other for a write lock another program holds, and
// says whether that lock is why it failed; the writes after it wait the store's own 2 s again.
TEST_F(LocalStoreTest, AWriteThatWaitsLongerOutlastsALockHeldElsewhereAndSaysWhenItDoesNot) {
  using namespace std::chrono_literals;
  auto store = open_store();
  ASSERT_TRUE(store->record_sessions(record("running", kNow, EndReason::Interrupted), {}));
  // One connection takes and releases the lock in all three parts, playing the other program.
  auto holder = raw();
  auto closed = record("running", kNow + 4000, EndReason::CompanionClosed);

  // Released past the store's own wait, within the longer one: the write goes through.
  ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
  // The write runs on another thread, because this one has to release the lock it is waiting for.
  auto waiting = std::async(std::launch::async,
                            [&] { return store->record_sessions(std::nullopt, {closed}, 60s); });
  // Three seconds is past the usual two. A write still waiting by then must be using the longer
  // time.
  EXPECT_EQ(waiting.wait_for(kBusyWait + 1s), std::future_status::timeout);
  ASSERT_TRUE(holder.execute("COMMIT"));
  auto written = waiting.get();
  EXPECT_TRUE(written) << written.error().text;
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE end_reason = 'companion_closed'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 0);

  // The next write waits the store's own 2 s, not the longer wait: it gives up long before a
  // lock that goes 8 s later.
  ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
  // Had the 60 s wait stayed on the connection, this write would outlast the lock and succeed.
  // Being refused shows that the usual wait was restored.
  auto ordinary = std::async(std::launch::async, [&] { return store->set_flag("k", true); });
  (void)ordinary.wait_for(8s);
  ASSERT_TRUE(holder.execute("COMMIT"));
  auto refused = ordinary.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kBusy);

  // Held through the wait: busy, held elsewhere, nothing written. Any other failure is not.
  ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
  auto busy = store->record_sessions(record("x", kNow), {}, 100ms);
  // The lock is released before the checks, so a failing one does not leave it held.
  ASSERT_TRUE(holder.execute("COMMIT"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, kBusy);
  EXPECT_TRUE(busy.error().held_elsewhere);
  auto bad = record("b", kNow);
  bad.started_at_ms = UINT64_MAX;
  // This record fails at binding while no one holds the lock, so held_elsewhere must stay false.
  auto failed = store->record_sessions(std::nullopt, {bad}, 100ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kSaveFailed);
  EXPECT_FALSE(failed.error().held_elsewhere);
  // Only the session from the first part is stored; the refused writes left no row, no checkpoint
  // and no flag.
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM active_session"), 0);
  EXPECT_EQ(store->flag("k").value(), std::nullopt);
}

TEST_F(LocalStoreTest, AStoredUploadIdWins) {
  auto store = open_store();
  ASSERT_TRUE(store->record_sessions(std::nullopt, {record("a", kNow - 10)}));
  // Marks the stored session as uploaded, a state that a second insert with the same id would lose
  // if it replaced the row.
  exec("UPDATE sessions SET uploaded_at_ms = 1800000000005");
  auto again = record("a", kNow);
  again.app_name = "Other";
  // The first record meets the stored id and is skipped without failing the write. The two without
  // an id are both added, although they are equal, which makes three rows.
  ASSERT_TRUE(store->record_sessions(
      std::nullopt, {again, record(std::nullopt, kNow), record(std::nullopt, kNow)}));
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 3);
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE upload_id = 'a' AND app_name = 'Game' AND "
                  "uploaded_at_ms = 1800000000005"),
            1);
}

TEST_F(LocalStoreTest, PruneRules) {
  struct Row {
    std::uint64_t ended;
    bool uploaded;
  };
  struct Case {
    const char* what;
    std::uint64_t now;
    std::vector<Row> rows;
    std::int64_t pending_left;
    std::int64_t uploaded_left;
  };
  // Rows lie one millisecond apart and get older as i grows, so the newest rank is clear and no
  // ties arise.
  auto many = [](int n, std::uint64_t newest, bool uploaded) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({newest - static_cast<std::uint64_t>(i), uploaded});
    return rows;
  };
  auto join = [](std::vector<Row> a, const std::vector<Row>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The age case must stay last, because the check after the loop looks at the rows it leaves. In
  // it the 31-day-old session passes the 30-day limit, and of the two 8-day-old ones only the
  // uploaded one passes its 7-day limit.
  const Case cases[] = {
      {"now below both offsets", 1000, {{0, true}, {0, false}}, 1, 1},
      {"250 uploaded, newest 200 kept", kNow, many(250, kNow - 1000, true), 0, 200},
      {"150 pending newer than 250 uploaded", kNow,
       join(many(150, kNow - 1000, false), many(250, kNow - 5000, true)), 150, 50},
      {"5001 pending keep the newest 5000", kNow, many(5001, kNow, false), 5000, 0},
      {"age",
       kNow,
       {{kNow - 31 * kDay, false}, {kNow - 8 * kDay, true}, {kNow - 8 * kDay, false}},
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    // Opened before the rows exist, so the prune at opening finds nothing and the later call does
    // all the deleting.
    auto store = open_store(c.now);
    {
      auto db = raw();
      // One transaction around up to 5001 inserts, which would otherwise each commit on their own.
      ASSERT_TRUE(db.execute("BEGIN"));
      auto st = sqlite::Statement::prepare(
          db,
          "INSERT INTO sessions (app_name, started_at_ms, ended_at_ms, elapsed_secs, end_reason, "
          "uploaded_at_ms) VALUES ('g', 0, ?1, 0, 'switched', ?2)");
      for (const auto& row : c.rows) {
        ASSERT_TRUE(bind_u64(*st, 1, row.ended));
        ASSERT_TRUE(row.uploaded ? bind_u64(*st, 2, row.ended) : st->bind_null(2).ok());
        ASSERT_TRUE(run_to_end(*st));
        // A statement that has been run must be reset before SQLite accepts new bindings.
        ASSERT_TRUE(st->reset());
      }
      // The dot calls the optional's own reset, which destroys the statement before the commit;
      // the arrow in the loop only rewound it.
      st.reset();
      ASSERT_TRUE(db.execute(
          "INSERT INTO movement_recaps VALUES ('k', 1, 'g', 0, 0, 0, 0, 0, 0, NULL, 'x')"));
      ASSERT_TRUE(db.execute("COMMIT"));
    }
    ASSERT_TRUE(store->prune(c.now));
    EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE uploaded_at_ms IS NULL"), c.pending_left);
    EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE uploaded_at_ms IS NOT NULL"),
              c.uploaded_left);
    // The recap row was written moments ago. Prune empties this table whatever the age of its
    // rows.
    EXPECT_EQ(query("SELECT count(*) FROM movement_recaps"), 0);
  }
  // The survivors of the age case: the 8-day-old pending one.
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE ended_at_ms = 1800000000000 - 8 * 86400000"),
            1);
}

TEST_F(LocalStoreTest, AFailedPruneRemovesNothing) {
  auto store = open_store();
  // An end time of 0 is far past the age limit, so the first delete of the prune does remove this
  // session until the rollback brings it back.
  exec(
      "INSERT INTO sessions (app_name, started_at_ms, ended_at_ms, elapsed_secs, end_reason) "
      "VALUES ('g', 0, 0, 0, 'switched')");
  exec("INSERT INTO movement_recaps VALUES ('k', 1, 'g', 0, 0, 0, 0, 0, 0, NULL, 'x')");
  // Its last statement but one fails after the expired session was deleted.
  exec(
      "CREATE TRIGGER keep_recaps BEFORE DELETE ON movement_recaps BEGIN SELECT RAISE(ABORT, "
      "'kept'); END");
  EXPECT_EQ(store->prune(kNow).error(),
            "Expired local data could not be removed; retry available.");
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM movement_recaps"), 1);
}

TEST_F(LocalStoreTest, AFileWhosePruneFailsOnOpeningIsLeftAsFound) {
  open_store().reset();
  exec(
      "INSERT INTO active_session VALUES (1, 'u1', 'Game', 'T', 'catalog', 100, "
      "1799999990000, 9)");
  {
    // A freelist count in the header far past the file's pages: the vacuum reports corruption.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Writes four bytes at offset 36, most significant first as SQLite stores its header numbers:
    // 0x00001000, or 4096 pages.
    file.seekp(36);
    const char count[4] = {0, 0, 0x10, 0};
    file.write(count, sizeof count);
  }
  const auto before = names_in(dir_);
  // Hashed after the damage. The checkpoint planted above has been recovered by the time the
  // vacuum fails, so an equal hash shows that the recovery was undone too.
  const std::string sha = file_sha256(path_);

  auto store = LocalStore::open(dir_, kNow);
  EXPECT_EQ(store->unavailable_reason(),
            "Expired local data could not be removed; retry available.");
  EXPECT_EQ(file_sha256(path_), sha);
  EXPECT_EQ(names_in(dir_), before);
}

TEST_F(LocalStoreTest, Flags) {
  auto store = open_store();
  EXPECT_EQ(store->flag("native_theme_light").value(), std::nullopt);
  ASSERT_TRUE(store->set_flag("native_theme_light", false));
  // A stored false is a value of its own and must not read like a missing key.
  EXPECT_EQ(store->flag("native_theme_light").value(), false);
  ASSERT_TRUE(store->set_flag("native_theme_light", true));
  EXPECT_EQ(store->flag("native_theme_light").value(), true);
  ASSERT_TRUE(store->remove_flag("native_theme_light"));
  EXPECT_EQ(store->flag("native_theme_light").value(), std::nullopt);
  ASSERT_TRUE(store->remove_flag("never_set"));
  exec("INSERT INTO settings VALUES ('seven', 7)");
  // Any non-zero number reads as true, even one set_flag would not write.
  EXPECT_EQ(store->flag("seven").value(), true);
  // A key is data, never SQL.
  ASSERT_TRUE(store->set_flag("x'); DROP TABLE settings; --", true));
  EXPECT_EQ(store->flag("x'); DROP TABLE settings; --").value(), true);
  // The two rows are 'seven' and the key that looks like SQL. The table still being there shows
  // that the key was bound and not run.
  EXPECT_EQ(query("SELECT count(*) FROM settings"), 2);
}

TEST_F(LocalStoreTest, GenericWriteRollsBackAndAThrowPoisonsTheStore) {
  auto store = open_store();
  // The first insert succeeds and the second meets its key, so a count of 0 shows that the first
  // was rolled back.
  auto failed = store->write([](sqlite::Connection& db) -> Step<void> {
    if (!db.execute("INSERT INTO settings VALUES ('a', 1)")) return step_failed();
    if (!db.execute("INSERT INTO settings VALUES ('a', 2)")) return step_failed();  // conflict
    return {};
  });
  EXPECT_EQ(failed.error(), "Local data could not be saved.");
  EXPECT_EQ(query("SELECT count(*) FROM settings"), 0);

  auto ask = [](const char* sql) {
    return [sql](sqlite::Connection& db) -> Step<std::int64_t> {
      auto value = query_int(db, sql);
      if (!value) return step_failed();
      return *value;
    };
  };
  auto read = store->read(ask("SELECT 40 + 2"));
  EXPECT_EQ(read.value(), 42);
  // A failed statement is an ordinary error: the store is not poisoned by it and takes the next
  // call.
  auto bad_read = store->read(ask("SELECT nope"));
  EXPECT_EQ(bad_read.error(), "Local data could not be read.");

  // The exception reaches the caller unchanged, but it leaves the mutex poisoned on its way out,
  // so each call below is refused.
  EXPECT_THROW(store->write([](sqlite::Connection& db) -> Step<void> {
    (void)db.execute("INSERT INTO settings VALUES ('b', 1)");
    throw std::runtime_error("bug");
  }),
               std::runtime_error);
  EXPECT_EQ(store->flag("b").error(), "Local data is unavailable.");
  EXPECT_EQ(store->set_flag("b", true).error(), "Local data is unavailable.");
  EXPECT_EQ(store->prune(kNow).error(), "Local data is unavailable.");
  // The abandoned transaction was rolled back, so the file stays writable for others.
  exec("INSERT INTO settings VALUES ('c', 1)");
  // Only 'c' is counted: 'b' went with the abandoned transaction, and the second connection could
  // write without waiting on a leftover lock.
  EXPECT_EQ(query("SELECT count(*) FROM settings"), 1);
}

TEST_F(LocalStoreTest, AnUnavailableStoreAnswersWithItsReason) {
  auto store = LocalStore::unavailable("Local data is unavailable for a test.");
  const std::string reason = "Local data is unavailable for a test.";
  EXPECT_EQ(store->history().error(), reason);
  EXPECT_EQ(store->record_sessions(std::nullopt, {}).error(), reason);
  EXPECT_EQ(store->prune(kNow).error(), reason);
  EXPECT_EQ(store->flag("k").error(), reason);
  EXPECT_EQ(store->set_flag("k", true).error(), reason);
  EXPECT_EQ(store->remove_flag("k").error(), reason);
  // The step would succeed if it ran, so the error shows that it is never called.
  EXPECT_EQ(store->read([](sqlite::Connection&) -> Step<void> { return {}; }).error(), reason);
}

}  // namespace
}  // namespace corvane::local_store
