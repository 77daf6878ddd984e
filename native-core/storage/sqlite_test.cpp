#include "native-core/storage/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>

#include "tests/support/temp_dir.hpp"

namespace corvane::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr std::array<Table, 1> kTables = {{{"t", "CREATE TABLE t (k TEXT PRIMARY KEY)"}}};
constexpr Format kFormat{0x51515151, 3, kTables};

class SqliteTest : public ::testing::Test {
 protected:
  Connection open() {
    auto created = create_file(path_, kFormat);
    EXPECT_TRUE(created);
    auto db = Connection::open(path_, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db);
    return db ? std::move(*db) : Connection();
  }

  test::TempDir temp_;
  const fs::path path_ = temp_ / "dir" / "x.sqlite";
};

TEST_F(SqliteTest, BindsAndRunsReportSqlitesCode) {
  auto db = open();
  auto insert = Statement::prepare(db, "INSERT INTO t (k) VALUES (?1)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->bind(2, std::string_view("x")).value(), SQLITE_RANGE);
  ASSERT_TRUE(insert->bind(1, std::string_view("x")));
  EXPECT_TRUE(insert->run());
  ASSERT_TRUE(insert->reset());
  ASSERT_TRUE(insert->bind(1, std::string_view("x")));
  EXPECT_EQ(insert->run().value() & 0xFF, SQLITE_CONSTRAINT);
  EXPECT_EQ(db.execute("NOT SQL").value(), SQLITE_ERROR);
}

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  auto db = open();
  {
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
  EXPECT_EQ(query_integer(db, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, CreatedFilesPassTheirChecksAndFailuresLeaveNothing) {
  auto db = open();
  EXPECT_TRUE(check_header(db, kFormat));
  EXPECT_TRUE(check_schema(db, kFormat));
  const Format newer{kFormat.application_id, 4, kTables};
  EXPECT_EQ(check_header(db, newer).error(), HeaderProblem::kWrongVersion);
  ASSERT_TRUE(db.execute("CREATE INDEX extra ON t (k)"));
  EXPECT_EQ(check_schema(db, kFormat).error(), SchemaProblem::kDifferent);
  // An existing file is never replaced.
  EXPECT_TRUE(create_file(path_, kFormat));
  EXPECT_FALSE(check_schema(db, kFormat));

  const fs::path fresh = temp_ / "fresh" / "y.sqlite";
  const auto refused = create_file(fresh, kFormat, {.prepare = [](Connection&) { return false; }});
  EXPECT_EQ(refused.error(), CreateProblem::kFile);
  constexpr std::array<Table, 1> kBroken = {{{"t", "CREATE TABLE t ("}}};
  EXPECT_EQ(create_file(fresh, {1, 1, kBroken}).error(), CreateProblem::kSchema);
  EXPECT_TRUE(fs::is_empty(fresh.parent_path()));
}

}  // namespace
}  // namespace corvane::sqlite
