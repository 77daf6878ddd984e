/*
 * Draws random bytes, bounded integers and version-4 UUIDs from libsodium, and hands failure back
 * as an error string instead of throwing it. Byte output goes through fill_random, which checks
 * that the library is ready before drawing; random_bytes and uuid_v4 pass its error on unchanged.
 */
#include "platform/common/random.hpp"

#include <sodium.h>

#include <array>

#include "platform/common/detail/sodium.hpp"
#include "platform/common/hex.hpp"

namespace corvane::common {
namespace {

constexpr char kUnavailable[] = "The system's secure random source is unavailable.";

}  // namespace

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  if (!detail::sodium_ready()) return std::unexpected(std::string(kUnavailable));
  randombytes_buf(out.data(), out.size());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (auto ok = fill_random(out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::uint32_t, std::string> random_below(std::uint32_t upper_bound) {
  if (!detail::sodium_ready()) return std::unexpected(std::string(kUnavailable));
  return randombytes_uniform(upper_bound);
}

std::string format_uuid_v4(std::span<const std::uint8_t, 16> bytes) {
  std::array<std::uint8_t, 16> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // Keeps the low four bits and sets the high four to the version, so 0xff becomes 0x4f.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Forces the top two bits to binary 10, the variant: 0xff becomes 0xbf, and the digit is 8, 9, a
  // or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hex_lower(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

std::expected<std::string, std::string> uuid_v4() {
  std::array<std::uint8_t, 16> b;
  if (auto ok = fill_random(b); !ok) return std::unexpected(ok.error());
  return format_uuid_v4(b);
}

}  // namespace corvane::common
