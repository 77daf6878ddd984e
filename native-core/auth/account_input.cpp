// What the user types into the account service, checked and normalised.
#include "native-core/auth/account_input.hpp"

#include "platform/common/unicode.hpp"

namespace corvane::auth {

std::expected<std::string, std::string> normalize_email(std::string_view input) {
  std::string email = common::unicode::to_lower(common::unicode::trim(input));
  bool ok = !email.empty() && email.size() <= 254 && email.find('@') != std::string::npos;
  // Goes by unsigned byte, so the bytes of letters such as "é" in UTF-8, which are 0x80 and above,
  // pass; as signed chars they could be negative and count as control characters.
  for (unsigned char c : email) {
    if (c <= 0x20 || c == 0x7F) ok = false;
  }
  if (!ok) return std::unexpected(std::string("Enter a valid email address."));
  return email;
}

std::expected<std::string, std::string> normalize_feedback(std::string_view input) {
  std::string_view message = common::unicode::trim(input);
  if (message.empty()) {
    return std::unexpected(std::string("Write a message before sending feedback."));
  }
  // Counted in UTF-16 units, not bytes: an emoji of two units counts twice, so 1,000 of them fit
  // and 1,001 make 2,002 and are refused.
  if (common::unicode::utf16_length(message) > 2000) {
    return std::unexpected(std::string("Feedback must be 2,000 characters or fewer."));
  }
  return std::string(message);
}

}  // namespace corvane::auth
