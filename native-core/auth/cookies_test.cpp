/*
 * Checks which credentials produce a header, how Set-Cookie values set, replace, remove or fail to
 * touch the session cookie, and how cookie dates are read. Expiry is judged against one fixed
 * instant passed in as the current time, so results do not depend on the machine's clock. Error
 * texts are compared in full, which makes their wording part of what these tests hold in place.
 */
#include "native-core/auth/cookies.hpp"

#include <gtest/gtest.h>

namespace corvane::auth::cookies {
namespace {

// An instant in January 2027, so the 2065 dates used below lie ahead of it and the 1970 date
// behind it.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kHost(hosts::kApiHost);

// The attributes are appended as they are, so they must bring their own leading "; ". With ";
// Secure" the result is the session cookie name followed by "=abc123; Secure".
std::string session_cookie(std::string_view attributes, std::string_view value = "abc123") {
  return std::string(kSessionCookieName) + "=" + std::string(value) + std::string(attributes);
}

TEST(SessionCredential, HeaderOnlyForLiveWellFormedCredentials) {
  struct Case {
    SessionCredential credential;
    std::optional<std::string> header;
  };
  const std::string token20(20, 'a');
  // The pairs sit on the limits: a credential expiring at kNow is already dead, while kNow + 1 is
  // live. Twenty token characters pass and nineteen do not; the "-" and "." tokens are twenty
  // long, so it is the character that refuses them. The 1025-byte cookie is one over
  // kMaxCredentialBytes.
  const Case cases[] = {
      {BearerToken{token20, kNow + 1}, "Bearer " + token20},
      {BearerToken{std::string(19, 'a'), kNow + 1}, std::nullopt},
      {BearerToken{std::string(19, 'a') + "-", kNow + 1}, std::nullopt},
      {BearerToken{std::string(19, 'a') + ".", kNow + 1}, std::nullopt},
      {BearerToken{token20, kNow}, std::nullopt},
      {SessionCookie{"v4lue", kNow + 1}, std::string(kSessionCookieName) + "=v4lue"},
      {SessionCookie{"v4lue", kNow}, std::nullopt},
      {SessionCookie{"", kNow + 100}, std::nullopt},
      {SessionCookie{"a,b", kNow + 100}, std::nullopt},
      {SessionCookie{std::string(1025, 'x'), kNow + 100}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.credential.header(kNow), c.header) << c.credential.to_json();
}

TEST(SessionCookie, AppliesScopedSessionCookies) {
  SessionCookie cookie;
  // The unrelated first cookie is passed over without an error. The leading dots of the Domain do
  // not stop it from matching the API host, and Max-Age counts seconds from kNow.
  auto changed = cookie.apply(
      {"other=1; Path=/", session_cookie("; Domain=.." + kHost + "; Path=/; Secure; HttpOnly; Max-Age=604800")},
      kNow);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(cookie, (SessionCookie{"abc123", kNow + 604800}));

  // Max-Age wins over Expires; the last session cookie decides.
  changed = cookie.apply({session_cookie("; Secure; HttpOnly; Expires=Wed, 21 Oct 2065 07:28:00 GMT"),
                          session_cookie("; Secure; HttpOnly; Max-Age=10; Expires=Wed, 21 Oct 2065 07:28:00 GMT", "new")},
                         kNow);
  ASSERT_TRUE(changed.has_value());
  // The first value alone would have left "abc123" expiring in 2065; the second overrides both
  // value and expiry, giving kNow + 10.
  EXPECT_EQ(cookie, (SessionCookie{"new", kNow + 10}));
}

TEST(SessionCookie, RemovalAndRefusals) {
  struct Case {
    std::string set_cookie;
    std::optional<std::string> error;  // absent: the cookie is removed
  };
  // The first four remove the cookie: a zero Max-Age, a past Expires, no expiry at all, and an
  // empty value. The rest are refused for their syntax, their scope or their value; the last one
  // fails because a space is not a cookie octet.
  const Case cases[] = {
      {session_cookie("; Secure; HttpOnly; Max-Age=0"), std::nullopt},
      {session_cookie("; Secure; HttpOnly; Expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::nullopt},
      {session_cookie("; Secure; HttpOnly"), std::nullopt},
      {session_cookie("; Secure; HttpOnly; Max-Age=100", ""), std::nullopt},
      {"no-pair-here", "The server returned an invalid auth cookie."},
      {session_cookie("; Secure; Max-Age=100"), "The server returned an incorrectly scoped auth cookie."},
      {session_cookie("; Path=/api; Secure; HttpOnly; Max-Age=100"),
       "The server returned an incorrectly scoped auth cookie."},
      {session_cookie("; Domain=evil.example; Secure; HttpOnly; Max-Age=100"),
       "The server returned an incorrectly scoped auth cookie."},
      {session_cookie("; Secure; HttpOnly; Max-Age=100", std::string(1025, 'x')),
       "The server returned an invalid auth cookie value."},
      {session_cookie("; Secure; HttpOnly; Max-Age=100", "\"a b\""),
       "The server returned an invalid auth cookie value."},
  };
  for (const auto& c : cases) {
    // Starting from a live cookie makes both results visible: a removal must empty it, and an
    // error must leave it exactly as it was.
    SessionCookie cookie{"old", kNow + 50};
    auto result = cookie.apply({c.set_cookie}, kNow);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.set_cookie;
      EXPECT_EQ(result.error(), *c.error) << c.set_cookie;
      EXPECT_EQ(cookie, (SessionCookie{"old", kNow + 50})) << c.set_cookie;
    } else {
      // An error counts as false here, so an unexpected refusal fails the expectation instead of
      // throwing.
      EXPECT_TRUE(result.value_or(false)) << c.set_cookie;
      EXPECT_EQ(cookie, SessionCookie{}) << c.set_cookie;
    }
  }
}

TEST(SessionCredential, OtherCookiesChangeNothingAndASessionCookieReplacesABearer) {
  SessionCredential credential = BearerToken{std::string(24, 'b'), kNow + 100};
  // Success with false means the answer held nothing for the session, so the bearer token stays in
  // place.
  EXPECT_FALSE(credential.apply({"theme=dark; Path=/"}, kNow).value());
  ASSERT_NE(credential.bearer(), nullptr);

  EXPECT_TRUE(credential.apply({session_cookie("; Secure; HttpOnly; Max-Age=60")}, kNow).value());
  // Stops the test here if the bearer is still held, since the next line dereferences this
  // pointer.
  ASSERT_NE(credential.cookie(), nullptr);
  EXPECT_EQ(*credential.cookie(), (SessionCookie{"abc123", kNow + 60}));
  EXPECT_EQ(credential.to_json(), "{\"value\":\"abc123\",\"expires_at\":" + std::to_string(kNow + 60) + "}");
}

TEST(CookieDate, ReadsTheCommonFormsAndOffsets) {
  EXPECT_EQ(parse_cookie_date("Wed, 21 Oct 2015 07:28:00 GMT"), 1445412480);
  EXPECT_EQ(parse_cookie_date("Wednesday, 21-Oct-15 07:28:00 GMT"), 1445412480);
  EXPECT_EQ(parse_cookie_date("Wed Oct 21 07:28:00 2015"), 1445412480);
  // 09:28 at two hours ahead of UTC is 07:28 UTC, the same instant as the three forms above.
  EXPECT_EQ(parse_cookie_date("Wed, 21 Oct 2015 09:28:00 +0200"), 1445412480);
  // A day the month does not have is refused rather than carried over into March.
  EXPECT_EQ(parse_cookie_date("Wed, 31 Feb 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(parse_cookie_date("tomorrow"), std::nullopt);
}

}  // namespace
}  // namespace corvane::auth::cookies
