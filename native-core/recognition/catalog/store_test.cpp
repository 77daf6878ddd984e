/*
 * Exercises saving, loading and confirming a game catalogue in a SQLite database under the
 * fixture's directory. Tests save a sample copy and compare what load_inner returns with the whole
 * Saved value, so a lost or leftover field shows up. Some also open the database directly, to
 * check row positions or to plant a value the loader must refuse. After a refused save, a later
 * load shows that the earlier copy survived.
 */
#include "native-core/recognition/catalog/store.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <limits>

#include "native-core/recognition/decisions/recognition_store.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::game_catalog {
namespace {

// The entity tag keeps its double quotes as part of the stored text. Entries and aliases have a
// fixed order, which the position columns must preserve.
Saved copy(std::optional<std::string> etag = "\"v1\"") {
  Payload payload{1, "backend", 1'700'000'000, "Catalogue data", {}, {}};
  payload.entries = {{Platform::Windows, "game.exe", "Game", Kind::Game},
                     {Platform::Macos, "launcher.app", "Launcher", Kind::Launcher}};
  payload.aliases = {{"Game", {"One", "Two", "Three"}}};
  return Saved{payload, std::move(etag), 1'700'000'000'123};
}

class GameCatalogStore : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "recognition.sqlite"; }

  sqlite::Connection raw() {
    auto db = recognition_store::open_inner(path());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }

  // Returns the first column of each row as text, with "?" for a null. A statement that fails to
  // prepare yields an empty list, so a comparison with expected rows still fails.
  std::vector<std::string> rows(const char* sql) {
    auto db = raw();
    auto statement = sqlite::Statement::prepare(db, sql);
    std::vector<std::string> out;
    while (statement && statement->step() == SQLITE_ROW) out.push_back(statement->text(0).value_or("?"));
    return out;
  }

  test::TempDir dir_;
};

TEST_F(GameCatalogStore, NothingStoredYet) {
  // An absent copy is a successful load with no value, whereas confirming one is an error because
  // there is no copy to mark as checked.
  EXPECT_EQ(load_inner(path()), std::nullopt);
  EXPECT_EQ(test::failure(checked_inner(path(), 5)),
            "Catalog returned unchanged without a persisted copy; retry available.");
}

TEST_F(GameCatalogStore, SavesTheDocumentAsReceived) {
  ASSERT_TRUE(save_inner(path(), copy()));
  EXPECT_EQ(rows("SELECT position || ':' || platform || ':' || name FROM catalog_entries ORDER BY position"),
            (std::vector<std::string>{"0:windows:game.exe", "1:macos:launcher.app"}));
  EXPECT_EQ(rows("SELECT position || ':' || title FROM catalog_alias_titles"),
            (std::vector<std::string>{"0:Game"}));
  // Alias positions count from 0 within their title, and title_position ties them to the title's
  // own row.
  EXPECT_EQ(rows("SELECT title_position || ',' || position || ':' || name FROM catalog_aliases "
                 "ORDER BY position"),
            (std::vector<std::string>{"0,0:One", "0,1:Two", "0,2:Three"}));
  EXPECT_EQ(load_inner(path()), copy());

  // A replacement replaces everything; twelve alias names are all kept.
  auto next = copy(std::nullopt);
  // The replacement has one entry instead of two, so a row left over from the first save would
  // make the loaded copy differ.
  next.payload.entries.pop_back();
  next.payload.aliases = {{"Game", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}}};
  ASSERT_TRUE(save_inner(path(), next));
  EXPECT_EQ(load_inner(path()), next);
  EXPECT_EQ(rows("SELECT 'n=' || count(*) FROM catalog_metadata WHERE etag IS NULL"),
            (std::vector<std::string>{"n=1"}));

  ASSERT_TRUE(checked_inner(path(), 42));
  // Changing just the time in the expected value shows that a confirmation leaves the payload and
  // the missing tag alone.
  next.checked_at_ms = 42;
  EXPECT_EQ(load_inner(path()), next);
}

// The document as received is written row by row while it is read: the same rows as its payload,
// and a document refused midway (or one whose times do not fit) leaves the stored copy as it was.
TEST_F(GameCatalogStore, SavesTheReceivedDocumentWithoutItsPayload) {
  const Saved saved = copy();
  ASSERT_TRUE(save_document(path(), to_json(saved.payload), saved.etag, saved.checked_at_ms));
  EXPECT_EQ(load_inner(path()), saved);

  Payload late = copy().payload;
  // SQLite integers are signed 64-bit, so the largest unsigned value cannot be stored as one.
  late.fetched_at = std::numeric_limits<uint64_t>::max();
  std::string cut = to_json(copy("\"v2\"").payload);
  // Without its last two characters the JSON ends unclosed, after the reader has already met the
  // entries.
  cut.resize(cut.size() - 2);
  for (const std::string& json : {to_json(late), cut}) {
    EXPECT_EQ(test::failure(save_document(path(), json, "\"v2\"", 5)),
              "Catalog could not be saved.");
    EXPECT_EQ(load_inner(path()), saved);
  }
}

TEST_F(GameCatalogStore, UnusableDocumentIsNotSaved) {
  ASSERT_TRUE(save_inner(path(), copy()));
  auto v2 = copy();
  v2.payload.version = 2;
  EXPECT_EQ(test::failure(save_inner(path(), v2)), "Catalog format not recognized.");
  EXPECT_EQ(load_inner(path()), copy());
}

TEST_F(GameCatalogStore, UnreadableStoredCopyBlocksItsReplacement) {
  ASSERT_TRUE(save_inner(path(), copy()));
  // A negative time cannot become the unsigned checked_at_ms, so the whole copy counts as
  // unreadable.
  ASSERT_TRUE(raw().execute("UPDATE catalog_metadata SET checked_at_ms = -1"));
  const char* text = "Catalog database values could not be read; original retained.";
  EXPECT_EQ(test::failure(load_inner(path())), text);
  EXPECT_EQ(test::failure(save_inner(path(), copy("\"v2\""))), text);
  ASSERT_TRUE(raw().execute("UPDATE catalog_metadata SET checked_at_ms = 1"));
  // Once the time is readable again the tag is still v1, which proves the refused save wrote
  // nothing over it.
  EXPECT_EQ(load_inner(path())->value().etag, "\"v1\"");

  // The x'..' literal stores a blob, and a tag must be text to be read.
  ASSERT_TRUE(raw().execute("UPDATE catalog_metadata SET etag = x'35'"));
  EXPECT_EQ(test::failure(load_inner(path())), text);
}

}  // namespace
}  // namespace corvane::game_catalog
