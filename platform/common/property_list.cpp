#include "platform/common/property_list.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace corvane::common::plist {

void Free::operator()(void* node) const {
  if (node != nullptr) plist_free(static_cast<plist_t>(node));
}

Owned parse_dictionary(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  Owned owned(root);
  if (!owned || plist_get_node_type(root) != PLIST_DICT) return nullptr;
  return owned;
}

std::optional<std::string> string_value(const void* dictionary, const char* key) {
  auto dict = const_cast<plist_t>(dictionary);
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // The pointer and the stored length, without the copy that asserts on an inner NUL.
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (value == nullptr) return std::nullopt;
  if (std::memchr(value, '\0', length) != nullptr) return std::nullopt;
  return std::string(value, length);
}

}  // namespace corvane::common::plist
