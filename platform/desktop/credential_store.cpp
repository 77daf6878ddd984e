/*
 * Reaches the desktop's keyring through libsecret functions looked up at run time.
 * open_credential_store checks that the process is not ending, loads the library, then connects;
 * the store and its entries make their later calls through the same function table. Each keyring
 * call checks the process's end before it touches GLib, hands a ShutdownStop and an ErrorGuard to
 * one blocking libsecret call, and tests for a stop before it classifies the error, so a call
 * ended by the shutdown is not reported as a refusal.
 */
#include "platform/desktop/credential_store.hpp"

#include <libsecret/secret.h>

#include <stop_token>

#include "platform/common/log.hpp"
#include "platform/common/process_end.hpp"
#include "platform/common/shared_library.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::desktop {
namespace {

// libsecret, and GLib's GIO and GObject under it, are loaded by the first use of the store:
// linked, they would be loaded and relocated before the first window, for a store the
// companion reads once the account is restored.
struct Secret {
  decltype(&::secret_service_get_sync) service_get_sync = nullptr;
  decltype(&::secret_service_search_sync) service_search_sync = nullptr;
  decltype(&::secret_password_lookup_sync) password_lookup_sync = nullptr;
  decltype(&::secret_password_store_sync) password_store_sync = nullptr;
  decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&::secret_password_free) password_free = nullptr;
  decltype(&::secret_attributes_build) attributes_build = nullptr;
  decltype(&::secret_item_get_label) item_get_label = nullptr;
  decltype(&::secret_item_set_label_sync) item_set_label_sync = nullptr;
  // GLib assigns error domains their numbers at run time, so classify asks these functions instead
  // of comparing with constants.
  decltype(&::secret_error_get_quark) error_quark = nullptr;
  decltype(&::g_io_error_quark) io_error_quark = nullptr;
  decltype(&::g_dbus_error_quark) dbus_error_quark = nullptr;
  decltype(&::g_error_matches) error_matches = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_utf8_validate) utf8_validate = nullptr;
  decltype(&::g_free) free = nullptr;
  decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&::g_list_free_full) list_free_full = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_cancellable_new) cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&::g_cancellable_is_cancelled) cancellable_is_cancelled = nullptr;
};

// Fills the table from one handle. The GLib, GIO and GObject functions are looked up through it
// too, as libsecret brings those libraries in as dependencies.
std::expected<Secret, std::string> load_secret() {
  auto lib = common::SharedLibrary::open("libsecret-1.so.0");
  if (!lib) return std::unexpected(std::move(lib.error()));
  Secret t;
  lib->bind(t.service_get_sync, "secret_service_get_sync");
  lib->bind(t.service_search_sync, "secret_service_search_sync");
  lib->bind(t.password_lookup_sync, "secret_password_lookup_sync");
  lib->bind(t.password_store_sync, "secret_password_store_sync");
  lib->bind(t.password_clear_sync, "secret_password_clear_sync");
  lib->bind(t.password_free, "secret_password_free");
  lib->bind(t.attributes_build, "secret_attributes_build");
  lib->bind(t.item_get_label, "secret_item_get_label");
  lib->bind(t.item_set_label_sync, "secret_item_set_label_sync");
  lib->bind(t.error_quark, "secret_error_get_quark");
  lib->bind(t.io_error_quark, "g_io_error_quark");
  lib->bind(t.dbus_error_quark, "g_dbus_error_quark");
  lib->bind(t.error_matches, "g_error_matches");
  lib->bind(t.error_free, "g_error_free");
  lib->bind(t.utf8_validate, "g_utf8_validate");
  lib->bind(t.free, "g_free");
  lib->bind(t.hash_table_unref, "g_hash_table_unref");
  lib->bind(t.list_free_full, "g_list_free_full");
  lib->bind(t.object_unref, "g_object_unref");
  lib->bind(t.cancellable_new, "g_cancellable_new");
  lib->bind(t.cancellable_cancel, "g_cancellable_cancel");
  lib->bind(t.cancellable_is_cancelled, "g_cancellable_is_cancelled");
  // A failed lookup discards the whole table: callers get all of it or an error.
  if (auto bound = lib->bound(); !bound) return std::unexpected(std::move(bound.error()));
  return t;
}

// The loaded library; a failure to load is logged once and makes the store unavailable.
const Secret* secret() {
  // A local static is initialized once even when several threads arrive together. A failure is
  // kept as well, so a later open does not try the load again.
  static const std::expected<Secret, std::string> loaded = [] {
    auto result = load_secret();
    if (!result) log::line(result.error());
    return result;
  }();
  return loaded ? &*loaded : nullptr;
}

// Every call below is made once the store is open, so the library is loaded.
const Secret& lib() {
  // Dereferences without a check, so it is valid only after secret() has returned non-null.
  // open_credential_store tests that before it creates the first ShutdownStop, ErrorGuard or
  // store.
  return *secret();
}

// Items are found by their attributes alone, so items written by other tools with the same
// service and account (secret-tool, an earlier build) are the same item.
const SecretSchema* schema() {
  // The flag leaves the schema's name out of the match, and the null attribute name ends the list.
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

// Receives the GError a call may allocate and frees it on every return path. It must outlive the
// classify call that reads the error.
struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error != nullptr) lib().error_free(error);
  }
};

// Ends a call at the runtime's shutdown: a keyring that does not answer, or an unlock prompt no
// one answers, would otherwise keep the call's job running past the quit, inside GLib as the
// process exits. The stopped call returns at once and reports Stopped, whatever error it gives.
class ShutdownStop {
 public:
  GCancellable* get() const { return cancellable_.get(); }
  // True once cancellation was requested, even if the call finished first. Callers therefore ask
  // only after a call gave no result, and a result that arrived in time is kept.
  bool stopped() const { return lib().cancellable_is_cancelled(cancellable_.get()) != FALSE; }

 private:
  struct Unref {
    void operator()(GCancellable* cancellable) const { lib().object_unref(cancellable); }
  };
  // Safe from the shutdown's thread.
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const { lib().cancellable_cancel(cancellable); }
  };
  // Must stay declared above on_stop_: members are destroyed in reverse order, and the callback
  // holds this raw pointer. The destructor of a stop_callback waits for a callback running on
  // another thread, so the cancel cannot meet a released object.
  std::unique_ptr<GCancellable, Unref> cancellable_{lib().cancellable_new()};
  // Runs at once when the shutdown came first; unregistered before the cancellable goes.
  std::stop_callback<Cancel> on_stop_{runtime::shutdown_token(), Cancel{cancellable_.get()}};
};

// Compares domain and code together, because a code has meaning only within its domain. A failure
// that came without an error object counts as Failed.
CredentialError classify(const GError* error) {
  if (error == nullptr) return CredentialError::Failed;
  const Secret& g = lib();
  const GQuark secret_error = g.error_quark();
  const GQuark io_error = g.io_error_quark();
  const GQuark dbus_error = g.dbus_error_quark();
  if (error->domain == secret_error && error->code == SECRET_ERROR_IS_LOCKED) {
    return CredentialError::Locked;
  }
  if (error->domain == secret_error && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    return CredentialError::NotFound;
  }
  // Callers test stopped() first, so a cancellation that gets here did not come from the shutdown
  // and counts as a refusal.
  if (g.error_matches(error, io_error, G_IO_ERROR_CANCELLED) ||
      g.error_matches(error, dbus_error, G_DBUS_ERROR_ACCESS_DENIED) ||
      g.error_matches(error, dbus_error, G_DBUS_ERROR_AUTH_FAILED)) {
    return CredentialError::Denied;
  }
  // No program provides the service on the bus, or the bus itself cannot be reached.
  if (g.error_matches(error, dbus_error, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g.error_matches(error, dbus_error, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g.error_matches(error, dbus_error, G_DBUS_ERROR_NO_SERVER) ||
      g.error_matches(error, io_error, G_IO_ERROR_NOT_FOUND)) {
    return CredentialError::Unavailable;
  }
  return CredentialError::Failed;
}

// Locked and Unavailable share kStatusFailed with Failed. Stopped would land there too, so
// set_label returns kStatusStopped itself before it comes here.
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

// Holds the item's two attributes and no connection: libsecret's password functions find the
// service themselves, so an entry does not depend on the store object that made it.
class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::expected<std::string, CredentialError> get_password() override {
    // Has to come before the ShutdownStop, whose construction already calls GLib.
    if (common::process_end::begun()) return std::unexpected(CredentialError::Stopped);
    const ShutdownStop stop;
    ErrorGuard guard;
    // The final null ends the variadic list of attribute names and values; without it libsecret
    // would read past the arguments.
    gchar* secret =
        lib().password_lookup_sync(schema(), stop.get(), &guard.error, "service", service_.c_str(),
                                   "account", account_.c_str(), nullptr);
    if (secret == nullptr && stop.stopped()) return std::unexpected(CredentialError::Stopped);
    if (guard.error != nullptr) return std::unexpected(classify(guard.error));
    // No secret and no error is how libsecret reports that nothing matched.
    if (secret == nullptr) return std::unexpected(CredentialError::NotFound);
    // Copied so that libsecret's buffer can be released before the UTF-8 check returns early.
    // password_free also clears the buffer, which plain g_free would not do.
    std::string text(secret);
    lib().password_free(secret);
    if (!lib().utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return std::unexpected(CredentialError::Failed);
    }
    return text;
  }

  std::expected<void, CredentialError> set_password(std::string_view secret,
                                                    std::string_view label) override {
    if (common::process_end::begun()) return std::unexpected(CredentialError::Stopped);
    // A string_view need not end in a null byte, and libsecret reads C strings.
    const std::string text(secret);
    const std::string name(label);
    const ShutdownStop stop;
    ErrorGuard guard;
    // Writes to the default collection, where libsecret replaces an item with the same attributes
    // instead of adding a second one.
    const gboolean stored = lib().password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), text.c_str(), stop.get(), &guard.error,
        "service", service_.c_str(), "account", account_.c_str(), nullptr);
    if (!stored && stop.stopped()) return std::unexpected(CredentialError::Stopped);
    if (!stored) return std::unexpected(classify(guard.error));
    return {};
  }

  std::expected<void, CredentialError> delete_credential() override {
    if (common::process_end::begun()) return std::unexpected(CredentialError::Stopped);
    const ShutdownStop stop;
    ErrorGuard guard;
    const gboolean removed =
        lib().password_clear_sync(schema(), stop.get(), &guard.error, "service", service_.c_str(),
                                  "account", account_.c_str(), nullptr);
    if (!removed && stop.stopped()) return std::unexpected(CredentialError::Stopped);
    if (guard.error != nullptr) return std::unexpected(classify(guard.error));
    // libsecret gives FALSE both for a failure and for nothing removed; with the error tested
    // above, only the second is left.
    if (!removed) return std::unexpected(CredentialError::NotFound);
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  // Takes over the caller's reference to the service, which the destructor releases.
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { lib().object_unref(service_); }

  std::expected<std::unique_ptr<CredentialEntry>, CredentialError> entry(
      std::string service, std::string account) override {
    // Asks the keyring nothing: whether the item exists shows only when the entry is used.
    return std::make_unique<SecretServiceEntry>(std::move(service), std::move(account));
  }

  int32_t set_label(std::string_view service, std::string_view account,
                    std::string_view label) override {
    if (common::process_end::begun()) return kStatusStopped;
    const std::string svc(service), acct(account), wanted(label);
    GHashTable* attributes =
        lib().attributes_build(schema(), "service", svc.c_str(), "account", acct.c_str(), nullptr);
    const ShutdownStop stop;
    ErrorGuard guard;
    // SECRET_SEARCH_ALL returns all matches instead of just the first. Without the unlock and load
    // flags, the search neither asks for an unlock nor fetches the secrets.
    GList* items = lib().service_search_sync(service_, schema(), attributes, SECRET_SEARCH_ALL,
                                             stop.get(), &guard.error);
    // Released here, ahead of the returns below, since the search no longer needs it.
    lib().hash_table_unref(attributes);
    if (items == nullptr && stop.stopped()) return kStatusStopped;
    if (guard.error != nullptr) return status_of(classify(guard.error));
    // GLib represents an empty list as a null pointer, so a search that succeeded without a match
    // ends here.
    if (items == nullptr) return kStatusItemNotFound;

    int32_t status = kStatusOk;
    // The label is a copy that has to be freed. A null one counts as different and leads to a
    // write.
    gchar* first_label = lib().item_get_label(static_cast<SecretItem*>(items->data));
    const bool equal = first_label != nullptr && wanted == first_label;
    lib().free(first_label);
    if (!equal) {
      // The first failure ends the loop and sets the status. With three items and a failure at the
      // second, the first keeps its new label and the third is left untouched.
      for (GList* node = items; node != nullptr; node = node->next) {
        // A fresh guard for each item, because GLib expects the error pointer to be null when a
        // call begins.
        ErrorGuard update;
        if (!lib().item_set_label_sync(static_cast<SecretItem*>(node->data), wanted.c_str(),
                                       stop.get(), &update.error)) {
          status = stop.stopped() ? kStatusStopped : status_of(classify(update.error));
          break;
        }
      }
    }
    // Frees the list's nodes and drops the reference held on each item, also after a failed
    // update.
    lib().list_free_full(items, lib().object_unref);
    return status;
  }

 private:
  SecretService* service_;
};

}  // namespace

std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_credential_store() {
  if (common::process_end::begun()) return std::unexpected(CredentialError::Stopped);
  if (secret() == nullptr) return std::unexpected(CredentialError::Unavailable);
  const ShutdownStop stop;
  ErrorGuard guard;
  // Opening the session now makes a keyring that cannot be reached fail here instead of at the
  // first password call.
  SecretService* service =
      lib().service_get_sync(SECRET_SERVICE_OPEN_SESSION, stop.get(), &guard.error);
  // The error is not classified: apart from a stop, any failure to connect is reported as
  // Unavailable.
  if (service == nullptr) {
    return std::unexpected(stop.stopped() ? CredentialError::Stopped
                                          : CredentialError::Unavailable);
  }
  return std::make_unique<SecretServiceStore>(service);
}

}  // namespace corvane::desktop
