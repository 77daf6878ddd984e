/*
 * Reads a bundle's Info.plist within a size limit, parses it as a dictionary and copies out the
 * few string values recognition uses.
 */
#include "native-core/recognition/metadata/info_plist.hpp"

#include "platform/common/files.hpp"
#include "platform/common/property_list.hpp"

namespace corvane::application_metadata {

std::optional<InfoPlist> read_info_plist(const std::filesystem::path& path) {
  namespace plist = common::plist;
  auto bytes = common::files::read_bounded(path, kMaxInfoPlistBytes);
  if (!bytes) return std::nullopt;
  auto root = plist::parse_dictionary(*bytes);
  if (!root) return std::nullopt;
  // From here on nothing fails as a whole: a key without a usable string leaves just its own field
  // empty.
  InfoPlist info;
  info.executable = plist::string_value(root.get(), "CFBundleExecutable");
  info.identifier = plist::string_value(root.get(), "CFBundleIdentifier");
  info.name = plist::string_value(root.get(), "CFBundleName");
  info.version = plist::string_value(root.get(), "CFBundleShortVersionString");
  info.category = plist::string_value(root.get(), "LSApplicationCategoryType");
  return info;
}

}  // namespace corvane::application_metadata
