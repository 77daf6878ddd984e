// Lower-case hexadecimal, two digits a byte.
//
//   std::string id = corvane::common::hex_lower(bytes);           // "00ff10..."
//   auto back = corvane::common::parse_hex(id);                   // optional<vector<uint8_t>>
//
// parse_hex accepts both cases but nothing else: no prefix, no spaces, an even length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// True when the text is made only of the digits 0-9 and a-f.
bool is_hex_lower(std::string_view text);

}  // namespace corvane::common
