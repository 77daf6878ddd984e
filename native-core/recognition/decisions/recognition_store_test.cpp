/*
 * Checks how a recognition database file is created, reopened, refused and recovered, comparing
 * bytes on disk as well as returned errors. Most tests commit a small database, damage it through
 * a raw connection or a file stream, then expect opening to fail with an exact text and change
 * nothing. Hot journals come from running this same executable again: a static initializer sees an
 * environment variable, starts a large transaction and waits to be killed. Because that happens
 * before main, the child never reaches the tests.
 */
#include "native-core/recognition/decisions/recognition_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/expected.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves this declaration to the program; leave_hot_journal copies the list for its child.
extern char** environ;

namespace corvane::recognition_store {
namespace {

namespace fs = std::filesystem;

// Its presence turns a process into the doomed writer, and its value is the path of the database
// to open.
constexpr char kChildVariable[] = "CORVANE_TEST_HOT_JOURNAL_CHILD";
// Also the first position the child inserts, so its rows 20 to 2019 cannot collide with the
// committed rows 0 to 19.
constexpr int kRowsBefore = 20;

// Fills the catalogue table with rows of about 300 bytes.
bool insert_rows(sqlite::Connection& db, int first, int count) {
  // Prepared once and reset after each row; the two parameters are bound anew every time round.
  auto insert = sqlite::Statement::prepare(
      db, "INSERT INTO catalog_entries(position, platform, name, title, kind) VALUES (?1, "
          "'windows', ?2, 'Title', 'game')");
  // Positions run from first to first + count - 1, so (100, 1) writes position 100 alone. The 300
  // padding characters make 2000 rows about 600 KB, far beyond a two-page cache.
  for (int i = first; i < first + count; ++i) {
    if (!insert || !insert->bind(1, int64_t{i}) ||
        !insert->bind(2, std::to_string(i) + std::string(300, 'n')) ||
        insert->step() != SQLITE_DONE || !insert->reset()) {
      return false;
    }
  }
  return true;
}

// In the child process: write a transaction big enough to spill pages into the database file,
// say so, and wait to be killed before it commits.
[[maybe_unused]] const bool kChild = [] {
  const char* path = std::getenv(kChildVariable);
  // An ordinary test run ends here and goes on to main.
  if (!path) return false;
  auto db = open_inner(path);
  // Each failure has its own exit code, which the parent prints as a raw wait status: code 3 shows
  // as 768. _exit also skips destructors and static cleanup.
  if (!db) ::_exit(2);
  auto guard = transaction(*db);
  // With room for two pages, SQLite has to write changed pages into the database file before the
  // commit, after saving the old ones in the journal. Without that spill the kill would leave the
  // main file untouched.
  if (!guard || !db->execute("PRAGMA cache_size = 2") || !insert_rows(*db, kRowsBefore, 2000)) {
    ::_exit(3);
  }
  // Sent only after the inserts, so the parent cannot kill too early. A direct write needs no
  // flush.
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) ::_exit(4);
  // pause returns after a handled signal, hence the loop. The guard is never destroyed, so nothing
  // rolls back.
  for (;;) ::pause();
}();

// A missing file reads as an empty string, so callers that must tell the two apart check for
// existence as well.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every failure becomes -1, which no real count can equal.
int64_t count_entries(sqlite::Connection& db) {
  auto count = sqlite::Statement::prepare(db, "SELECT count(*) FROM catalog_entries");
  return count && count->step() == SQLITE_ROW ? count->integer(0).value_or(-1) : -1;
}

class RecognitionStore : public ::testing::Test {
 protected:
  // The fixture does not create "data", so opening has to make the directory as well as the file.
  fs::path path() const { return dir_ / "data" / "recognition.sqlite"; }

  // A database of this schema with some rows, committed.
  void create_with_rows() {
    auto db = open_inner(path());
    ASSERT_TRUE(db) << db.error();
    // Declared after the connection and therefore destroyed before it; both are gone on return, so
    // callers read the file with no handle open.
    auto guard = transaction(*db);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(insert_rows(*db, 0, kRowsBefore));
    ASSERT_TRUE(guard->commit());
  }

  // Leaves a hot journal: a real child process killed in the middle of a write transaction.
  void leave_hot_journal() {
    create_with_rows();
    // Kept to prove at the end that the child really changed the main file.
    const std::string committed = file_bytes(path());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, over which the ready message comes back.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string variable = std::string(kChildVariable) + "=" + path().string();
    // The variable goes ahead of the copied environment, so getenv finds this entry first. The
    // string must outlive the spawn call, since only its pointer is stored.
    std::vector<char*> env{const_cast<char*>(variable.c_str())};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    // On Linux this names the running test binary, wherever it was built.
    char program[] = "/proc/self/exe";
    // Should the child get as far as main, it lists the tests instead of running them and spawning
    // further children.
    char filter[] = "--gtest_list_tests";
    char* argv[] = {program, filter, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end must be closed by now: otherwise a child that died early would leave
    // this read blocked instead of returning 0.
    char ready[6] = {};
    const ssize_t n = ::read(out[0], ready, sizeof ready);
    ::close(out[0]);
    ::kill(child, SIGKILL);
    // SIGKILL cannot be caught, so the child has no chance to roll back. Waiting for its end also
    // means its file locks are released before the test opens the database.
    const int status = test::wait_status(child);
    ASSERT_NE(status, -1);
    ASSERT_EQ(n, 6) << "the child did not reach its transaction, status " << status;
    // Tells a child that was killed from one that exited with code 2, 3 or 4.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(journal_path(path())));
    // The killed transaction had already written pages into the database file itself.
    ASSERT_NE(file_bytes(path()), committed);
  }

  // Asserts that opening fails with `text` and leaves the database and its journal as they were.
  void expect_refused(const std::string& text) {
    // All bytes are captured before the attempt, because opening is the step that might alter
    // them.
    const std::string database = file_bytes(path());
    const bool had_journal = fs::exists(journal_path(path()));
    const std::string journal = had_journal ? file_bytes(journal_path(path())) : "";
    const auto db = open_inner(path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), text);
    EXPECT_EQ(file_bytes(path()), database);
    // Compared in both directions: a refusal may neither delete a journal nor leave a new one.
    EXPECT_EQ(fs::exists(journal_path(path())), had_journal);
    if (had_journal) {
      EXPECT_EQ(file_bytes(journal_path(path())), journal);
    }
    for (const auto& entry : fs::directory_iterator(path().parent_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
  }

  test::TempDir dir_;
};

TEST_F(RecognitionStore, CreatesAPrivateDatabaseOfExactlyThisSchema) {
  auto db = open_inner(path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(inspect(*db, false));
  auto version = sqlite::Statement::prepare(*db, "PRAGMA user_version");
  ASSERT_TRUE(version && version->step() == SQLITE_ROW);
  EXPECT_EQ(version->integer(0), 1);
  auto id = sqlite::Statement::prepare(*db, "PRAGMA application_id");
  ASSERT_TRUE(id && id->step() == SQLITE_ROW);
  EXPECT_EQ(id->integer(0), 0x515A5243);
  // This setting belongs to the connection and is not stored in the file, so 1 shows that opening
  // switched it on.
  auto foreign = sqlite::Statement::prepare(*db, "PRAGMA foreign_keys");
  ASSERT_TRUE(foreign && foreign->step() == SQLITE_ROW);
  EXPECT_EQ(foreign->integer(0), 1);
  // Row order is creation order here, so tables pair up with kSchema one by one. Their SQL must
  // match to the character, and the final SQLITE_DONE rules out an extra table.
  auto tables = sqlite::Statement::prepare(*db, "SELECT sql FROM sqlite_master WHERE type='table' ORDER BY rowid");
  for (const auto& table : kSchema) {
    ASSERT_EQ(tables->step(), SQLITE_ROW);
    EXPECT_EQ(tables->text(0), table.sql);
  }
  EXPECT_EQ(tables->step(), SQLITE_DONE);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // One entry means no journal or temporary file remains, even while the connection is open.
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), {}), 1);

  // The file header carries the identity too, big-endian at offsets 60 and 68.
  const std::string header = file_bytes(path()).substr(0, 72);
  // The length is given because the leading zero bytes would otherwise end the literal.
  EXPECT_EQ(header.substr(60, 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(header.substr(68, 4), "QZRC");
}

TEST_F(RecognitionStore, ReopensAndWritesInsideTransactions) {
  create_with_rows();
  auto db = open_inner(path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(count_entries(*db), kRowsBefore);
  {
    auto guard = transaction(*db);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(insert_rows(*db, 100, 1));
  }  // dropped without a commit: rolled back
  EXPECT_EQ(count_entries(*db), kRowsBefore);
  // Foreign keys are enforced on the returned connection.
  auto guard = transaction(*db);
  ASSERT_TRUE(guard);
  // create_with_rows fills only catalog_entries, so title 7 has no parent row.
  EXPECT_FALSE(db->execute("INSERT INTO catalog_aliases(title_position, position, name) VALUES (7, 0, 'x')"));
}

TEST_F(RecognitionStore, ZeroByteFileIsRefusedAndStaysEmpty) {
  fs::create_directories(path().parent_path());
  // SQLite by itself takes a zero-byte file for a new, empty database; here it must not be filled
  // in as one.
  std::ofstream(path()).close();
  expect_refused("Recognition database version is unsupported; original retained.");
  EXPECT_EQ(fs::file_size(path()), 0u);
}

TEST_F(RecognitionStore, RefusesFilesOfAnotherSchemaIdentityOrVersion) {
  struct Case {
    const char* what;
    std::function<void(sqlite::Connection&)> change;
    const char* text;
  };
  // Ten characters become eleven by one more space. The SQL means the same, but its stored text no
  // longer matches.
  const std::string altered_table = std::string(kSchema[5].sql).replace(
      std::string(kSchema[5].sql).find("title TEXT"), 10, "title  TEXT");
  const Case cases[] = {
      {"extra table", [](auto& db) { ASSERT_TRUE(db.execute("CREATE TABLE extra (x)")); },
       "Recognition schema is unsupported; original retained."},
      {"extra index", [](auto& db) { ASSERT_TRUE(db.execute("CREATE INDEX extra ON decisions(source)")); },
       "Recognition schema is unsupported; original retained."},
      {"extra trigger",
       [](auto& db) {
         ASSERT_TRUE(db.execute("CREATE TRIGGER extra AFTER INSERT ON decisions BEGIN SELECT 1; END"));
       },
       "Recognition schema is unsupported; original retained."},
      {"missing table", [](auto& db) { ASSERT_TRUE(db.execute("DROP TABLE diagnostics")); },
       "Recognition schema is unsupported; original retained."},
      {"white space",
       [&](auto& db) {
         // The referring table is dropped first. Both are then put back, so the refusal is not
         // about a missing table.
         ASSERT_TRUE(db.execute("DROP TABLE catalog_aliases; DROP TABLE catalog_alias_titles"));
         ASSERT_TRUE(db.execute(altered_table.c_str()));
         ASSERT_TRUE(db.execute(std::string(kSchema[6].sql).c_str()));
       },
       "Recognition schema is unsupported; original retained."},
      {"application id", [](auto& db) { ASSERT_TRUE(db.execute("PRAGMA application_id = 1")); },
       "Recognition database identity is unsupported; original retained."},
      {"user version", [](auto& db) { ASSERT_TRUE(db.execute("PRAGMA user_version = 2")); },
       "Recognition database version is unsupported; original retained."},
      {"dangling reference",
       [](auto& db) {
         // Enforcement has to be off for the bad row to be stored at all.
         ASSERT_TRUE(db.execute("PRAGMA foreign_keys = 0"));
         ASSERT_TRUE(db.execute("INSERT INTO catalog_aliases(title_position, position, name) VALUES (9, 0, 'x')"));
       },
       "Recognition database is corrupt; original retained."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh database, or an earlier change would decide the later results.
    fs::remove_all(path().parent_path());
    create_with_rows();
    {
      // A raw connection avoids the checks of open_inner. Its scope closes it before
      // expect_refused records the bytes.
      auto raw = sqlite::Connection::open(path(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(raw);
      c.change(*raw);
    }
    expect_refused(c.text);
  }
}

TEST_F(RecognitionStore, RefusesANonDatabaseFile) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()) << std::string(4096, 'x');
  expect_refused("Recognition database is unreadable or corrupt.");
}

TEST_F(RecognitionStore, PathProblems) {
  // Looking below a regular file fails with "not a directory", which differs from a file that is
  // merely absent.
  std::ofstream(dir_ / "file") << "x";
  const auto below_file = open_inner(dir_ / "file" / "recognition.sqlite");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), "Recognition database could not be inspected; original retained.");

  const auto cwd = fs::current_path();
  // The working directory is shared by the whole process, so it is restored before an assertion
  // can leave the test. A bare file name has an empty parent path.
  fs::current_path(dir_.path());
  const auto bare = open_inner("recognition.sqlite");
  fs::current_path(cwd);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Recognition directory unavailable.");
}

TEST_F(RecognitionStore, ConcurrentCreationSharesOneFile) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  std::vector<std::optional<std::string>> errors(8);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto db = open_inner(path());
      if (!db) errors[i] = db.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, std::nullopt);
  // Threads that lost the race must not leave files of their own behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), {}), 1);
}

TEST_F(RecognitionStore, RecoversAHotJournalLeftByAKilledWriter) {
  leave_hot_journal();
  const auto before = fingerprint(path());
  ASSERT_TRUE(before);
  auto db = open_inner(path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_FALSE(fs::exists(journal_path(path())));
  // The count is back to 20: pages spilled by the child were undone from the journal.
  EXPECT_EQ(count_entries(*db), kRowsBefore);
  EXPECT_TRUE(inspect(*db, false));
  for (const auto& entry : fs::directory_iterator(path().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(RecognitionStore, RefusesAMultiDatabaseJournal) {
  leave_hot_journal();
  // Appending keeps what the killed writer left and puts these eight bytes at the very end of the
  // journal.
  std::ofstream(journal_path(path()), std::ios::binary | std::ios::app)
      << std::string("\xD9\xD5\x05\xF9\x20\xA1\x63\xD7", 8);
  expect_refused("Recognition multi-database journal is unsupported; original retained.");
}

TEST_F(RecognitionStore, RefusesAHotJournalBesideAnotherIdentity) {
  leave_hot_journal();
  {
    // Opening for both input and output keeps the rest of the file; only bytes 68 to 71, the
    // application id, are replaced.
    std::fstream file(path(), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(68);
    file << "ABCD";
  }
  expect_refused("Recognition recovery identity/version is unsupported; original retained.");
}

TEST_F(RecognitionStore, RefusesAHotJournalBesideACorruptHeader) {
  leave_hot_journal();
  {
    std::fstream file(path(), std::ios::binary | std::ios::in | std::ios::out);
    // Overwrites the first ten bytes, where SQLite's fixed header string begins.
    file << "Not SQLite";
  }
  expect_refused("Recognition database header is corrupt; original retained.");
}

TEST(RecognitionStoreFingerprint, HashesTheWholeFile) {
  test::TempDir dir;
  // The temporary stream closes at the semicolon, so the data is on file before it is hashed.
  std::ofstream(dir / "f", std::ios::binary) << std::string(200'000, 'z');
  const auto digest = fingerprint(dir / "f");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, common::sha256(std::string(200'000, 'z')));
  EXPECT_EQ(test::failure(fingerprint(dir / "missing")),
            "Recognition recovery files unavailable; retry available.");
  // Linux lets a directory be opened for reading but fails the read itself, hence a different
  // error from the missing file.
  EXPECT_EQ(test::failure(fingerprint(dir.path())),
            "Recognition recovery files unreadable; original retained.");
  EXPECT_EQ(journal_path("/a/b.sqlite"), fs::path("/a/b.sqlite-journal"));
}

}  // namespace
}  // namespace corvane::recognition_store
