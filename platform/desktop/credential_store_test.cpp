#include "platform/desktop/credential_store.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_credential_store.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/own_process.hpp"

namespace corvane::desktop {
namespace {

constexpr const char* kService = "test.corvane.credentials";
constexpr const char* kAccount = "unit-account";

TEST(SecretServiceStore, StoresReplacesLabelsAndRemovesOneItem) {
  if (test::ran_in_own_process()) return;
  tests::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  auto store = open_credential_store();
  ASSERT_TRUE(store.has_value());
  auto entry = (*store)->entry(kService, kAccount);
  ASSERT_TRUE(entry.has_value());

  EXPECT_EQ((*entry)->get_password().error(), CredentialError::NotFound);
  EXPECT_EQ((*store)->set_label(kService, kAccount, "Name"), kStatusItemNotFound);
  EXPECT_EQ((*entry)->delete_credential().error(), CredentialError::NotFound);

  ASSERT_TRUE((*entry)->set_password("{\"a\":1}", "Old name").has_value());
  ASSERT_TRUE((*entry)->set_password("{\"a\":2}", "Old name").has_value());
  EXPECT_EQ((*entry)->get_password().value(), "{\"a\":2}");
  // Other programs see the same single item by its attributes.
  auto looked_up = keyring.run({"secret-tool", "lookup", "service", kService, "account", kAccount});
  EXPECT_EQ(looked_up.out, "{\"a\":2}");

  EXPECT_EQ((*store)->set_label(kService, kAccount, "Corvane Molvend — Sign-in"), kStatusOk);
  auto search = keyring.run({"secret-tool", "search", "service", kService, "account", kAccount});
  EXPECT_NE(search.out.find("label = Corvane Molvend — Sign-in"), std::string::npos) << search.out;

  ASSERT_TRUE((*entry)->delete_credential().has_value());
  EXPECT_EQ((*entry)->get_password().error(), CredentialError::NotFound);
  EXPECT_EQ(keyring.run({"secret-tool", "lookup", "service", kService, "account", kAccount}).out,
            "");
}

TEST(FakeCredentialStore, CountsLabelWritesAndScriptsFailures) {
  FakeCredentialStore store;
  auto entry = store.entry(kService, kAccount).value();
  ASSERT_TRUE(entry->set_password("secret", "Label").has_value());
  EXPECT_EQ(store.set_label(kService, kAccount, "Label"), kStatusOk);
  EXPECT_EQ(store.label_writes(), 0);
  EXPECT_EQ(store.set_label(kService, kAccount, "Other"), kStatusOk);
  EXPECT_EQ(store.label_writes(), 1);

  store.fail({.get = CredentialError::Locked, .label = kStatusUserCanceled});
  EXPECT_EQ(entry->get_password().error(), CredentialError::Locked);
  EXPECT_EQ(store.set_label(kService, kAccount, "Label"), kStatusUserCanceled);
}

}  // namespace
}  // namespace corvane::desktop
