// recognition.sqlite: the recognition database's schema, its opening (creation, read-only
// inspection, recovery of an interrupted write) and the start of every write transaction.
// A file that is not proven to be an intact database of exactly this schema, identity and
// version is never written to.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "native-core/storage/sqlite.hpp"
#include "platform/common/sha256.hpp"

namespace corvane::recognition_store {

// "QZRC" read as a big-endian 32-bit number.
inline constexpr int64_t kApplicationId = 0x515A5243;
inline constexpr int64_t kUserVersion = 1;
inline constexpr int kBusyTimeoutMs = 2000;

using TableSchema = sqlite::Table;

// The seven tables in creation order, with the exact text the inspection expects.
extern const std::array<TableSchema, 7> kSchema;

template <class T>
using Result = std::expected<T, std::string>;

// A write transaction, rolled back on destruction unless the caller committed it with a
// plain "COMMIT" (commit()).
using Transaction = sqlite::Transaction;

// An open read-write connection to the database at `path` (created when missing, recovered
// after an interrupted write), with a 2 s busy time-out and foreign keys on.
Result<sqlite::Connection> open_inner(const std::filesystem::path& path);

// "BEGIN IMMEDIATE", then the quick inspection inside the transaction.
Result<Transaction> transaction(sqlite::Connection& db);

// Version, identity and schema; without `quick` also quick_check and foreign_key_check.
Result<void> inspect(sqlite::Connection& db, bool quick);

// SHA-256 of the file's whole content.
Result<common::Sha256Digest> fingerprint(const std::filesystem::path& path);

// open_inner timed as one "sqlite.open" observation, as every load and save opens the file.
Result<sqlite::Connection> open_observed(const std::filesystem::path& path);

// `path` with "-journal" appended.
std::filesystem::path journal_path(const std::filesystem::path& path);

// Checks, on a copy in a temporary directory beside the database, that rolling the hot
// journal back gives an intact database; never touches the database or its journal.
Result<void> validate_recovery(const std::filesystem::path& path);

}  // namespace corvane::recognition_store
