/*
 * Decides from the typed text, and for e-mail codes from the account state too, whether a sign-in
 * action may go ahead. Both checks trim the text first and keep no state between calls.
 */
#include "native-ui/model/presentation.hpp"

#include "platform/common/unicode.hpp"

namespace corvane::presentation {
namespace {

namespace unicode = common::unicode;

// Decodes one scalar at a time, so white space of several bytes is found too. Invalid bytes are
// stepped over and do not count as white space.
bool contains_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Decoded decoded = unicode::decode_at(text, at);
    if (decoded.valid && unicode::is_white_space(decoded.scalar)) return true;
    at += decoded.length;
  }
  return false;
}

}  // namespace

bool can_send_email_otp(const model::AccountModel& account, std::string_view text) {
  if (!account.email_code_enabled || account.busy) return false;
  const std::string_view address = unicode::trim(text);
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  // For "a@" the start equals the size, which substr accepts, giving an empty domain.
  const std::string_view domain = address.substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.starts_with('.')) {
    return false;
  }
  return !address.ends_with('.') && !contains_white_space(address);
}

bool valid_recovery_code(std::string_view text) {
  const std::string_view code = unicode::trim(text);
  // The size counts bytes, which equals characters only because the loop below admits nothing but
  // ASCII.
  if (code.size() != 32) return false;
  for (char c : code) {
    const bool alphanumeric =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric) return false;
  }
  return true;
}

}  // namespace corvane::presentation
