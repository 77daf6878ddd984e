/*
 * Checks the vault's JSON form, size limit, error texts and label handling against a fake store,
 * then repeats a save, read and clear on a real keyring. The vault opens the store anew for each
 * call, so the opener hands out handles onto one shared fake; what one call saves the next one
 * sees, and the test can plant items, inject failures and inspect the result between calls.
 */
#include "native-core/auth/vault.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_credential_store.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/own_process.hpp"

namespace corvane::auth::vault {
namespace {

using desktop::CredentialError;
using desktop::FakeCredentialStore;

// Written out here and not taken from variant(), so a change to the service or label there makes
// these tests fail.
const std::string kService = "rid.eradovaruriror.ozodizu.auth";
const std::string kLabel = "Corvane Molvend \xE2\x80\x94 Sign-in";

// The puuid argument selects between the two stored forms, null and a string.
SavedSession sample(std::optional<std::string> puuid = std::nullopt) {
  return SavedSession{cookies::SessionCookie{"cookie-value", 1'900'000'000},
                      AccountUser{"u1", "Ana", "ana@example.com", std::move(puuid)},
                      "2030-03-01T00:00:00Z"};
}

// The lambda holds its own reference to the fake, so the opener may be called repeatedly and
// outlive the caller's pointer.
StoreOpener opener(const std::shared_ptr<FakeCredentialStore>& fake) {
  return [fake]() -> std::expected<std::unique_ptr<desktop::CredentialStore>, CredentialError> {
    return desktop::share(fake);
  };
}

// Compares the exact text, so a reordered key or added space fails here even though the parser
// would still accept it.
TEST(Vault, JsonFormIsCompactOrderedAndRoundTrips) {
  EXPECT_EQ(to_json(sample()),
            "{\"cookie\":{\"value\":\"cookie-value\",\"expires_at\":1900000000},\"user\":{\"id\":"
            "\"u1\",\"name\":\"Ana\",\"email\":\"ana@example.com\",\"puuid\":null},\"expires_at\":"
            "\"2030-03-01T00:00:00Z\"}");
  EXPECT_EQ(parse_saved_session(to_json(sample("p-1"))), sample("p-1"));
  EXPECT_EQ(parse_saved_session(to_json(sample())), sample());

  struct Case {
    std::string text;
    bool readable;
  };
  // In order: a bearer token with an unknown key and no puuid; both credential forms at once; no
  // session expiry; neither credential form; an expiry of the wrong type; no email; a duplicated
  // key. The first case is used again by index below and must stay first.
  const Case cases[] = {
      {R"({"cookie":{"token":"t","expires_at":5},"user":{"id":"a","name":"b","email":"c"},"expires_at":"x","extra":1})",
       true},
      {R"({"cookie":{"value":"v","token":"t","expires_at":5},"user":{"id":"a","name":"b","email":"c"},"expires_at":"x"})",
       true},
      {R"({"cookie":{"value":"v","expires_at":5},"user":{"id":"a","name":"b","email":"c"}})",
       false},
      {R"({"cookie":{"other":"v","expires_at":5},"user":{"id":"a","name":"b","email":"c"},"expires_at":"x"})",
       false},
      {R"({"cookie":{"value":"v","expires_at":"5"},"user":{"id":"a","name":"b","email":"c"},"expires_at":"x"})",
       false},
      {R"({"cookie":{"value":"v","expires_at":5},"user":{"id":"a","name":"b"},"expires_at":"x"})",
       false},
      {R"({"cookie":{"value":"v","expires_at":5},"user":{"id":"a","name":"b","email":"c"},"expires_at":"x","expires_at":"y"})",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_saved_session(c.text).has_value(), c.readable) << c.text;
  auto with_bearer = parse_saved_session(cases[0].text);
  // An assertion and not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(with_bearer && with_bearer->cookie.bearer());
  EXPECT_FALSE(with_bearer->user.puuid.has_value());
}

TEST(Vault, SizeLimitOnWriteAndRead) {
  auto fake = std::make_shared<FakeCredentialStore>();
  SavedSession session = sample();
  const std::size_t base = to_json(session).size();
  // The sample is 166 bytes long, 3 of them "Ana", so the name becomes 2500 - 166 + 3 = 2,337
  // letters. The letter n needs no JSON escape, so each one adds exactly one byte.
  session.user.name = std::string(kMaxBytes - base + 3, 'n');  // "Ana" is replaced: exactly 2,500
  ASSERT_EQ(to_json(session).size(), kMaxBytes);
  ASSERT_TRUE(write_blocking(opener(fake), session, 0).has_value());
  EXPECT_EQ(read_blocking(opener(fake), 0).value(), session);

  // One letter more makes 2,501 bytes, the smallest size that is refused.
  session.user.name += "n";
  EXPECT_EQ(write_blocking(opener(fake), session, 0).error(),
            "The session exceeds the OS vault storage limit.");
  // Planted directly in the fake, since write_blocking would refuse it, to reach the separate
  // check on the reading side.
  fake->put(kService, std::string(kAccount), {to_json(session), kLabel});
  EXPECT_EQ(read_blocking(opener(fake), 0).error(),
            "The OS vault contains an oversized session. Sign out to remove it.");
}

TEST(Vault, StoreFailuresGiveTheirTexts) {
  struct Case {
    FakeCredentialStore::Failures failures;
    std::string read, write, clear;  // empty: success
  };
  const std::string unavailable = "The OS credential vault is unavailable.";
  const std::string stopped = "The OS vault task failed.";
  // Label failures stop a read but give an empty text for write and clear: write only logs them,
  // and clear does not set a label.
  const Case cases[] = {
      {{.open = CredentialError::Unavailable}, unavailable, unavailable, unavailable},
      // A call the runtime's shutdown ended is neither a missing item nor a locked store.
      {{.open = CredentialError::Stopped}, stopped, stopped, stopped},
      {{.label = desktop::kStatusStopped}, stopped, "", ""},
      {{.get = CredentialError::Stopped,
        .set = CredentialError::Stopped,
        .remove = CredentialError::Stopped},
       stopped,
       stopped,
       stopped},
      {{.label = desktop::kStatusUserCanceled},
       "Keychain access was not granted. Retry when you are ready.",
       "",
       ""},
      {{.label = desktop::kStatusAuthFailed},
       "Keychain access was not granted. Retry when you are ready.",
       "",
       ""},
      {{.label = -1},
       "Keychain metadata is unavailable. Retry before accessing the saved session.",
       "",
       ""},
      {{.get = CredentialError::Locked},
       "Cannot read the OS credential vault. Unlock it and retry.",
       "",
       ""},
      {{.set = CredentialError::Failed},
       "",
       "Cannot save to the OS credential vault. No plaintext fallback is used.",
       ""},
      {{.remove = CredentialError::Denied},
       "",
       "",
       "Cannot remove the OS vault session. Unlock the vault and retry sign-out before closing the "
       "app."},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCredentialStore>();
    // The item must exist beforehand, or the read and clear in a case could report a missing item
    // in place of the injected failure.
    fake->put(kService, std::string(kAccount), {to_json(sample()), kLabel});
    fake->fail(c.failures);
    auto read = read_blocking(opener(fake), 0);
    EXPECT_EQ(read.has_value() ? "" : read.error(), c.read);
    auto write = write_blocking(opener(fake), sample("p"), 0);
    EXPECT_EQ(write.has_value() ? "" : write.error(), c.write);
    // Comes last because a successful clear removes the item that the read needs.
    auto clear = clear_blocking(opener(fake), 0);
    EXPECT_EQ(clear.has_value() ? "" : clear.error(), c.clear);
  }
}

TEST(Vault, MissingItemLabelsAndClearingTwice) {
  auto fake = std::make_shared<FakeCredentialStore>();
  // An empty store is a successful read with no session in it, not an error.
  EXPECT_EQ(read_blocking(opener(fake), 0).value(), std::nullopt);
  // A correct session under an outdated label: the read returns it and renews the label on the
  // way.
  fake->put(kService, std::string(kAccount), {to_json(sample()), "Old build's name"});
  EXPECT_EQ(read_blocking(opener(fake), 0).value(), sample());
  EXPECT_EQ(fake->item(kService, std::string(kAccount))->label, kLabel);
  EXPECT_EQ(fake->label_writes(), 1);
  EXPECT_TRUE(read_blocking(opener(fake), 0).has_value());
  EXPECT_EQ(fake->label_writes(), 1);  // already right: not written again
  EXPECT_TRUE(clear_blocking(opener(fake), 0).has_value());
  // The second clear finds no item and still succeeds.
  EXPECT_TRUE(clear_blocking(opener(fake), 0).has_value());
  // JSON cut off in the middle is well under the size limit, so it must give the "unreadable" text
  // and not the "oversized" one.
  fake->put(kService, std::string(kAccount), {"{\"cookie\":", kLabel});
  EXPECT_EQ(read_blocking(opener(fake), 0).error(),
            "The OS vault contains an unreadable session. Sign out to remove it.");
}

// Looks at the item with secret-tool as well as through the vault, so the attributes and label are
// checked by something other than the code that wrote them.
TEST(Vault, RealKeyringHoldsTheSessionUnderItsAttributes) {
  if (test::ran_in_own_process()) return;
  tests::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  ASSERT_TRUE(write_blocking(system_store(), sample("p-9"), 0).has_value());
  auto stored =
      keyring.run({"secret-tool", "lookup", "service", kService, "account", std::string(kAccount)});
  EXPECT_EQ(stored.out, to_json(sample("p-9")));
  // A search is used here because lookup prints the secret alone, while search also prints the
  // label.
  auto listed =
      keyring.run({"secret-tool", "search", "service", kService, "account", std::string(kAccount)});
  EXPECT_NE(listed.out.find("label = " + kLabel), std::string::npos) << listed.out;
  EXPECT_EQ(read_blocking(system_store(), 0).value(), sample("p-9"));
  ASSERT_TRUE(clear_blocking(system_store(), 0).has_value());
  EXPECT_EQ(
      keyring.run({"secret-tool", "lookup", "service", kService, "account", std::string(kAccount)})
          .out,
      "");
  // After the clear, the vault must agree with secret-tool that the item is gone, and report it as
  // an empty result.
  EXPECT_EQ(read_blocking(system_store(), 0).value(), std::nullopt);
}

}  // namespace
}  // namespace corvane::auth::vault
