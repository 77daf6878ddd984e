#pragma once
// The account actor's only way to the outside: backend requests, the saved session in the
// credential store, and whether the backend offers desktop sign-in. `NativeIo` forwards to the
// real transport and store, or, with input and output switched off, answers at once without
// touching either. Tests give the actor a scripted port of their own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "native-core/auth/account_state.hpp"
#include "native-core/auth/transport.hpp"
#include "native-core/auth/vault.hpp"
#include "native-core/backend/backend.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::auth {

template <class T>
using IoResult = std::expected<T, std::string>;

class AuthIo {
 public:
  virtual ~AuthIo() = default;
  // `credential` is a complete Authorization or Cookie header value; `body` compact JSON.
  virtual runtime::Task<IoResult<transport::Response>> request(
      transport::Route route, std::optional<std::string> credential,
      std::optional<std::string> body) = 0;
  // The saved session; nullopt when there is none.
  virtual runtime::Task<IoResult<std::optional<SavedSession>>> read() = 0;
  virtual runtime::Task<IoResult<void>> write(SavedSession session) = 0;
  virtual runtime::Task<IoResult<void>> clear() = 0;
  // The backend configuration's desktop sign-in record; nullopt when it has none.
  virtual runtime::Task<IoResult<std::optional<backend::DesktopAuth>>> readiness() = 0;
};

inline constexpr std::string_view kNetworkDisabled =
    "Network access is disabled for this native host.";
inline constexpr std::string_view kStorageDisabled =
    "Credential storage is disabled for this native host.";

class NativeIo final : public AuthIo {
 public:
  // The product's port: the shared API client and the desktop's credential store.
  NativeIo(bool enabled, std::uint8_t vault_variant);
  // The same over another client and store (tests reach a loopback backend and a private
  // keyring this way). A null client means the shared one.
  NativeIo(bool enabled, std::uint8_t vault_variant, std::shared_ptr<const http::Client> client,
           vault::StoreOpener store);

  runtime::Task<IoResult<transport::Response>> request(transport::Route route,
                                                       std::optional<std::string> credential,
                                                       std::optional<std::string> body) override;
  runtime::Task<IoResult<std::optional<SavedSession>>> read() override;
  runtime::Task<IoResult<void>> write(SavedSession session) override;
  runtime::Task<IoResult<void>> clear() override;
  runtime::Task<IoResult<std::optional<backend::DesktopAuth>>> readiness() override;

  bool enabled() const { return enabled_; }
  std::uint8_t vault_variant() const { return vault_variant_; }

 private:
  bool enabled_;
  std::uint8_t vault_variant_;
  std::shared_ptr<const http::Client> client_;
  vault::StoreOpener store_;
};

namespace vault {

// The store work of read, write and clear as one task on the runtime's blocking pool each;
// "The OS vault task failed." when that task does not complete.
runtime::Task<std::expected<std::optional<SavedSession>, std::string>> read(StoreOpener open,
                                                                            std::uint8_t variant);
runtime::Task<std::expected<void, std::string>> write(StoreOpener open, SavedSession session,
                                                      std::uint8_t variant);
runtime::Task<std::expected<void, std::string>> clear(StoreOpener open, std::uint8_t variant);

}  // namespace vault

}  // namespace corvane::auth
