/*
 * Checks hex encoding and strict decoding on small fixed inputs.
 */
#include "platform/common/hex.hpp"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(Hex, RoundTripsAndRefusesBadText) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(parse_hex("000FA0ff"), bytes);
  // Odd length, a non-hex letter, a leading space and a prefix.
  for (const char* bad : {"0", "0g", " 00", "0x00"}) EXPECT_FALSE(parse_hex(bad)) << bad;
  EXPECT_TRUE(is_hex_lower("09af"));
  EXPECT_FALSE(is_hex_lower("09AF"));
}

}  // namespace
}  // namespace corvane::common
