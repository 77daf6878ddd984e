/*
 * Checks the sign-in attempt from its random secrets to the codes it accepts. The helpers build
 * callback URLs around a JSON envelope, so that a case can differ from a good one in a single
 * detail. Time is passed in as a value counted from kStart, so expiry is tested without waiting.
 * The expected messages are written out again here, and a change of wording in the code makes
 * these tests fail.
 */
#include "native-core/auth/oauth.hpp"

#include <gtest/gtest.h>

#include "platform/common/base64.hpp"
#include "tests/support/string_concatenation.hpp"

namespace corvane::auth::oauth {
namespace {

using common::base64_encode;
using common::Base64Variant;

const common::MonoInstant kStart{std::chrono::hours(1)};
// 26 letters and 6 digits make exactly the 32 characters that manual asks for.
const std::string kCode = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

std::string callback_for(const std::string& json,
                         Base64Variant variant = Base64Variant::kUrlSafeNoPad) {
  return std::string(kCallbackPrefix) + base64_encode(json, variant);
}

// Nothing is escaped, so neither argument may contain a quote or a backslash.
std::string envelope(std::string_view state, std::string_view identifier = kCode) {
  return "{\"identifier\":\"" + std::string(identifier) + "\",\"state\":\"" + std::string(state) +
         "\"}";
}

// A published pair that pins the whole chain: hashing the decoded bytes instead of the text, or
// using the standard Base64 alphabet, would give another result.
TEST(OauthAttempt, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OauthAttempt, FreshSecretsAndThePageUrl) {
  // Both attempts get the same number and start time, so only the random source can make their
  // secrets differ.
  auto a = Attempt::create(7, kStart).value();
  auto b = Attempt::create(7, kStart).value();
  EXPECT_NE(a.state(), b.state());
  EXPECT_NE(a.verifier(), b.verifier());
  for (const auto& text : {a.state(), a.verifier()}) {
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
  }
  EXPECT_EQ(a.url(SignInProvider::Riot, "https://api.test"),
            "https://api.test/desktop/auth?client_id=corvane-desktop&state=" + a.state() +
                "&code_challenge=" + challenge(a.verifier()) + "&provider=riot");
}

TEST(OauthAttempt, TypedCodes) {
  const auto attempt = Attempt::create(3, kStart).value();
  const std::string bad = "Enter the 32-character code shown by the sign-in page.";
  const std::string expired = "That sign-in attempt expired or was canceled. Start again.";
  struct Case {
    std::string code;
    std::uint64_t number;
    std::chrono::seconds after;
    std::string expected;  // the code itself when accepted
  };
  // The deadline is exclusive: 299 seconds pass and 300 do not. The bad codes have 31 characters,
  // 33 characters, and 32 with a '-' among them. In the last row the code is good but the attempt
  // number is not, which reads as expired.
  const Case cases[] = {
      {kCode, 3, std::chrono::seconds(0), kCode},
      {kCode, 3, std::chrono::seconds(299), kCode},
      {kCode.substr(1), 3, std::chrono::seconds(0), bad},
      {kCode + "6", 3, std::chrono::seconds(0), bad},
      {kCode.substr(1) + "-", 3, std::chrono::seconds(0), bad},
      {kCode, 3, std::chrono::seconds(300), expired},
      {kCode, 4, std::chrono::seconds(0), expired},
  };
  for (const auto& c : cases) {
    auto result = attempt.manual(c.code, c.number, kStart + c.after);
    EXPECT_EQ(result.has_value() ? *result : result.error(), c.expected) << c.code;
  }
}

TEST(OauthAttempt, CallbackUrls) {
  const auto attempt = Attempt::create(9, kStart).value();
  const std::string invalid = "Invalid sign-in callback.";
  const std::string good = envelope(attempt.state());
  // Trailing spaces are legal JSON whitespace, so they change the length but not the content. The
  // envelope with its 32-character code and 43-character state has 103 bytes, one more than a
  // multiple of 3, so its padded form already ends in two '='.
  std::string unaligned = good;  // JSON whose Base64 form needs padding
  while (unaligned.size() % 3 == 0) unaligned += ' ';
  struct Case {
    std::string url;
    std::string expected;
  };
  // Padded and unpadded tokens both pass, but a third '=' does not. A wrong state and a short code
  // each get their own message, while an extra, missing or repeated member makes the callback
  // invalid. The next four URLs carry a good token behind a changed prefix: a query, a port, a
  // user and an upper-case host. The last three have an empty token, a character outside the
  // alphabet and a total of 2049 characters.
  const Case cases[] = {
      {callback_for(good), kCode},
      {callback_for(good, Base64Variant::kUrlSafe), kCode},
      {callback_for(unaligned, Base64Variant::kUrlSafe), kCode},
      {callback_for(unaligned, Base64Variant::kUrlSafeNoPad), kCode},
      {callback_for(unaligned, Base64Variant::kUrlSafe) + "=", invalid},
      {callback_for(envelope("another-state")),
       "The callback does not belong to this sign-in attempt."},
      {callback_for(envelope(attempt.state(), "short")),
       "Enter the 32-character code shown by the sign-in page."},
      {callback_for("{\"identifier\":\"" + kCode + "\",\"state\":\"" + attempt.state() +
                    "\",\"x\":1}"),
       invalid},
      {callback_for("{\"identifier\":\"" + kCode + "\"}"), invalid},
      {callback_for("{\"identifier\":\"" + kCode + "\",\"identifier\":\"" + kCode +
                    "\",\"state\":\"" + attempt.state() + "\"}"),
       invalid},
      {"rid.eradovaruriror.ozodizu://auth/callback?x=1#token=" +
           base64_encode(good, Base64Variant::kUrlSafeNoPad),
       invalid},
      {"rid.eradovaruriror.ozodizu://auth:443/callback#token=" +
           base64_encode(good, Base64Variant::kUrlSafeNoPad),
       invalid},
      {"rid.eradovaruriror.ozodizu://me@auth/callback#token=" +
           base64_encode(good, Base64Variant::kUrlSafeNoPad),
       invalid},
      {"rid.eradovaruriror.ozodizu://AUTH/callback#token=" +
           base64_encode(good, Base64Variant::kUrlSafeNoPad),
       invalid},
      {std::string(kCallbackPrefix), invalid},
      {std::string(kCallbackPrefix) + "a.b", invalid},
      {std::string(kCallbackPrefix) + std::string(2049 - kCallbackPrefix.size(), 'A'), invalid},
  };
  for (const auto& c : cases) {
    auto result = attempt.callback(c.url, 9, kStart);
    EXPECT_EQ(result.has_value() ? *result : result.error(), c.expected) << c.url;
  }
  // The URL is good and the time is exactly the deadline, so expiry alone causes this failure.
  EXPECT_EQ(attempt.callback(callback_for(good), 9, kStart + kLifetime).error(),
            "That sign-in attempt expired or was canceled. Start again.");
}

}  // namespace
}  // namespace corvane::auth::oauth
