/*
 * Creates, replaces and removes the updater's files with owner-only access, leaving the writing
 * and flushing to common::files and turning a failed directory flush into a message for the
 * caller.
 */
#include "native-app/updates/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "native-app/updates/file_checks.hpp"

namespace corvane::updates {
namespace fs = std::filesystem;
namespace files = common::files;

bool ensure_data_directory(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::is_directory(data_dir, ec)) return true;
  if (!fs::create_directories(data_dir, ec) || ec) return false;
  // The umask shapes the mode create_directories gives, so 0700 is set explicitly, on the last
  // directory only.
  return ::chmod(data_dir.c_str(), 0700) == 0;
}

files::FileResult<files::UniqueFd> create_private_file(const fs::path& path) {
  return files::create_exclusive(path, 0600);
}

files::FileResult<void> atomic_private_write(const fs::path& directory, std::string_view name,
                                             std::string_view bytes) {
  const std::string temp = "." + std::string(name) + "." + std::to_string(::getpid()) + ".tmp";
  // Clears what an earlier process with the same id may have left under this name.
  remove_regular_file(directory / temp);
  return files::write_private_file(directory / name, bytes, {.temp_name = temp});
}

std::expected<void, std::string> sync_directory(const fs::path& path) {
  if (!files::sync_directory(path)) {
    return std::unexpected("The update directory could not be flushed.");
  }
  return {};
}

void remove_regular_file(const fs::path& path) {
  // lstat describes a link itself, so a link fails the regular file test and stays.
  auto st = detail::lstat_of(path);
  if (st && S_ISREG(st->st_mode)) ::unlink(path.c_str());
}

}  // namespace corvane::updates
