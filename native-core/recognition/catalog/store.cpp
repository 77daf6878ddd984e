/*
 * Keeps one catalogue in SQLite and reads it back whole: a metadata row with id 1, the entries,
 * and alias titles with their names, each list ordered by a stored position. Saving from memory
 * and saving from JSON both go through replace_catalog, which reads the stored copy, then lets a
 * RowWriter delete it and insert the new rows, all inside one transaction that commits last.
 * Loading uses the same read_catalog, so whatever cannot be loaded cannot be overwritten either.
 * Failures come back as message text.
 */
#include "native-core/recognition/catalog/store.hpp"

#include <sqlite3.h>

#include <limits>

#include "native-core/recognition/catalog/index.hpp"
#include "native-core/recognition/decisions/recognition_store.hpp"

namespace corvane::game_catalog {

namespace {

// Shared by every failure in read_catalog, from a failed prepare to a bad value. replace_catalog
// returns it before anything is deleted, which is what makes "original retained" true.
constexpr char kUnreadable[] = "Catalog database values could not be read; original retained.";
// SQLite integers are signed 64-bit: a larger uint64_t would turn negative in the cast, so times
// are compared with this before they are bound.
constexpr int64_t kMaxStored = std::numeric_limits<int64_t>::max();

using Unexpected = std::unexpected<std::string>;

// Appends to the payload as it steps, so a false result can leave it partly filled; read_catalog
// then drops it. An empty table is a success with no entries.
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
    const auto platform = platform_name ? read_platform(*platform_name) : std::nullopt;
    const auto kind = kind_name ? read_kind(*kind_name) : std::nullopt;
    // One bad row fails the whole read instead of being skipped; otherwise a save could replace a
    // catalogue that was only partly understood.
    if (!platform || !name || !title || !kind) return false;
    payload.entries.push_back({*platform, std::move(*name), std::move(*title), *kind});
  }
}

// Runs one query over the titles and, for each title, a second one over its names, linked by
// title_position. The second statement is prepared once and rebound per title.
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
    const auto position = groups->unsigned_integer(0);
    auto title = groups->text(1);
    if (!position || !title) return false;
    AliasGroup group{std::move(*title), {}};
    // The position was read from a non-negative INTEGER, so it fits the signed binding.
    if (!names->bind(1, static_cast<int64_t>(*position))) return false;
    for (;;) {
      const int name_rc = names->step();
      if (name_rc == SQLITE_DONE) break;
      // A step error and an unreadable name both end up as an empty optional, so the check below
      // covers the two.
      auto name = name_rc == SQLITE_ROW ? names->text(0) : std::nullopt;
      if (!name) return false;
      group.names.push_back(std::move(*name));
    }
    // SQLite refuses new bindings on a statement that was stepped and not reset, so the next title
    // depends on this.
    if (!names->reset()) return false;
    payload.aliases.push_back(std::move(group));
  }
}

// Writes a document's rows as they come, after the stored ones were deleted; the metadata row
// goes last, when the document's header is known.
class RowWriter final : public DocumentSink {
 public:
  explicit RowWriter(sqlite::Connection& db) : db_(db) {
    ok_ = static_cast<bool>(
        db.execute("DELETE FROM catalog_aliases; DELETE FROM catalog_alias_titles; DELETE FROM "
                   "catalog_entries; DELETE FROM catalog_metadata;"));
    entry_ = sqlite::Statement::prepare(
        db,
        "INSERT INTO catalog_entries(position, platform, name, title, kind) VALUES (?1, ?2, ?3, "
        "?4, ?5)");
    title_ = sqlite::Statement::prepare(
        db, "INSERT INTO catalog_alias_titles(position, title) VALUES (?1, ?2)");
    alias_ = sqlite::Statement::prepare(
        db, "INSERT INTO catalog_aliases(title_position, position, name) VALUES (?1, ?2, ?3)");
    // The row methods test ok_ before they dereference these optionals, so a statement that failed
    // to prepare is not touched.
    ok_ = ok_ && entry_ && title_ && alias_;
  }

  void entry(Platform platform, std::string_view name, std::string_view title, Kind kind) override {
    // The sink's methods return nothing, so a failure is held in ok_: the chain stops at the first
    // false, later rows are skipped, and finish reports it. Positions count from 0 in order of
    // arrival.
    ok_ = ok_ && entry_->bind(1, static_cast<int64_t>(entries_++)) &&
          entry_->bind(2, platform_text(platform)) && entry_->bind(3, name) &&
          entry_->bind(4, title) && entry_->bind(5, kind_text(kind)) &&
          entry_->step() == SQLITE_DONE && entry_->reset();
  }
  void group(std::string_view title) override {
    // Name positions start again at 0 under each title.
    names_ = 0;
    ok_ = ok_ && title_->bind(1, static_cast<int64_t>(groups_++)) && title_->bind(2, title) &&
          title_->step() == SQLITE_DONE && title_->reset();
  }
  void name(std::string_view alias) override {
    // group() has already advanced groups_, so the current title is one behind and group() must
    // come before its names. The third name of the second title is stored with title_position 1
    // and position 2.
    ok_ = ok_ && alias_->bind(1, static_cast<int64_t>(groups_ - 1)) &&
          alias_->bind(2, static_cast<int64_t>(names_++)) && alias_->bind(3, alias) &&
          alias_->step() == SQLITE_DONE && alias_->reset();
  }

  // Must be the last call: it reports any earlier failure and writes the row without which
  // read_catalog sees no catalogue. Committing is left to the caller.
  bool finish(const Header& header, const std::optional<std::string>& etag,
              uint64_t checked_at_ms) {
    if (!ok_ || checked_at_ms > static_cast<uint64_t>(kMaxStored) ||
        header.fetched_at > static_cast<uint64_t>(kMaxStored)) {
      return false;
    }
    auto metadata = sqlite::Statement::prepare(
        db_,
        "INSERT INTO catalog_metadata(id, version, etag, checked_at_ms, source, fetched_at, "
        "attribution) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)");
    return metadata && metadata->bind(1, static_cast<int64_t>(header.version)) &&
           (etag ? metadata->bind(2, *etag) : metadata->bind_null(2)) &&
           metadata->bind(3, static_cast<int64_t>(checked_at_ms)) &&
           metadata->bind(4, header.source) &&
           metadata->bind(5, static_cast<int64_t>(header.fetched_at)) &&
           metadata->bind(6, header.attribution) && metadata->step() == SQLITE_DONE;
  }

 private:
  sqlite::Connection& db_;
  std::optional<sqlite::Statement> entry_, title_, alias_;
  // Once false after construction it stays false, since each later assignment starts from its old
  // value.
  bool ok_ = false;
  std::size_t entries_ = 0;
  std::size_t groups_ = 0;
  std::size_t names_ = 0;
};

bool write_catalog(sqlite::Connection& db, const Saved& saved) {
  const Payload& payload = saved.payload;
  RowWriter writer(db);
  for (const Entry& e : payload.entries) writer.entry(e.platform, e.name, e.title, e.kind);
  for (const AliasGroup& group : payload.aliases) {
    writer.group(group.title);
    for (const std::string& name : group.names) writer.name(name);
  }
  const Header header{payload.version, payload.source, payload.fetched_at, payload.attribution};
  return writer.finish(header, saved.etag, saved.checked_at_ms);
}

// Opens the database for a replacement of the stored copy: the stored copy must be readable
// before it is replaced. `write` fills the tables; the transaction commits when it succeeds.
template <class Write>
std::expected<void, std::string> replace_catalog(const std::filesystem::path& path, Write write) {
  auto db = recognition_store::open_observed(path);
  if (!db) return Unexpected(db.error());
  auto transaction = recognition_store::transaction(*db);
  if (!transaction) return Unexpected(transaction.error());
  // Only an error stops here. A database without a catalogue yields a successful empty optional,
  // so a first save passes.
  if (auto stored = read_catalog(*db); !stored) return Unexpected(stored.error());
  if (!write(*db)) return Unexpected("Catalog could not be saved.");
  if (!transaction->commit()) return Unexpected("Catalog could not be committed.");
  return {};
}

}  // namespace

std::expected<std::optional<Saved>, std::string> read_catalog(sqlite::Connection& db) {
  auto metadata = sqlite::Statement::prepare(
      db,
      "SELECT version, etag, checked_at_ms, source, fetched_at, attribution FROM "
      "catalog_metadata WHERE id=1");
  if (!metadata) return Unexpected(kUnreadable);
  const int rc = metadata->step();
  // No metadata row means nothing was saved, which is not an error.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return Unexpected(kUnreadable);
  // Limited to 255 so that the cast to uint8_t below loses nothing.
  const auto version = metadata->unsigned_integer(0, 255);
  auto etag = metadata->text(1);
  // text() alone does not tell NULL from an unreadable value; the etag is the one column allowed
  // to be NULL.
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
  // The metadata, entries and aliases come from separate queries; the transaction makes them see
  // the same state of the database.
  auto transaction = recognition_store::transaction(*db);
  if (!transaction) return Unexpected(transaction.error());
  auto saved = read_catalog(*db);
  if (!saved) return saved;
  if (!transaction->commit()) return Unexpected("Catalog snapshot could not be loaded.");
  return saved;
}

std::expected<void, std::string> save_inner(const std::filesystem::path& path, const Saved& saved) {
  // The index is built only as a check and thrown away, before the database is opened.
  if (!Index::build(saved.payload)) return Unexpected("Catalog format not recognized.");
  return replace_catalog(path, [&](sqlite::Connection& db) { return write_catalog(db, saved); });
}

std::expected<void, std::string> save_document(const std::filesystem::path& path,
                                               std::string_view json,
                                               const std::optional<std::string>& etag,
                                               uint64_t checked_at_ms) {
  return replace_catalog(path, [&](sqlite::Connection& db) {
    RowWriter writer(db);
    // Rows are inserted while the JSON is still being read, so an error late in it shows up after
    // the old rows were deleted. Returning false then keeps replace_catalog from committing.
    const auto header = read_document(json, writer);
    return header && writer.finish(*header, etag, checked_at_ms);
  });
}

// Moves only the time of the last check; the stored rows and etag stay as they are.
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
  // An UPDATE that matches no row still ends in SQLITE_DONE, so the change count is what reveals
  // that no catalogue is stored.
  if (db->changes() == 0) {
    return Unexpected("Catalog returned unchanged without a persisted copy; retry available.");
  }
  if (!transaction->commit()) return Unexpected("Catalog check timestamp could not be committed.");
  return {};
}

}  // namespace corvane::game_catalog
