// Files compiled into the library at build time (see cmake/embed.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace corvane::embedded {

struct File {
  std::string_view name;   // file name, without directories
  std::string_view bytes;  // contents, as stored
};

// The JSON documents of resources/: the three dictionaries, the theme, the
// navigation icons and the sign-in providers.
std::span<const File> resource_documents();

// The file of that name, or none.
inline std::optional<std::string_view> find(std::span<const File> files, std::string_view name) {
  for (const File& file : files) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace corvane::embedded
