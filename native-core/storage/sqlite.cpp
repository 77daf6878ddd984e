#include "native-core/storage/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

namespace corvane::sqlite {

namespace {

// Percent-encodes everything but unreserved characters and "/", so the path reads back exactly.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::optional<Connection> open_name(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  Connection connection(db);
  if (rc != SQLITE_OK || !db) return std::nullopt;
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

std::optional<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec || absolute.native().find('\0') != std::string::npos) return std::nullopt;
  return open_name(absolute.native(), flags);
}

std::optional<Connection> Connection::open_uri(const std::filesystem::path& path, int flags) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec || absolute.native().find('\0') != std::string::npos) return std::nullopt;
  return open_name(file_uri(absolute), flags | SQLITE_OPEN_URI);
}

void Connection::close() {
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

bool Connection::execute(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Connection::busy_timeout(int milliseconds) {
  return sqlite3_busy_timeout(db_, milliseconds) == SQLITE_OK;
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

int Connection::extended_error() const { return sqlite3_extended_errcode(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::optional<Statement> Statement::prepare(const Connection& db, std::string_view sql) {
  if (sql.size() > INT_MAX) return std::nullopt;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt,
                                    nullptr);
  Statement statement(stmt);
  if (rc != SQLITE_OK || !stmt) return std::nullopt;
  return statement;
}

bool Statement::bind(int index, int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

bool Statement::bind(int index, double value) {
  return sqlite3_bind_double(stmt_, index, value) == SQLITE_OK;
}

bool Statement::bind(int index, std::string_view value) {
  return sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

bool Statement::bind_null(int index) { return sqlite3_bind_null(stmt_, index) == SQLITE_OK; }

int Statement::step() { return sqlite3_step(stmt_); }

bool Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  return sqlite3_reset(stmt_) == SQLITE_OK;
}

std::optional<int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  if (type != SQLITE_FLOAT) return std::nullopt;
  return sqlite3_column_double(stmt_, column);
}

std::optional<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace corvane::sqlite
