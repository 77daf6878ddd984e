// LocalStore: the companion's own database, `local.sqlite` in the data directory. It keeps the
// finished play sessions, the running session's checkpoint, settings flags and the state of
// session sharing.
//
//   auto store = LocalStore::open(data_dir, wall_ms);      // never fails; may be unavailable
//   auto history = store->history();          // expected<vector<SessionRecord>, string>
//   store->record_sessions(engine.checkpoint(), engine.take_finished());  // all or nothing
//   store->set_flag("native_theme_light", true);
//
//   // A caller's own statements, always with bound parameters:
//   auto n = store->read([&](sqlite::Connection& db) -> Step<std::int64_t> {
//     auto st = sqlite::Statement::prepare(db, "SELECT value FROM settings WHERE key = ?1");
//     if (!st || !st->bind(1, key) || st->step() != SQLITE_ROW) return step_failed();
//     ...
//   });
//   store->write([&](sqlite::Connection& db) -> Step<void> { ... });  // in BEGIN IMMEDIATE
//
// A store that fails to open stays unavailable for the life of the process and answers every
// operation with its reason. A refused file is never modified, renamed or replaced.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "native-core/storage/local_format.hpp"
#include "native-core/storage/sqlite.hpp"
#include "platform/common/lock.hpp"
#include "session-core/records.hpp"

namespace corvane::local_store {

using session_core::EndReason;
using session_core::from_text;
using session_core::SessionRecord;
using session_core::TitleSource;
using session_core::to_text;

inline constexpr char kFileName[] = "local.sqlite";
inline constexpr std::uint32_t kHistoryLimit = 200;
inline constexpr std::uint64_t kUploadedRetentionMs = 604'800'000;  // 7 days
inline constexpr std::uint64_t kRetentionMs = 2'592'000'000;        // 30 days
inline constexpr std::uint32_t kUploadedRetentionCount = 200;
inline constexpr std::uint32_t kPendingRetentionCount = 5000;
// How long a statement waits for a lock another connection holds before it fails busy.
inline constexpr std::chrono::milliseconds kBusyWait{2000};

// The user-facing texts of the generic operations.
inline constexpr char kUnavailable[] = "Local data is unavailable.";
inline constexpr char kReadFailed[] = "Local data could not be read.";
inline constexpr char kBusy[] = "Local data is busy or not writable; retry available.";
inline constexpr char kSaveFailed[] = "Local data could not be saved.";
inline constexpr char kPruneFailed[] = "Expired local data could not be removed; retry available.";

// What a caller's step given to read or write returns: its value, or that a statement failed
// (the user sees the operation's own text, never SQLite's).
struct StepFailed {};
template <class T>
using Step = std::expected<T, StepFailed>;
inline std::unexpected<StepFailed> step_failed() {
  return std::unexpected(StepFailed{});
}

// A write that did not reach the file: the user's text, and whether another connection kept the
// file's write lock through the whole wait (rather than any other failure).
struct WriteFailure {
  std::string text;
  bool held_elsewhere = false;
};

class LocalStore {
 public:
  // Opens, checks, recovers and prunes `local.sqlite` in `data_dir`, creating it when missing.
  static std::shared_ptr<LocalStore> open(const std::filesystem::path& data_dir,
                                          std::uint64_t now_ms);
  // A store that answers every operation with `reason` (for callers that could not open one).
  static std::shared_ptr<LocalStore> unavailable(std::string reason);

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  bool available() const { return !unavailable_.has_value(); }
  // Why the store is unavailable; absent when it is available.
  const std::optional<std::string>& unavailable_reason() const { return unavailable_; }

  // Runs `f(connection)` under the connection mutex, without a transaction. `f` returns
  // Step<T>; its failure becomes "Local data could not be read.".
  template <class F>
  auto read(F&& f)
      -> std::expected<typename std::invoke_result_t<F&, sqlite::Connection&>::value_type,
                       std::string> {
    return run(Kind::Read, std::forward<F>(f));
  }

  // Runs `f(connection)` inside one "BEGIN IMMEDIATE" transaction: commits when it succeeds, rolls
  // back when it fails ("Local data could not be saved.").
  template <class F>
  auto write(F&& f)
      -> std::expected<typename std::invoke_result_t<F&, sqlite::Connection&>::value_type,
                       std::string> {
    return run(Kind::Write, std::forward<F>(f));
  }

  // The newest 200 sessions, newest first (ties: the later-inserted first).
  std::expected<std::vector<SessionRecord>, std::string> history();
  // Inserts the finished records and replaces (or, without a checkpoint, deletes) the
  // active-session row, all in one transaction.
  std::expected<void, std::string> record_sessions(const std::optional<SessionRecord>& checkpoint,
                                                   const std::vector<SessionRecord>& finished);
  // The same, waiting up to `wait` for a write lock held elsewhere where every other operation
  // waits kBusyWait: for a write that no later one can retry (the quit's last).
  std::expected<void, WriteFailure> record_sessions(const std::optional<SessionRecord>& checkpoint,
                                                    const std::vector<SessionRecord>& finished,
                                                    std::chrono::milliseconds wait);
  std::expected<void, std::string> prune(std::uint64_t now_ms);

  // Absent when the key has no row; any non-zero value reads as true.
  std::expected<std::optional<bool>, std::string> flag(std::string_view key);
  std::expected<void, std::string> set_flag(std::string_view key, bool value);
  std::expected<void, std::string> remove_flag(std::string_view key);

 private:
  enum class Kind { Read, Write };
  using Body = std::function<bool(sqlite::Connection&)>;

  explicit LocalStore(sqlite::Connection connection);
  explicit LocalStore(std::string reason);

  // Locks, runs `body` (inside a transaction for writes, which waits up to `wait` for a lock
  // held elsewhere) and maps failures to their texts.
  std::expected<void, WriteFailure> run_body(Kind kind, const Body& body,
                                             std::chrono::milliseconds wait = kBusyWait);

  template <class F>
  auto run(Kind kind, F&& f)
      -> std::expected<typename std::invoke_result_t<F&, sqlite::Connection&>::value_type,
                       std::string> {
    using T = typename std::invoke_result_t<F&, sqlite::Connection&>::value_type;
    if constexpr (std::is_void_v<T>) {
      auto status = run_body(kind, [&](sqlite::Connection& db) { return f(db).has_value(); });
      if (!status) return std::unexpected(std::move(status.error().text));
      return {};
    } else {
      std::optional<T> value;
      auto status = run_body(kind, [&](sqlite::Connection& db) {
        auto result = f(db);
        if (!result) return false;
        value.emplace(std::move(*result));
        return true;
      });
      if (!status) return std::unexpected(std::move(status.error().text));
      return std::move(*value);
    }
  }

  std::optional<std::string> unavailable_;
  common::PoisonableMutex<sqlite::Connection> connection_;
};

// Inserts one finished session; a row whose upload id is already stored wins and is kept.
// Runs inside the caller's transaction.
Step<void> insert_session(sqlite::Connection& db, const SessionRecord& record);

// Deletes expired sessions by age and count, empties movement_recaps and frees unused pages,
// all in one transaction: any failure leaves the file as it was, with the prune text.
std::expected<void, std::string> prune(sqlite::Connection& db, std::uint64_t now_ms);

// The (name, sql) pairs of the schema, by name, leaving out SQLite's own objects.
Step<std::vector<std::pair<std::string, std::string>>> inspect(sqlite::Connection& db);

// Small helpers for steps.
// Binds a u64 as an integer; false above INT64_MAX, which SQLite cannot hold.
bool bind_u64(sqlite::Statement& st, int index, std::uint64_t value);
// Binds text, or NULL when absent.
bool bind_optional_text(sqlite::Statement& st, int index, const std::optional<std::string>& value);
// A non-negative integer; none for anything else.
std::optional<std::uint64_t> read_u64(const sqlite::Statement& st, int column);
// NULL as an absent text, text as itself; the outer none for any other value.
std::optional<std::optional<std::string>> read_optional_text(const sqlite::Statement& st,
                                                             int column);
// Steps a statement to its end, ignoring rows.
bool run_to_end(sqlite::Statement& st);
// One row, one integer (pragmas, counts).
std::optional<std::int64_t> query_int(sqlite::Connection& db, std::string_view sql);

}  // namespace corvane::local_store
