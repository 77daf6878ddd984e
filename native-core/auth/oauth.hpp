#pragma once
// One browser sign-in attempt: the PKCE verifier and challenge, the anti-forgery state, the
// sign-in page URL, and the checks on what comes back (a callback URL or a typed code).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "native-core/auth/account_state.hpp"
#include "platform/common/clock.hpp"

namespace corvane::auth::oauth {

inline constexpr std::string_view kCallbackPrefix =
    "rid.eradovaruriror.ozodizu://auth/callback#token=";
inline constexpr std::chrono::seconds kLifetime{300};

// The provider as the sign-in page names it: "google", "riot" or "apple"; empty for a number
// that names none.
std::string_view provider_name(SignInProvider provider);

// The S256 challenge of a verifier: base64url (no padding) of its SHA-256.
std::string challenge(std::string_view verifier);

class Attempt {
 public:
  // Draws the verifier and the state from the secure random source; fails when it is
  // unavailable (there is no weaker fallback).
  static std::expected<Attempt, std::string> create(std::uint64_t attempt, common::MonoInstant now);

  // The sign-in page of `provider` on `api_origin`.
  std::string url(SignInProvider provider, std::string_view api_origin) const;

  // A typed code: the 32 letters and digits, unchanged.
  std::expected<std::string, std::string> manual(std::string_view code, std::uint64_t attempt,
                                                 common::MonoInstant now) const;
  // A callback URL: the code it carries.
  std::expected<std::string, std::string> callback(std::string_view url, std::uint64_t attempt,
                                                   common::MonoInstant now) const;

  bool current(std::uint64_t attempt, common::MonoInstant now) const {
    return attempt == attempt_ && now < deadline_;
  }

  const std::string& state() const { return state_; }
  const std::string& verifier() const { return verifier_; }
  std::uint64_t attempt() const { return attempt_; }
  common::MonoInstant deadline() const { return deadline_; }

 private:
  Attempt(std::string state, std::string verifier, common::MonoInstant deadline,
          std::uint64_t attempt)
      : state_(std::move(state)),
        verifier_(std::move(verifier)),
        deadline_(deadline),
        attempt_(attempt) {}

  std::string state_;
  std::string verifier_;
  common::MonoInstant deadline_;
  std::uint64_t attempt_ = 0;
};

}  // namespace corvane::auth::oauth
