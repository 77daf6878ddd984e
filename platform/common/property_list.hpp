// Property lists read through libplist, safely: libplist 2.2 asserts, and so aborts the whole
// process, when plist_get_string_val meets a string holding a NUL byte, which any file shaped
// like a bundle's Info.plist can carry. Every string is read here instead, and such a string is
// refused like a missing one. libplist cuts a binary list's ASCII string at its NUL where no
// reader can see it, so a binary list holding such a string is refused whole.
//
//   auto dict = common::plist::parse_dictionary(bytes);     // null unless a dictionary
//   std::optional<std::string> id = common::plist::string_value(dict.get(), "CFBundleIdentifier");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common::plist {

struct Free {
  void operator()(void* node) const;
};
// An owned libplist node (a plist_t).
using Owned = std::unique_ptr<void, Free>;

// The dictionary `bytes` hold, in any property-list format; null when they hold anything else,
// or are a binary list with an ASCII string (a key among them) that holds a NUL.
Owned parse_dictionary(std::string_view bytes);

// The string under `key` of a dictionary node; nothing when the key is missing, holds no string,
// or the string holds a NUL byte.
std::optional<std::string> string_value(const void* dictionary, const char* key);

}  // namespace corvane::common::plist
