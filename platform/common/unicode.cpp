/*
 * Decodes, validates, measures, trims and case-maps UTF-8 text. The functions that walk text call
 * decode_at at a byte offset and advance by the length it returns, which is at least 1 inside the
 * text, so their loops end even on malformed input. Case mapping and character properties come
 * from ICU. Name splitting looks at the original case to find boundaries and lower-cases letter by
 * letter, while compact lower-cases the whole text first and filters afterwards.
 */
#include "platform/common/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corvane::common::unicode {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Maps the whole string at once, so that rules depending on neighbouring letters, such as final
// sigma, can apply. The root locale keeps language-specific rules out.
std::string case_map(std::string_view text, bool lower) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (lower) {
    s.toLower(icu::Locale::getRoot());
  } else {
    s.toUpper(icu::Locale::getRoot());
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Cased letters by the ASCII rule below 0x80 and Unicode's above, as words() splits at them.
bool upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c >= 0xC0 && is_uppercase(c);
}
bool lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  // U+00AA is the first non-ASCII character with the Lowercase property, so smaller values need no
  // lookup.
  return c >= 0xAA && is_lowercase(c);
}

// Maps one scalar without its neighbours, so context rules do not apply: a capital sigma gives σ
// here even at the end of a word.
std::string lower_scalar(char32_t c) {
  std::string one;
  append_utf8(one, c);
  return to_lower(one);
}

}  // namespace

// The lead byte fixes how many bytes follow and the range of the second; each following byte then
// adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC. On a mismatch the length covers
// just the bytes accepted so far, so the offending byte is decoded again as a possible start.
Decoded decode_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {kReplacement, 0, false};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t avail = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // A second byte below A0 would encode a value under 0x800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // A second byte above 9F would give a surrogate, D800 to DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    // Below 90 the value would fit in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // Above 8F the value would pass U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The text ended early: E2 82 alone gives length 2, so the cut-off sequence counts once.
    if (k >= avail) return {kReplacement, k, false};
    const unsigned char b = s[k];
    const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {kReplacement, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For é, U+00E9, the two bytes are C3 and A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string to_scalars(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    out.push_back(d.scalar);
    i += d.length;
  }
  return out;
}

std::string from_scalars(std::u32string_view scalars) {
  std::string out;
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, most of any text read here, are passed over eight bytes at a time.
    while (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      // Copying avoids an unaligned read. Byte order does not matter, since the mask tests the top
      // bit of each byte.
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      i += sizeof word;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == text.size()) break;
    const Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_control(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
}
bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool is_lowercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}
bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    // Invalid bytes stop the trimming, so they stay in the result.
    if (!d.valid || !is_white_space(d.scalar)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space scalar ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    i += d.length;
    if (!d.valid || !is_white_space(d.scalar)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid && is_white_space(d.scalar)) {
      // The space is only noted here and written before the next text, so trailing space is never
      // output. While out is empty nothing is noted, which drops leading space.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).length;
  return n;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    n += d.scalar > 0xFFFF ? 2 : 1;
    i += d.length;
  }
  return n;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_scalars && i < text.size(); ++n) i += decode_at(text, i).length;
  return text.substr(0, i);
}

std::string_view truncate_utf16(std::string_view text, std::size_t max_units) {
  std::size_t i = 0, units = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    const std::size_t u = d.scalar > 0xFFFF ? 2 : 1;
    // A scalar needing two units with one left ends the prefix, so the result may be one unit
    // short of the limit.
    if (units + u > max_units) break;
    units += u;
    i += d.length;
  }
  return text.substr(0, i);
}

std::string to_lower(std::string_view text) {
  return case_map(text, true);
}
std::string to_upper(std::string_view text) {
  return case_map(text, false);
}

std::string compact(std::string_view text) {
  std::string out;
  // Filtering after the mapping also removes marks it produces: İ becomes i plus a combining dot,
  // and the dot is dropped.
  for (char32_t c : to_scalars(to_lower(text))) {
    if (is_alphabetic(c) || is_numeric(c)) append_utf8(out, c);
  }
  return out;
}

std::vector<std::string> words(std::string_view name) {
  std::u32string chars = to_scalars(name);
  std::string spaced;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (i > 0 && upper(c)) {
      char32_t prev = chars[i - 1];
      // A capital starts a word after a lower-case letter, or when it ends a run of capitals and a
      // lower-case letter follows. In HTMLViewer the V follows L and precedes i, so the break
      // falls before V.
      if (lower(prev) || (upper(prev) && i + 1 < chars.size() && lower(chars[i + 1]))) {
        spaced += ' ';
      }
    }
    if (is_alphabetic(c)) {
      spaced += lower_scalar(c);
    } else {
      // Digits and punctuation become separators too, so they never appear in a word.
      spaced += ' ';
    }
  }
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < spaced.size()) {
    while (pos < spaced.size() && spaced[pos] == ' ') ++pos;
    // A byte search is enough, because a space byte cannot occur inside a multi-byte UTF-8
    // sequence.
    std::size_t end = spaced.find(' ', pos);
    if (end == std::string::npos) end = spaced.size();
    // After trailing spaces end equals pos, and no empty word is added.
    if (end > pos) out.emplace_back(spaced.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace corvane::common::unicode
