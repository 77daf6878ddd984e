/*
 * Tests the SQLite wrapper on real files in a temporary folder: result codes of statements,
 * transaction scope, creating and checking a database of a fixed format, and removing temporary
 * files that a cut-off creation left. The first three tests call the fixture's open(), which
 * creates the database and then connects to it read-write. The last one needs only the fixture's
 * folder and works on plain files.
 */
#include "native-core/storage/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.hpp"

namespace corvane::sqlite {
namespace {

namespace fs = std::filesystem;

// The primary key matters: inserting the same k twice is how a constraint failure is provoked
// below.
constexpr std::array<Table, 1> kTables = {{{"t", "CREATE TABLE t (k TEXT PRIMARY KEY)"}}};
constexpr Format kFormat{0x51515151, 3, kTables};

class SqliteTest : public ::testing::Test {
 protected:
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
  // the test is already marked failed and gets a default Connection.
  Connection open() {
    auto created = create_file(path_, kFormat);
    EXPECT_TRUE(created);
    auto db = Connection::open(path_, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db);
    return db ? std::move(*db) : Connection();
  }

  test::TempDir temp_;
  // Nothing here makes "dir", so create_file has to create the parent folder itself. The
  // initializer reads temp_, which must stay declared above it.
  const fs::path path_ = temp_ / "dir" / "x.sqlite";
};

TEST_F(SqliteTest, BindsAndRunsReportSqlitesCode) {
  auto db = open();
  auto insert = Statement::prepare(db, "INSERT INTO t (k) VALUES (?1)");
  ASSERT_TRUE(insert);
  // The statement has one parameter, so index 2 is out of range.
  EXPECT_EQ(insert->bind(2, std::string_view("x")).value(), SQLITE_RANGE);
  ASSERT_TRUE(insert->bind(1, std::string_view("x")));
  EXPECT_TRUE(insert->run());
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  ASSERT_TRUE(insert->reset());
  ASSERT_TRUE(insert->bind(1, std::string_view("x")));
  // The low byte is the primary code, whatever extended code arrives: SQLITE_CONSTRAINT_PRIMARYKEY
  // is 1555, and 1555 & 0xFF is 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(insert->run().value() & 0xFF, SQLITE_CONSTRAINT);
  EXPECT_EQ(db.execute("NOT SQL").value(), SQLITE_ERROR);
}

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  auto db = open();
  {
    // Leaves the block without a commit, so its destructor has to undo the insert.
    auto dropped = Transaction::begin(db);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('dropped')"));
    EXPECT_FALSE(Transaction::begin(db));  // no nesting
  }
  {
    auto kept = Transaction::begin(db, Transaction::Mode::kDeferred);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('kept')"));
    EXPECT_TRUE(kept->commit());
  }
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(query_integer(db, "SELECT count(*) FROM t WHERE k = 'kept'"), 1);
  // A total of one shows that 'dropped' was rolled back.
  EXPECT_EQ(query_integer(db, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, CreatedFilesPassTheirChecksAndFailuresLeaveNothing) {
  auto db = open();
  EXPECT_TRUE(check_header(db, kFormat));
  EXPECT_TRUE(check_schema(db, kFormat));
  const Format newer{kFormat.application_id, 4, kTables};
  EXPECT_EQ(check_header(db, newer).error(), HeaderProblem::kWrongVersion);
  // The table itself is unchanged; one additional index is enough to count as a different schema.
  ASSERT_TRUE(db.execute("CREATE INDEX extra ON t (k)"));
  EXPECT_EQ(check_schema(db, kFormat).error(), SchemaProblem::kDifferent);
  // An existing file is never replaced.
  EXPECT_TRUE(create_file(path_, kFormat));
  // The extra index is still there, so the second create_file succeeded without touching the file.
  EXPECT_FALSE(check_schema(db, kFormat));

  const fs::path fresh = temp_ / "fresh" / "y.sqlite";
  const auto refused = create_file(fresh, kFormat, {.prepare = [](Connection&) { return false; }});
  EXPECT_EQ(refused.error(), CreateProblem::kFile);
  constexpr std::array<Table, 1> kBroken = {{{"t", "CREATE TABLE t ("}}};
  EXPECT_EQ(create_file(fresh, {1, 1, kBroken}).error(), CreateProblem::kSchema);
  // Both failures happened in this folder, which may remain but must hold no leftover file.
  EXPECT_TRUE(fs::is_empty(fresh.parent_path()));
}

// What creations cut off by their process's end left goes: the temporary files create_file and
// create_file_from_image make, with their journals; nothing of another name, kind, mode or owner,
// nothing through a link, and nothing where the folder given is itself a link.
TEST_F(SqliteTest, WhatCutOffCreationsLeftIsRemovedAndNothingElse) {
  const fs::path dir = temp_ / "data", outside = temp_ / "outside";
  fs::create_directories(dir);
  const auto file = [](const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "x";
    fs::permissions(path, perms);
  };
  const fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  file(outside, kPrivate);
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto kept = [&](const fs::path& path) { file(path, kPrivate); };
  // A removable name is ".tmp", exactly six letters or digits, and optionally "-journal": "AbC12"
  // has five, "AbC1234" seven and "Ab_123" an underscore. The last four rows have a fitting name
  // and differ only in mode or kind.
  const Row rows[] = {
      {".tmpAbC123", kept, true},
      {".tmpZz9Yy8-journal", kept, true},
      {".tmpAbC12", kept, false},
      {".tmpAbC1234", kept, false},
      {".tmpAb_123", kept, false},
      {".tmpAbC123-wal", kept, false},
      {".TMPAbC123", kept, false},
      {"local.sqlite", kept, false},
      {".tmpMode01", [&](const fs::path& p) { file(p, kPrivate | fs::perms::group_read); }, false},
      {".tmpLink01", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false},
      {".tmpFold01", [](const fs::path& p) { fs::create_directory(p); }, false},
      {".tmpFifo01", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  for (const Row& row : rows) row.make(dir / row.name);
  // A failed ASSERT inside a row's lambda returns from that lambda alone, so the test has to stop
  // here.
  if (HasFatalFailure()) return;
  // Another user's file stays, where this test may give one away.
  const bool foreign = ::geteuid() == 0;
  if (foreign) {
    kept(dir / ".tmpOwner1");
    ASSERT_EQ(::chown((dir / ".tmpOwner1").c_str(), 65534, 65534), 0);
  }
  // The pass through the link comes first, while every row still exists to prove that it removed
  // nothing.
  fs::create_directory_symlink(dir, temp_ / "link");
  remove_abandoned_creations(temp_ / "link");
  for (const Row& row : rows)
    EXPECT_TRUE(fs::symlink_status(dir / row.name).type() != fs::file_type::not_found) << row.name;

  remove_abandoned_creations(dir);
  for (const Row& row : rows) {
    // symlink_status looks at the link itself, not at its target.
    EXPECT_EQ(fs::symlink_status(dir / row.name).type() == fs::file_type::not_found, row.removed)
        << row.name;
  }
  EXPECT_TRUE(fs::exists(outside));
  if (foreign) {
    EXPECT_TRUE(fs::exists(dir / ".tmpOwner1"));
  }
}

}  // namespace
}  // namespace corvane::sqlite
