/*
 * Answers lookups of texts, theme colours, navigation glyphs and sign-in provider styles from
 * documents compiled into the library. Each source is located or parsed on first use into a
 * function-local static, which C++ initializes once even when several threads arrive together. A
 * text is sought in the requested language, then in English, and failing both the key itself comes
 * back marked as missing. Colours become numbers laid out as 0xRRGGBBAA. A document of the wrong
 * shape stops the process, whereas an unknown text key or language code is reported to the caller.
 */
#include "native-ui/resources/resources.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "native-ui/resources/embedded.hpp"
#include "platform/common/json.hpp"
#include "platform/common/log.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::resources {
namespace {

namespace json = common::json;
using Dictionary = embedded::TextTable;

// The documents are compiled in; one that breaks its shape is a bug in the
// build, so there is nothing better to do than stop loudly.
[[noreturn]] void fatal(std::string_view message) {
  log::line(message);
  std::abort();
}

// Replaces each "{}" from left to right with the next part, so "{}.{}" with "google" and "light"
// gives "google.light". Once the parts run out, further "{}" are copied as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> parts) {
  std::string out;
  auto part = parts.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}" && part != parts.end()) {
      out += *part++;
      // Skips the "}", as the loop's own step only passes the "{".
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// A compiled-in document, which must be one object. A member named twice takes its last value.
json::Value parse_object(std::string_view bytes, std::string_view failure) {
  auto doc =
      json::parse(bytes, {.max_bytes = bytes.size(), .duplicates = json::DuplicateKeys::kKeepLast});
  // fatal does not return, so the document is known to be an object from here on.
  if (!doc || !doc->is_object()) fatal(failure);
  return std::move(*doc);
}

// The member `name` of `value` when both are objects.
const json::Value* object_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  // An absent member and one of another type both give null, so callers need a single check.
  return member && member->is_object() ? member : nullptr;
}

std::string_view document(std::string_view file) {
  const auto bytes = embedded::find(embedded::resource_documents(), file);
  if (!bytes) fatal(fill("generated resource {} is missing", {file}));
  return *bytes;
}

// A dictionary's texts, read into a sorted table when the companion was built.
Dictionary table(std::string_view file) {
  for (const embedded::TextTable& dictionary : embedded::dictionaries()) {
    if (dictionary.name == file) return dictionary;
  }
  fatal(fill("generated resource {} is missing", {file}));
}

// Copying a table copies its views and not the texts, so the static is small. The lookup by file
// name runs once, on the first request for the language.
const Dictionary& english() {
  static const Dictionary dictionary = table("en.json");
  return dictionary;
}
const Dictionary& portuguese() {
  static const Dictionary dictionary = table("pt.json");
  return dictionary;
}
const Dictionary& vietnamese() {
  static const Dictionary dictionary = table("vi.json");
  return dictionary;
}

const Dictionary& dictionary_of(Language language) {
  // There is no default case, so a compiler that checks switches can point here when a language is
  // added. English leaves the switch and shares the return below.
  switch (language) {
    case Language::English:
      break;
    case Language::Portuguese:
      return portuguese();
    case Language::Vietnamese:
      return vietnamese();
  }
  return english();
}

// The dictionary of a language code, or null for a code we have none for.
const Dictionary* dictionary_of(std::uint8_t code) {
  const auto language = model::language_from_code(code);
  return language ? &dictionary_of(*language) : nullptr;
}

std::optional<std::string_view> find(const Dictionary& dictionary, std::string_view key) {
  const auto texts = dictionary.texts;
  // The binary search relies on the table being sorted by unsigned bytes, which is also how
  // string_view compares. In a table sorted otherwise, keys that are present could be missed.
  const auto it = std::lower_bound(
      texts.begin(), texts.end(), key,
      [&](const embedded::TextSpan& t, std::string_view k) { return dictionary.key(t) < k; });
  // lower_bound stops at the first key not less than the one sought: looking for "b" among "a" and
  // "c" lands on "c", hence the check for equality.
  if (it == texts.end() || dictionary.key(*it) != key) return std::nullopt;
  return dictionary.text(*it);
}

// The colours of one theme variant. An entry whose text is no colour is kept without a value, so
// its name still counts as known.
struct Appearance {
  // Token or palette name to its colour; none for an entry that is no colour.
  std::map<std::string, std::optional<Rgba>, std::less<>> tokens;
  std::map<std::string, std::optional<Rgba>, std::less<>> palette;
  // The colours of the generated names, by PaletteName::index.
  std::array<std::optional<Rgba>, generated::kPaletteNames.size()> named;

  // Tokens take precedence over the palette. A token without a colour ends the search too, so it
  // hides a palette entry of the same name.
  std::optional<Rgba> find(std::string_view name) const {
    if (const auto token = tokens.find(name); token != tokens.end()) return token->second;
    if (const auto base = palette.find(name); base != palette.end()) return base->second;
    return std::nullopt;
  }
};

struct Theme {
  Appearance light;
  Appearance dark;
};

std::map<std::string, std::optional<Rgba>, std::less<>> colour_table(const json::Value& table) {
  std::map<std::string, std::optional<Rgba>, std::less<>> out;
  for (const json::Member& member : *table.as_object()) {
    const std::string* text = member.value.as_string();
    // A value that is not a text or not a colour is stored as none instead of stopping the
    // process. That also covers the nested "palette" object, which is a member of "colors" and so
    // passes through here as a token.
    out.emplace(member.key, text ? parse_css_color(*text) : std::nullopt);
  }
  return out;
}

Appearance parse_appearance(const json::Value& doc, const char* name) {
  constexpr std::string_view kInvalid = "generated native theme JSON must be valid";
  const json::Value* appearance = object_member(doc, name);
  const json::Value* colors = appearance ? object_member(*appearance, "colors") : nullptr;
  if (!colors) fatal(kInvalid);
  Appearance out;
  out.tokens = colour_table(*colors);
  // The palette may be left out, but when present it must be an object.
  if (const json::Value* palette = colors->find("palette")) {
    if (!palette->is_object()) fatal(kInvalid);
    out.palette = colour_table(*palette);
  }
  // Runs after both maps are filled, since find reads them. Resolving the generated names here
  // lets Palette::require index an array instead of searching. A name without a colour is not an
  // error yet; require stops on it when it is asked for.
  for (std::size_t i = 0; i < out.named.size(); ++i)
    out.named[i] = out.find(generated::kPaletteNames[i]);
  return out;
}

const Theme& theme() {
  // The JSON document lives only inside this lambda. The maps own their keys and hold colours as
  // numbers, so nothing refers to it afterwards.
  static const Theme parsed = [] {
    const json::Value doc =
        parse_object(document("theme.json"), "generated native theme JSON must be valid");
    return Theme{parse_appearance(doc, "light"), parse_appearance(doc, "dark")};
  }();
  return parsed;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the characters with is_hex and pass at most 8 digits, as more would
// push the leading ones out of the 32 bits.
std::uint32_t hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    // Digits sort below letters in ASCII, and setting bit 0x20 turns a capital into its small
    // letter: 'F' becomes 'f', which gives 5 + 10 = 15.
    const std::uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + digit;
  }
  return value;
}

// A decimal integer 0..255 written with digits only.
std::optional<std::uint32_t> parse_channel(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value is at most 255 before the next step and at most 255 *
    // 10 + 9 = 2559 after it. A long run of digits therefore cannot overflow. Leading zeros are
    // accepted, so "007" is 7.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// A decimal real: optional sign, digits with an optional fraction (at least
// one digit in all), optional exponent. No "inf" or "nan".
std::optional<double> parse_decimal(std::string_view text) {
  // Checks the spelling by hand first, because strtod alone would also take leading white space,
  // hexadecimal, "inf" and "nan". "5.", ".5" and "1e-3" pass, while ".", "1e" and "0x1" do not.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

// Consumes the translation by moving its text out. English fallback text is returned like
// localized text; for a missing one the text is merely the key, so none is returned.
std::optional<std::string> Translation::into_text() && {
  if (kind == Kind::Missing) return std::nullopt;
  return std::move(text);
}

// Replaces "{{name}}" with the value of the parameter of that name in a single pass. Inserted
// values are not scanned again, so braces inside a value stay as they are. When a name is given
// twice, the first one counts.
std::string interpolate(std::string_view text, std::span<const Param> params) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const Param* match = nullptr;
    for (const Param& param : params) {
      const std::string_view rest = text.substr(open + 2);
      // The closing braces must follow the name at once, so a parameter "na" does not match
      // "{{name}}", and "{{ name }}" with spaces is left alone.
      if (rest.starts_with(param.first) && rest.substr(param.first.size()).starts_with("}}")) {
        match = &param;
        break;
      }
    }
    if (match) {
      out.append(match->second);
      // Moves past both pairs of braces and the name. In "Hello {{name}}!" the opening is at 6, so
      // the scan resumes at 6 + 2 + 4 + 2 = 14, the exclamation mark.
      at = open + 2 + match->first.size() + 2;
    } else {
      // Not a placeholder we were given: keep it, and look again one byte on
      // so "{{{a}}}" still finds "{{a}}".
      out += '{';
      // With "{{{a}}}" and a = X, position 0 does not match and yields "{", position 1 matches and
      // yields "X", and the tail adds "}", giving "{X}".
      at = open + 1;
    }
  }
  // Adds what follows the last placeholder, or the whole text if it has none. After a placeholder
  // at the very end, the tail is empty.
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

namespace {

// requested is null for a code no language has; english tells whether it is English's.
Translation translate_in(const Dictionary* requested, bool english_requested, std::string_view key,
                         std::span<const Param> params) {
  if (requested) {
    if (const auto value = find(*requested, key)) {
      return {Translation::Kind::Localized, interpolate(*value, params)};
    }
  }
  // When English was requested it has already been searched above, so a second search could not
  // find the key.
  if (!english_requested) {
    if (const auto value = find(english(), key)) {
      return {Translation::Kind::Fallback, interpolate(*value, params)};
    }
  }
  // The key is returned uninterpolated, so a caller that shows the text regardless shows the key.
  return {Translation::Kind::Missing, std::string(key)};
}

// Tells whether an English key under one of the prefixes is absent from the requested dictionary.
// English is the yardstick, so keys that exist only in the other language are not noticed.
bool uses_english_fallback(const Dictionary* requested, bool english_requested,
                           std::span<const std::string_view> prefixes) {
  if (english_requested || prefixes.empty()) return false;
  const Dictionary& texts = english();
  for (const embedded::TextSpan& entry : texts.texts) {
    const std::string_view key = texts.key(entry);
    for (std::string_view prefix : prefixes) {
      if (!key.starts_with(prefix)) continue;
      // With no dictionary for the code, the first English key under a prefix settles the answer.
      if (!requested || !find(*requested, key)) return true;
      // One matching prefix is enough, as another would repeat the same lookup.
      break;
    }
  }
  return false;
}

}  // namespace

Translation translate(Language language, std::string_view key, std::span<const Param> params) {
  return translate_in(&dictionary_of(language), language == Language::English, key, params);
}

// A code without a language is not an error: the key is looked up in English and the result is
// marked as Fallback.
Translation translate(std::uint8_t code, std::string_view key, std::span<const Param> params) {
  return translate_in(dictionary_of(code), code == model::language_code(Language::English), key,
                      params);
}

bool namespace_uses_english_fallback(Language language,
                                     std::span<const std::string_view> prefixes) {
  return uses_english_fallback(&dictionary_of(language), language == Language::English, prefixes);
}

bool namespace_uses_english_fallback(std::uint8_t code,
                                     std::span<const std::string_view> prefixes) {
  return uses_english_fallback(dictionary_of(code), code == model::language_code(Language::English),
                               prefixes);
}

// Accepts "#RRGGBB", "#RRGGBBAA" and "rgba(r, g, b, a)" with a fractional alpha. Other CSS forms,
// such as colour names or "#RGB", give none.
std::optional<Rgba> parse_css_color(std::string_view text) {
  if (text.starts_with('#')) {
    const std::string_view digits = text.substr(1);
    if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
    for (char c : digits) {
      if (!is_hex(c)) return std::nullopt;
    }
    const std::uint32_t value = hex_value(digits);
    // Six digits are moved up to make room for an opaque alpha, so "#FF8000" becomes 0xFF8000FF.
    // Eight digits already have the final layout.
    return digits.size() == 6 ? (value << 8) | 0xFF : value;
  }
  constexpr std::string_view kOpen = "rgba(";
  // A text that passes has at least 6 characters, so the length computed below cannot wrap around.
  if (!text.starts_with(kOpen) || !text.ends_with(')') || text.size() < kOpen.size() + 1) {
    return std::nullopt;
  }
  std::string_view inside = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
  std::string_view parts[4];
  std::size_t count = 0;
  while (true) {
    const std::size_t comma = inside.find(',');
    // Stops a fifth part before it is written past the end of the array.
    if (count == 4) return std::nullopt;
    // Trimming allows spaces after the commas. A trailing comma produces an empty part, which the
    // number parsers refuse.
    parts[count++] = common::unicode::trim(inside.substr(0, comma));
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  if (count != 4) return std::nullopt;
  const auto red = parse_channel(parts[0]);
  const auto green = parse_channel(parts[1]);
  const auto blue = parse_channel(parts[2]);
  const auto alpha = parse_decimal(parts[3]);
  if (!red || !green || !blue || !alpha) return std::nullopt;
  // Alpha outside 0 to 1 is clamped, not refused: "2" counts as 1 and "-1" as 0.
  const double clamped = std::clamp(*alpha, 0.0, 1.0);
  // An alpha of 0.5 gives 127.5, which rounds away from zero to 128, so "rgba(255, 128, 0, 0.5)"
  // becomes 0xFF800080.
  const auto alpha_byte = static_cast<std::uint32_t>(std::min(std::round(clamped * 255.0), 255.0));
  return (*red << 24) | (*green << 16) | (*blue << 8) | alpha_byte;
}

// An unknown name and an entry that is no colour both give none, so the caller cannot tell them
// apart.
std::optional<Rgba> Palette::color(std::string_view name) const {
  return (dark_ ? theme().dark : theme().light).find(name);
}

// For the generated names, which the theme must define. A missing colour stops the process here,
// on first use of the name, not when the theme is parsed.
Rgba Palette::require(PaletteName name) const {
  const auto& found = (dark_ ? theme().dark : theme().light).named[name.index()];
  if (!found) fatal(fill("canonical theme token {} is missing", {name.text()}));
  return *found;
}

const std::map<std::string, std::string, std::less<>>& navigation_icons() {
  static const auto icons = detail::parse_navigation_icons(document("navigation_icons.json"));
  return icons;
}

const AuthProviderResources& auth_providers() {
  static const AuthProviderResources resources =
      detail::parse_auth_providers(document("auth_providers.json"));
  return resources;
}

namespace detail {

// Maps each icon's name to its glyph as UTF-8 text, ready to be drawn as a string.
std::map<std::string, std::string, std::less<>> parse_navigation_icons(std::string_view bytes) {
  const json::Value doc = parse_object(bytes, "generated navigation icon JSON must be valid");
  const json::Value* members = object_member(doc, "icons");
  if (!members) fatal("generated navigation icons must be an object");
  std::map<std::string, std::string, std::less<>> out;
  for (const json::Member& icon : *members->as_object()) {
    // A whole number written as one, from 0 to U+10FFFF and not a surrogate.
    const json::Value* codepoint = icon.value.find("codepoint");
    const auto value = codepoint ? codepoint->as_u64() : std::nullopt;
    // Surrogates are not characters and have no valid UTF-8 form, so they are refused before the
    // value is encoded below.
    if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
      fatal("generated navigation icon codepoint must be valid");
    }
    std::string glyph;
    common::unicode::append_utf8(glyph, static_cast<char32_t>(*value));
    out.emplace(icon.key, std::move(glyph));
  }
  return out;
}

AuthProviderResources parse_auth_providers(std::string_view bytes) {
  const json::Value doc = parse_object(bytes, "generated auth provider JSON must be valid");
  AuthProviderResources out;

  // The position in this list is the index in out.logos, so reordering it changes which logo a
  // reader gets.
  constexpr const char* kLogos[] = {"google", "appleBlack", "appleWhite", "riotWhite"};
  const json::Value* logos = object_member(doc, "logos");
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value* logo = logos ? object_member(*logos, kLogos[i]) : nullptr;
    const json::Value* svg_member = logo ? logo->find("svg") : nullptr;
    const std::string* svg = svg_member ? svg_member->as_string() : nullptr;
    // An absent "logos" object, logo or "svg" member, or one of the wrong type, leaves svg null
    // and ends in this one message.
    if (!svg) fatal(fill("generated auth provider logo {} must include SVG", {kLogos[i]}));
    if (svg->empty()) fatal("generated auth provider SVG must not be empty");
    out.logos[i] = *svg;
  }

  // The position is again the index in out.styles: 0 and 1 are Google light and dark, 2 and 3
  // Apple light and dark.
  constexpr std::pair<const char*, const char*> kStyles[] = {
      {"google", "light"}, {"google", "dark"}, {"apple", "light"}, {"apple", "dark"}};
  const json::Value* styles = object_member(doc, "styles");
  for (std::size_t i = 0; i < 4; ++i) {
    const auto [provider, appearance] = kStyles[i];
    const json::Value* of_provider = styles ? object_member(*styles, provider) : nullptr;
    const json::Value* style = of_provider ? object_member(*of_provider, appearance) : nullptr;
    if (!style) {
      fatal(fill("generated auth provider style {}.{} must be present", {provider, appearance}));
    }
    // Gives none only for an absent member. One that is present but no colour stops the process,
    // so a misspelt optional colour does not pass as absent.
    const auto colour = [&](const char* member) -> std::optional<Rgba> {
      const json::Value* value = style->find(member);
      if (!value) return std::nullopt;
      const std::string* text = value->as_string();
      const auto parsed = text ? parse_css_color(*text) : std::nullopt;
      if (!parsed) {
        fatal(fill("generated auth provider style {}.{}.{} must be a color",
                   {provider, appearance, member}));
      }
      return parsed;
    };
    // Adds the rule that the member must be there.
    const auto required = [&](const char* member) {
      const auto value = colour(member);
      if (!value) {
        fatal(fill("generated auth provider style {}.{}.{} must be a color",
                   {provider, appearance, member}));
      }
      return *value;
    };
    ProviderStyle parsed;
    parsed.background = required("background");
    parsed.hover = required("hover");
    parsed.text = required("text");
    // The border may be left out and then takes the background's colour, so the background has to
    // be read first.
    parsed.border = colour("border").value_or(parsed.background);
    out.styles[i] = parsed;
  }
  return out;
}

}  // namespace detail

}  // namespace corvane::resources
