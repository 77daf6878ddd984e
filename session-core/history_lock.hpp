// HistoryLock: keeps two companion processes from using the same local history. The exclusive
// advisory lock on `sessions.lock` lasts as long as the value lives.
//
//   auto lock = HistoryLock::acquire(data_dir / kHistoryLockFile);
//   if (!lock) return std::unexpected(lock.error());  // user-facing text
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/common/files.hpp"

namespace corvane::session_core {

// The lock file's name in the data directory.
inline constexpr char kHistoryLockFile[] = "sessions.lock";

class HistoryLock {
 public:
  // Creates the parent directory (0700) and the lock file (0600) when missing, then takes the
  // lock, without waiting unless `wait` is given: a holder that is letting it go, such as a
  // companion that is ending, then has that long to do so. The file's content is never read or
  // written.
  static std::expected<HistoryLock, std::string> acquire(
      const std::filesystem::path& path,
      std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

  HistoryLock(HistoryLock&&) noexcept = default;
  HistoryLock& operator=(HistoryLock&&) noexcept = default;

 private:
  explicit HistoryLock(common::files::LockFile file) : file_(std::move(file)) {}
  common::files::LockFile file_;
};

}  // namespace corvane::session_core
