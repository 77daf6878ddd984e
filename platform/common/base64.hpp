// Base64 of RFC 4648, strict.
//
//   std::string s = corvane::common::base64_encode(bytes, Base64Variant::kStandard);
//   auto raw = corvane::common::base64_decode(text, Base64Variant::kUrlSafeNoPad);
//   if (!raw) ...  // optional<vector<uint8_t>>: refused input
//
// Decoding refuses white space, characters of the other alphabet, non-zero trailing bits and any
// text after the data. Padded variants require exactly the right number of "=" (none when the
// length is a multiple of 4); unpadded variants refuse "=" altogether.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

enum class Base64Variant {
  kStandard,       // A-Z a-z 0-9 + /, padded with "="
  kStandardNoPad,  // A-Z a-z 0-9 + /, no padding
  kUrlSafe,        // A-Z a-z 0-9 - _, padded with "="
  kUrlSafeNoPad,   // A-Z a-z 0-9 - _, no padding
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant);
std::string base64_encode(std::string_view bytes, Base64Variant variant);

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Variant variant);

}  // namespace corvane::common
