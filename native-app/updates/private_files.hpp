#pragma once
// The updater's private files in its data directory (the trust record, the policy, staged
// downloads): a private directory, files created only new, atomic private replacement.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/common/files.hpp"

namespace corvane::updates {

// Creates the data directory when missing, private (0700); an existing one is left as it is.
bool ensure_data_directory(const std::filesystem::path& data_dir);
// A new file (never an existing one, never through a link), mode 0600, open for writing.
common::files::FileResult<common::files::UniqueFd> create_private_file(
    const std::filesystem::path& path);
// Temporary "." + name + "." + pid + ".tmp" beside it, 0600, flushed, renamed over `name`,
// directory flushed.
common::files::FileResult<void> atomic_private_write(const std::filesystem::path& directory,
                                                     std::string_view name, std::string_view bytes);
std::expected<void, std::string> sync_directory(const std::filesystem::path& path);
// Removes the path only when it is a regular file (not followed); reports nothing.
void remove_regular_file(const std::filesystem::path& path);

}  // namespace corvane::updates
