#pragma once
// The account as every other part of the companion sees it: plain values, copied out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/auth/cookies.hpp"

namespace corvane::auth {

// A change of the account, carrying no data: whoever hears it reads a fresh snapshot.
struct Changed {
  bool operator==(const Changed&) const = default;
};

struct AccountUser {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> puuid;  // the linked game account, when there is one

  AccountUser clone() const { return *this; }
  bool operator==(const AccountUser&) const = default;
};

enum class AccountStatus : std::uint8_t {
  Restoring,
  SignedOut,
  Authenticated,
  OauthPending,
  OtpSent,
  Offline,
  Error,
};

// The status as it is named where it leaves the account code: "restoring", "signed_out",
// "authenticated", "oauth_pending", "otp_sent", "offline" or "error".
constexpr std::string_view status_name(AccountStatus status) {
  switch (status) {
    case AccountStatus::Restoring:
      return "restoring";
    case AccountStatus::SignedOut:
      return "signed_out";
    case AccountStatus::Authenticated:
      return "authenticated";
    case AccountStatus::OauthPending:
      return "oauth_pending";
    case AccountStatus::OtpSent:
      return "otp_sent";
    case AccountStatus::Offline:
      return "offline";
    case AccountStatus::Error:
      return "error";
  }
  return {};
}

// The browser sign-in providers, numbered as the host's actions number them.
enum class SignInProvider : std::uint8_t { Google = 0, Riot = 1, Apple = 2 };

struct AccountSnapshot {
  AccountStatus status = AccountStatus::SignedOut;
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
        snapshot.status == AccountStatus::Authenticated};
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

// A saved session that can be used: its credential gives a header and it has not expired.
bool session_valid(const SavedSession& saved, std::int64_t now);
AccountSnapshot session_snapshot(const SavedSession& saved, AccountStatus status,
                                 std::optional<std::string> message);

}  // namespace corvane::auth
