/*
 * Keeps credentials in one map keyed by service and account, guarded by the store's mutex. An
 * opened entry holds no credential: it carries its key and a reference to the store, and each of
 * its calls goes back to the map under that mutex. An operation with a scripted failure answers it
 * before touching the map, and the failure stays in force until fail() is called again.
 */
#include "tests/support/fake_credential_store.hpp"

namespace corvane::desktop {

class FakeEntry final : public CredentialEntry {
 public:
  // The entry refers to the store without owning it, so the store must outlive it.
  FakeEntry(FakeCredentialStore& store, std::pair<std::string, std::string> key)
      : store_(store), key_(std::move(key)) {}

  std::expected<std::string, CredentialError> get_password() override {
    std::lock_guard lock(store_.mutex_);
    if (store_.failures_.get) return std::unexpected(*store_.failures_.get);
    auto it = store_.items_.find(key_);
    if (it == store_.items_.end()) return std::unexpected(CredentialError::NotFound);
    return it->second.secret;
  }

  std::expected<void, CredentialError> set_password(std::string_view secret,
                                                    std::string_view label) override {
    std::lock_guard lock(store_.mutex_);
    // Checked before the map's operator[], which would create an empty item: a scripted failure
    // leaves the map as it was.
    if (store_.failures_.set) return std::unexpected(*store_.failures_.set);
    auto& item = store_.items_[key_];
    item.secret = std::string(secret);
    item.label = std::string(label);
    return {};
  }

  std::expected<void, CredentialError> delete_credential() override {
    std::lock_guard lock(store_.mutex_);
    if (store_.failures_.remove) return std::unexpected(*store_.failures_.remove);
    // erase() returns how many items it removed, so deleting a second time answers NotFound.
    if (store_.items_.erase(key_) == 0) return std::unexpected(CredentialError::NotFound);
    return {};
  }

 private:
  FakeCredentialStore& store_;
  std::pair<std::string, std::string> key_;
};

std::expected<std::unique_ptr<CredentialEntry>, CredentialError> FakeCredentialStore::entry(
    std::string service, std::string account) {
  std::lock_guard lock(mutex_);
  if (failures_.open) return std::unexpected(*failures_.open);
  // Opening adds nothing to the map; reading an entry for an unknown key answers NotFound until a
  // password is set.
  return std::make_unique<FakeEntry>(*this, std::make_pair(std::move(service), std::move(account)));
}

int32_t FakeCredentialStore::set_label(std::string_view service, std::string_view account,
                                       std::string_view label) {
  std::lock_guard lock(mutex_);
  if (failures_.label) return *failures_.label;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return kStatusItemNotFound;
  // Only a label that differs counts as a write: on an item labelled "a", setting "b" twice raises
  // the count by one.
  if (it->second.label != label) {
    it->second.label = std::string(label);
    ++label_writes_;
  }
  return kStatusOk;
}

void FakeCredentialStore::put(const std::string& service, const std::string& account, Item item) {
  std::lock_guard lock(mutex_);
  // Replaces any item under the key, whatever failures are scripted, and leaves the label count
  // alone.
  items_[{service, account}] = std::move(item);
}

std::optional<FakeCredentialStore::Item> FakeCredentialStore::item(
    const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::fail(Failures failures) {
  std::lock_guard lock(mutex_);
  // The whole set is replaced, so a field left empty ends that operation's earlier failure.
  failures_ = failures;
}

int FakeCredentialStore::label_writes() const {
  std::lock_guard lock(mutex_);
  return label_writes_;
}

// Each handle shares ownership of the fake, so items outlast a handle while another owner remains.
// Entries refer to the fake itself, not to the handle that opened them.
std::unique_ptr<CredentialStore> share(std::shared_ptr<FakeCredentialStore> fake) {
  class Shared final : public CredentialStore {
   public:
    explicit Shared(std::shared_ptr<FakeCredentialStore> fake) : fake_(std::move(fake)) {}
    std::expected<std::unique_ptr<CredentialEntry>, CredentialError> entry(
        std::string service, std::string account) override {
      return fake_->entry(std::move(service), std::move(account));
    }
    int32_t set_label(std::string_view service, std::string_view account,
                      std::string_view label) override {
      return fake_->set_label(service, account, label);
    }

   private:
    std::shared_ptr<FakeCredentialStore> fake_;
  };
  return std::make_unique<Shared>(std::move(fake));
}

}  // namespace corvane::desktop
