#include "native-core/storage/local_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <limits>

#include "platform/common/files.hpp"
#include "platform/common/random.hpp"

namespace corvane::local_store {

namespace {

namespace fs = std::filesystem;
namespace files = common::files;

using Unexpected = std::unexpected<std::string>;

constexpr int kBusyTimeoutMs = 2000;
// Read-write, create, URI names, no mutex: the creating connection is private to this call.
constexpr int kCreateFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Symbolic links are never followed into or below the data directory.
constexpr int kNoFollow = SQLITE_OPEN_NOFOLLOW;

constexpr char kSelectActive[] =
    "SELECT upload_id, app_name, title, title_source, started_at_ms, observed_at_ms, "
    "elapsed_secs FROM active_session";
constexpr char kInsertSession[] =
    "INSERT INTO sessions (upload_id, app_name, title, title_source, started_at_ms, ended_at_ms, "
    "elapsed_secs, end_reason, uploaded_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON "
    "CONFLICT(upload_id) DO NOTHING";
constexpr char kUpsertActive[] =
    "INSERT INTO active_session (id, upload_id, app_name, title, title_source, started_at_ms, "
    "observed_at_ms, elapsed_secs) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "                     ON CONFLICT(id) DO UPDATE SET upload_id = ?1, app_name = ?2, title = "
    "?3, title_source = ?4, started_at_ms = ?5, observed_at_ms = ?6, elapsed_secs = ?7";
constexpr char kSelectHistory[] =
    "SELECT upload_id, app_name, title, title_source, started_at_ms, ended_at_ms, elapsed_secs, "
    "end_reason FROM sessions ORDER BY ended_at_ms DESC, seq DESC LIMIT ?1";
constexpr char kPruneByAge[] =
    "DELETE FROM sessions WHERE (uploaded_at_ms IS NOT NULL AND ended_at_ms < ?1) OR "
    "ended_at_ms < ?2";
constexpr char kPruneUploaded[] =
    "DELETE FROM sessions WHERE uploaded_at_ms IS NOT NULL AND seq NOT IN (SELECT seq FROM "
    "sessions ORDER BY ended_at_ms DESC, seq DESC LIMIT ?1)";
constexpr char kPrunePending[] =
    "DELETE FROM sessions WHERE uploaded_at_ms IS NULL AND seq NOT IN (SELECT seq FROM sessions "
    "WHERE uploaded_at_ms IS NULL ORDER BY ended_at_ms DESC, seq DESC LIMIT ?1)";

std::optional<sqlite::Statement> prepare(sqlite::Connection& db, std::string_view sql) {
  return sqlite::Statement::prepare(db, sql);
}

bool bind_source(sqlite::Statement& st, int index, const std::optional<TitleSource>& source) {
  if (!source) return st.bind_null(index);
  return st.bind(index, to_text(*source));
}

// NULL as absent, one of the text forms as itself; the outer none for anything else.
std::optional<std::optional<TitleSource>> read_source(const sqlite::Statement& st, int column) {
  auto text = read_optional_text(st, column);
  if (!text) return std::nullopt;
  if (!*text) return std::optional<TitleSource>();
  auto source = from_text<TitleSource>(**text);
  if (!source) return std::nullopt;
  return std::optional<TitleSource>(*source);
}

// Reads the first seven columns shared by the active_session query and the history query; the
// end reason is left to the caller.
std::optional<SessionRecord> read_record_head(const sqlite::Statement& st) {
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

// The temporary file beside the target: ".tmp" and 6 random characters, created 0600 and new.
std::expected<fs::path, std::string> create_temp_file(const fs::path& dir) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) {
      auto index = common::random_below(sizeof(kAlphabet) - 1);
      if (!index) return Unexpected("Local data could not be created.");
      name += kAlphabet[*index];
    }
    fs::path candidate = dir / name;
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  return Unexpected("Local data could not be created.");
}

void remove_temp_files(const fs::path& temp) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((temp.string() + suffix).c_str());
  }
}

// Builds a complete, committed database in a temporary file and moves it to `path` without ever
// replacing a file. Success also when another file appeared under `path` meanwhile.
std::expected<void, std::string> create_file(const fs::path& path) {
  const char* created_failure = "Local data could not be created.";
  fs::path dir = path.parent_path();
  if (dir.empty() || !files::create_private_dirs(dir)) {
    return Unexpected("Local data directory unavailable.");
  }
  auto temp = create_temp_file(dir);
  if (!temp) return Unexpected(temp.error());

  auto fail = [&](sqlite::Connection* db, const char* text) {
    if (db != nullptr) {
      if (*db && !db->autocommit()) (void)db->execute("ROLLBACK");
      db->close();
    }
    remove_temp_files(*temp);
    return Unexpected(text);
  };
  auto opened = sqlite::Connection::open(*temp, kCreateFlags | kNoFollow);
  if (!opened) return fail(nullptr, created_failure);
  sqlite::Connection& db = *opened;
  if (!db.execute("PRAGMA auto_vacuum = INCREMENTAL")) return fail(&db, created_failure);
  {
    auto mode = prepare(db, "PRAGMA journal_mode = WAL");
    if (!mode || mode->step() != SQLITE_ROW || mode->text(0) != "wal") {
      mode.reset();
      return fail(&db, created_failure);
    }
  }
  bool schema = db.execute("BEGIN DEFERRED");
  for (std::string_view create : kSchema) {
    schema = schema && db.execute(std::string(create).c_str());
  }
  schema = schema && db.execute("PRAGMA application_id = 1364869971") &&
           db.execute("PRAGMA user_version = 1");
  if (!schema) return fail(&db, "Local data schema could not be created.");
  if (!db.execute("COMMIT")) return fail(&db, "Local data schema could not be committed.");
  db.close();

  auto moved = files::rename_noreplace(*temp, path);
  if (!moved) {
    remove_temp_files(*temp);
    if (moved.error().code == files::FileErrc::kExists) return {};  // someone else made it
    return Unexpected(created_failure);
  }
  (void)files::sync_directory(dir);
  return {};
}

bool has_unmerged_wal(const fs::path& path) {
  struct stat st {};
  return ::lstat((path.string() + "-wal").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
}

// Turns a checkpoint row left by an unclean exit into an interrupted session.
std::expected<void, std::string> recover_interrupted(sqlite::Connection& db) {
  if (!db.execute("BEGIN IMMEDIATE")) return Unexpected(kBusy);
  auto body = [&]() -> bool {
    std::optional<SessionRecord> record;
    {
      auto select = prepare(db, kSelectActive);
      if (!select) return false;
      int rc = select->step();
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return false;
      record = read_record_head(*select);
      if (!record) return false;
    }
    record->end_reason = EndReason::Interrupted;
    return insert_session(db, *record) && db.execute("DELETE FROM active_session");
  };
  if (!body()) {
    if (!db.autocommit()) (void)db.execute("ROLLBACK");
    return Unexpected("An interrupted session could not be recovered; original retained.");
  }
  if (!db.execute("COMMIT")) {
    if (!db.autocommit()) (void)db.execute("ROLLBACK");
    return Unexpected("An interrupted session could not be recovered.");
  }
  return {};
}

// Everything after the file exists under its name: checks, recovery and prune.
std::expected<sqlite::Connection, std::string> open_existing(const fs::path& path,
                                                             std::uint64_t now_ms) {
  // A write-ahead log left by another program must not be merged into a file we refuse.
  const bool foreign_wal = has_unmerged_wal(path);
  auto opened = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | kNoFollow);
  if (!opened) return Unexpected("Local data could not be opened; original retained.");
  sqlite::Connection db = std::move(*opened);
  auto refuse = [&](const char* text) {
    if (foreign_wal) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.close();
    return Unexpected(text);
  };
  auto give_up = [&](std::string text) {
    db.close();
    return Unexpected(std::move(text));
  };

  if (!db.busy_timeout(kBusyTimeoutMs)) return refuse(kUnavailable);
  auto user_version = query_int(db, "PRAGMA user_version");
  if (!user_version) return refuse("Local data is unreadable or corrupt; original retained.");
  auto application_id = query_int(db, "PRAGMA application_id");
  if (!application_id) return refuse("Local data identity is unreadable; original retained.");
  if (*user_version != kUserVersion || *application_id != kApplicationId) {
    return refuse("Local data belongs to a different or newer version; original retained.");
  }
  auto schema = inspect(db);
  if (!schema) return refuse("Local data schema is unreadable.");
  // kSchema is in creation order, which is also name order.
  static constexpr std::array<std::string_view, 5> kNames = {
      "active_session", "movement_recaps", "sessions", "settings", "upload_state"};
  bool same = schema->size() == kSchema.size();
  for (std::size_t i = 0; same && i < kSchema.size(); ++i) {
    same = (*schema)[i].first == kNames[i] && (*schema)[i].second == kSchema[i];
  }
  if (!same) return refuse("Local data schema is unsupported; original retained.");
  if (!db.execute("PRAGMA synchronous = NORMAL")) return give_up(kUnavailable);

  if (auto recovered = recover_interrupted(db); !recovered) return give_up(recovered.error());
  if (auto pruned = prune(db, now_ms); !pruned) return give_up(pruned.error());
  return db;
}

}  // namespace

// LocalStore

LocalStore::LocalStore(sqlite::Connection connection) : connection_(std::move(connection)) {}

LocalStore::LocalStore(std::string reason) : unavailable_(std::move(reason)) {}

std::shared_ptr<LocalStore> LocalStore::unavailable(std::string reason) {
  return std::shared_ptr<LocalStore>(new LocalStore(std::move(reason)));
}

std::shared_ptr<LocalStore> LocalStore::open(const fs::path& data_dir, std::uint64_t now_ms) {
  fs::path path = data_dir / kFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return unavailable("Local data could not be inspected; original retained.");
    if (auto created = create_file(path); !created) return unavailable(created.error());
  } else if (!S_ISREG(st.st_mode)) {
    // A link, directory, FIFO or device: SQLite must not follow it or block reading it.
    return unavailable("Local data could not be opened; original retained.");
  }
  auto db = open_existing(path, now_ms);
  if (!db) return unavailable(db.error());
  return std::shared_ptr<LocalStore>(new LocalStore(std::move(*db)));
}

std::expected<void, std::string> LocalStore::run_body(Kind kind, const Body& body) {
  if (unavailable_) return Unexpected(*unavailable_);
  auto guard = connection_.lock();
  if (!guard) return Unexpected(kUnavailable);
  sqlite::Connection& db = **guard;
  if (kind == Kind::Read) {
    if (!body(db)) return Unexpected(kReadFailed);
    return {};
  }
  if (!db.execute("BEGIN IMMEDIATE")) return Unexpected(kBusy);
  bool ok = false;
  try {
    ok = body(db);
  } catch (...) {
    // Leave no transaction open behind a poisoned lock; the guard records the poison.
    if (!db.autocommit()) (void)db.execute("ROLLBACK");
    throw;
  }
  if (!ok) {
    if (!db.autocommit()) (void)db.execute("ROLLBACK");
    return Unexpected(kSaveFailed);
  }
  const bool committed = db.execute("COMMIT");
  if (!db.autocommit()) (void)db.execute("ROLLBACK");
  if (!committed) return Unexpected(kSaveFailed);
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
      if (!record || !reason) return step_failed();
      record->end_reason = *reason;
      out.push_back(std::move(*record));
    }
  });
}

std::expected<void, std::string> LocalStore::record_sessions(
    const std::optional<SessionRecord>& checkpoint, const std::vector<SessionRecord>& finished) {
  return write([&](sqlite::Connection& db) -> Step<void> {
    for (const auto& record : finished) {
      if (!insert_session(db, record)) return step_failed();
    }
    if (!checkpoint) {
      if (!db.execute("DELETE FROM active_session")) return step_failed();
      return {};
    }
    auto st = prepare(db, kUpsertActive);
    bool ok = st && bind_optional_text(*st, 1, checkpoint->upload_id) &&
              st->bind(2, checkpoint->app_name) && bind_optional_text(*st, 3, checkpoint->title) &&
              bind_source(*st, 4, checkpoint->title_source) &&
              bind_u64(*st, 5, checkpoint->started_at_ms) &&
              bind_u64(*st, 6, checkpoint->ended_at_ms) &&
              bind_u64(*st, 7, checkpoint->elapsed_secs) && run_to_end(*st);
    if (!ok) return step_failed();
    return {};
  });
}

std::expected<void, std::string> LocalStore::prune(std::uint64_t now_ms) {
  if (unavailable_) return Unexpected(*unavailable_);
  auto guard = connection_.lock();
  if (!guard) return Unexpected(kUnavailable);
  return local_store::prune(**guard, now_ms);
}

std::expected<std::optional<bool>, std::string> LocalStore::flag(std::string_view key) {
  return read([&](sqlite::Connection& db) -> Step<std::optional<bool>> {
    auto st = prepare(db, "SELECT value FROM settings WHERE key = ?1");
    if (!st || !st->bind(1, key)) return step_failed();
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::optional<bool>();
    auto value = rc == SQLITE_ROW ? st->integer(0) : std::nullopt;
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
    if (!st || !st->bind(1, key) || !run_to_end(*st)) return step_failed();
    return {};
  });
}

// Free functions

Step<void> insert_session(sqlite::Connection& db, const SessionRecord& record) {
  auto st = prepare(db, kInsertSession);
  bool ok = st && bind_optional_text(*st, 1, record.upload_id) && st->bind(2, record.app_name) &&
            bind_optional_text(*st, 3, record.title) && bind_source(*st, 4, record.title_source) &&
            bind_u64(*st, 5, record.started_at_ms) && bind_u64(*st, 6, record.ended_at_ms) &&
            bind_u64(*st, 7, record.elapsed_secs) && st->bind(8, to_text(record.end_reason)) &&
            st->bind_null(9) && run_to_end(*st);
  if (!ok) return step_failed();
  return {};
}

std::expected<void, std::string> prune(sqlite::Connection& db, std::uint64_t now_ms) {
  auto floored = [&](std::uint64_t offset) { return now_ms > offset ? now_ms - offset : 0; };
  auto by_age = prepare(db, kPruneByAge);
  bool ok = by_age && bind_u64(*by_age, 1, floored(kUploadedRetentionMs)) &&
            bind_u64(*by_age, 2, floored(kRetentionMs)) && run_to_end(*by_age);
  if (ok) {
    auto uploaded = prepare(db, kPruneUploaded);
    ok = uploaded && uploaded->bind(1, std::int64_t{kUploadedRetentionCount}) &&
         run_to_end(*uploaded);
  }
  if (ok) {
    auto pending = prepare(db, kPrunePending);
    ok = pending && pending->bind(1, std::int64_t{kPendingRetentionCount}) && run_to_end(*pending);
  }
  ok = ok && db.execute("DELETE FROM movement_recaps");
  if (ok) {
    // Every step of the vacuum frees a page; it must run to its end.
    auto vacuum = prepare(db, "PRAGMA incremental_vacuum");
    ok = vacuum && run_to_end(*vacuum);
  }
  if (!ok) return Unexpected(kPruneFailed);
  return {};
}

Step<std::vector<std::pair<std::string, std::string>>> inspect(sqlite::Connection& db) {
  auto st = prepare(
      db, "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!st) return step_failed();
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    int rc = st->step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return step_failed();
    auto name = st->text(0);
    auto sql = st->text(1);
    if (!name || !sql) return step_failed();
    out.emplace_back(std::move(*name), std::move(*sql));
  }
}

bool bind_u64(sqlite::Statement& st, int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  return st.bind(index, static_cast<std::int64_t>(value));
}

bool bind_optional_text(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  if (!value) return st.bind_null(index);
  return st.bind(index, std::string_view(*value));
}

std::optional<std::uint64_t> read_u64(const sqlite::Statement& st, int column) {
  auto value = st.integer(column);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::optional<std::optional<std::string>> read_optional_text(const sqlite::Statement& st,
                                                             int column) {
  if (st.is_null(column)) return std::optional<std::string>();
  auto text = st.text(column);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

bool run_to_end(sqlite::Statement& st) {
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
  }
}

std::optional<std::int64_t> query_int(sqlite::Connection& db, std::string_view sql) {
  auto st = sqlite::Statement::prepare(db, sql);
  if (!st || st->step() != SQLITE_ROW) return std::nullopt;
  return st->integer(0);
}

}  // namespace corvane::local_store
