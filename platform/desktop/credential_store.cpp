#include "platform/desktop/credential_store.hpp"

#include <libsecret/secret.h>

namespace corvane::desktop {
namespace {

// Items are found by their attributes alone, so items written by other tools with the same
// service and account (secret-tool, an earlier build) are the same item.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
};

CredentialError classify(const GError* error) {
  if (error == nullptr) return CredentialError::Failed;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return CredentialError::Locked;
  }
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    return CredentialError::NotFound;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED)) {
    return CredentialError::Denied;
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
    return CredentialError::Unavailable;
  }
  return CredentialError::Failed;
}

int32_t status_of(CredentialError error) {
  switch (error) {
    case CredentialError::NotFound:
      return kStatusItemNotFound;
    case CredentialError::Denied:
      return kStatusAuthFailed;
    default:
      return kStatusFailed;
  }
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::expected<std::string, CredentialError> get_password() override {
    ErrorGuard guard;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &guard.error, "service", service_.c_str(),
                                    "account", account_.c_str(), nullptr);
    if (guard.error != nullptr) return std::unexpected(classify(guard.error));
    if (secret == nullptr) return std::unexpected(CredentialError::NotFound);
    std::string text(secret);
    secret_password_free(secret);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return std::unexpected(CredentialError::Failed);
    }
    return text;
  }

  std::expected<void, CredentialError> set_password(std::string_view secret,
                                                    std::string_view label) override {
    const std::string text(secret);
    const std::string name(label);
    ErrorGuard guard;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), text.c_str(), nullptr, &guard.error,
        "service", service_.c_str(), "account", account_.c_str(), nullptr);
    if (!stored) return std::unexpected(classify(guard.error));
    return {};
  }

  std::expected<void, CredentialError> delete_credential() override {
    ErrorGuard guard;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &guard.error, "service", service_.c_str(),
                                   "account", account_.c_str(), nullptr);
    if (guard.error != nullptr) return std::unexpected(classify(guard.error));
    if (!removed) return std::unexpected(CredentialError::NotFound);
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  std::expected<std::unique_ptr<CredentialEntry>, CredentialError> entry(
      std::string service, std::string account) override {
    return std::make_unique<SecretServiceEntry>(std::move(service), std::move(account));
  }

  int32_t set_label(std::string_view service, std::string_view account,
                    std::string_view label) override {
    const std::string svc(service), acct(account), wanted(label);
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", svc.c_str(), "account", acct.c_str(), nullptr);
    ErrorGuard guard;
    GList* items = secret_service_search_sync(service_, schema(), attributes, SECRET_SEARCH_ALL,
                                              nullptr, &guard.error);
    g_hash_table_unref(attributes);
    if (guard.error != nullptr) return status_of(classify(guard.error));
    if (items == nullptr) return kStatusItemNotFound;

    int32_t status = kStatusOk;
    gchar* first_label = secret_item_get_label(SECRET_ITEM(items->data));
    const bool equal = first_label != nullptr && wanted == first_label;
    g_free(first_label);
    if (!equal) {
      for (GList* node = items; node != nullptr; node = node->next) {
        ErrorGuard update;
        if (!secret_item_set_label_sync(SECRET_ITEM(node->data), wanted.c_str(), nullptr,
                                        &update.error)) {
          status = status_of(classify(update.error));
          break;
        }
      }
    }
    g_list_free_full(items, g_object_unref);
    return status;
  }

 private:
  SecretService* service_;
};

}  // namespace

std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_credential_store() {
  ErrorGuard guard;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &guard.error);
  if (service == nullptr) return std::unexpected(CredentialError::Unavailable);
  return std::make_unique<SecretServiceStore>(service);
}

}  // namespace corvane::desktop
