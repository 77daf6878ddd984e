#include "native-core/devices/discovery.hpp"

#include <gtest/gtest.h>

namespace corvane::devices {
namespace {

TEST(DisplayName, CleansAdvertisedNames) {
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Polar H10", "Polar H10"},
      {"  Polar\tH10 \n", "PolarH10"},  // tab and line feed are controls
      {"\x01\x1f \x7f  ", std::nullopt},  // only controls and spaces
      {"", std::nullopt},
      {"A\u200Bb\u202Ec\uFEFFd\u00ADe\u2066f", "Abcdef"},
      {"\u3000 Strap \u00A0", "Strap"},
      {"\xff\xfeOK", "\uFFFD\uFFFDOK"},  // broken bytes stay visible as replacements
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.raw), c.expected) << c.raw;
}

TEST(DisplayName, KeepsSixtyFourVisibleCharactersBeforeTrimming) {
  std::string hundred(100, 'x');
  EXPECT_EQ(display_name(hundred), std::string(64, 'x'));
  // Skipped characters do not count; the cut comes before trimming, so a space at the cut goes.
  std::string name = "\x01\x02" + std::string(63, 'y') + " z";
  EXPECT_EQ(display_name(name), std::string(63, 'y'));
  // Characters, not bytes: 70 two-byte letters keep 64 letters.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "é";
  EXPECT_EQ(display_name(wide), expected);
}

TEST(Discovery, AssignsIdsInOrderAndLearnsAFirstNameOnly) {
  Discovery discovery("hr-", 5);
  auto first = discovery.sighting("P1", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Discovery::Kind::New);
  EXPECT_EQ(first->device, (Device{"hr-5-0", std::nullopt}));

  auto second = discovery.sighting("P2", std::string(" Strap "));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->device, (Device{"hr-5-1", "Strap"}));

  EXPECT_FALSE(discovery.sighting("P1", std::nullopt));
  EXPECT_FALSE(discovery.sighting("P1", std::string("\x01 ")));  // cleans to nothing
  auto named = discovery.sighting("P1", std::string("Polar"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->kind, Discovery::Kind::Named);
  EXPECT_EQ(named->device, (Device{"hr-5-0", "Polar"}));
  EXPECT_FALSE(discovery.sighting("P1", std::string("Renamed")));
  EXPECT_FALSE(discovery.sighting("P2", std::string("Other")));
  EXPECT_EQ(discovery.size(), 2u);
}

TEST(Discovery, IgnoresTheThirtyThirdDevice) {
  Discovery discovery("walking-pad-", 2);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(discovery.sighting("P" + std::to_string(i), std::nullopt));
  EXPECT_FALSE(discovery.sighting("P32", std::string("Late")));
  EXPECT_EQ(discovery.size(), 32u);
  // A listed device still learns its name.
  auto named = discovery.sighting("P31", std::string("Pad"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->device.id, "walking-pad-2-31");
}

}  // namespace
}  // namespace corvane::devices
