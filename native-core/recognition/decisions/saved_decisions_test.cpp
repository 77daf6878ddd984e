/*
 * Tests saving and loading classification snapshots against a real SQLite file in a temporary
 * directory. Helpers build predictable snapshots, and edit() changes stored rows with plain SQL so
 * that file and baseline disagree. The tests cover round trips, writing only differences, the
 * 512-row limits, refusal of bad stored values and errors passed on from opening.
 */
#include "native-core/recognition/decisions/saved_decisions.hpp"

#include <sqlite3.h>

#include <fstream>

#include <gtest/gtest.h>

#include "native-core/recognition/decisions/recognition_store.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::classification {
namespace {

// A fixed time is enough, since read_saved judges a decision against its own expiry and not the
// clock.
constexpr uint64_t kExpiry = 1'800'000'000;

// Pads to 64 characters: identity(9) is 63 zeros and a 9. The padding also makes map order follow
// the numbers, so identity(0) comes first.
std::string identity(int n) {
  std::string id = std::to_string(n);
  return std::string(64 - id.size(), '0') + id;
}

Decision game(int n, double confidence = 0.8) {
  return Decision{1, identity(n), Category::Game, confidence, kExpiry, "inference", 120};
}

// Decisions and corrections number their identities from 0 independently. Corrections alternate,
// so snapshot(3, 2) has Game for 0 and Other for 1.
Saved snapshot(int decisions, int corrections = 0) {
  Saved saved;
  for (int i = 0; i < decisions; ++i) saved.decisions.emplace(identity(i), game(i));
  for (int i = 0; i < corrections; ++i) {
    saved.corrections.emplace(CorrectionKey{"account", identity(i)},
                              i % 2 ? Category::Other : Category::Game);
  }
  // In field order: day, local hits, shared hits, misses, tokens, neurons. None is zero, so a
  // counter that was not stored would show.
  saved.diagnostics = {20'000, 3, 4, 5, 600, 7.5};
  return saved;
}

class SavedDecisions : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "recognition.sqlite"; }

  // Changes the file behind the cache's back, as another writer or a hand edit would.
  void edit(const std::string& sql) {
    // Opening creates the database if it is absent, which the table of bad values below relies on.
    // The connection closes on return, before the next load.
    auto db = recognition_store::open_inner(path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute(sql.c_str())) << sql;
  }

  test::TempDir dir_;
};

TEST_F(SavedDecisions, FreshDatabaseIsEmpty) {
  // No file exists yet: loading creates one, and the missing counters row reads as zeros.
  const auto saved = load_saved_inner(path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, Saved{});
}

TEST_F(SavedDecisions, SavesAndLoadsASnapshot) {
  auto current = snapshot(3, 2);
  // Zero confidence and zero tokens show that the lower bounds are accepted for this source.
  current.decisions.emplace(identity(9), Decision{1, identity(9), Category::Game, 0.0, kExpiry,
                                                  "catalog_match:steam:v1:570", 0});
  // Against an empty baseline everything counts as a difference, so all rows are inserted.
  const auto stored = persist_saved_inner(path(), current, Saved{});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, current);
  EXPECT_EQ(load_saved_inner(path()), current);

  // Removals and changes are applied as differences.
  auto next = current;
  next.decisions.erase(identity(0));
  next.decisions.at(identity(1)).confidence = 0.95;
  // The first key is "account" with identity(0). Together with the lines around it, one save now
  // covers deletes, an update, an insert and changed counters.
  next.corrections.erase(next.corrections.begin());
  next.corrections.emplace(CorrectionKey{"other-account", identity(5)}, Category::Other);
  next.diagnostics.misses = 6;
  EXPECT_EQ(persist_saved_inner(path(), next, current), next);
  EXPECT_EQ(load_saved_inner(path()), next);
}

TEST_F(SavedDecisions, WritesOnlyWhatDiffersFromTheBaseline) {
  const auto baseline = snapshot(3, 1);
  ASSERT_TRUE(persist_saved_inner(path(), baseline, Saved{}));
  // Rows changed by hand stay as they are unless the caller's snapshot changes them.
  edit("UPDATE decisions SET source='offline'; UPDATE corrections SET category='other'; "
       "UPDATE diagnostics SET misses=99");
  // Identical snapshots leave nothing to write, so the result shows the three hand edits.
  const auto unchanged = persist_saved_inner(path(), baseline, baseline);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(unchanged->decisions.at(identity(0)).source, "offline");
  EXPECT_EQ(unchanged->corrections.begin()->second, Category::Other);
  EXPECT_EQ(unchanged->diagnostics.misses, 99u);

  auto one_changed = baseline;
  one_changed.decisions.at(identity(1)).confidence = 0.75;
  const auto after = persist_saved_inner(path(), one_changed, baseline);
  ASSERT_TRUE(after) << after.error();
  // The row is rewritten whole: its source returns from "offline" to "inference" along with the
  // new confidence, while rows 0 and 2 keep the edit.
  EXPECT_EQ(after->decisions.at(identity(1)), one_changed.decisions.at(identity(1)));
  EXPECT_EQ(after->decisions.at(identity(0)).source, "offline");
  EXPECT_EQ(after->decisions.at(identity(2)).source, "offline");
  EXPECT_EQ(after->diagnostics.misses, 99u);
}

TEST_F(SavedDecisions, CapacityIsCheckedOnLoadAndBeforeCommit) {
  // Exactly at the limit in both tables, which must still be accepted.
  const auto full = snapshot(512, 512);
  ASSERT_TRUE(persist_saved_inner(path(), full, Saved{}));
  auto over = full;
  // Number 600 lies outside 0 to 511, so this is a 513th decision. It is inserted, found on
  // reading back and rolled back, and the next load equals full again.
  over.decisions.emplace(identity(600), game(600));
  const auto refused = persist_saved_inner(path(), over, full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Classification database exceeds capacity; original retained.");
  EXPECT_EQ(load_saved_inner(path()), full);

  // 513 rows written by hand: loading and saving both refuse.
  edit("INSERT INTO corrections(account, identity, category) VALUES ('x', 'y', 'game')");
  EXPECT_EQ(test::failure(load_saved_inner(path())),
            "Classification database exceeds capacity; original retained.");
  // With nothing to write, the refusal comes from the check of the stored state.
  EXPECT_EQ(test::failure(persist_saved_inner(path(), full, full)),
            "Classification database exceeds capacity; original retained.");
}

TEST_F(SavedDecisions, StoredValuesAreCheckedAsTheyAreRead) {
  struct Case {
    std::string sql;
    const char* text;
  };
  const std::string id = identity(1);
  // Where text is null, the load must succeed: negative zero is not below zero. The blob x'41'
  // fails as text before any rule is applied, and 1e999 overflows to infinity.
  const Case cases[] = {
      {"INSERT INTO decisions VALUES ('" + id + "', 1, 'game', 0.8, 0, 'inference', 1)",
       "Classification database values are invalid; original retained."},
      {"INSERT INTO decisions VALUES ('" + id + "', 1, 'host', 0.89, 1800000000, 'inference', 1)",
       "Classification database values are invalid; original retained."},
      {"INSERT INTO decisions VALUES ('" + id + "', 1, 'game', 0.8, 1800000000, 'guess', 1)",
       "Classification database values are invalid; original retained."},
      {"INSERT INTO decisions VALUES ('" + id + "', 1, 'game', 0.8, 1800000000, x'41', 5)",
       "Classification database values could not be read."},
      {"INSERT INTO corrections VALUES ('', '" + id + "', 'game')",
       "Classification database values are invalid; original retained."},
      {"INSERT INTO corrections VALUES ('account', '', 'other')",
       "Classification database values are invalid; original retained."},
      {"INSERT INTO diagnostics VALUES (1, 1, -1, 0, 0, 0, 0)",
       "Classification database values could not be read."},
      {"INSERT INTO diagnostics VALUES (1, 1, 0, 0, 0, 0, -0.5)",
       "Classification database values are invalid; original retained."},
      {"INSERT INTO diagnostics VALUES (1, 1, 0, 0, 0, 0, -0.0)", nullptr},
      {"INSERT INTO diagnostics VALUES (1, 1, 0, 0, 0, 0, 1e999)",
       "Classification database values are invalid; original retained."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Every case gets a new database, so its row meets no leftover with the same key.
    std::filesystem::remove(path());
    edit(c.sql);
    const auto loaded = load_saved_inner(path());
    if (!c.text) {
      EXPECT_TRUE(loaded);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.text);
    // A save refuses before writing anything.
    EXPECT_EQ(test::failure(persist_saved_inner(path(), snapshot(2), Saved{})), c.text);
  }
}

TEST_F(SavedDecisions, OpeningFailuresPassThrough) {
  // An empty file fails while opening, before any table is read; both functions must hand on that
  // error text unchanged.
  std::ofstream(path()).close();
  EXPECT_EQ(test::failure(load_saved_inner(path())),
            "Recognition database version is unsupported; original retained.");
  EXPECT_EQ(test::failure(persist_saved_inner(path(), snapshot(1), Saved{})),
            "Recognition database version is unsupported; original retained.");
  // The failed save must not have written a schema into the file either.
  EXPECT_EQ(std::filesystem::file_size(path()), 0u);
}

}  // namespace
}  // namespace corvane::classification
