// Files recognition reads from the user's own folders (launcher files, desktop entries, Wine
// prefixes): outside input, read within bounds and resolved without leaving the folder named.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::user_files {

inline constexpr std::size_t kMaxFileBytes = 262'144;

// A file's text: a regular file of at most 262,144 bytes of valid UTF-8.
std::optional<std::string> read(const std::filesystem::path& path);
// The canonical path of `relative` inside `base` ('/' and '\' both separate), when it exists and
// stays inside.
std::optional<std::filesystem::path> within(const std::filesystem::path& base,
                                            std::string_view relative);
// Component-wise: "/a/b" is inside "/a" but "/ab" is not.
bool inside(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace corvane::user_files
