// A thin owner of SQLite connections and statements: prepared statements with bound
// parameters only, typed column reads that refuse values of another storage class.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::sqlite {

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

  // Runs statements without results; false on any failure.
  bool execute(const char* sql);
  bool busy_timeout(int milliseconds);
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

  static std::optional<Statement> prepare(const Connection& db, std::string_view sql);

  // Parameters count from 1. Each returns false when binding failed.
  bool bind(int index, int64_t value);
  bool bind(int index, double value);
  bool bind(int index, std::string_view value);
  bool bind_null(int index);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  bool reset();

  // Typed reads of the current row: nothing when the value has another storage class (an
  // integer column must hold an integer; a real column an integer or a real; text only text).
  std::optional<int64_t> integer(int column) const;
  std::optional<double> real(int column) const;
  std::optional<std::string> text(int column) const;
  bool is_null(int column) const;

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace corvane::sqlite
