/*
 * Decodes step counts from two byte layouts, checking length and markers or flags before any step
 * byte is read; input that fails gives nullopt, never a count of zero.
 */
#include "native-core/devices/walking_pad/measurement.hpp"

#include <cstddef>

namespace corvane::walking_pad::measurement {

std::optional<std::uint32_t> parse_steps(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 19 || bytes[0] != 0xF8 || bytes[1] != 0xA2 || bytes[18] != 0xFD) {
    return std::nullopt;
  }
  std::uint8_t sum = 0;
  // The sum wraps at 8 bits and leaves out byte 0: 0xA2 + 0x01 + 0x2C = 0xCF for a count of 300 in
  // an otherwise zero frame.
  for (std::size_t i = 1; i <= 16; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  if (sum != bytes[17]) return std::nullopt;
  return (std::uint32_t{bytes[11]} << 16) | (std::uint32_t{bytes[12]} << 8) | bytes[13];
}

std::optional<std::uint16_t> parse_ftms_steps(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::uint16_t flags = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  if (!(flags & (1u << 13)) || (flags & (1u << 14)) || (flags & (1u << 15))) return std::nullopt;

  // Field sizes announced by flag bits 1 to 12; bit 0 works the other way round (clear means
  // the instantaneous speed is present).
  constexpr std::size_t kSizes[13] = {2, 2, 3, 4, 4, 1, 1, 5, 1, 1, 2, 2, 4};
  std::size_t offset = 2;
  if (!(flags & 1u)) offset += kSizes[0];
  for (unsigned bit = 1; bit <= 12; ++bit) {
    if (flags & (1u << bit)) offset += kSizes[bit];
  }
  // Flags 0x2000 give offset 2 + 2 = 4, so exactly 7 bytes are required; the count is the block's
  // first two bytes, low byte first.
  if (bytes.size() != offset + 3) return std::nullopt;
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace corvane::walking_pad::measurement
