/*
 * Compares the eight-byte tests with plain byte-by-byte answers. The first test tries each byte
 * value at each place of a word among awkward neighbours, the second checks how a short tail is
 * padded, and the third runs whole texts through the scan that combines them.
 */
#include "platform/common/byte_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::common::bytes {
namespace {

// Every byte value at every place of a word, among neighbours that borrow (0x00, 0x80, 0xFF) or
// sit at a test's edges, against a byte-by-byte reading.
TEST(ByteScan, FindsTheFirstByteOfEachKindInAWord) {
  const unsigned char neighbours[] = {0x00, 0x1F, 0x20, 'A', 'Z', '[', '@', 0x7F, 0x80, 0xFF, 'a'};
  for (unsigned value = 0; value < 256; ++value) {
    for (const unsigned char other : neighbours) {
      for (std::size_t at = 0; at < 8; ++at) {
        std::string text(8, static_cast<char>(other));
        text[at] = static_cast<char>(value);
        // Eight stands for "none", matching what first gives for an empty mark: 64 trailing zero
        // bits divided by 8.
        std::size_t want_high = 8, want_control = 8, want_quote = 8;
        bool capital = false;
        std::size_t capitals = 0;
        for (std::size_t i = 0; i < 8; ++i) {
          const auto c = static_cast<unsigned char>(text[i]);
          if (c >= 0x80 && want_high == 8) want_high = i;
          if (c < 0x20 && want_control == 8) want_control = i;
          if (c == '"' && want_quote == 8) want_quote = i;
          capital = capital || (c >= 'A' && c <= 'Z');
          capitals += c >= 'A' && c <= 'Z';
        }
        const uint64_t word = load(text.data());
        // Only the first mark is compared for these tests, since a borrow can mark later bytes
        // falsely.
        EXPECT_EQ(first(high(word)), want_high) << value << " " << +other << " " << at;
        EXPECT_EQ(first(below(word, 0x20)), want_control) << value << " " << +other << " " << at;
        EXPECT_EQ(first(equal(word, '"')), want_quote) << value << " " << +other << " " << at;
        EXPECT_EQ(within(word, 'A', 'Z') != 0, capital) << value << " " << +other << " " << at;
        // Counting is valid here because within marks exactly the matching bytes.
        EXPECT_EQ(count(within(word, 'A', 'Z')), capitals) << value << " " << +other << " " << at;
      }
    }
  }
}

TEST(ByteScan, ReadsTheTailOfATextPadded) {
  const std::string text = "abcdefghijklmnopqrstuvw";
  for (std::size_t size = 1; size <= text.size(); ++size) {
    // load_tail needs a tail of at least one byte; with none, a longer text would be shifted by 64
    // bits, which is undefined.
    if (size % 8 == 0) continue;
    const std::string_view part(text.data(), size);
    std::string want(part.substr(size - size % 8));
    // For size 11 the expected word is "ijk" and five "#". Sizes below eight take the byte loop in
    // load_tail, larger ones the overlapping load.
    want.resize(8, '#');
    EXPECT_EQ(load_tail(part, '#'), load(want.data())) << size;
  }
}

TEST(ByteScan, ScansTextOfAnyLength) {
  struct Case {
    std::string text;
    Found found;
  };
  // The lengths matter: 17 and 33 bytes leave a tail of one byte, and 15 leaves seven. The NUL
  // case passes its length, as the text would otherwise end at the NUL.
  const Case cases[] = {
      {"", {}},
      {"plain words", {}},
      {"seventeen bytes!!", {}},
      {"Capital", {false, false, true}},
      {"tail capital at sixteen.........Z", {false, false, true}},
      {"tab\there", {false, true, false}},
      {"delete\x7F", {false, true, false}},
      {std::string("nul\0", 4), {false, true, false}},
      {"\xC3\xA9"
       "cole",
       {true, false, false}},
      {"fifteen bytes\xE2\x84", {true, false, false}},
  };
  for (const Case& c : cases) {
    const Found found = scan(c.text);
    EXPECT_EQ(found.non_ascii, c.found.non_ascii) << c.text;
    EXPECT_EQ(found.control, c.found.control) << c.text;
    EXPECT_EQ(found.capital, c.found.capital) << c.text;
  }
}

}  // namespace
}  // namespace corvane::common::bytes
