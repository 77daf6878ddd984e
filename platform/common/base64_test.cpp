/*
 * Checks the Base64 encoder and decoder against fixed vectors, then against each other. Encoding
 * is compared with known text in each of the four variants. Decoding runs through a table whose
 * refused inputs show how strict it is about padding, alphabet, trailing bits and length. A last
 * test encodes and decodes growing data, so all three remainders of a length divided by three are
 * met.
 */
#include "platform/common/base64.hpp"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

// Folds a refusal into a marker string, so one table can hold both outcomes. No accepted case here
// decodes to that text.
std::string decoded(std::string_view text, Base64Variant v) {
  auto bytes = base64_decode(text, v);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<refused>";
}

TEST(Base64, EncodesEachVariant) {
  // The 24 bits split into 62, 63, 60 and 1. The first two are the only values on which the
  // alphabets differ, so this input tells "+/" from "-_".
  const std::string data = "\xfb\xff\x01";
  EXPECT_EQ(base64_encode(data, Base64Variant::kStandard), "+/8B");
  EXPECT_EQ(base64_encode(data, Base64Variant::kUrlSafe), "-_8B");
  EXPECT_EQ(base64_encode("ab", Base64Variant::kStandard), "YWI=");
  EXPECT_EQ(base64_encode("ab", Base64Variant::kStandardNoPad), "YWI");
  EXPECT_EQ(base64_encode("a", Base64Variant::kUrlSafe), "YQ==");
  EXPECT_EQ(base64_encode("a", Base64Variant::kUrlSafeNoPad), "YQ");
  EXPECT_EQ(base64_encode("", Base64Variant::kStandard), "");
}

TEST(Base64, DecodesStrictly) {
  using V = Base64Variant;
  struct Case {
    const char* text;
    V variant;
    const char* expected;
  };
  // In the trailing-bit cases, "Q" is 010000 and "R" is 010001: after one byte the last four bits
  // must be zero, so "YR==" is refused.
  const Case cases[] = {
      {"", V::kStandard, ""},
      {"YWI=", V::kStandard, "ab"},
      {"YQ==", V::kStandard, "a"},
      {"YWJj", V::kStandard, "abc"},
      {"+/8B", V::kStandard, "\xfb\xff\x01"},
      {"-_8B", V::kUrlSafe, "\xfb\xff\x01"},
      {"YQ", V::kUrlSafeNoPad, "a"},
      {"YWI", V::kStandardNoPad, "ab"},
      // padding missing, extra or where none belongs
      {"YWI", V::kStandard, "<refused>"},
      {"YQ=", V::kStandard, "<refused>"},
      {"YQ===", V::kStandard, "<refused>"},
      {"YWJj====", V::kStandard, "<refused>"},
      {"YQ==", V::kUrlSafeNoPad, "<refused>"},
      {"YWI=", V::kStandardNoPad, "<refused>"},
      // non-canonical trailing bits
      {"YR==", V::kStandard, "<refused>"},
      {"YWJ=", V::kStandard, "<refused>"},
      {"YR", V::kUrlSafeNoPad, "<refused>"},
      // white space, the other alphabet, stray characters, impossible lengths
      {"YW I=", V::kStandard, "<refused>"},
      {"YWI=\n", V::kStandard, "<refused>"},
      {" YWI=", V::kStandard, "<refused>"},
      {"-_8B", V::kStandard, "<refused>"},
      {"+/8B", V::kUrlSafe, "<refused>"},
      {"YWJjZ", V::kUrlSafeNoPad, "<refused>"},
      {"YW=I", V::kStandard, "<refused>"},
      {"YWI=YWI=", V::kStandard, "<refused>"},
      {"YWI.", V::kStandard, "<refused>"},
      // bytes above 0x7F, which libsodium would read as "/" or "_"
      {"YW\xff=", V::kStandard, "<refused>"},
      {"\x80\x80\x80\x80", V::kStandard, "<refused>"},
      {"\xbf\xbf\xbf\xbf", V::kUrlSafeNoPad, "<refused>"},
      {"YWI\xc0", V::kUrlSafe, "<refused>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.text, c.variant), c.expected)
        << "'" << c.text << "' variant " << static_cast<int>(c.variant);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 40; ++n) {
    for (auto v : {Base64Variant::kStandard, Base64Variant::kStandardNoPad, Base64Variant::kUrlSafe,
                   Base64Variant::kUrlSafeNoPad}) {
      EXPECT_EQ(base64_decode(base64_encode(data, v), v), data) << n;
    }
    // Growing after the checks makes n the length tested, starting with empty data. The cast wraps
    // modulo 256: 250, then 31.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
}

}  // namespace
}  // namespace corvane::common
