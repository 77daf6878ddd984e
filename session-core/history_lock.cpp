#include "session-core/history_lock.hpp"

#include <thread>

namespace corvane::session_core {

namespace {

constexpr std::chrono::milliseconds kRetryPause{25};

}  // namespace

std::expected<HistoryLock, std::string> HistoryLock::acquire(const std::filesystem::path& path,
                                                             std::chrono::milliseconds wait) {
  namespace files = common::files;
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return std::unexpected("Invalid app-data directory.");
  }
  if (!files::create_private_dirs(parent)) {
    return std::unexpected("Could not create the local history directory.");
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  auto file = files::LockFile::acquire(path);
  while (!file && file.error().code == files::FileErrc::kHeld &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kRetryPause);
    file = files::LockFile::acquire(path);
  }
  if (!file) {
    // Held elsewhere, or opened but not lockable for another reason: both mean this history
    // cannot be ours.
    if (file.error().code == files::FileErrc::kHeld ||
        file.error().code == files::FileErrc::kNotLocked) {
      return std::unexpected(
          "Local history is already in use or cannot be locked. Close the other companion "
          "instance before starting.");
    }
    return std::unexpected("Could not open the local history lock.");
  }
  return HistoryLock(std::move(*file));
}

}  // namespace corvane::session_core
