// Files compiled into the library at build time (see cmake/embed.cmake), and the dictionaries
// read into sorted tables at build time (native-ui/resources/tables).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::embedded {

struct File {
  std::string_view name;   // file name, without directories
  std::string_view bytes;  // contents, as stored
};

// The JSON documents of resources/ read at run time: the theme, the navigation
// icons and the sign-in providers. The dictionaries are compiled in as tables.
std::span<const File> resource_documents();

// Where one key and its text lie in their dictionary's bytes.
struct TextSpan {
  std::uint32_t key_at;
  std::uint32_t key_size;
  std::uint32_t text_at;
  std::uint32_t text_size;
};

// A dictionary of resources/locales, named by its file ("en.json"): its texts sorted by key, byte
// by byte, a key the document names twice holding its last text. Offsets rather than pointers:
// the tables need no relocation when the program loads, and stay on disk until read.
struct TextTable {
  std::string_view name;
  std::string_view bytes;  // every key and text, one after another
  std::span<const TextSpan> texts;

  std::string_view key(const TextSpan& t) const { return bytes.substr(t.key_at, t.key_size); }
  std::string_view text(const TextSpan& t) const { return bytes.substr(t.text_at, t.text_size); }
};

// The three dictionaries.
std::span<const TextTable> dictionaries();

// The file of that name, or none.
inline std::optional<std::string_view> find(std::span<const File> files, std::string_view name) {
  for (const File& file : files) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace corvane::embedded
