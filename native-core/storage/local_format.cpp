#include "native-core/storage/local_format.hpp"

#include <sqlite3.h>

namespace corvane::local_store {

namespace {

// The tables with their names, in creation order (which is also name order).
constexpr std::array<sqlite::Table, 5> kTables = {{
    {"active_session", kSchema[0]},
    {"movement_recaps", kSchema[1]},
    {"sessions", kSchema[2]},
    {"settings", kSchema[3]},
    {"upload_state", kSchema[4]},
}};
constexpr sqlite::Format kFormat{kApplicationId, kUserVersion, kTables};

// Incremental vacuum and the write-ahead log must be chosen before any table exists.
bool prepare_new_file(sqlite::Connection& db) {
  if (!db.execute("PRAGMA auto_vacuum = INCREMENTAL")) return false;
  auto mode = sqlite::Statement::prepare(db, "PRAGMA journal_mode = WAL");
  return mode && mode->step() == SQLITE_ROW && mode->text(0) == "wal";
}

}  // namespace

const sqlite::Format& file_format() {
  return kFormat;
}

std::expected<void, sqlite::CreateProblem> create_by_statements(const std::filesystem::path& path) {
  return sqlite::create_file(path, kFormat, {.prepare = prepare_new_file});
}

}  // namespace corvane::local_store
