/*
 * Wraps SQLite's C handles in owning types and builds new database files that appear under their
 * final name only when complete. A `Connection` prepares `Statement`s and carries a `Transaction`,
 * which rolls back unless committed; failures come back as empty optionals, codes or problem
 * enums. `create_file` joins these: it writes a `Format` into a temporary file over a private
 * connection, closes it, syncs the file and renames it. `check_header` and `check_schema` later
 * compare an opened file with the same `Format`. The temporary name ties `create_file` to
 * `remove_abandoned_creations`, which recognizes leftovers by it.
 */
#include "native-core/storage/sqlite.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/common/files.hpp"

namespace corvane::sqlite {

namespace {

// Percent-encodes everything but unreserved characters and "/", so the path reads back exactly.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // The bytes must be unsigned: with a signed `char`, a byte above 0x7F would be negative and
  // index outside `kHex` after the shift.
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      // High half first, then low: "?" is 0x3F and becomes "%3F". Left plain, it would start the
      // URI's query part and cut the file name short.
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::optional<Connection> open_name(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // Takes the handle before the result is checked, because SQLite usually hands one back even when
  // opening fails, and it has to be closed then too.
  Connection connection(db);
  if (rc != SQLITE_OK || !db) return std::nullopt;
  // From here on results carry extended codes, so comparing one with a primary code such as
  // SQLITE_BUSY needs its low byte.
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before the new one is taken, and `other` is left empty so that its
    // destructor closes nothing.
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

namespace {

// `path` made absolute. SQLite refuses a link anywhere in the path it is given when told not to
// follow one; what is meant is the file and its folder: the folders above those, which the person
// may have laid out with links (a home or ~/.local/share on another disk), are given resolved.
std::optional<std::filesystem::path> name_for(const std::filesystem::path& path, int flags) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // SQLite receives the name as a C string, so a NUL inside it would end the name early and open a
  // different file.
  if (ec || absolute.native().find('\0') != std::string::npos) return std::nullopt;
  if ((flags & SQLITE_OPEN_NOFOLLOW) != 0) {
    const fs::path folder = absolute.parent_path();
    fs::path above = fs::canonical(folder.parent_path(), ec);
    // Only what lies above the folder is resolved. For /home/u/data/app/x.db that is /home/u/data,
    // while "app" and "x.db" stay as given, so a link at either is still refused. If resolving
    // fails, the absolute path is used unchanged.
    if (!ec) absolute = above / folder.filename() / absolute.filename();
  }
  return absolute;
}

}  // namespace

std::optional<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const auto name = name_for(path, flags);
  if (!name) return std::nullopt;
  return open_name(name->native(), flags);
}

std::optional<Connection> Connection::open_uri(const std::filesystem::path& path, int flags) {
  const auto name = name_for(path, flags);
  if (!name) return std::nullopt;
  return open_name(file_uri(*name), flags | SQLITE_OPEN_URI);
}

void Connection::close() {
  // Clearing the member first makes a second call harmless. With `sqlite3_close_v2`, a statement
  // still alive delays the real close until it is finalized, so statements may outlive this
  // object.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Code Connection::execute(const char* sql) {
  // Runs every statement in the text in turn and stops at the first error; rows are dropped, as no
  // callback is given.
  return Code(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

Code Connection::busy_timeout(int milliseconds) {
  return Code(sqlite3_busy_timeout(db_, milliseconds));
}

bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

int Connection::extended_error() const {
  return sqlite3_extended_errcode(db_);
}

int Connection::changes() const {
  return sqlite3_changes(db_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizing a null statement does nothing, so an empty target needs no check.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

std::optional<Statement> Statement::prepare(const Connection& db, std::string_view sql) {
  // The length is passed on as an `int`, so a longer text would be cut or turn negative in the
  // cast.
  if (sql.size() > INT_MAX) return std::nullopt;
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement statement(stmt);
  // Text that is empty or holds only a comment prepares successfully but gives no statement, so
  // the null check turns that into a failure as well. Only the first statement of the text is
  // compiled.
  if (rc != SQLITE_OK || !stmt) return std::nullopt;
  return statement;
}

Code Statement::bind(int index, int64_t value) {
  return Code(sqlite3_bind_int64(stmt_, index, value));
}

Code Statement::bind(int index, double value) {
  return Code(sqlite3_bind_double(stmt_, index, value));
}

Code Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT has SQLite copy the text during the call, so the caller's view may end before
  // the statement is stepped.
  return Code(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Code Statement::bind_null(int index) {
  return Code(sqlite3_bind_null(stmt_, index));
}

int Statement::step() {
  return sqlite3_step(stmt_);
}

Code Statement::run() {
  for (;;) {
    const int rc = step();
    if (rc == SQLITE_DONE) return Code(SQLITE_OK);
    if (rc != SQLITE_ROW) return Code(rc);
  }
}

Code Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  // `sqlite3_reset` repeats the error of the last step, so a failed code here can mean the earlier
  // run failed although the statement was reset.
  return Code(sqlite3_reset(stmt_));
}

std::optional<int64_t> Statement::integer(int column) const {
  // The type is checked first because SQLite would otherwise convert: the text "12" would read as
  // 12 and a null as 0.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  // A whole number may be stored as an integer even where a real is meant, so it is accepted.
  // Beyond 2^53 the conversion can round.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  if (type != SQLITE_FLOAT) return std::nullopt;
  return sqlite3_column_double(stmt_, column);
}

std::optional<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  // The text is fetched before its size, so that the byte count belongs to the UTF-8 form just
  // returned. Using the size keeps any NUL inside the value.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<uint64_t> Statement::unsigned_integer(int column, uint64_t max) const {
  const auto value = integer(column);
  // The sign is tested before the cast, since -1 would turn into the largest unsigned value and
  // pass the default `max`. With a `max` of 255, 255 is returned and 256 gives nothing.
  if (!value || *value < 0 || static_cast<uint64_t>(*value) > max) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

std::optional<int64_t> query_integer(const Connection& db, std::string_view sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement || statement->step() != SQLITE_ROW) return std::nullopt;
  return statement->integer(0);
}

// Transaction

std::optional<Transaction> Transaction::begin(Connection& db, Mode mode) {
  const char* sql = mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (!db.execute(sql)) return std::nullopt;
  // The transaction keeps a pointer to `db`, so that connection object must stay in place and
  // outlive it.
  return Transaction(db);
}

bool Transaction::commit() {
  // On failure the pointer is kept, so the destructor still rolls back. After a success it is
  // cleared, and a second commit answers false.
  if (!db_ || !db_->execute("COMMIT")) return false;
  db_ = nullptr;
  return true;
}

void Transaction::rollback() {
  // SQLite ends a transaction by itself after some errors, such as a full disk. Autocommit is then
  // on again and a "ROLLBACK" would only fail, hence the check.
  if (db_ && *db_ && !db_->autocommit()) (void)db_->execute("ROLLBACK");
  db_ = nullptr;
}

// Header and schema

std::expected<void, HeaderProblem> check_header(const Connection& db, const Format& format) {
  const auto version = query_integer(db, "PRAGMA user_version");
  if (!version) return std::unexpected(HeaderProblem::kVersionUnreadable);
  if (*version != format.user_version) return std::unexpected(HeaderProblem::kWrongVersion);
  const auto identity = query_integer(db, "PRAGMA application_id");
  if (!identity) return std::unexpected(HeaderProblem::kIdentityUnreadable);
  if (*identity != format.application_id) return std::unexpected(HeaderProblem::kWrongIdentity);
  return {};
}

std::optional<SchemaRows> read_schema(const Connection& db) {
  auto st = Statement::prepare(
      db, "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!st) return std::nullopt;
  SchemaRows out;
  for (;;) {
    const int rc = st->step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return std::nullopt;
    auto name = st->text(0);
    auto sql = st->text(1);
    // An object without a stored text makes the whole read fail, so a partial list is not
    // returned.
    if (!name || !sql) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*sql));
  }
}

std::expected<void, SchemaProblem> check_schema(const Connection& db, const Format& format) {
  const auto found = read_schema(db);
  if (!found) return std::unexpected(SchemaProblem::kUnreadable);
  SchemaRows expected;
  for (const Table& table : format.tables) expected.emplace_back(table.name, table.sql);
  // The format lists tables in creation order while `read_schema` returns them by name; both
  // orders compare bytes, so sorting lines them up. An extra index or view then shows up as a
  // difference through the added row.
  std::sort(expected.begin(), expected.end());
  if (*found != expected) return std::unexpected(SchemaProblem::kDifferent);
  return {};
}

// Creation

namespace {

void remove_database_files(const std::filesystem::path& path) {
  // The empty suffix is the database itself. Results are ignored, since the companion files often
  // do not exist.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((path.native() + suffix).c_str());
  }
}

// The name create_file gives its temporary file (".tmp" and six letters or digits), or its
// journal.
bool creation_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp", kJournal = "-journal";
  // Dropping the journal ending first lets one test serve both names: ".tmpAb12Zz-journal" becomes
  // ".tmpAb12Zz", which is 4 + 6 characters and passes.
  if (name.ends_with(kJournal)) name.remove_suffix(kJournal.size());
  return name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix) &&
         std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Creates every table and the header values in one transaction.
std::expected<void, CreateProblem> write_format(Connection& db, const Format& format) {
  auto transaction = Transaction::begin(db, Transaction::Mode::kDeferred);
  // Once this turns false, the later statements are skipped. Returning without a commit lets the
  // transaction's destructor roll back what was written.
  bool written = transaction.has_value();
  for (const Table& table : format.tables) {
    // The copy supplies the terminating NUL that `execute` needs and a `string_view` does not
    // promise.
    written = written && db.execute(std::string(table.sql).c_str());
  }
  const std::string identity = "PRAGMA application_id = " + std::to_string(format.application_id);
  const std::string version = "PRAGMA user_version = " + std::to_string(format.user_version);
  written = written && db.execute(identity.c_str()) && db.execute(version.c_str());
  if (!written) return std::unexpected(CreateProblem::kSchema);
  if (!transaction->commit()) return std::unexpected(CreateProblem::kCommit);
  return {};
}

}  // namespace

std::expected<void, CreateProblem> create_file(const std::filesystem::path& path,
                                               const Format& format, const CreateOptions& options) {
  namespace files = common::files;
  const auto dir = path.parent_path();
  // A bare file name such as "x.db" has no parent path and is refused; callers must name the
  // folder.
  if (dir.empty() || !files::create_private_dirs(dir, {.refuse_links = options.refuse_links})) {
    return std::unexpected(CreateProblem::kDirectory);
  }
  // The prefix and the 6 must match `creation_name`, or leftovers would no longer be recognized.
  // Being in the target's folder keeps the rename within one directory.
  auto temporary = files::create_unique_file(dir, ".tmp", 6);
  if (!temporary) return std::unexpected(CreateProblem::kFile);
  // Problems are noted rather than returned at once, so that the connection closes before the
  // files are removed and the cleanup is in one place.
  std::optional<CreateProblem> problem;
  {
    // No mutex: the creating connection is private to this call. Until the rename gives the
    // file its name nothing reads it, so its steps are not synced one by one (SQLite's
    // journal, header and log would each be): the finished file is, once, below.
    auto db = Connection::open_uri(temporary->path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                        SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    // The order matters: `prepare` has to see a database without tables, so it runs before
    // `write_format` and outside its transaction.
    if (!db || !db->execute("PRAGMA synchronous = OFF") ||
        (options.prepare && !options.prepare(*db))) {
      problem = CreateProblem::kFile;
    } else if (auto written = write_format(*db, format); !written) {
      problem = written.error();
    }
  }
  // The connection has closed and merged its write-ahead log into the file. Our own descriptor
  // stayed open for this sync (closing it while SQLite used the file would have dropped
  // SQLite's locks on it).
  if (!problem && ::fsync(temporary->fd.get()) != 0) problem = CreateProblem::kCommit;
  temporary->fd.reset();
  if (problem) {
    remove_database_files(temporary->path);
    return std::unexpected(*problem);
  }
  const auto renamed = files::rename_noreplace(temporary->path, path);
  if (!renamed) {
    // Reached by the loser of a race as well: its own temporary file goes, and the other file
    // under `path` is left alone.
    remove_database_files(temporary->path);
    // Losing a creation race is fine: the winner's file is opened like any existing one.
    if (renamed.error().code == files::FileErrc::kExists) return {};
    return std::unexpected(CreateProblem::kFile);
  }
  (void)files::sync_directory(dir);
  return {};
}

std::expected<void, CreateProblem> create_file_from_image(const std::filesystem::path& path,
                                                          std::string_view image,
                                                          const CreateOptions& options) {
  namespace files = common::files;
  const auto dir = path.parent_path();
  if (dir.empty() || !files::create_private_dirs(dir, {.refuse_links = options.refuse_links})) {
    return std::unexpected(CreateProblem::kDirectory);
  }
  auto written = files::write_private_file(path, image, {.replace = false, .temp_prefix = ".tmp"});
  if (written) return {};
  // The step that failed tells whether the file is usable: a failed sync comes after the rename,
  // so that counts as success, while a failed write leaves nothing under `path`.
  switch (written.error().step) {
    case files::WriteStep::kSync:  // in place; as above, the directory's sync is not waited for
      return {};
    case files::WriteStep::kWrite:
      return std::unexpected(CreateProblem::kCommit);
    case files::WriteStep::kRename:
      // Losing a creation race is fine: the winner's file is opened like any existing one.
      if (written.error().code == files::FileErrc::kExists) return {};
      return std::unexpected(CreateProblem::kFile);
    case files::WriteStep::kNone:
    case files::WriteStep::kCreate:
      break;
  }
  return std::unexpected(CreateProblem::kFile);
}

void remove_abandoned_creations(const std::filesystem::path& dir) {
  // Opened once and used for the later checks and removals, so these stay in this folder even if
  // its path is renamed meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The listing owns the descriptor from here.
  DIR* listing = ::fdopendir(fd);
  // When this fails the descriptor is still ours, so it is closed here; otherwise closing the
  // listing closes it.
  if (!listing) {
    ::close(fd);
    return;
  }
  const uid_t owner = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    if (!creation_name(entry->d_name)) continue;
    struct stat st {};
    // The entry itself is examined, not a link's target. The mask includes the set-id and sticky
    // bits, so the mode must be exactly 0600: 0644 or 04600 is passed over.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != owner || (st.st_mode & 07777) != 0600) {
      continue;
    }
    ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace corvane::sqlite
