/*
 * Keeps the signed-in session as one item in the desktop's credential store. Writing turns the
 * session into JSON, checks its size and hands it to the store; reading brings the item's label up
 * to date, takes the text back and parses it strictly; clearing deletes the item without looking
 * inside. The three blocking calls share no state: each opens the store again through the opener
 * it is given and turns store failures into message strings. A call that was stopped gets a
 * message of its own, apart from the one for a store that is unavailable.
 */
#include "native-core/auth/vault.hpp"

#include "platform/common/log.hpp"

namespace corvane::auth::vault {
namespace {

namespace json = common::json;
using desktop::CredentialError;

constexpr std::string_view kUnavailable = "The OS credential vault is unavailable.";

// A call the runtime's shutdown ended says nothing of the store: its task did not complete.
std::string_view unavailable_or_stopped(CredentialError error) {
  return error == CredentialError::Stopped ? kTaskFailed : kUnavailable;
}

// Gives the caller both the entry and the store it came from, since set_label is called on the
// store and not on the entry. On failure store_out is left as it was.
std::expected<std::unique_ptr<desktop::CredentialEntry>, std::string> open_entry(
    const StoreOpener& open, const Variant& v,
    std::unique_ptr<desktop::CredentialStore>& store_out) {
  auto store = open();
  if (!store) return std::unexpected(std::string(unavailable_or_stopped(store.error())));
  auto entry = (*store)->entry(std::string(v.service), std::string(kAccount));
  if (!entry) return std::unexpected(std::string(unavailable_or_stopped(entry.error())));
  // Moving the pointer does not move the store object itself, so the entry made from it just above
  // is unaffected.
  store_out = std::move(*store);
  return std::move(*entry);
}

}  // namespace

Variant variant(std::uint8_t number) {
  (void)number;  // only the installed identity's item exists
  // The service string is part of the key the item is found under, so a changed one would leave
  // sessions saved earlier out of reach. In the label, the space after \x94 also ends the escape;
  // a hex digit there would be read as part of it.
  return Variant{"rid.eradovaruriror.ozodizu.auth", "Corvane Molvend \xE2\x80\x94 Sign-in"};
}

StoreOpener system_store() {
  return [] { return desktop::open_credential_store(); };
}

void warn_about_metadata_after_save() {
  log::line("Session was saved, but its credential display name could not be updated.");
}

void write_user(json::Writer& out, const AccountUser& user) {
  out.begin_object().key("id").string(user.id).key("name").string(user.name);
  out.key("email").string(user.email).key("puuid");
  // The key is written even when there is no value, as null, so the set and order of keys stay
  // fixed.
  if (user.puuid)
    out.string(*user.puuid);
  else
    out.null();
  out.end_object();
}

std::optional<AccountUser> read_user(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = json::get_string(value, "id");
  auto name = json::get_string(value, "name");
  auto email = json::get_string(value, "email");
  // Two layers: the outer one is empty for a mistyped value, the inner one for an absent or null
  // key. The check below therefore refuses puuid 5 but accepts an object without puuid.
  auto puuid = json::get_opt_string(value, "puuid");
  if (!id || !name || !email || !puuid) return std::nullopt;
  return AccountUser{std::move(*id), std::move(*name), std::move(*email), std::move(*puuid)};
}

std::optional<cookies::SessionCredential> read_credential(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  // The cookie form first: an object carrying both forms' keys is a cookie.
  auto expires_at = json::get_i64(value, "expires_at");
  // Both forms need the expiry as an integer, so "expires_at":"5" is refused whichever form it is.
  if (!expires_at) return std::nullopt;
  if (auto cookie_value = json::get_string(value, "value")) {
    return cookies::SessionCredential(
        cookies::SessionCookie{std::move(*cookie_value), *expires_at});
  }
  if (auto token = json::get_string(value, "token")) {
    return cookies::SessionCredential(cookies::BearerToken{std::move(*token), *expires_at});
  }
  return std::nullopt;
}

std::string to_json(const SavedSession& session) {
  json::Writer out;
  // Inserted as it is, without quoting, so the credential's own to_json must yield one complete
  // JSON value that read_credential can take back.
  out.begin_object().key("cookie").raw(session.cookie.to_json());
  out.key("user");
  write_user(out, session.user);
  // This expiry is a string on the session itself, separate from the integer of the same name
  // inside the cookie object.
  out.key("expires_at").string(session.expires_at).end_object();
  return out.take();
}

std::optional<SavedSession> parse_saved_session(std::string_view text) {
  if (text.size() > kMaxBytes) return std::nullopt;
  auto doc = json::parse(text, {.max_bytes = kMaxBytes, .max_depth = 16});
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* cookie = doc->find("cookie");
  const json::Value* user = doc->find("user");
  auto expires_at = json::get_string(*doc, "expires_at");
  if (cookie == nullptr || user == nullptr || !expires_at) return std::nullopt;
  auto credential = read_credential(*cookie);
  auto account = read_user(*user);
  if (!credential || !account) return std::nullopt;
  return SavedSession{std::move(*credential), std::move(*account), std::move(*expires_at)};
}

// Has three outcomes: a session, an empty optional when nothing is stored, or an error text.
std::expected<std::optional<SavedSession>, std::string> read_blocking(const StoreOpener& open,
                                                                      std::uint8_t number) {
  const Variant v = variant(number);
  std::unique_ptr<desktop::CredentialStore> store;
  auto entry = open_entry(open, v, store);
  if (!entry) return std::unexpected(entry.error());

  // Done before the secret is asked for: it renews an outdated label, and a refusal of access ends
  // the read here, with no second request to the store.
  const std::int32_t status = store->set_label(v.service, kAccount, v.label);
  if (status == desktop::kStatusStopped) return std::unexpected(std::string(kTaskFailed));
  if (status == desktop::kStatusAuthFailed || status == desktop::kStatusUserCanceled) {
    return std::unexpected("Keychain access was not granted. Retry when you are ready.");
  }
  // A missing item is let through, so that get_password below reports it and the result is "no
  // session" and not an error.
  if (status != desktop::kStatusOk && status != desktop::kStatusItemNotFound) {
    return std::unexpected(
        "Keychain metadata is unavailable. Retry before accessing the saved session.");
  }

  auto text = (*entry)->get_password();
  if (!text) {
    if (text.error() == CredentialError::NotFound) return std::optional<SavedSession>{};
    if (text.error() == CredentialError::Stopped) return std::unexpected(std::string(kTaskFailed));
    return std::unexpected("Cannot read the OS credential vault. Unlock it and retry.");
  }
  // parse_saved_session refuses the same sizes, but would give the "unreadable" text; 2,500 bytes
  // pass and 2,501 stop here.
  if (text->size() > kMaxBytes) {
    return std::unexpected("The OS vault contains an oversized session. Sign out to remove it.");
  }
  auto session = parse_saved_session(*text);
  if (!session) {
    return std::unexpected("The OS vault contains an unreadable session. Sign out to remove it.");
  }
  return std::optional<SavedSession>(std::move(*session));
}

std::expected<void, std::string> write_blocking(const StoreOpener& open,
                                                const SavedSession& session, std::uint8_t number) {
  const std::string text = to_json(session);
  // Checked before the store is opened, so a session that is too long leaves an item saved earlier
  // untouched.
  if (text.size() > kMaxBytes) {
    return std::unexpected("The session exceeds the OS vault storage limit.");
  }
  const Variant v = variant(number);
  std::unique_ptr<desktop::CredentialStore> store;
  auto entry = open_entry(open, v, store);
  if (!entry) return std::unexpected(entry.error());
  auto saved = (*entry)->set_password(text, v.label);
  if (!saved && saved.error() == CredentialError::Stopped) {
    return std::unexpected(std::string(kTaskFailed));
  }
  if (!saved) {
    return std::unexpected(
        "Cannot save to the OS credential vault. No plaintext fallback is used.");
  }
  // By now the session is stored, so a label failure, a stopped call included, is only logged; an
  // error here would tell the caller that the save had failed.
  const std::int32_t status = store->set_label(v.service, kAccount, v.label);
  if (status != desktop::kStatusOk && status != desktop::kStatusItemNotFound) {
    warn_about_metadata_after_save();
  }
  return {};
}

// Deletes without reading or parsing, which is why signing out also removes an oversized or
// unreadable item.
std::expected<void, std::string> clear_blocking(const StoreOpener& open, std::uint8_t number) {
  const Variant v = variant(number);
  std::unique_ptr<desktop::CredentialStore> store;
  auto entry = open_entry(open, v, store);
  if (!entry) return std::unexpected(entry.error());
  auto removed = (*entry)->delete_credential();
  if (!removed && removed.error() == CredentialError::Stopped) {
    return std::unexpected(std::string(kTaskFailed));
  }
  // Nothing to delete counts as success, so clearing twice is fine.
  if (!removed && removed.error() != CredentialError::NotFound) {
    return std::unexpected(
        "Cannot remove the OS vault session. Unlock the vault and retry sign-out before closing "
        "the app.");
  }
  return {};
}

}  // namespace corvane::auth::vault
