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

// A big-endian unsigned number of `size` bytes (1 to 8) at `at`; nothing past the end.
std::optional<std::uint64_t> big_endian(std::string_view bytes, std::uint64_t at,
                                        std::uint64_t size) {
  if (size == 0 || size > 8 || at > bytes.size() || size > bytes.size() - at) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < size; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// libplist 2.2 takes the length of a binary list's ASCII string with strlen, so a string holding
// a NUL would come out cut, its rest silently gone. Every ASCII string object of the object table
// (keys among them) is looked at first; false when one holds a NUL or the table cannot be read.
bool ascii_strings_free_of_nul(std::string_view bytes) {
  constexpr std::size_t kTrailer = 32;
  if (bytes.size() < 8 + kTrailer) return false;
  const std::size_t trailer = bytes.size() - kTrailer;
  const std::uint64_t offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
  const auto count = big_endian(bytes, trailer + 8, 8);
  const auto table = big_endian(bytes, trailer + 24, 8);
  if (!count || !table || offset_size == 0 || offset_size > 8 || *table > trailer ||
      *count > (trailer - *table) / offset_size) {
    return false;
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto at = big_endian(bytes, *table + i * offset_size, offset_size);
    if (!at || *at >= trailer) return false;
    const auto marker = static_cast<unsigned char>(bytes[*at]);
    if (marker >> 4 != 0x5) continue;
    std::uint64_t length = marker & 0xF;
    std::uint64_t start = *at + 1;
    if (length == 0xF) {
      // A longer length follows as an integer object of 1, 2, 4 or 8 bytes.
      if (start >= trailer) return false;
      const auto size_marker = static_cast<unsigned char>(bytes[start]);
      if (size_marker >> 4 != 0x1 || (size_marker & 0xF) > 3) return false;
      const std::uint64_t size = std::uint64_t{1} << (size_marker & 0xF);
      const auto n = big_endian(bytes, start + 1, size);
      if (!n) return false;
      length = *n;
      start += 1 + size;
    }
    if (start > trailer || length > trailer - start) return false;
    if (bytes.substr(start, length).find('\0') != std::string_view::npos) return false;
  }
  return true;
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
  if (bytes.starts_with("bplist") && !ascii_strings_free_of_nul(bytes)) return nullptr;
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
