#include "platform/common/property_list.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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

// A binary list's object, as libplist 2.2 reads it: the marker's kind (its high nibble), its
// length (units of a string, bytes of data, references of an array or set, entries of a
// dictionary) and where its content starts.
struct Object {
  unsigned kind = 0;
  std::uint64_t length = 0;
  std::uint64_t start = 0;
};

constexpr unsigned kData = 0x4, kAscii = 0x5, kUtf16 = 0x6, kArray = 0xA, kSet = 0xC, kDict = 0xD;

bool is_container(unsigned kind) {
  return kind == kArray || kind == kSet || kind == kDict;
}

// The trailer's layout of a binary list, and where its objects end (they lie before the offset
// table, where libplist looks for them).
struct Binary {
  std::string_view bytes;
  std::uint64_t offset_size = 0;
  std::uint64_t ref_size = 0;
  std::uint64_t count = 0;
  std::uint64_t root = 0;
  std::uint64_t table = 0;

  static std::optional<Binary> read(std::string_view bytes) {
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < 8 + kTrailer) return std::nullopt;
    const std::size_t trailer = bytes.size() - kTrailer;
    Binary b{.bytes = bytes};
    b.offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
    b.ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
    const auto count = big_endian(bytes, trailer + 8, 8);
    const auto root = big_endian(bytes, trailer + 16, 8);
    const auto table = big_endian(bytes, trailer + 24, 8);
    if (!count || !root || !table || b.offset_size == 0 || b.offset_size > 8 || b.ref_size == 0 ||
        b.ref_size > 8 || *count == 0 || *root >= *count || *table < 8 || *table >= trailer ||
        *count > (trailer - *table) / b.offset_size) {
      return std::nullopt;
    }
    b.count = *count;
    b.root = *root;
    b.table = *table;
    return b;
  }

  // The object at `index` of the offset table, its content within the objects; nothing for a
  // kind libplist does not read.
  std::optional<Object> object(std::uint64_t index) const {
    if (index >= count) return std::nullopt;
    const auto at = big_endian(bytes, table + index * offset_size, offset_size);
    if (!at || *at >= table) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(bytes[*at]);
    Object o{.kind = marker >> 4, .length = marker & 0xF, .start = *at + 1};
    const bool sized =
        o.kind == kData || o.kind == kAscii || o.kind == kUtf16 || is_container(o.kind);
    if (sized && o.length == 0xF) {
      // A longer length follows as an integer object of 1, 2, 4 or 8 bytes.
      if (o.start >= table) return std::nullopt;
      const auto size_marker = static_cast<unsigned char>(bytes[o.start]);
      if (size_marker >> 4 != 0x1 || (size_marker & 0xF) > 3) return std::nullopt;
      const std::uint64_t size = std::uint64_t{1} << (size_marker & 0xF);
      const auto n = big_endian(bytes.substr(0, table), o.start + 1, size);
      if (!n) return std::nullopt;
      o.length = *n;
      o.start += 1 + size;
    }
    std::uint64_t unit = 0;  // bytes of the content per unit of length
    switch (o.kind) {
      case 0x0:  // false and true; libplist reads nothing else of this kind
        if (o.length != 0x8 && o.length != 0x9) return std::nullopt;
        break;
      case 0x1:  // integer
      case 0x2:  // real
      case 0x3:  // date
      case 0x8:  // uid
        break;
      case kData:
      case kAscii:
        unit = 1;
        break;
      case kUtf16:
        unit = 2;
        break;
      case kArray:
      case kSet:
        unit = ref_size;
        break;
      case kDict:
        unit = 2 * ref_size;
        break;
      default:
        return std::nullopt;
    }
    if (unit != 0 && (o.start > table || o.length > (table - o.start) / unit)) return std::nullopt;
    return o;
  }
};

// Whether libplist may build a binary list: the objects its root reaches, as libplist reaches them
// (a shared one once for each reference to it), stay within the bounds; no ASCII string holds a
// NUL (libplist takes its length with strlen, cutting it where no reader can see) and no key a
// U+0000. Only reached objects are looked at, and a string's bytes only while the copied bytes stay
// within their bound, so the look is linear in the list's size even where many entries of the
// offset table name one long string.
bool binary_within_bounds(std::string_view bytes) {
  const auto b = Binary::read(bytes);
  if (!b) return false;
  struct Open {
    Object container;
    std::uint64_t next = 0;  // the next of its references to follow
  };
  std::vector<Open> path;  // the containers from the root to the one being read
  path.reserve(kMaxNesting);
  std::uint64_t objects = 0;
  std::uint64_t copied = 0;
  const auto reach = [&](std::uint64_t index, bool key) {
    const auto o = b->object(index);
    if (!o || ++objects > kMaxObjects) return false;
    // libplist reads a dictionary's key as a string and refuses any other kind.
    if (key && o->kind != kAscii && o->kind != kUtf16) return false;
    if (is_container(o->kind)) {
      if (path.size() == kMaxNesting) return false;
      path.push_back({*o});
      return true;
    }
    if (o->kind != kData && o->kind != kAscii && o->kind != kUtf16) return true;
    const std::uint64_t size = o->kind == kUtf16 ? 2 * o->length : o->length;
    if (size > kMaxCopiedBytes - copied) return false;
    copied += size;
    const std::string_view content = bytes.substr(o->start, size);
    if (o->kind == kAscii) return content.find('\0') == std::string_view::npos;
    if (o->kind == kUtf16 && key) {
      for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
        if (content[i] == '\0' && content[i + 1] == '\0') return false;
      }
    }
    return true;
  };
  if (!reach(b->root, false)) return false;
  while (!path.empty()) {
    Open& open = path.back();
    const bool dict = open.container.kind == kDict;
    if (open.next == (dict ? 2 : 1) * open.container.length) {
      path.pop_back();
      continue;
    }
    // A dictionary's keys are the first half of its references, its values the second; libplist
    // reads each key before its value.
    const std::uint64_t i = open.next++;
    const std::uint64_t slot = !dict ? i : i % 2 == 0 ? i / 2 : open.container.length + i / 2;
    const auto ref = big_endian(bytes, open.container.start + slot * b->ref_size, b->ref_size);
    if (!ref || !reach(*ref, dict && i % 2 == 0)) return false;
  }
  return true;
}

// The XML reader of libplist 2.2 builds its tree without recursing, but frees it recursively, so
// its nesting counts as a binary list's does; and it copies a key with strdup, so a key holding a
// NUL answers for the key before it. This follows that reader's tokens (its rules for quotes,
// comments, the document type, empty tags and the end of the root) to find how deep its
// containers nest and what each key holds, and refuses where that reader would fail anyway.
class XmlScan {
 public:
  explicit XmlScan(std::string_view text) : s_(text) {}

  bool within_bounds() {
    // What libplist keeps as the path of open elements: 'p' for plist, 'd' and 'a' for the
    // containers; `containers` counts the latter.
    std::string open;
    std::size_t containers = 0;
    // A root container written empty (`<dict/>`) stays the parent of what follows it.
    std::size_t root_depth = 0;
    bool root = false;
    while (true) {
      skip_space();
      if (pos_ >= s_.size()) return true;
      if (s_[pos_] != '<' || ++pos_ >= s_.size()) return false;
      if (s_[pos_] == '?') {
        if (!past("?>", true)) return false;
        continue;
      }
      if (s_[pos_] == '!') {
        if (!declaration()) return false;
        continue;
      }
      // A tag's name runs to white space, '<' or '>'; the tag ends at the next '>' outside quotes.
      const std::size_t name_start = pos_;
      while (pos_ < s_.size() && !is_space(s_[pos_]) && s_[pos_] != '<' && s_[pos_] != '>') ++pos_;
      if (pos_ >= s_.size()) return false;
      std::string_view name = s_.substr(name_start, pos_ - name_start);
      const bool name_ends_tag = s_[pos_] == '>';
      if (!name_ends_tag && !to_one_of("<>")) return false;
      if (s_[pos_] != '>') return false;
      const bool empty = s_[pos_ - 1] == '/';
      if (empty && name_ends_tag) name.remove_suffix(1);
      name = name.substr(0, name.find('\0'));  // libplist copies the name with strncpy
      ++pos_;

      if (name == "plist") {
        if (open.empty() && root) return true;  // libplist reads no second plist
        if (empty) return false;
        open += 'p';
      } else if (name == "/plist") {
        if (open.empty() || open.back() != 'p') return false;
        open.pop_back();
      } else if (name == "dict" || name == "array") {
        // An empty one (`<array/>`) nests as deep as one with content.
        if (root_depth + containers + 1 > kMaxNesting) return false;
        if (!root) {
          root = true;
          if (empty) root_depth = 1;
        }
        if (!empty) {
          ++containers;
          open += name[0];
        }
      } else if (name == "/dict" || name == "/array") {
        if (open.empty() || open.back() != name[1]) return false;
        open.pop_back();
        // The root's end ends libplist's reading.
        if (root_depth + --containers == 0) return true;
      } else if (name == "key" || name == "string" || name == "integer" || name == "real" ||
                 name == "true" || name == "false" || name == "data" || name == "date") {
        if (!empty && !text(name)) return false;
        // A root that is no container is all libplist reads.
        if (!root) return true;
      } else {
        return false;
      }
    }
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Moves past the next `end`, stepping over double-quoted text when `quotes`.
  bool past(std::string_view end, bool quotes) {
    if (!quotes) {
      pos_ = s_.find(end, pos_);
      if (pos_ == std::string_view::npos) return false;
      pos_ += end.size();
      return true;
    }
    while (pos_ < s_.size()) {
      if (s_.substr(pos_).starts_with(end)) {
        pos_ += end.size();
        return true;
      }
      if (quotes && s_[pos_] == '"') {
        pos_ = s_.find('"', pos_ + 1);
        if (pos_ == std::string_view::npos) return false;
      }
      ++pos_;
    }
    return false;
  }

  // Moves to the next of `chars` outside double quotes.
  bool to_one_of(std::string_view chars) {
    while (pos_ < s_.size()) {
      if (s_[pos_] == '"') {
        pos_ = s_.find('"', pos_ + 1);
        if (pos_ == std::string_view::npos) return false;
      }
      if (chars.find(s_[pos_]) != std::string_view::npos) return true;
      ++pos_;
    }
    return false;
  }

  // A comment or the document type, from its '!'.
  bool declaration() {
    const std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("!--")) {
      pos_ += 3;
      return past("-->", false);
    }
    if (!rest.starts_with("!DOCTYPE")) return false;
    pos_ += 8;
    if (!to_one_of("[>")) return false;
    if (s_[pos_] == '[') return past("]>", true);
    ++pos_;
    return true;
  }

  // The text of an element, from its start tag's end to past its end tag: characters, comments
  // and CDATA sections. A key's text holding a NUL is refused.
  bool text(std::string_view name) {
    const std::size_t begin = pos_;
    while (true) {
      pos_ = s_.find('<', pos_);
      if (pos_ == std::string_view::npos || ++pos_ >= s_.size()) return false;
      if (s_[pos_] == '/') break;
      const std::string_view rest = s_.substr(pos_);
      if (rest.starts_with("!--")) {
        pos_ += 3;
        if (!past("-->", false)) return false;
      } else if (rest.starts_with("![CDATA[")) {
        pos_ += 8;
        if (!past("]]>", false)) return false;
      } else {
        return false;
      }
    }
    if (name == "key" && s_.substr(begin, pos_ - begin).find('\0') != std::string_view::npos) {
      return false;
    }
    ++pos_;
    if (!s_.substr(pos_).starts_with(name)) return false;
    pos_ += name.size();
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '>') return false;
    ++pos_;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

void Free::operator()(void* node) const {
  // Only a loaded library makes nodes.
  if (node != nullptr) library()->free(static_cast<plist_t>(node));
}

Owned parse_dictionary(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  // libplist reads a list as binary by these eight bytes, and as XML otherwise.
  const bool binary = bytes.starts_with("bplist00");
  if (binary ? !binary_within_bounds(bytes) : !XmlScan(bytes).within_bounds()) return nullptr;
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
