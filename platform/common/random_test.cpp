/*
 * Checks that separate draws differ and that UUIDs carry the fixed characters of version 4.
 */
#include "platform/common/random.hpp"

#include <gtest/gtest.h>

#include <array>

namespace corvane::common {
namespace {

TEST(Random, BytesDifferAndUuidHasVersion4Form) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  auto id = uuid_v4();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[i], '-');
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_NE(*id, *uuid_v4());

  // All-ones input shows which bits are overwritten: just the digits at 14 and 19 change, to 4 and
  // b.
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

}  // namespace
}  // namespace corvane::common
