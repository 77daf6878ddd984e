#pragma once
// What the user types into the account service, checked and normalised before it is sent: the
// result, or the sentence that tells the user what to change.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::auth {

// Trimmed and lower-cased; at most 254 bytes, one "@" at least, no spaces or control characters.
std::expected<std::string, std::string> normalize_email(std::string_view text);
// Trimmed; not empty and at most 2,000 UTF-16 units.
std::expected<std::string, std::string> normalize_feedback(std::string_view text);

}  // namespace corvane::auth
