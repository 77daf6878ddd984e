// Unicode text helpers on UTF-8 strings (ICU underneath).
//
//   using namespace corvane::common;
//   std::string_view t = unicode::trim("\u3000 title\n");    // "title" (White_Space both ends)
//   unicode::scalar_count("é€");                             // 2 code points
//   unicode::utf16_length("😀");                              // 2 UTF-16 units
//   unicode::truncate_scalars(text, 160);                    // prefix of at most 160 scalars
//   unicode::is_valid_utf8(bytes);
//   std::string s = unicode::lossy_utf8(bytes);              // invalid sequences -> U+FFFD
//   std::string l = unicode::to_lower("ÉCOLE");              // full lower-casing, "école"
//   for (std::size_t i = 0; i < s.size();) { auto d = unicode::decode_at(s, i); i += d.length; }
//
// Functions that walk text count each invalid byte sequence (its maximal subpart, as U+FFFD
// replacement does) as one scalar, so they never fail on bad input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common::unicode {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t scalar;     // kReplacement when !valid
  std::size_t length;  // bytes consumed, at least 1 (0 only at or past the end)
  bool valid;
};

// Decodes the scalar starting at byte `pos`.
Decoded decode_at(std::string_view text, std::size_t pos);
// Appends the UTF-8 form of a scalar (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t scalar);
std::u32string to_scalars(std::string_view text);
std::string from_scalars(std::u32string_view scalars);

bool is_valid_utf8(std::string_view text);
std::string lossy_utf8(std::string_view bytes);

// Character properties.
bool is_white_space(char32_t c);  // Unicode White_Space
bool is_control(char32_t c);      // general category Cc
bool is_uppercase(char32_t c);    // Unicode Uppercase
bool is_lowercase(char32_t c);    // Unicode Lowercase
bool is_alphabetic(char32_t c);   // Unicode Alphabetic
bool is_numeric(char32_t c);      // general categories Nd, Nl, No

// Trimming of White_Space; the result views the argument.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Splits at runs of White_Space and joins the words with single spaces (trims too).
std::string collapse_white_space(std::string_view text);

std::size_t scalar_count(std::string_view text);
std::size_t utf16_length(std::string_view text);
// The longest prefix of at most `max_scalars` scalars; the result views the argument.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);
// The longest prefix of at most `max_units` UTF-16 units that does not split a scalar.
std::string_view truncate_utf16(std::string_view text, std::size_t max_units);

// Full, locale-independent case mapping (ß -> SS, final sigma handled).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The lower-cased letters and digits only: "Foo-Bar 2" gives "foobar2". Names compared this way
// match whatever their spacing, punctuation or case.
std::string compact(std::string_view text);
// The lower-cased alphabetic words of a name, split at every other character and where the case
// changes: "UnityCrashHandler64" gives unity, crash, handler; "HTMLViewer" gives html, viewer.
std::vector<std::string> words(std::string_view name);

}  // namespace corvane::common::unicode
