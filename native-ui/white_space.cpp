/*
 * Finds and trims Unicode white space in UTF-8 text by decoding one code point at a time and
 * testing it against a fixed set. Trimming returns a view into the caller's bytes, which must
 * outlive it.
 */
#include "native-ui/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace corvane::ui_text {
namespace {

// Decodes the UTF-8 sequence starting at `at`; sets `length` to the bytes it
// used. A malformed byte decodes as U+FFFD of length 1, which is no space.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t need = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    need = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3;
    c = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  // The last byte needed is at + need, so a sequence cut off by the end of the text is rejected
  // before any read past it.
  if (at + need >= text.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: C2 A0 gives 0x02, then 0xA0, the no-break space.
    c = (c << 6) | (next & 0x3F);
  }
  length = need + 1;
  return c;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool contains_white_space(std::string_view text) {
  std::size_t length = 0;
  // The decoder sets length to at least 1, so the scan always advances.
  for (std::size_t at = 0; at < text.size(); at += length) {
    if (is_white_space(decode_at(text, at, length))) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_white_space(decode_at(text, 0, length))) text.remove_prefix(length);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, the longest tail a sequence can have.
    while (start > 0 && text.size() - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const char32_t c = decode_at(text, start, length);
    // A stray tail byte is not trimmed: for "a" followed by A0, the decode covers only the "a" and
    // stops short of the end.
    if (start + length != text.size() || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace corvane::ui_text
