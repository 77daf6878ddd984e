#pragma once
// The account as every other part of the companion sees it: plain values, copied out.

#include <cstdint>
#include <optional>
#include <string>

#include "native-core/auth/cookies.hpp"

namespace corvane::auth {

struct AccountUser {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> puuid;  // the linked game account, when there is one

  AccountUser clone() const { return *this; }
  bool operator==(const AccountUser&) const = default;
};

namespace status {
inline constexpr std::string_view kRestoring = "restoring";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kAuthenticated = "authenticated";
inline constexpr std::string_view kOauthPending = "oauth_pending";
inline constexpr std::string_view kOtpSent = "otp_sent";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kError = "error";
}  // namespace status

struct AccountSnapshot {
  std::string status{status::kSignedOut};
  std::optional<AccountUser> user;
  std::optional<std::string> expires_at;  // RFC 3339, as the backend sent it
  std::optional<std::string> message;     // a user-facing sentence shown with the status

  static AccountSnapshot signed_out() { return AccountSnapshot{}; }
  AccountSnapshot clone() const { return *this; }
  bool operator==(const AccountSnapshot&) const = default;
};

// Publishing a snapshot that is the same as the current one sends no change signal.
inline bool same_account_snapshot(const AccountSnapshot& a, const AccountSnapshot& b) {
  return a == b;
}

// What recognition results, uploads and workout pages are tied to.
struct ClassificationScope {
  std::optional<std::string> user;  // the snapshot's user id, whatever the status
  std::uint64_t epoch = 0;
  bool authenticated = false;

  static ClassificationScope of(const AccountSnapshot& snapshot, std::uint64_t epoch) {
    return ClassificationScope{
        snapshot.user ? std::optional<std::string>(snapshot.user->id) : std::nullopt, epoch,
        snapshot.status == status::kAuthenticated};
  }
  bool eq(const ClassificationScope& other) const { return *this == other; }
  bool operator==(const ClassificationScope&) const = default;
};

// The signed-in session kept in the credential store.
struct SavedSession {
  cookies::SessionCredential cookie;
  AccountUser user;
  std::string expires_at;  // RFC 3339, as the backend sent it

  bool operator==(const SavedSession&) const = default;
};

}  // namespace corvane::auth
