// The companion's languages. Inside the code a language is this enum; its
// 8-bit code (0 English, 1 Portuguese, 2 Vietnamese) is what crosses files
// and selectors.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::model {

enum class Language : std::uint8_t { English = 0, Portuguese = 1, Vietnamese = 2 };

inline constexpr std::uint8_t language_code(Language language) {
  return static_cast<std::uint8_t>(language);
}

// The language of a code; none for a code no language has.
inline constexpr std::optional<Language> language_from_code(std::uint8_t code) {
  if (code > language_code(Language::Vietnamese)) return std::nullopt;
  return static_cast<Language>(code);
}

}  // namespace corvane::model
