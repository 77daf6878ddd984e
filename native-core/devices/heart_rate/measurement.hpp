#pragma once
// The Heart Rate Measurement characteristic value (0x2A37) of the Bluetooth Heart Rate service.

#include <cstdint>
#include <span>

namespace corvane::heart_rate::measurement {

struct Measurement {
  enum class Kind { Malformed, NoContact, Rate };
  Kind kind;
  std::uint16_t bpm = 0;  // meaningful for Kind::Rate only
};

Measurement parse(std::span<const std::uint8_t> value);

}  // namespace corvane::heart_rate::measurement
