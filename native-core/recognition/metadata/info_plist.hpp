// The keys recognition reads from an application bundle's Info.plist. The file must be a regular
// file (not a link, FIFO or device) of at most 262,144 bytes holding a dictionary, in any
// property-list format.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::application_metadata {

inline constexpr std::size_t kMaxInfoPlistBytes = 262'144;

struct InfoPlist {
  // Each present only when the key holds a string without a NUL byte.
  std::optional<std::string> executable;  // CFBundleExecutable
  std::optional<std::string> identifier;  // CFBundleIdentifier
  std::optional<std::string> name;        // CFBundleName
  std::optional<std::string> version;     // CFBundleShortVersionString
  std::optional<std::string> category;    // LSApplicationCategoryType
};

std::optional<InfoPlist> read_info_plist(const std::filesystem::path& path);

}  // namespace corvane::application_metadata
