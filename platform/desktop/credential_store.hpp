#pragma once
// The user's credential store: one secret per (service, account), with a display label.
//
//   auto store = desktop::open_credential_store();  // Secret Service on Linux
//   if (!store) ...;                                // store.error() says why
//   auto entry = (*store)->entry("svc", "acct");
//   entry->set_password(json, "Label");             // creates or replaces
//   auto secret = entry->get_password();            // CredentialError::NotFound when absent
//   (*store)->set_label("svc", "acct", "Label");    // keychain-style status
//
// Every call blocks (the system may ask the user to unlock), so run them on the blocking pool;
// there a call ends at once when the runtime shuts down (runtime::shutdown_token()), failing
// with CredentialError::Stopped or kStatusStopped. Once the process's end has begun
// (common::process_end), a call fails so at once, without loading or using GLib.
// Secrets never appear in the errors.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::desktop {

enum class CredentialError {
  NotFound,     // no item for (service, account)
  Denied,       // the user or the system refused access
  Locked,       // the store is locked and was not unlocked
  Unavailable,  // no store can be reached
  Failed,       // anything else, including a secret that is not UTF-8
  Stopped,      // the runtime's shutdown ended the call before the store answered
};

// Keychain-style statuses for label updates; callers compare against these.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusItemNotFound = -25300;
inline constexpr int32_t kStatusAuthFailed = -25293;
inline constexpr int32_t kStatusUserCanceled = -128;
inline constexpr int32_t kStatusFailed = -25291;  // the store is not available or refused the call
// Not a keychain status: the runtime's shutdown ended the call (CredentialError::Stopped).
inline constexpr int32_t kStatusStopped = INT32_MIN;

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual std::expected<std::string, CredentialError> get_password() = 0;
  // Creates the item or replaces its secret; `label` is its display name.
  virtual std::expected<void, CredentialError> set_password(std::string_view secret,
                                                            std::string_view label) = 0;
  // Removes the item; NotFound when there was none.
  virtual std::expected<void, CredentialError> delete_credential() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::unique_ptr<CredentialEntry>, CredentialError> entry(
      std::string service, std::string account) = 0;
  // Gives the item for (service, account) the display name `label`. Does not write when the
  // label is already equal. kStatusItemNotFound when there is no such item.
  virtual int32_t set_label(std::string_view service, std::string_view account,
                            std::string_view label) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet) over D-Bus.
std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_credential_store();

}  // namespace corvane::desktop
