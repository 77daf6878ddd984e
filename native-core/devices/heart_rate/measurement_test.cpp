#include "native-core/devices/heart_rate/measurement.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::heart_rate::measurement {
namespace {

using Kind = Measurement::Kind;

TEST(HeartRateMeasurement, ParsesTheStandardLayouts) {
  struct Case {
    std::vector<std::uint8_t> value;
    Kind kind;
    std::uint16_t bpm;
  };
  const Case cases[] = {
      {{0x00, 72}, Kind::Rate, 72},
      {{0x01, 0x2C, 0x01}, Kind::Rate, 300},
      {{0x01, 0x2D, 0x01}, Kind::Rate, 301},  // in range for the frame; the driver rejects > 300
      {{0x00, 0}, Kind::Rate, 0},
      {{0x06, 80}, Kind::Rate, 80},                    // contact supported and detected
      {{0x04, 80}, Kind::NoContact, 0},                // supported, not detected
      {{0x02, 80}, Kind::Rate, 80},                    // contact bit without support: ignored
      {{0x08, 70, 0x10, 0x00}, Kind::Rate, 70},        // energy expended
      {{0x10, 70, 0x00, 0x04}, Kind::Rate, 70},        // one RR interval
      {{0x19, 0x46, 0x00, 1, 2, 3, 4, 5, 6}, Kind::Rate, 70},  // wide, energy, two RR
      {{}, Kind::Malformed, 0},
      {{0x00}, Kind::Malformed, 0},
      {{0x01, 0x2C}, Kind::Malformed, 0},
      {{0x00, 72, 0x00}, Kind::Malformed, 0},        // trailing bytes without RR flag
      {{0x10, 72}, Kind::Malformed, 0},              // RR flag without intervals
      {{0x10, 72, 0x00, 0x04, 0x01}, Kind::Malformed, 0},  // odd RR bytes
      {{0x08, 72, 0x01}, Kind::Malformed, 0},        // energy field cut short
  };
  for (const auto& c : cases) {
    auto m = parse(c.value);
    EXPECT_EQ(m.kind, c.kind) << ::testing::PrintToString(c.value);
    if (c.kind == Kind::Rate) {
      EXPECT_EQ(m.bpm, c.bpm) << ::testing::PrintToString(c.value);
    }
  }
}

}  // namespace
}  // namespace corvane::heart_rate::measurement
