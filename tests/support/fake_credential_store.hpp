// An in-memory credential store for tests, with failures scripted per operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/desktop/credential_store.hpp"

namespace corvane::desktop {

// An in-memory store for tests, with failures that can be scripted per operation.
class FakeCredentialStore final : public CredentialStore {
 public:
  struct Item {
    std::string secret;
    std::string label;
  };
  struct Failures {
    std::optional<CredentialError> open;  // entry() fails
    std::optional<CredentialError> get;
    std::optional<CredentialError> set;
    std::optional<CredentialError> remove;
    std::optional<int32_t> label;  // set_label answers this status instead of working
  };

  std::expected<std::unique_ptr<CredentialEntry>, CredentialError> entry(
      std::string service, std::string account) override;
  int32_t set_label(std::string_view service, std::string_view account,
                    std::string_view label) override;

  // Test access, all under the store's own lock.
  void put(const std::string& service, const std::string& account, Item item);
  std::optional<Item> item(const std::string& service, const std::string& account) const;
  void fail(Failures failures);
  int label_writes() const;

 private:
  friend class FakeEntry;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Item> items_;
  Failures failures_;
  int label_writes_ = 0;
};

// A store handle forwarding to a shared fake, for code that opens a fresh store per operation.
std::unique_ptr<CredentialStore> share(std::shared_ptr<FakeCredentialStore> fake);

}  // namespace corvane::desktop
