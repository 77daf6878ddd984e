// HistoryLock: keeps two companion processes from using the same local history. The exclusive
// advisory lock on `sessions.lock` lasts as long as the value lives.
//
//   auto lock = HistoryLock::acquire(data_dir / kHistoryLockFile);
//   if (!lock) return std::unexpected(lock.error());  // user-facing text
//
//   // In a task: a wait for a holder that is letting go, ended at once when the task is aborted.
//   auto wait = HistoryLock::wait_for(data_dir / kHistoryLockFile, 10s);
//   std::expected<HistoryLock, std::string> lock = co_await std::move(wait);
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/common/files.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::session_core {

// The lock file's name in the data directory.
inline constexpr char kHistoryLockFile[] = "sessions.lock";

class HistoryLock {
 public:
  // Creates the parent directory (0700) and the lock file (0600) when missing, then takes the
  // lock without waiting. The file's content is never read or written.
  static std::expected<HistoryLock, std::string> acquire(const std::filesystem::path& path);

  // acquire() until `wait` has passed, as a task on the runtime: a holder that is letting go,
  // such as a companion that is ending, has that long to do so. The looks run on the blocking
  // pool and the pauses between them are the runtime's, so aborting the task (a start told to
  // quit while it waits) ends the wait at once; a look still under way then takes nothing, or
  // lets go of what it took, before the task has ended.
  static runtime::Task<std::expected<HistoryLock, std::string>> wait_for(
      std::filesystem::path path, std::chrono::milliseconds wait);

  HistoryLock(HistoryLock&&) noexcept = default;
  HistoryLock& operator=(HistoryLock&&) noexcept = default;

 private:
  explicit HistoryLock(common::files::LockFile file) : file_(std::move(file)) {}
  common::files::LockFile file_;
};

}  // namespace corvane::session_core
