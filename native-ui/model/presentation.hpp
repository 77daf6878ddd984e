// Checks that decide whether the sign-in screens enable their controls.
#pragma once

#include <string_view>

#include "native-ui/model/model.hpp"

namespace corvane::presentation {

// True when the backend offers e-mail codes, no account operation is pending,
// and the trimmed text looks enough like an address to send a code to: a first
// "@" that is not the first character, a non-empty part after it that holds a
// "." but does not start with one, no trailing "." and no white space.
bool can_send_email_otp(const model::AccountModel& account, std::string_view text);

// True when the trimmed text is exactly 32 ASCII letters and digits.
bool valid_recovery_code(std::string_view text);

}  // namespace corvane::presentation
