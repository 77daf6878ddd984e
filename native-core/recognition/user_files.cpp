/*
 * Reads size-bounded UTF-8 text and resolves relative paths that must stay under a base folder.
 * read makes no containment check of its own; within does that, first on the path's text and then
 * on canonical forms.
 */
#include "native-core/recognition/user_files.hpp"

#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::user_files {

namespace fs = std::filesystem;

// Compares whole components, so /a/bc is not inside /a/b, while a path equal to base is.
bool inside(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

std::optional<std::string> read(const fs::path& path) {
  auto text = common::files::read_bounded(path, kMaxFileBytes);
  if (!text || !common::unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<fs::path> within(const fs::path& base, std::string_view relative) {
  auto root = common::files::canonical_path(base);
  if (!root) return std::nullopt;
  if (relative.empty() || relative.find(':') != std::string_view::npos) return std::nullopt;
  if (relative.front() == '/' || relative.front() == '\\') return std::nullopt;
  fs::path joined;
  std::size_t pos = 0;
  // The <= gives a trailing separator one more pass: "a/" yields "a", then an empty segment, and
  // is refused.
  while (pos <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view segment = relative.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    joined /= fs::path(std::string(segment));
    pos = end + 1;
  }
  auto result = common::files::canonical_path(*root / joined);
  if (!result || !inside(*root, *result)) return std::nullopt;
  return result;
}

}  // namespace corvane::user_files
