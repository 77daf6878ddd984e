// The saved session's validity, and the snapshot that shows it.
#include "native-core/auth/account_state.hpp"

#include "native-core/auth/rfc3339.hpp"

namespace corvane::auth {

bool session_valid(const SavedSession& saved, std::int64_t now) {
  return saved.cookie.header(now).has_value() && future_expiry(saved.expires_at, now);
}

AccountSnapshot session_snapshot(const SavedSession& saved, AccountStatus status,
                                 std::optional<std::string> message) {
  return AccountSnapshot{status, saved.user, saved.expires_at, std::move(message)};
}

}  // namespace corvane::auth
