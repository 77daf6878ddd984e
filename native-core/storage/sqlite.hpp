// The one SQLite module of the companion: connections, prepared statements with bound
// parameters only, typed column reads that refuse values of another storage class, write
// transactions that roll back unless committed, the creation of a database file through a
// temporary file, and the checks of a file's header and schema.
//
//   auto db = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE);
//   auto tx = sqlite::Transaction::begin(*db);             // "BEGIN IMMEDIATE"; none when busy
//   auto st = sqlite::Statement::prepare(*db, "UPDATE settings SET value = ?2 WHERE key = ?1");
//   if (!st || !st->bind(1, key) || !st->bind(2, std::int64_t{1}) || !st->run()) return ...;
//   if (!tx->commit()) return ...;                         // otherwise rolled back when dropped
//
// Binds, executes and runs answer with a `Code`: SQLite's result code, true when it is SQLITE_OK.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::sqlite {

// A SQLite result code (SQLITE_OK, SQLITE_BUSY, SQLITE_CONSTRAINT, ...). True exactly when the
// call succeeded, so that calls chain with && and `!`.
class [[nodiscard]] Code {
 public:
  constexpr explicit Code(int value) : value_(value) {}
  constexpr int value() const { return value_; }
  constexpr bool ok() const { return value_ == 0; }
  constexpr explicit operator bool() const { return ok(); }

 private:
  int value_;
};

// An open connection, closed on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Opens `path` with exactly `flags` (SQLITE_OPEN_*). A relative path is made absolute
  // first, so that no file name is ever read as a "file:" URI.
  static std::optional<Connection> open(const std::filesystem::path& path, int flags);
  // Opens a "file:" URI built from `path` with the given flags (SQLITE_OPEN_URI is added).
  static std::optional<Connection> open_uri(const std::filesystem::path& path, int flags);

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

  // Runs statements without results.
  Code execute(const char* sql);
  Code busy_timeout(int milliseconds);
  bool autocommit() const;
  // The extended result code of the last failure on this connection.
  int extended_error() const;
  int changes() const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalized on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Nothing when the text does not prepare; the connection's extended_error() says why.
  static std::optional<Statement> prepare(const Connection& db, std::string_view sql);

  // Parameters count from 1.
  Code bind(int index, int64_t value);
  Code bind(int index, double value);
  Code bind(int index, std::string_view value);
  Code bind_null(int index);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Steps to the end, passing over rows: SQLITE_OK once it is done, otherwise the failing code.
  Code run();
  // Resets the statement and clears its bindings.
  Code reset();

  // Typed reads of the current row: nothing when the value has another storage class (an
  // integer column must hold an integer; a real column an integer or a real; text only text).
  std::optional<int64_t> integer(int column) const;
  std::optional<double> real(int column) const;
  std::optional<std::string> text(int column) const;
  bool is_null(int column) const;
  // An integer between 0 and `max`; nothing for anything else.
  std::optional<uint64_t> unsigned_integer(int column, uint64_t max = UINT64_MAX) const;

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// The first column of the first row of `sql` as an integer (pragmas, counts).
std::optional<int64_t> query_integer(const Connection& db, std::string_view sql);

// A transaction, rolled back on destruction unless it was committed.
class [[nodiscard]] Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };

  // "BEGIN DEFERRED" or "BEGIN IMMEDIATE"; nothing when it failed (busy, read-only, already
  // inside a transaction).
  static std::optional<Transaction> begin(Connection& db, Mode mode = Mode::kImmediate);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // Executes "COMMIT"; false when it failed, and the transaction is then still rolled back.
  bool commit();
  // Executes "ROLLBACK" when the transaction is still open; its own failure is ignored.
  void rollback();

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_;
};

// One table of a file format: its name and the exact text that creates it.
struct Table {
  std::string_view name;
  std::string_view sql;
};

// What a database file of ours is: the header's application id and user version, and the
// tables in creation order (no other index, view or trigger).
struct Format {
  std::int64_t application_id;
  std::int64_t user_version;
  std::span<const Table> tables;
};

enum class HeaderProblem { kVersionUnreadable, kWrongVersion, kIdentityUnreadable, kWrongIdentity };

// Reads and compares the user version, then the application id.
std::expected<void, HeaderProblem> check_header(const Connection& db, const Format& format);

using SchemaRows = std::vector<std::pair<std::string, std::string>>;

// The (name, sql) pair of every schema object but SQLite's own, by name.
std::optional<SchemaRows> read_schema(const Connection& db);

enum class SchemaProblem { kUnreadable, kDifferent };

// The schema must hold exactly the format's tables with their texts, byte for byte.
std::expected<void, SchemaProblem> check_schema(const Connection& db, const Format& format);

enum class CreateProblem {
  kDirectory,  // the parent directory is missing and cannot be made
  kFile,       // the temporary file cannot be made, opened, prepared or renamed
  kSchema,     // a table or a header value cannot be written
  kCommit,     // the creating transaction does not commit
};

struct CreateOptions {
  // Refuse a symbolic link among the parent directories (files::DirOptions::refuse_links).
  bool refuse_links = true;
  // Runs on the new, empty file before any table exists (pragmas that only work then).
  std::function<bool(Connection&)> prepare;
};

// Builds a complete, committed database of `format` in a new private temporary file beside
// `path` (".tmp" and six random characters) and renames it to `path` without ever replacing a
// file. Success also when another file appeared under `path` meanwhile: the caller opens
// whichever file is there. The temporary file is gone on every path out.
std::expected<void, CreateProblem> create_file(const std::filesystem::path& path,
                                               const Format& format,
                                               const CreateOptions& options = {});

// The same file from `image`, the bytes of one create_file made earlier (when the program was
// built): written to a new private temporary file beside `path`, synced, and renamed to `path`
// without ever replacing a file, with nothing to parse or run. Success also when another file
// appeared under `path` meanwhile; `options.prepare` is not used.
std::expected<void, CreateProblem> create_file_from_image(const std::filesystem::path& path,
                                                          std::string_view image,
                                                          const CreateOptions& options = {});

// Removes what creations cut off by the end of their process left in `dir`: the files this
// user's create_file and create_file_from_image name their temporary file with (".tmp" and six
// letters or digits, 0600), and SQLite's "-journal" of one. A link, a folder, another kind of
// file or of another name, mode or owner stays, and `dir` itself is not followed where it is a
// link. Only for a folder no running process creates in: its owner's lock held.
void remove_abandoned_creations(const std::filesystem::path& dir);

}  // namespace corvane::sqlite
