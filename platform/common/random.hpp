// Secure random bytes and version-4 UUIDs from the system's secure source (libsodium).
// There is no weaker fallback: when the source is unavailable the call fails.
//
//   auto bytes = corvane::common::random_bytes(32);     // expected<vector<uint8_t>, string>
//   std::array<std::uint8_t, 16> raw;
//   if (auto ok = corvane::common::fill_random(raw); !ok) return std::unexpected(ok.error());
//   auto id = corvane::common::uuid_v4();               // "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvane::common {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count);
// A uniformly random integer below `upper_bound` (0 when upper_bound is 0 or 1).
std::expected<std::uint32_t, std::string> random_below(std::uint32_t upper_bound);

// An RFC 4122 version-4 UUID in lower-case 8-4-4-4-12 form (36 characters).
std::expected<std::string, std::string> uuid_v4();
// The same formatting for 16 given bytes (the version and variant bits are set here).
std::string format_uuid_v4(std::span<const std::uint8_t, 16> bytes);

}  // namespace corvane::common
