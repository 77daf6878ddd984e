/*
 * Tells whether the typed text is good enough to ask for an e-mail code or to submit as a recovery
 * code, using the ui_text helpers for white space.
 */
#include "native-ui/presentation.hpp"

#include "native-ui/white_space.hpp"

namespace corvane::presentation {

bool can_send_email_otp(const model::AccountModel& account, std::string_view text) {
  if (!account.email_code_enabled || account.busy) return false;
  const std::string_view address = ui_text::trim_white_space(text);
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = address.substr(at + 1);
  // "a@bc" fails for want of a dot and "a@.b.c" for starting with one, while "a@b..c" passes
  // because the parts between dots are not examined.
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.starts_with('.')) {
    return false;
  }
  return !address.ends_with('.') && !ui_text::contains_white_space(address);
}

bool valid_recovery_code(std::string_view text) {
  const std::string_view code = ui_text::trim_white_space(text);
  // Counted in bytes, so a two-byte letter uses up two of the 32.
  if (code.size() != 32) return false;
  for (char c : code) {
    const bool alphanumeric =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric) return false;
  }
  return true;
}

}  // namespace corvane::presentation
