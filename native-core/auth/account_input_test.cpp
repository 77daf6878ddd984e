/*
 * Checks that e-mail addresses and feedback are trimmed and normalised, and that the limits hold
 * on both sides of their edge, with the exact sentence the user gets on most refusals.
 */
#include "native-core/auth/account_input.hpp"

#include <gtest/gtest.h>

#include "tests/support/string_concatenation.hpp"

namespace corvane::auth {
namespace {

TEST(AccountInput, EmailAndFeedback) {
  EXPECT_EQ(normalize_email(" Ana@Example.ORG\t").value(), "ana@example.org");
  EXPECT_EQ(normalize_email("\u00C9lodie@example.org").value(), "\u00E9lodie@example.org");
  // One fault each: an inner space, no "@", nothing at all, 250 + 5 = 255 bytes, and a DEL
  // character.
  for (std::string bad : {std::string("a b@c"), std::string("abc"), std::string(""),
                          std::string(250, 'a') + "@b.cd", std::string("a\x7f@b")}) {
    EXPECT_EQ(normalize_email(bad).error(), "Enter a valid email address.") << bad;
  }
  EXPECT_EQ(normalize_email(std::string(249, 'a') + "@b.cd").value().size(), 254u);

  // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks.
  EXPECT_EQ(normalize_feedback(" \u3000 ").error(), "Write a message before sending feedback.");
  EXPECT_TRUE(normalize_feedback(std::string(2000, 'x')).has_value());
  EXPECT_EQ(normalize_feedback(std::string(2001, 'x')).error(),
            "Feedback must be 2,000 characters or fewer.");
  std::string astral;
  for (int i = 0; i < 1001; ++i) astral += "\U0001F600";  // 2 UTF-16 units each
  EXPECT_FALSE(normalize_feedback(astral).has_value());
}

}  // namespace
}  // namespace corvane::auth
