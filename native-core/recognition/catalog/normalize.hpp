// How the catalogue's texts are checked and compared: executable names and titles it accepts,
// titles reduced to the words that tell them apart, and executable paths reduced to what the
// index is keyed by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/recognition/catalog/document.hpp"

namespace corvane::game_catalog {

// Longest title and executable name an entry may carry, in bytes.
inline constexpr std::size_t kMaxTitleBytes = 160;
inline constexpr std::size_t kMaxNameBytes = 260;

// Valid UTF-8 without control characters.
bool clean_text(std::string_view text);
// clean_text, and nothing in it changes when lower-cased.
bool clean_lower_case(std::string_view text);
// The last component of a "/"-separated path.
std::string_view file_name(std::string_view path);
// Where the file name starts in an executable name an entry may carry, or nothing where the
// name is refused: not clean_lower_case, starting with "/" or ">", or with two dots in a row.
std::optional<std::size_t> entry_file_at(std::string_view name);

// Lower-cased words of a title joined by single spaces, without ©, ® and ™; nothing for text
// over 160 bytes, with control characters, with fewer than 3 letters, or a generic word.
std::optional<std::string> normalize_title(std::string_view text);
// normalize_title into a buffer the caller reuses; false where normalize_title gives nothing.
bool normalize_into(std::string_view text, std::string& words);
// clean_text and normalize_into in one pass over the text: kUnclean where clean_text is false
// (`words` unspecified), else whether normalize_into found words (and put them in `words`).
enum class CleanWords : uint8_t { kUnclean, kNone, kWords };
CleanWords clean_words(std::string_view text, std::string& words);

// The lookup target of an executable path: lower-cased with "/" separators; on macOS the
// enclosing ".app" bundle of an executable in Contents/MacOS (nothing outside a bundle).
std::optional<std::string> match_target(Platform platform, std::string_view path);

}  // namespace corvane::game_catalog
