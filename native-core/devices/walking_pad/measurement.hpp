#pragma once
// Step readings of a walking pad: the vendor status frame and the Fitness Machine service's
// Treadmill Data value.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane::walking_pad::measurement {

// The vendor status request, written once a second on the vendor path.
inline constexpr std::array<std::uint8_t, 6> kStatusRequest{0xF7, 0xA2, 0x00, 0x00, 0xA2, 0xFD};

// The pad's cumulative step counter from a 19-byte vendor status frame; none unless the frame's
// markers and check sum are right.
std::optional<std::uint32_t> parse_steps(std::span<const std::uint8_t> bytes);

// The step count of a Treadmill Data value whose flags announce the step block (bit 13).
std::optional<std::uint16_t> parse_ftms_steps(std::span<const std::uint8_t> bytes);

}  // namespace corvane::walking_pad::measurement
