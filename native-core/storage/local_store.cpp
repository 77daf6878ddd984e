/*
 * Opens or creates the store's SQLite file, then answers reads and writes over one connection
 * behind a mutex. Opening runs in a fixed order: look at the path, refuse links, create the file
 * if it is missing, check header and schema, then recover a leftover checkpoint and prune in one
 * transaction. A failure on that path gives a store that holds only a reason, and its operations
 * return that reason. Afterwards run_body carries the reads and writes: it takes the lock, opens a
 * transaction for writes and turns a failed step into the user's text. Prune takes the same lock
 * but brings its own transaction.
 */
#include "native-core/storage/local_store.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace corvane::local_store {

namespace {

namespace fs = std::filesystem;

using Unexpected = std::unexpected<std::string>;

// SQLite takes the wait as an int, so the count is clamped first: -5 ms becomes 0, and anything
// above 2147483647 ms becomes 2147483647 instead of wrapping to a negative wait.
int busy_ms(std::chrono::milliseconds wait) {
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max()));
}

// Whether the connection's last statement failed because another connection held the lock.
bool held_elsewhere(const sqlite::Connection& db) {
  // The low byte of an extended code is the primary code, so variants count as busy too:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
  return (db.extended_error() & 0xff) == SQLITE_BUSY;
}

// A wait for locks held elsewhere other than kBusyWait, for one write: the connection's next
// user waits kBusyWait again, however the write ends.
class LongerWait {
 public:
  // Waiting the usual time needs no change, so db_ stays null and both constructor and destructor
  // leave the connection alone. Otherwise the connection is borrowed and must outlive this object.
  LongerWait(sqlite::Connection& db, std::chrono::milliseconds wait)
      : db_(wait == kBusyWait ? nullptr : &db) {
    if (db_) (void)db_->busy_timeout(busy_ms(wait));
  }
  // A copy would put the wait back when it died, possibly while the write was still running.
  LongerWait(const LongerWait&) = delete;
  LongerWait& operator=(const LongerWait&) = delete;
  ~LongerWait() {
    if (db_) (void)db_->busy_timeout(busy_ms(kBusyWait));
  }

 private:
  sqlite::Connection* db_;
};

// Symbolic links are never followed into or below the data directory.
constexpr int kNoFollow = SQLITE_OPEN_NOFOLLOW;

// Stands alone for a file that cannot be opened, and is the first half of the text that names a
// link.
constexpr char kNotOpened[] = "Local data could not be opened; original retained.";

// The columns stand in the order read_record_head expects. observed_at_ms takes the sixth place,
// where the history query has ended_at_ms, so a recovered session ends when it was last observed.
constexpr char kSelectActive[] =
    "SELECT upload_id, app_name, title, title_source, started_at_ms, observed_at_ms, "
    "elapsed_secs FROM active_session";
// Only a stored upload id conflicts. NULLs are distinct to a unique constraint, so sessions
// without an id are always inserted, even when they are otherwise equal.
constexpr char kInsertSession[] =
    "INSERT INTO sessions (upload_id, app_name, title, title_source, started_at_ms, ended_at_ms, "
    "elapsed_secs, end_reason, uploaded_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON "
    "CONFLICT(upload_id) DO NOTHING";
// The id is always 1, so the table holds one running session at most. The numbered parameters are
// used by both halves, and seven binds serve insert and update alike.
constexpr char kUpsertActive[] =
    "INSERT INTO active_session (id, upload_id, app_name, title, title_source, started_at_ms, "
    "observed_at_ms, elapsed_secs) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "                     ON CONFLICT(id) DO UPDATE SET upload_id = ?1, app_name = ?2, title = "
    "?3, title_source = ?4, started_at_ms = ?5, observed_at_ms = ?6, elapsed_secs = ?7";
constexpr char kSelectHistory[] =
    "SELECT upload_id, app_name, title, title_source, started_at_ms, ended_at_ms, elapsed_secs, "
    "end_reason FROM sessions ORDER BY ended_at_ms DESC, seq DESC LIMIT ?1";
// ?1 is the cutoff for uploaded sessions and ?2 the older one for all sessions. Both comparisons
// are strict, so a session that ended exactly on its cutoff stays.
constexpr char kPruneByAge[] =
    "DELETE FROM sessions WHERE (uploaded_at_ms IS NOT NULL AND ended_at_ms < ?1) OR "
    "ended_at_ms < ?2";
// The inner query ranks all sessions, pending ones included, so pending rows use up places: with
// 150 pending sessions newer than 250 uploaded ones, only 50 uploaded rows remain within the limit
// of 200.
constexpr char kPruneUploaded[] =
    "DELETE FROM sessions WHERE uploaded_at_ms IS NOT NULL AND seq NOT IN (SELECT seq FROM "
    "sessions ORDER BY ended_at_ms DESC, seq DESC LIMIT ?1)";
// Here pending sessions are ranked among themselves, so uploaded rows never push one out.
constexpr char kPrunePending[] =
    "DELETE FROM sessions WHERE uploaded_at_ms IS NULL AND seq NOT IN (SELECT seq FROM sessions "
    "WHERE uploaded_at_ms IS NULL ORDER BY ended_at_ms DESC, seq DESC LIMIT ?1)";

std::optional<sqlite::Statement> prepare(sqlite::Connection& db, std::string_view sql) {
  return sqlite::Statement::prepare(db, sql);
}

// Stores the text form, the same one read_source turns back with from_text.
bool bind_source(sqlite::Statement& st, int index, const std::optional<TitleSource>& source) {
  if (!source) return st.bind_null(index).ok();
  return st.bind(index, to_text(*source)).ok();
}

// NULL as absent, one of the text forms as itself; the outer none for anything else.
std::optional<std::optional<TitleSource>> read_source(const sqlite::Statement& st, int column) {
  auto text = read_optional_text(st, column);
  if (!text) return std::nullopt;
  // In place, not copied: g++ 12 warns falsely that a copied empty optional is uninitialized.
  if (!*text) return std::optional<std::optional<TitleSource>>(std::in_place);
  // Text that is no known source makes the whole read fail, so the row is refused and not passed
  // on with its source silently dropped.
  auto source = from_text<TitleSource>(**text);
  if (!source) return std::nullopt;
  return std::optional<TitleSource>(*source);
}

// Reads the first seven columns shared by the active_session query and the history query; the
// end reason is left to the caller.
std::optional<SessionRecord> read_record_head(const sqlite::Statement& st) {
  // Columns are read by position, so both queries must keep this order. One value that does not
  // convert, such as a negative time, refuses the whole row.
  auto upload_id = read_optional_text(st, 0);
  auto app_name = st.text(1);
  auto title = read_optional_text(st, 2);
  auto source = read_source(st, 3);
  auto started = read_u64(st, 4);
  auto ended = read_u64(st, 5);
  auto elapsed = read_u64(st, 6);
  if (!upload_id || !app_name || !title || !source || !started || !ended || !elapsed) {
    return std::nullopt;
  }
  SessionRecord r;
  r.upload_id = std::move(*upload_id);
  r.app_name = std::move(*app_name);
  r.title = std::move(*title);
  r.title_source = *source;
  r.started_at_ms = *started;
  r.ended_at_ms = *ended;
  r.elapsed_secs = *elapsed;
  return r;
}

// Turns the kind of creation problem into the user's text; the caller makes an unavailable store
// of it.
std::expected<void, std::string> create_file(const fs::path& path) {
  auto created = sqlite::create_file_from_image(path, empty_file_image());
  if (created) return {};
  switch (created.error()) {
    case sqlite::CreateProblem::kDirectory:
      return Unexpected("Local data directory unavailable.");
    case sqlite::CreateProblem::kFile:
      return Unexpected("Local data could not be created.");
    case sqlite::CreateProblem::kSchema:
      return Unexpected("Local data schema could not be created.");
    case sqlite::CreateProblem::kCommit:
      return Unexpected("Local data schema could not be committed.");
  }
  // Reached only by a value outside the four cases, and keeps the function returning on every
  // path.
  return Unexpected("Local data could not be created.");
}

// Only a regular, non-empty log counts, since an empty one holds nothing to merge. A missing log,
// or one that cannot be inspected, reads as false.
bool has_unmerged_wal(const fs::path& path) {
  struct stat st {};
  return ::lstat((path.string() + "-wal").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
}

// Turns a checkpoint row left by an unclean exit into an interrupted session, inside the
// caller's transaction. Nothing when there was no row.
enum class Recovery { kNothing, kRecovered, kFailed };
// Moves the row in two steps, insert then delete, and leaves commit or rollback to the caller. A
// failure between them would otherwise store the session and keep its checkpoint too.
Recovery recover_interrupted(sqlite::Connection& db) {
  std::optional<SessionRecord> record;
  {
    // The inner block ends the select before the same table is deleted from and the transaction
    // commits.
    auto select = prepare(db, kSelectActive);
    if (!select) return Recovery::kFailed;
    int rc = select->step();
    if (rc == SQLITE_DONE) return Recovery::kNothing;
    if (rc != SQLITE_ROW) return Recovery::kFailed;
    record = read_record_head(*select);
    if (!record) return Recovery::kFailed;
  }
  record->end_reason = EndReason::Interrupted;
  // The insert also succeeds when the upload id is already stored. The stored session then stays
  // as it is and the checkpoint is still deleted, so it does not come back at the next opening.
  if (!insert_session(db, *record) || !db.execute("DELETE FROM active_session")) {
    return Recovery::kFailed;
  }
  return Recovery::kRecovered;
}

// Deletes expired sessions by age and count, empties movement_recaps and frees unused pages,
// inside the caller's transaction.
bool prune_rows(sqlite::Connection& db, std::uint64_t now_ms) {
  // Stops at 0, because the unsigned subtraction would wrap to a huge cutoff and delete
  // everything. With now_ms at 1000 both cutoffs are 0, and no session with a non-negative end
  // time is older than that.
  auto floored = [&](std::uint64_t offset) { return now_ms > offset ? now_ms - offset : 0; };
  auto by_age = prepare(db, kPruneByAge);
  bool ok = by_age && bind_u64(*by_age, 1, floored(kUploadedRetentionMs)) &&
            bind_u64(*by_age, 2, floored(kRetentionMs)) && by_age->run();
  if (ok) {
    // The count limits come after the age limit, so they rank only sessions that are still within
    // their time.
    auto uploaded = prepare(db, kPruneUploaded);
    ok = uploaded && uploaded->bind(1, std::int64_t{kUploadedRetentionCount}) && uploaded->run();
  }
  if (ok) {
    auto pending = prepare(db, kPrunePending);
    ok = pending && pending->bind(1, std::int64_t{kPendingRetentionCount}) && pending->run();
  }
  ok = ok && db.execute("DELETE FROM movement_recaps");
  if (ok) {
    // Every step of the vacuum frees a page; it must run to its end.
    auto vacuum = prepare(db, "PRAGMA incremental_vacuum");
    ok = vacuum && vacuum->run();
  }
  return ok;
}

// Recovery and prune commit together, so that a file refused on the way is left as it was.
std::expected<void, std::string> recover_and_prune(sqlite::Connection& db, std::uint64_t now_ms) {
  // Each early return below drops the transaction uncommitted, which rolls it back: a recovered
  // session is undone again when the prune after it fails.
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) return Unexpected(kBusy);
  const Recovery recovery = recover_interrupted(db);
  if (recovery == Recovery::kFailed) {
    return Unexpected("An interrupted session could not be recovered; original retained.");
  }
  if (!prune_rows(db, now_ms)) return Unexpected(kPruneFailed);
  if (!transaction->commit()) {
    // The commit covers both jobs, so the text names the graver loss: the session when one was
    // being recovered, otherwise the prune.
    if (recovery == Recovery::kRecovered) {
      return Unexpected("An interrupted session could not be recovered.");
    }
    return Unexpected(kPruneFailed);
  }
  return {};
}

// Everything after the file exists under its name: checks, recovery and prune.
std::expected<sqlite::Connection, std::string> open_existing(const fs::path& path,
                                                             std::uint64_t now_ms) {
  // A write-ahead log left by another program must not be merged into a file we refuse.
  const bool foreign_wal = has_unmerged_wal(path);
  // Without SQLITE_OPEN_CREATE, a file that has vanished since it was looked at is an error and
  // not a new, empty database.
  auto opened = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | kNoFollow);
  if (!opened) return Unexpected(kNotOpened);
  sqlite::Connection db = std::move(*opened);
  // For files that fail the checks. Closing the last connection normally merges the log into the
  // main file, so that is switched off first when a log was already there.
  auto refuse = [&](const char* text) {
    if (foreign_wal) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.close();
    return Unexpected(text);
  };
  // For files that passed the checks: the log belongs to a known format, so an ordinary close may
  // merge it.
  auto give_up = [&](std::string text) {
    db.close();
    return Unexpected(std::move(text));
  };

  // Set before the first query, so that the header check already waits for another program's lock
  // instead of failing at once.
  if (!db.busy_timeout(busy_ms(kBusyWait))) return refuse(kUnavailable);
  // The header comes before the schema, so a file of another version is reported as such even when
  // its tables differ too.
  if (auto header = sqlite::check_header(db, file_format()); !header) {
    switch (header.error()) {
      case sqlite::HeaderProblem::kVersionUnreadable:
        return refuse("Local data is unreadable or corrupt; original retained.");
      case sqlite::HeaderProblem::kIdentityUnreadable:
        return refuse("Local data identity is unreadable; original retained.");
      case sqlite::HeaderProblem::kWrongVersion:
      case sqlite::HeaderProblem::kWrongIdentity:
        break;
    }
    return refuse("Local data belongs to a different or newer version; original retained.");
  }
  if (auto schema = sqlite::check_schema(db, file_format()); !schema) {
    if (schema.error() == sqlite::SchemaProblem::kUnreadable) {
      return refuse("Local data schema is unreadable.");
    }
    return refuse("Local data schema is unsupported; original retained.");
  }
  // This setting belongs to the connection and is not kept in the file, so each opening sets it.
  // SQLite refuses to change it inside a transaction, hence its place before recovery.
  if (!db.execute("PRAGMA synchronous = NORMAL")) return give_up(kUnavailable);
  if (auto ready = recover_and_prune(db, now_ms); !ready) return give_up(ready.error());
  return db;
}

}  // namespace

// LocalStore

LocalStore::LocalStore(sqlite::Connection connection) : connection_(std::move(connection)) {}

// connection_ stays default-constructed here, so an operation must look at unavailable_ before it
// touches the connection.
LocalStore::LocalStore(std::string reason) : unavailable_(std::move(reason)) {}

// The constructors are private and out of reach of std::make_shared, so the pointer is built from
// new.
std::shared_ptr<LocalStore> LocalStore::unavailable(std::string reason) {
  return std::shared_ptr<LocalStore>(new LocalStore(std::move(reason)));
}

std::shared_ptr<LocalStore> LocalStore::open(const fs::path& data_dir, std::uint64_t now_ms) {
  fs::path path = data_dir / kFileName;
  struct stat st {};
  // lstat looks at the name itself, so even a link that leads nowhere counts as found.
  const bool found = ::lstat(path.c_str(), &st) == 0;
  // Only ENOENT means the file may be created. Any other error, such as ENOTDIR when data_dir is a
  // regular file, leaves it unknown whether data is there.
  if (!found && errno != ENOENT) {
    return unavailable("Local data could not be inspected; original retained.");
  }
  // Nothing is read or written through a link, in the file's place or in that of the log or
  // index SQLite keeps beside it; the refusal names the link, which a person may not know of.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The empty suffix tests the database file itself. A side file that is missing is normal and
    // passes.
    const fs::path file = path.string() + suffix;
    struct stat side {};
    if (::lstat(file.c_str(), &side) == 0 && S_ISLNK(side.st_mode)) {
      return unavailable(std::string(kNotOpened) + " " + file.string() +
                         " is a link, and local data is never read or written through one.");
    }
  }
  if (!found) {
    if (auto created = create_file(path); !created) return unavailable(created.error());
  } else if (!S_ISREG(st.st_mode)) {
    // A directory, FIFO or device: SQLite must not block reading it.
    return unavailable(kNotOpened);
  }
  // A file made a moment ago takes the same checks as an old one.
  auto db = open_existing(path, now_ms);
  if (!db) return unavailable(db.error());
  return std::shared_ptr<LocalStore>(new LocalStore(std::move(*db)));
}

std::expected<void, WriteFailure> LocalStore::run_body(Kind kind, const Body& body,
                                                       std::chrono::milliseconds wait) {
  using Failed = std::unexpected<WriteFailure>;
  // unavailable_ is set in a constructor and not changed afterwards, so it can be read before the
  // lock is taken.
  if (unavailable_) return Failed(WriteFailure{*unavailable_});
  auto guard = connection_.lock();
  // The lock is refused once an earlier body has thrown while holding it, and the store stays
  // unusable from then on.
  if (!guard) return Failed(WriteFailure{kUnavailable});
  sqlite::Connection& db = **guard;
  if (kind == Kind::Read) {
    if (!body(db)) return Failed(WriteFailure{kReadFailed});
    return {};
  }
  // Declared after the guard and before the transaction, so it is destroyed between them: commit
  // and rollback still have the longer wait, and the usual one is back before another thread gets
  // the connection.
  const LongerWait longer(db, wait);
  // Rolled back when the body fails or throws (the lock guard then records the poison).
  auto transaction = sqlite::Transaction::begin(db);
  // held_elsewhere looks at the last statement only, so it has to be asked before anything else
  // runs on the connection.
  if (!transaction) return Failed(WriteFailure{kBusy, held_elsewhere(db)});
  if (!body(db)) return Failed(WriteFailure{kSaveFailed});
  if (!transaction->commit()) return Failed(WriteFailure{kSaveFailed, held_elsewhere(db)});
  return {};
}

std::expected<std::vector<SessionRecord>, std::string> LocalStore::history() {
  return read([](sqlite::Connection& db) -> Step<std::vector<SessionRecord>> {
    auto st = prepare(db, kSelectHistory);
    if (!st || !st->bind(1, std::int64_t{kHistoryLimit})) return step_failed();
    std::vector<SessionRecord> out;
    for (;;) {
      int rc = st->step();
      if (rc == SQLITE_DONE) return out;
      if (rc != SQLITE_ROW) return step_failed();
      auto record = read_record_head(*st);
      auto reason_text = st->text(7);
      auto reason = reason_text ? from_text<EndReason>(*reason_text) : std::nullopt;
      // One row that cannot be converted fails the whole history, so the caller never takes a
      // shortened list for a full one.
      if (!record || !reason) return step_failed();
      record->end_reason = *reason;
      out.push_back(std::move(*record));
    }
  });
}

std::expected<void, std::string> LocalStore::record_sessions(
    const std::optional<SessionRecord>& checkpoint, const std::vector<SessionRecord>& finished) {
  auto written = record_sessions(checkpoint, finished, kBusyWait);
  // Callers of this form get the text alone; whether the lock was held elsewhere is dropped.
  if (!written) return Unexpected(std::move(written.error().text));
  return {};
}

std::expected<void, WriteFailure> LocalStore::record_sessions(
    const std::optional<SessionRecord>& checkpoint, const std::vector<SessionRecord>& finished,
    std::chrono::milliseconds wait) {
  const auto body = [&](sqlite::Connection& db) {
    for (const auto& record : finished) {
      if (!insert_session(db, record)) return false;
    }
    // No checkpoint means no session is running. Without the delete, the next opening would
    // recover the old row as an interrupted session.
    if (!checkpoint) return db.execute("DELETE FROM active_session").ok();
    auto st = prepare(db, kUpsertActive);
    // ended_at_ms goes into observed_at_ms. The checkpoint's end reason is not stored, because
    // recovery sets Interrupted itself.
    return st && bind_optional_text(*st, 1, checkpoint->upload_id) &&
           st->bind(2, checkpoint->app_name) && bind_optional_text(*st, 3, checkpoint->title) &&
           bind_source(*st, 4, checkpoint->title_source) &&
           bind_u64(*st, 5, checkpoint->started_at_ms) &&
           bind_u64(*st, 6, checkpoint->ended_at_ms) &&
           bind_u64(*st, 7, checkpoint->elapsed_secs) && run_to_end(*st);
  };
  return run_body(Kind::Write, body, wait);
}

std::expected<void, std::string> LocalStore::prune(std::uint64_t now_ms) {
  if (unavailable_) return Unexpected(*unavailable_);
  auto guard = connection_.lock();
  if (!guard) return Unexpected(kUnavailable);
  // The free function begins its own transaction, so it cannot run inside write. The qualified
  // name is needed because the member of the same name hides it.
  return local_store::prune(**guard, now_ms);
}

std::expected<std::optional<bool>, std::string> LocalStore::flag(std::string_view key) {
  return read([&](sqlite::Connection& db) -> Step<std::optional<bool>> {
    auto st = prepare(db, "SELECT value FROM settings WHERE key = ?1");
    if (!st || !st->bind(1, key)) return step_failed();
    // No row and a failed step are kept apart: the first is a successful, absent flag, the second
    // an error.
    int rc = st->step();
    // Built in place: g++ 12 warns falsely when an empty optional is copied into the result.
    if (rc == SQLITE_DONE) return Step<std::optional<bool>>(std::in_place);
    if (rc != SQLITE_ROW) return step_failed();
    auto value = st->integer(0);
    if (!value) return step_failed();
    return std::optional<bool>(*value != 0);
  });
}

std::expected<void, std::string> LocalStore::set_flag(std::string_view key, bool value) {
  return write([&](sqlite::Connection& db) -> Step<void> {
    auto st = prepare(db,
                      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO "
                      "UPDATE SET value = ?2");
    if (!st || !st->bind(1, key) || !st->bind(2, std::int64_t{value ? 1 : 0}) || !run_to_end(*st)) {
      return step_failed();
    }
    return {};
  });
}

std::expected<void, std::string> LocalStore::remove_flag(std::string_view key) {
  return write([&](sqlite::Connection& db) -> Step<void> {
    auto st = prepare(db, "DELETE FROM settings WHERE key = ?1");
    // Deleting a key that has no row changes nothing and still succeeds.
    if (!st || !st->bind(1, key) || !run_to_end(*st)) return step_failed();
    return {};
  });
}

// Free functions

Step<void> insert_session(sqlite::Connection& db, const SessionRecord& record) {
  auto st = prepare(db, kInsertSession);
  // Parameter 9 is uploaded_at_ms; NULL there makes the new session pending, which decides the
  // prune rules it falls under.
  bool ok = st && bind_optional_text(*st, 1, record.upload_id) && st->bind(2, record.app_name) &&
            bind_optional_text(*st, 3, record.title) && bind_source(*st, 4, record.title_source) &&
            bind_u64(*st, 5, record.started_at_ms) && bind_u64(*st, 6, record.ended_at_ms) &&
            bind_u64(*st, 7, record.elapsed_secs) && st->bind(8, to_text(record.end_reason)) &&
            st->bind_null(9) && run_to_end(*st);
  if (!ok) return step_failed();
  return {};
}

std::expected<void, std::string> prune(sqlite::Connection& db, std::uint64_t now_ms) {
  auto transaction = sqlite::Transaction::begin(db);
  // The conditions run left to right and stop at the first failure, and the uncommitted
  // transaction is then rolled back. A busy file gives the prune text here, not kBusy.
  if (!transaction || !prune_rows(db, now_ms) || !transaction->commit()) {
    return Unexpected(kPruneFailed);
  }
  return {};
}

Step<std::vector<std::pair<std::string, std::string>>> inspect(sqlite::Connection& db) {
  auto rows = sqlite::read_schema(db);
  if (!rows) return step_failed();
  return std::move(*rows);
}

bool bind_u64(sqlite::Statement& st, int index, std::uint64_t value) {
  // Checked before the cast, which would turn UINT64_MAX into -1 and store a negative time.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  return st.bind(index, static_cast<std::int64_t>(value)).ok();
}

bool bind_optional_text(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  if (!value) return st.bind_null(index).ok();
  return st.bind(index, std::string_view(*value)).ok();
}

std::optional<std::uint64_t> read_u64(const sqlite::Statement& st, int column) {
  return st.unsigned_integer(column);
}

std::optional<std::optional<std::string>> read_optional_text(const sqlite::Statement& st,
                                                             int column) {
  // NULL is tested first, so that an absent text is a successful read while a value that is not
  // text gives the outer none.
  if (st.is_null(column)) return std::optional<std::string>();
  auto text = st.text(column);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

bool run_to_end(sqlite::Statement& st) {
  return st.run().ok();
}

std::optional<std::int64_t> query_int(sqlite::Connection& db, std::string_view sql) {
  return sqlite::query_integer(db, sql);
}

}  // namespace corvane::local_store
