#include "session-core/history_lock.hpp"

namespace corvane::session_core {

std::expected<HistoryLock, std::string> HistoryLock::acquire(const std::filesystem::path& path) {
  namespace files = common::files;
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return std::unexpected("Invalid app-data directory.");
  }
  if (!files::create_private_dirs(parent)) {
    return std::unexpected("Could not create the local history directory.");
  }
  auto file = files::LockFile::acquire(path);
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
