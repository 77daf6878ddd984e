/*
 * Runs the two sign-in checks over tables of inputs and expected answers. The e-mail table pairs
 * each text with one of three accounts: ready, busy, or without e-mail codes. The recovery code
 * table needs the text alone.
 */
#include "native-ui/model/presentation.hpp"

#include <gtest/gtest.h>

namespace corvane::presentation {
namespace {

// The baseline account for the rows that expect true. The other two accounts start from it and
// change one flag, so a refusal can be traced to that flag.
model::AccountModel ready_account() {
  model::AccountModel account;
  account.email_code_enabled = true;
  return account;
}

TEST(CanSendEmailOtp, Cases) {
  model::AccountModel busy = ready_account();
  busy.busy = true;
  model::AccountModel no_codes = ready_account();
  no_codes.email_code_enabled = false;
  const model::AccountModel ready = ready_account();

  struct Case {
    // Points at one of the accounts declared above, which outlive the table.
    const model::AccountModel* account;
    std::string_view text;
    bool expected;
  };
  // White space at the ends is trimmed and accepted, while inside the address it is refused,
  // including spaces of several bytes such as U+2003. The last two rows reuse an address accepted
  // in the first, so only the account can cause the refusal.
  const Case cases[] = {
      {&ready, "a@b.c", true},
      {&ready, "  a@b.c  ", true},
      {&ready, "\t\u3000a@b.c\u00A0\n", true},
      {&ready, "a@b@c.d", true},  // only the first "@" is examined
      {&ready, "a@b..c", true},
      {&ready, "\u00E9l\u00E8ve@\u00E9cole.fr", true},
      {&ready, "@b.c", false},
      {&ready, "  @b.c", false},
      {&ready, "a@.b.c", false},
      {&ready, "a@bc", false},
      {&ready, "a@", false},
      {&ready, "a@b.c.", false},
      {&ready, "a b@c.d", false},
      {&ready, "a@b.c d", false},
      {&ready, "a@b\u2003.c", false},
      {&ready, "a\u00A0@b.c", false},
      {&ready, "", false},
      {&ready, "ab.c", false},
      {&busy, "a@b.c", false},
      {&no_codes, "a@b.c", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so one run reports all the broken rows, each
    // with its text and flags.
    EXPECT_EQ(can_send_email_otp(*c.account, c.text), c.expected)
        << "\"" << c.text << "\" busy=" << c.account->busy
        << " enabled=" << c.account->email_code_enabled;
  }
}

TEST(ValidRecoveryCode, Cases) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // The accepted code is 10 + 10 + 10 + 2 = 32 characters long. The rows with "-", "_" or an inner
  // space replace one character and keep that length, so the character check has to refuse them.
  const Case cases[] = {
      {"abcdefghijABCDEFGHIJ0123456789xY", true},
      {"  abcdefghijABCDEFGHIJ0123456789xY \n", true},
      {"abcdefghijABCDEFGHIJ0123456789x", false},    // 31
      {"abcdefghijABCDEFGHIJ0123456789xYz", false},  // 33
      {"abcdefghij-BCDEFGHIJ0123456789xY", false},
      {"abcdefghij_BCDEFGHIJ0123456789xY", false},
      {"abcdefghij BCDEFGHIJ0123456789xY", false},
      // 32 characters, but "é" takes two bytes each.
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
       "\u00E9abcdefghijklmnop",
       false},
      // 16 two-byte letters make 32 bytes, still not ASCII.
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
       "\u00E9",
       false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_recovery_code(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace corvane::presentation
