// Property lists read through libplist, safely: libplist 2.2 asserts, and so aborts the whole
// process, when plist_get_string_val meets a string holding a NUL byte, which any file shaped
// like a bundle's Info.plist can carry. Every string is read here instead, and such a string is
// refused like a missing one. libplist cuts a binary list's ASCII string at its NUL where no
// reader can see it, and a key at its NUL where every lookup sees it (strcmp): a list holding
// such a string, or a key of any kind holding a NUL, is refused whole.
//
// Each list is looked over before libplist builds it, since libplist builds whatever the list
// describes: a binary list may name one object from many places and libplist copies it into each
// (24 arrays each holding the next twice are 2^24 leaves from 157 bytes), and it recurses once a
// level of nesting when it reads a binary list and when it frees any tree. A list that would
// pass the bounds below is refused.
//
//   auto dict = common::plist::parse_dictionary(bytes);     // null unless a dictionary
//   std::optional<std::string> id = common::plist::string_value(dict.get(), "CFBundleIdentifier");
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common::plist {

// The bounds sit far above any list read here: real Info.plists hold a few hundred objects nested
// about five deep (a document type's list of extensions), and no file read is over 1 MiB (the
// updater's bundle check; recognition stops at 256 KiB).
//
// Objects built, each copy of a shared one counted. An XML list of 256 KiB holds at most about
// 37,000 (`<true/>` is the smallest), and a binary list that names no container twice no more
// than it has references; libplist spends about 8 MB on 65,536.
inline constexpr std::size_t kMaxObjects = 65'536;
// Arrays and dictionaries inside each other, the outermost counted.
inline constexpr std::size_t kMaxNesting = 32;
// Bytes of strings and data copied, each copy counted: four times the largest file read, where a
// list that names no string twice copies less than its own size.
inline constexpr std::size_t kMaxCopiedBytes = std::size_t{4} << 20;

struct Free {
  void operator()(void* node) const;
};
// An owned libplist node (a plist_t).
using Owned = std::unique_ptr<void, Free>;

// The dictionary `bytes` hold, in any property-list format; null when they hold anything else,
// a key holding a NUL, a binary ASCII string holding one, or a list past the bounds above. The
// look before libplist takes time in proportion to the list's size, at most.
Owned parse_dictionary(std::string_view bytes);

// The string under `key` of a dictionary node; nothing when the key is missing, holds no string,
// or the string holds a NUL byte.
std::optional<std::string> string_value(const void* dictionary, const char* key);

}  // namespace corvane::common::plist
