// Translations, theme colours, navigation icons and sign-in provider looks.
//
// All come from JSON documents compiled into the library. The dictionaries are
// read into sorted tables when the library is built (a broken one stops the
// build), so a translation costs a lookup and no parse; every other document is
// parsed once, on first use. All are immutable afterwards, so every lookup is
// safe from any thread. A document that breaks its shape is a programming
// error and stops the process at first use.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-ui/model/language.hpp"
#include "native-ui/resources/palette_names.hpp"

namespace corvane::resources {

using model::Language;
inline constexpr Language kEnglish = Language::English;
inline constexpr Language kPortuguese = Language::Portuguese;
inline constexpr Language kVietnamese = Language::Vietnamese;

// One {{name}} parameter of a translation.
using Param = std::pair<std::string_view, std::string_view>;

// A lookup result: the text, tagged with how it was found.
struct Translation {
  enum class Kind : std::uint8_t {
    Localized = 0,  // found in the requested language, interpolated
    Fallback = 1,   // found only in English, interpolated
    Missing = 2,    // found nowhere; the text is the key itself
  };
  Kind kind = Kind::Missing;
  std::string text;

  // The text for Localized and Fallback, absent for Missing.
  std::optional<std::string> into_text() &&;
  bool operator==(const Translation&) const = default;
};

// Looks the dotted key up in the language, then in English; substitutes the
// parameters into the text found.
Translation translate(Language language, std::string_view key, std::span<const Param> params = {});
inline Translation translate(Language language, std::string_view key,
                             std::initializer_list<Param> params) {
  return translate(language, key, std::span<const Param>(params.begin(), params.size()));
}
// The same by 8-bit code, as stored; a code no language has falls back to English.
Translation translate(std::uint8_t code, std::string_view key, std::span<const Param> params = {});
inline Translation translate(std::uint8_t code, std::string_view key,
                             std::initializer_list<Param> params) {
  return translate(code, key, std::span<const Param>(params.begin(), params.size()));
}

// Replaces every "{{name}}" of a parameter by its value, in one pass over the
// text: a value is inserted as it is and never scanned again, so user data
// that happens to contain "{{...}}" comes out unchanged. Unknown placeholders
// stay literally; there is no escape syntax.
std::string interpolate(std::string_view text, std::span<const Param> params);
inline std::string interpolate(std::string_view text, std::initializer_list<Param> params) {
  return interpolate(text, std::span<const Param>(params.begin(), params.size()));
}

// True when the language is not English and some English key starting with
// one of the prefixes has no entry in that language.
bool namespace_uses_english_fallback(Language language, std::span<const std::string_view> prefixes);
inline bool namespace_uses_english_fallback(Language language,
                                            std::initializer_list<std::string_view> prefixes) {
  return namespace_uses_english_fallback(
      language, std::span<const std::string_view>(prefixes.begin(), prefixes.size()));
}
// By 8-bit code: a code no language has has no dictionary, so every key falls back.
bool namespace_uses_english_fallback(std::uint8_t code, std::span<const std::string_view> prefixes);
inline bool namespace_uses_english_fallback(std::uint8_t code,
                                            std::initializer_list<std::string_view> prefixes) {
  return namespace_uses_english_fallback(
      code, std::span<const std::string_view>(prefixes.begin(), prefixes.size()));
}

// An RGBA colour as 0xRRGGBBAA.
using Rgba = std::uint32_t;

// Accepts exactly "#RRGGBB", "#RRGGBBAA" and "rgba(r, g, b, a)" with r, g, b
// decimal integers 0..255 and a decimal alpha clamped to 0..1.
std::optional<Rgba> parse_css_color(std::string_view text);

// The name of a colour of the theme, checked when the program is built: the
// names are generated from theme.json (both appearances have each), so a name
// the theme lacks does not compile.
class PaletteName {
 public:
  consteval PaletteName(const char* name) : index_(index_of(name)) {}
  consteval PaletteName(std::string_view name) : index_(index_of(name)) {}

  std::size_t index() const { return index_; }
  std::string_view text() const { return generated::kPaletteNames[index_]; }
  bool operator==(const PaletteName&) const = default;

  static constexpr bool exists(std::string_view name) {
    for (std::string_view known : generated::kPaletteNames)
      if (known == name) return true;
    return false;
  }

 private:
  static consteval std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < generated::kPaletteNames.size(); ++i)
      if (generated::kPaletteNames[i] == name) return i;
    throw "not a colour of resources/theme.json";
  }
  std::size_t index_;
};

// One appearance of the theme.
class Palette {
 public:
  constexpr explicit Palette(bool dark) : dark_(dark) {}
  static constexpr Palette light() { return Palette(false); }
  static constexpr Palette dark() { return Palette(true); }

  bool is_dark() const { return dark_; }

  // The named colour token of this appearance, else the base palette entry of
  // that name; none when neither exists or the entry is no colour. For names
  // that come from outside; the code names colours with PaletteName.
  std::optional<Rgba> color(std::string_view name) const;

  // The windows' and widgets' form. The name exists in both appearances; an
  // entry that is no colour stops the process
  // ("canonical theme token <name> is missing").
  Rgba require(PaletteName name) const;

 private:
  bool dark_;
};

// Navigation icon name ("account", "now") to its glyph in the Ionicons font, as
// one UTF-8 encoded character.
const std::map<std::string, std::string, std::less<>>& navigation_icons();

// Family of the icon font the navigation glyphs are drawn in.
inline constexpr std::string_view kIconFontFamily = "Ionicons";

enum class ProviderLogo : std::uint8_t {
  Google = 0,
  AppleBlack = 1,
  AppleWhite = 2,
  RiotWhite = 3
};
enum class ProviderStyleId : std::uint8_t {
  GoogleLight = 0,
  GoogleDark = 1,
  AppleLight = 2,
  AppleDark = 3,
};

struct ProviderStyle {
  Rgba background = 0;
  Rgba hover = 0;
  Rgba text = 0;
  Rgba border = 0;  // the background when the document names none
  bool operator==(const ProviderStyle&) const = default;
};

// Sign-in provider logos (SVG documents, for the UI layer to render as vector
// images) and button colours.
struct AuthProviderResources {
  std::array<std::string, 4> logos;     // by ProviderLogo
  std::array<ProviderStyle, 4> styles;  // by ProviderStyleId

  std::string_view logo_svg(ProviderLogo logo) const {
    return logos[static_cast<std::size_t>(logo)];
  }
  const ProviderStyle& style(ProviderStyleId id) const {
    return styles[static_cast<std::size_t>(id)];
  }
};

const AuthProviderResources& auth_providers();

namespace detail {
// The parsers behind the lookups, open for tests. Each stops the process with
// its "generated ..." message when the document breaks its shape.
std::map<std::string, std::string, std::less<>> parse_navigation_icons(std::string_view json);
AuthProviderResources parse_auth_providers(std::string_view json);
}  // namespace detail

}  // namespace corvane::resources
