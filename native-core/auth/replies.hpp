#pragma once
// The small JSON answers of the sign-in routes. Unknown keys are ignored; a required key that
// is missing, given twice or of the wrong type makes the whole body unreadable (nullopt or an
// absent result). The account actor words its own messages.

#include <optional>
#include <string>
#include <string_view>

#include "native-core/auth/account_state.hpp"

namespace corvane::auth {

struct SessionMetadata {
  std::string expires_at;  // "expiresAt", RFC 3339
  bool operator==(const SessionMetadata&) const = default;
};

struct SessionWire {
  SessionMetadata session;
  AccountUser user;
  bool operator==(const SessionWire&) const = default;
};

struct SignInAcknowledgement {
  std::string token;
};

struct OtpAcknowledgement {
  bool success = false;
};

// The get-session body: JSON null is "no session" (an engaged optional holding nullopt).
std::optional<std::optional<SessionWire>> read_session_wire(std::string_view body);
std::optional<SignInAcknowledgement> read_sign_in_acknowledgement(std::string_view body);
std::optional<OtpAcknowledgement> read_otp_acknowledgement(std::string_view body);

}  // namespace corvane::auth
