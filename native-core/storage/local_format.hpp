// The local store's file format: its header values and tables, and the statements that build an
// empty file of it. The build runs those statements once (native-core/storage/image) and keeps the
// file they make; a new store is written from those bytes, with nothing to parse or run while the
// companion starts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "native-core/storage/sqlite.hpp"

namespace corvane::local_store {

inline constexpr std::int64_t kApplicationId = 0x515A4353;  // "QZCS"
inline constexpr std::int64_t kUserVersion = 1;

// The five tables, in creation order. The texts are compared byte for byte when a file is opened.
inline constexpr std::array<std::string_view, 5> kSchema = {
    "CREATE TABLE active_session (id INTEGER PRIMARY KEY CHECK(id = 1), upload_id TEXT, app_name "
    "TEXT NOT NULL, title TEXT, title_source TEXT, started_at_ms INTEGER NOT NULL, observed_at_ms "
    "INTEGER NOT NULL, elapsed_secs INTEGER NOT NULL)",
    "CREATE TABLE movement_recaps (account_key TEXT NOT NULL, position INTEGER NOT NULL, app_name "
    "TEXT NOT NULL, started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER NOT NULL, "
    "game_elapsed_secs INTEGER NOT NULL, observed_steps INTEGER NOT NULL, observed_coverage_secs "
    "INTEGER NOT NULL, excluded_segments INTEGER NOT NULL, source_label TEXT, end_reason TEXT NOT "
    "NULL, PRIMARY KEY(account_key, position))",
    "CREATE TABLE sessions (seq INTEGER PRIMARY KEY, upload_id TEXT UNIQUE, app_name TEXT NOT "
    "NULL, title TEXT, title_source TEXT, started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER NOT "
    "NULL, elapsed_secs INTEGER NOT NULL, end_reason TEXT NOT NULL, uploaded_at_ms INTEGER)",
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    "CREATE TABLE upload_state (id INTEGER PRIMARY KEY CHECK(id = 1), device_id TEXT NOT NULL, "
    "account_key TEXT, since_ms INTEGER NOT NULL)",
};

// The header values and tables every store must have (sqlite::check_header, check_schema).
const sqlite::Format& file_format();

// Builds an empty file of the format at `path` by running its statements (sqlite::create_file).
std::expected<void, sqlite::CreateProblem> create_by_statements(const std::filesystem::path& path);

// The bytes of the empty file create_by_statements made when the companion was built.
std::string_view empty_file_image();

}  // namespace corvane::local_store
