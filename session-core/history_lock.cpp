#include "session-core/history_lock.hpp"

#include <optional>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace corvane::session_core {

namespace files = common::files;

namespace {

constexpr std::chrono::milliseconds kRetryPause{25};

// Makes the lock file's directory; why not, when it cannot.
std::optional<std::string> prepare(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return "Invalid app-data directory.";
  if (!files::create_private_dirs(parent)) {
    return "Could not create the local history directory.";
  }
  return std::nullopt;
}

// Another holder has the lock: worth waiting for, while the wait lasts.
bool held_elsewhere(const files::FileResult<files::LockFile>& file) {
  return !file && file.error().code == files::FileErrc::kHeld;
}

std::string refusal(const files::FileError& error) {
  // Held elsewhere, or opened but not lockable for another reason: both mean this history
  // cannot be ours.
  if (error.code == files::FileErrc::kHeld || error.code == files::FileErrc::kNotLocked) {
    return "Local history is already in use or cannot be locked. Close the other companion "
           "instance before starting.";
  }
  return "Could not open the local history lock.";
}

}  // namespace

std::expected<HistoryLock, std::string> HistoryLock::acquire(const std::filesystem::path& path,
                                                             std::chrono::milliseconds wait) {
  if (auto why = prepare(path)) return std::unexpected(std::move(*why));
  const auto until = std::chrono::steady_clock::now() + wait;
  auto file = files::LockFile::acquire(path);
  while (held_elsewhere(file) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kRetryPause);
    file = files::LockFile::acquire(path);
  }
  if (!file) return std::unexpected(refusal(file.error()));
  return HistoryLock(std::move(*file));
}

runtime::Task<std::expected<HistoryLock, std::string>> HistoryLock::wait_for(
    std::filesystem::path path, std::chrono::milliseconds wait) {
  const runtime::Instant until = runtime::now() + wait;
  auto prepared = runtime::blocking([path] { return prepare(path); });
  std::optional<std::string> why = co_await std::move(prepared);
  if (why) co_return std::unexpected(std::move(*why));
  for (;;) {
    auto look = runtime::blocking([path] { return files::LockFile::acquire(path); });
    files::FileResult<files::LockFile> file = co_await std::move(look);
    if (file) co_return HistoryLock(std::move(*file));
    if (!held_elsewhere(file) || runtime::now() >= until) {
      co_return std::unexpected(refusal(file.error()));
    }
    co_await runtime::sleep(kRetryPause);
  }
}

}  // namespace corvane::session_core
