#pragma once
// RFC 3339 times, as the backend sends expiry times.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::auth {

// An RFC 3339 time in whole Unix seconds (fractions dropped).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// True when `text` is an RFC 3339 time strictly later than `now` (Unix seconds).
bool future_expiry(std::string_view text, std::int64_t now);

}  // namespace corvane::auth
