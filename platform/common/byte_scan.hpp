// Looking at text eight bytes at a time for the bytes a plain-ASCII fast path stops at.
//
//   namespace bytes = corvane::common::bytes;
//   const uint64_t word = bytes::load(p);                      // eight bytes, first in the lowest
//   if (bytes::high(word) | bytes::below(word, 0x20)) ...      // non-ASCII or a control byte
//   p += bytes::first(bytes::equal(word, '"'));                 // offset of the first quote
//
// Each test marks the high bit of the bytes it finds. The first marked byte is always a real
// find; bytes after it may be marked falsely (a borrow runs on), so read either "any" or
// `first`, never a count.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::common::bytes {

static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");

inline constexpr uint64_t kOnes = 0x0101'0101'0101'0101;
inline constexpr uint64_t kHighs = 0x8080'8080'8080'8080;

inline uint64_t load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The last `size % 8` bytes of `text` (at least one), then `pad` bytes up to eight: read as a
// word without reading past the text, nor storing the bytes and loading them again as one word
// (which stalls).
inline uint64_t load_tail(std::string_view text, unsigned char pad) {
  const std::size_t size = text.size() % 8;
  uint64_t word = 0;
  if (text.size() >= 8) {
    word = load(text.data() + text.size() - 8) >> (8 * (8 - size));
  } else {
    for (std::size_t i = size; i-- > 0;) word = word << 8 | static_cast<unsigned char>(text[i]);
  }
  return word | (kOnes * pad) << (8 * size);
}

// Bytes 0x80 and above.
constexpr uint64_t high(uint64_t word) {
  return word & kHighs;
}
// Bytes below `limit` (at most 0x80).
constexpr uint64_t below(uint64_t word, unsigned char limit) {
  return (word - kOnes * limit) & ~word & kHighs;
}
// Bytes equal to `byte`.
constexpr uint64_t equal(uint64_t word, unsigned char byte) {
  const uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}
// Bytes from `low` to `high` (both below 0x80); exact for every byte.
constexpr uint64_t within(uint64_t word, unsigned char low, unsigned char high) {
  const uint64_t seven = word & (kOnes * 0x7F);
  return (kOnes * (0x7F + high + 1) - seven) & ~word & (seven + kOnes * (0x7F - (low - 1))) &
         kHighs;
}
// How many bytes are marked, for marks that are exact for every byte (`within`).
constexpr std::size_t count(uint64_t exact_marks) {
  return static_cast<std::size_t>(((exact_marks >> 7) * kOnes) >> 56);
}
// The offset of the first marked byte (8 when none is).
constexpr std::size_t first(uint64_t marks) {
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

// What a text holds, by the tests above: non-ASCII bytes, ASCII control bytes (below 0x20 and
// 0x7F), ASCII capitals.
struct Found {
  bool non_ascii = false;
  bool control = false;
  bool capital = false;
};

inline Found scan(std::string_view text) {
  uint64_t high_bytes = 0, controls = 0, capitals = 0;
  std::size_t i = 0;
  const auto add = [&](uint64_t word) {
    high_bytes |= high(word);
    controls |= below(word, 0x20) | equal(word, 0x7F);
    capitals |= within(word, 'A', 'Z');
  };
  for (; i + 8 <= text.size(); i += 8) add(load(text.data() + i));
  if (i < text.size()) add(load_tail(text, ' '));
  // A control or capital found beside a non-ASCII byte may be false; callers take the slow path
  // for non-ASCII text anyway.
  return {high_bytes != 0, controls != 0, capitals != 0};
}

}  // namespace corvane::common::bytes
