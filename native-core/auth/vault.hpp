#pragma once
// The saved session's one home: a single item in the user's credential store, holding the
// session as compact JSON of at most 2,500 bytes, with a display name the user recognises.
// There is no other copy and no plaintext fallback.
//
// The *_blocking functions do the store work on the calling thread (the store may prompt the
// user); the account service runs them on the runtime's blocking pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/auth/account_state.hpp"
#include "platform/common/json.hpp"
#include "platform/desktop/credential_store.hpp"

namespace corvane::auth::vault {

inline constexpr std::size_t kMaxBytes = 2500;
inline constexpr std::string_view kAccount = "production-betterauth-session";
// A store task that did not complete: it failed, or the runtime's shutdown stopped its call.
inline constexpr std::string_view kTaskFailed = "The OS vault task failed.";

struct Variant {
  std::string_view service;
  std::string_view label;
};
// Variant 0 is the installed identity's and the only one in use.
Variant variant(std::uint8_t number);

using StoreOpener = std::function<
    std::expected<std::unique_ptr<desktop::CredentialStore>, desktop::CredentialError>()>;
// The desktop's real credential store.
StoreOpener system_store();

std::expected<std::optional<SavedSession>, std::string> read_blocking(const StoreOpener& open,
                                                                      std::uint8_t variant);
std::expected<void, std::string> write_blocking(const StoreOpener& open,
                                                const SavedSession& session, std::uint8_t variant);
std::expected<void, std::string> clear_blocking(const StoreOpener& open, std::uint8_t variant);

// Writes "Session was saved, but its credential display name could not be updated." to
// standard error.
void warn_about_metadata_after_save();

// JSON forms. `to_json` is compact with keys in the stored order; the readers ignore unknown
// keys and refuse missing, duplicated or mistyped ones.
std::string to_json(const SavedSession& session);
std::optional<SavedSession> parse_saved_session(std::string_view text);
void write_user(common::json::Writer& out, const AccountUser& user);
std::optional<AccountUser> read_user(const common::json::Value& value);
std::optional<cookies::SessionCredential> read_credential(const common::json::Value& value);

}  // namespace corvane::auth::vault
