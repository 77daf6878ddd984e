/*
 * Reads a bounded property list file with libplist and copies five text values out of its
 * top-level dictionary; a missing or non-string value leaves just that field empty.
 */
#include "native-core/recognition/info_plist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "native-core/recognition/application_metadata.hpp"
#include "platform/common/files.hpp"

namespace corvane::application_metadata {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

std::optional<std::string> string_key(plist_t dict, const char* key) {
  // The node still belongs to the dictionary and must not be freed here, whereas the string
  // fetched from it below is a separate allocation that must be.
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string out(value);
  std::free(value);
  return out;
}

}  // namespace

std::optional<InfoPlist> read_info_plist(const std::filesystem::path& path) {
  auto bytes = common::files::read_bounded(path, kMaxInfoPlistBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  // Takes ownership before the type check so that the early return frees the tree too. A null root
  // is not passed to the deleter.
  std::unique_ptr<void, PlistFree> owned(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  InfoPlist info;
  info.executable = string_key(root, "CFBundleExecutable");
  info.identifier = string_key(root, "CFBundleIdentifier");
  info.name = string_key(root, "CFBundleName");
  info.version = string_key(root, "CFBundleShortVersionString");
  info.category = string_key(root, "LSApplicationCategoryType");
  return info;
}

}  // namespace corvane::application_metadata
