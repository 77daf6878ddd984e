/*
 * Keeps one catalogue in SQLite: a metadata row with id 1, plus entries, alias titles and alias
 * names, each ordered by a position column. Loading, saving and recording a check time each open
 * the database, start a transaction, do their work and commit last, so a step that fails returns
 * its error before the commit. Saving and loading share read_catalog, which treats one bad value
 * as a failure of the whole stored copy.
 */
#include "native-core/recognition/game_catalog_store.hpp"

#include <sqlite3.h>

#include <limits>

#include "native-core/recognition/recognition_store.hpp"

namespace corvane::game_catalog {

namespace {

// Every failure inside read_catalog gives this one text, so callers cannot tell an SQL error from
// a value of the wrong type or range.
constexpr char kUnreadable[] = "Catalog database values could not be read; original retained.";
// SQLite integers are signed 64-bit, so an unsigned time above this limit would turn negative when
// cast for binding.
constexpr int64_t kMaxStored = std::numeric_limits<int64_t>::max();

using Unexpected = std::unexpected<std::string>;

// Appends the entries in the order write_catalog numbered them. A false result can leave the
// payload partly filled, so the caller must discard it.
bool read_entries(sqlite::Connection& db, Payload& payload) {
  auto rows = sqlite::Statement::prepare(
      db, "SELECT platform, name, title, kind FROM catalog_entries ORDER BY position");
  if (!rows) return false;
  for (;;) {
    const int rc = rows->step();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    const auto platform_name = rows->text(0);
    auto name = rows->text(1);
    auto title = rows->text(2);
    const auto kind_name = rows->text(3);
    // A platform or kind text that is not recognised fails the whole read; the row is not skipped,
    // so a damaged copy is not taken for a shorter one.
    const auto platform = platform_name ? read_platform(*platform_name) : std::nullopt;
    const auto kind = kind_name ? read_kind(*kind_name) : std::nullopt;
    if (!platform || !name || !title || !kind) return false;
    payload.entries.push_back({*platform, std::move(*name), std::move(*title), *kind});
  }
}

// Walks the groups with one statement and runs a second one for each group's names. A group
// without names is kept with an empty list.
bool read_aliases(sqlite::Connection& db, Payload& payload) {
  auto groups = sqlite::Statement::prepare(
      db, "SELECT position, title FROM catalog_alias_titles ORDER BY position");
  auto names = sqlite::Statement::prepare(
      db, "SELECT name FROM catalog_aliases WHERE title_position=?1 ORDER BY position");
  if (!groups || !names) return false;
  for (;;) {
    const int rc = groups->step();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    // The position is both the sort order and the key by which the group's names are found, so it
    // is needed as well as the title.
    const auto position = groups->unsigned_integer(0);
    auto title = groups->text(1);
    if (!position || !title) return false;
    AliasGroup group{std::move(*title), {}};
    // The position was read from a non-negative INTEGER, so it fits the signed binding.
    if (!names->bind(1, static_cast<int64_t>(*position))) return false;
    for (;;) {
      const int name_rc = names->step();
      if (name_rc == SQLITE_DONE) break;
      // A step that ends in an error gives no name either, so it takes the same failure path as an
      // unreadable name.
      auto name = name_rc == SQLITE_ROW ? names->text(0) : std::nullopt;
      if (!name) return false;
      group.names.push_back(std::move(*name));
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // group's bind depends on this.
    if (!names->reset()) return false;
    payload.aliases.push_back(std::move(group));
  }
}

// Replaces the whole stored catalogue. Run it inside the caller's transaction and do not commit
// after false, because the tables may by then be emptied or half filled.
bool write_catalog(sqlite::Connection& db, const Saved& saved) {
  const Payload& payload = saved.payload;
  // Checked before the first delete: 2^63, for example, would be stored as a negative number,
  // which the unsigned reads in read_catalog are not meant to accept.
  if (saved.checked_at_ms > static_cast<uint64_t>(kMaxStored) ||
      payload.fetched_at > static_cast<uint64_t>(kMaxStored)) {
    return false;
  }
  // New positions start again at 0, so old rows left behind would mix with the new ones. Alias
  // names go before the titles that their title_position points to.
  if (!db.execute("DELETE FROM catalog_aliases; DELETE FROM catalog_alias_titles; DELETE FROM "
                  "catalog_entries; DELETE FROM catalog_metadata;")) {
    return false;
  }
  auto metadata = sqlite::Statement::prepare(
      db,
      "INSERT INTO catalog_metadata(id, version, etag, checked_at_ms, source, fetched_at, "
      "attribution) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)");
  // The chain stops at the first failed bind, so the insert runs only with all six values set. A
  // missing etag is stored as NULL, which read_catalog accepts as no etag.
  if (!metadata || !metadata->bind(1, static_cast<int64_t>(payload.version)) ||
      !(saved.etag ? metadata->bind(2, *saved.etag) : metadata->bind_null(2)) ||
      !metadata->bind(3, static_cast<int64_t>(saved.checked_at_ms)) ||
      !metadata->bind(4, payload.source) ||
      !metadata->bind(5, static_cast<int64_t>(payload.fetched_at)) ||
      !metadata->bind(6, payload.attribution) || metadata->step() != SQLITE_DONE) {
    return false;
  }
  auto entry = sqlite::Statement::prepare(
      db,
      "INSERT INTO catalog_entries(position, platform, name, title, kind) VALUES (?1, ?2, ?3, "
      "?4, ?5)");
  if (!entry) return false;
  // The vector index becomes the position, which preserves document order. One prepared statement
  // serves all rows and is reset after each.
  for (std::size_t i = 0; i < payload.entries.size(); ++i) {
    const Entry& e = payload.entries[i];
    if (!entry->bind(1, static_cast<int64_t>(i)) || !entry->bind(2, platform_text(e.platform)) ||
        !entry->bind(3, e.name) || !entry->bind(4, e.title) || !entry->bind(5, kind_text(e.kind)) ||
        entry->step() != SQLITE_DONE || !entry->reset()) {
      return false;
    }
  }
  auto title = sqlite::Statement::prepare(
      db, "INSERT INTO catalog_alias_titles(position, title) VALUES (?1, ?2)");
  auto alias = sqlite::Statement::prepare(
      db, "INSERT INTO catalog_aliases(title_position, position, name) VALUES (?1, ?2, ?3)");
  if (!title || !alias) return false;
  // Two groups with two names and one name give the alias rows (0,0), (0,1) and (1,0), written as
  // (title_position, position).
  for (std::size_t g = 0; g < payload.aliases.size(); ++g) {
    const AliasGroup& group = payload.aliases[g];
    if (!title->bind(1, static_cast<int64_t>(g)) || !title->bind(2, group.title) ||
        title->step() != SQLITE_DONE || !title->reset()) {
      return false;
    }
    for (std::size_t n = 0; n < group.names.size(); ++n) {
      if (!alias->bind(1, static_cast<int64_t>(g)) || !alias->bind(2, static_cast<int64_t>(n)) ||
          !alias->bind(3, group.names[n]) || alias->step() != SQLITE_DONE || !alias->reset()) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Gives the saved catalogue, nothing when none was saved, or an error. The tables are read by
// separate statements, so the caller's transaction is what makes them one consistent snapshot.
std::expected<std::optional<Saved>, std::string> read_catalog(sqlite::Connection& db) {
  auto metadata = sqlite::Statement::prepare(
      db,
      "SELECT version, etag, checked_at_ms, source, fetched_at, attribution FROM "
      "catalog_metadata WHERE id=1");
  if (!metadata) return Unexpected(kUnreadable);
  const int rc = metadata->step();
  // The metadata row decides whether a catalogue exists; without it the other tables are not
  // consulted.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return Unexpected(kUnreadable);
  // The limit of 255 keeps the later cast to uint8_t from changing the value.
  const auto version = metadata->unsigned_integer(0, 255);
  auto etag = metadata->text(1);
  // Only a NULL column counts as having no etag; a value that is present but cannot be read as
  // text is an error.
  const bool etag_ok = etag || metadata->is_null(1);
  const auto checked_at_ms = metadata->unsigned_integer(2);
  auto source = metadata->text(3);
  const auto fetched_at = metadata->unsigned_integer(4);
  auto attribution = metadata->text(5);
  if (!version || !etag_ok || !checked_at_ms || !source || !fetched_at || !attribution) {
    return Unexpected(kUnreadable);
  }
  Saved saved;
  saved.payload.version = static_cast<uint8_t>(*version);
  saved.payload.source = std::move(*source);
  saved.payload.fetched_at = *fetched_at;
  saved.payload.attribution = std::move(*attribution);
  saved.etag = std::move(etag);
  saved.checked_at_ms = *checked_at_ms;
  if (!read_entries(db, saved.payload) || !read_aliases(db, saved.payload)) {
    return Unexpected(kUnreadable);
  }
  return saved;
}

std::expected<std::optional<Saved>, std::string> load_inner(const std::filesystem::path& path) {
  auto db = recognition_store::open_observed(path);
  if (!db) return Unexpected(db.error());
  auto transaction = recognition_store::transaction(*db);
  if (!transaction) return Unexpected(transaction.error());
  auto saved = read_catalog(*db);
  if (!saved) return saved;
  // A failed commit discards the catalogue even though its rows were already read.
  if (!transaction->commit()) return Unexpected("Catalog snapshot could not be loaded.");
  return saved;
}

std::expected<void, std::string> save_inner(const std::filesystem::path& path, const Saved& saved) {
  // The index is built only as a test and then dropped. It runs before the database is opened, so
  // a document that recognition could not use never replaces a stored one.
  if (!Index::build(saved.payload)) return Unexpected("Catalog format not recognized.");
  auto db = recognition_store::open_observed(path);
  if (!db) return Unexpected(db.error());
  auto transaction = recognition_store::transaction(*db);
  if (!transaction) return Unexpected(transaction.error());
  // The stored copy must be readable before it is replaced.
  if (auto stored = read_catalog(*db); !stored) return Unexpected(stored.error());
  if (!write_catalog(*db, saved)) return Unexpected("Catalog could not be saved.");
  if (!transaction->commit()) return Unexpected("Catalog could not be committed.");
  return {};
}

// Moves only the check time of the stored catalogue; its etag, entries and aliases stay as they
// are.
std::expected<void, std::string> checked_inner(const std::filesystem::path& path,
                                               uint64_t checked_at_ms) {
  auto db = recognition_store::open_observed(path);
  if (!db) return Unexpected(db.error());
  auto transaction = recognition_store::transaction(*db);
  if (!transaction) return Unexpected(transaction.error());
  auto update =
      sqlite::Statement::prepare(*db, "UPDATE catalog_metadata SET checked_at_ms=?1 WHERE id=1");
  if (checked_at_ms > static_cast<uint64_t>(kMaxStored) || !update ||
      !update->bind(1, static_cast<int64_t>(checked_at_ms)) || update->step() != SQLITE_DONE) {
    return Unexpected("Catalog check timestamp could not be saved.");
  }
  // An UPDATE that matches no row still ends with SQLITE_DONE, so the change count is what reveals
  // that there is no stored catalogue to confirm.
  if (db->changes() == 0) {
    return Unexpected("Catalog returned unchanged without a persisted copy; retry available.");
  }
  if (!transaction->commit()) return Unexpected("Catalog check timestamp could not be committed.");
  return {};
}

}  // namespace corvane::game_catalog
