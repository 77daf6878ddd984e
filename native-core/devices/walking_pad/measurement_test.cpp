#include "native-core/devices/walking_pad/measurement.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::walking_pad::measurement {
namespace {

std::vector<std::uint8_t> status_frame(std::uint8_t checksum) {
  std::vector<std::uint8_t> frame{0xF8, 0xA2};
  frame.insert(frame.end(), 9, 0x00);
  frame.insert(frame.end(), {0x00, 0x01, 0x2C});
  frame.insert(frame.end(), 3, 0x00);
  frame.push_back(checksum);
  frame.push_back(0xFD);
  return frame;
}

TEST(VendorStatusFrame, ReadsTheCounterOnlyFromAnIntactFrame) {
  EXPECT_EQ(parse_steps(status_frame(0xCF)), 300u);
  EXPECT_EQ(parse_steps(status_frame(0xCE)), std::nullopt);

  auto longer = status_frame(0xCF);
  longer.push_back(0xFD);
  EXPECT_EQ(parse_steps(longer), std::nullopt);
  auto shorter = status_frame(0xCF);
  shorter.erase(shorter.begin() + 5);
  EXPECT_EQ(parse_steps(shorter), std::nullopt);
  for (std::size_t marker : {0u, 1u, 18u}) {
    auto frame = status_frame(0xCF);
    frame[marker] ^= 0x01;
    EXPECT_EQ(parse_steps(frame), std::nullopt) << marker;
  }

  // A 24-bit counter whose bytes overflow the check sum's 8 bits.
  std::vector<std::uint8_t> big{0xF8, 0xA2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF, 0xFE, 0xFD, 1, 2, 3};
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < big.size(); ++i) sum = static_cast<std::uint8_t>(sum + big[i]);
  big.push_back(sum);
  big.push_back(0xFD);
  EXPECT_EQ(parse_steps(big), 0xFFFEFDu);
}

TEST(TreadmillData, FindsTheStepBlockAfterTheAnnouncedFields) {
  struct Case {
    std::vector<std::uint8_t> value;
    std::optional<std::uint16_t> steps;
  };
  const Case cases[] = {
      {{0x00, 0x20, 0x10, 0x00, 0xE8, 0x03, 0x00}, 1000},       // speed, then steps at 4
      {{0x01, 0x20, 0x34, 0x12, 0x00}, 0x1234},                  // no speed: steps at 2
      {{0x05, 0x20, 1, 2, 3, 0x0A, 0x00, 0x00}, 10},             // distance 3 bytes
      {{0xFF, 0x3F, 0x00}, std::nullopt},                        // every field, too short
      {{0x00, 0x40, 0x10, 0x00, 0xE8, 0x03, 0x00}, std::nullopt},  // bit 14
      {{0x00, 0xA0, 0x10, 0x00, 0xE8, 0x03, 0x00}, std::nullopt},  // bit 15
      {{0x00, 0x20, 0x10, 0x00, 0xE8, 0x03, 0x00, 0x00}, std::nullopt},  // a byte too many
      {{0x00, 0x20, 0x10, 0x00, 0xE8, 0x03}, std::nullopt},      // a byte short
      {{0x00, 0x00, 0x10, 0x00}, std::nullopt},                  // no step block announced
      {{0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ftms_steps(c.value), c.steps) << ::testing::PrintToString(c.value);
  }

  // All of bits 1 to 12 with no speed: 2 + 2+3+4+4+1+1+5+1+1+2+2+4 = 32, the block at 32.
  std::vector<std::uint8_t> all(35, 0);
  all[0] = 0xFF;
  all[1] = 0x3F;
  all[32] = 7;
  EXPECT_EQ(parse_ftms_steps(all), 7u);
}

}  // namespace
}  // namespace corvane::walking_pad::measurement
