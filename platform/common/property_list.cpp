#include "platform/common/property_list.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/common/log.hpp"
#include "platform/common/shared_library.hpp"

namespace corvane::common::plist {
namespace {

// libplist is loaded by its first use: only a bundle's metadata needs it, never the first window.
struct Library {
  void (*free)(plist_t) = nullptr;
  void (*from_memory)(const char*, std::uint32_t, plist_t*) = nullptr;
  plist_type (*node_type)(plist_t) = nullptr;
  plist_t (*dict_get_item)(plist_t, const char*) = nullptr;
  const char* (*string_ptr)(plist_t, std::uint64_t*) = nullptr;
};

const Library* library() {
  static const Library* loaded = []() -> const Library* {
    auto lib = SharedLibrary::open("libplist-2.0.so.3");
    if (!lib) {
      log::line(lib.error());
      return nullptr;
    }
    static Library table;
    lib->bind(table.free, "plist_free");
    lib->bind(table.from_memory, "plist_from_memory");
    lib->bind(table.node_type, "plist_get_node_type");
    lib->bind(table.dict_get_item, "plist_dict_get_item");
    lib->bind(table.string_ptr, "plist_get_string_ptr");
    if (auto bound = lib->bound(); !bound) {
      log::line(bound.error());
      return nullptr;
    }
    return &table;
  }();
  return loaded;
}

}  // namespace

void Free::operator()(void* node) const {
  // Only a loaded library makes nodes.
  if (node != nullptr) library()->free(static_cast<plist_t>(node));
}

Owned parse_dictionary(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  const Library* lib = library();
  if (!lib) return nullptr;
  plist_t root = nullptr;
  lib->from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  Owned owned(root);
  if (!owned || lib->node_type(root) != PLIST_DICT) return nullptr;
  return owned;
}

std::optional<std::string> string_value(const void* dictionary, const char* key) {
  auto dict = const_cast<plist_t>(dictionary);
  // A dictionary node comes from parse_dictionary, so the library is loaded.
  const Library* lib = dict != nullptr ? library() : nullptr;
  if (!lib || lib->node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t node = lib->dict_get_item(dict, key);
  if (node == nullptr || lib->node_type(node) != PLIST_STRING) return std::nullopt;
  // The pointer and the stored length, without the copy that asserts on an inner NUL.
  std::uint64_t length = 0;
  const char* value = lib->string_ptr(node, &length);
  if (value == nullptr) return std::nullopt;
  if (std::memchr(value, '\0', length) != nullptr) return std::nullopt;
  return std::string(value, length);
}

}  // namespace corvane::common::plist
