#pragma once
// The credential every account request carries: the backend's secure session cookie, or a
// bearer token. It turns into the one header value to send, and takes fresh or removed session
// cookies out of an answer's Set-Cookie values after checking their scope.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native-core/backend/hosts.hpp"

namespace corvane::auth::cookies {

inline constexpr std::string_view kSessionCookieName = "__Secure-better-auth.session_token";
inline constexpr std::size_t kMaxCredentialBytes = 1024;

// 0x21..0x7E except '"', ',', ';' and '\'.
bool is_cookie_octet(unsigned char byte);
bool valid_cookie_value(std::string_view value);

struct SessionCookie {
  std::string value;           // exactly as the server set it; empty: no cookie
  std::int64_t expires_at = 0;  // Unix seconds; 0 with no cookie

  // Applies the Set-Cookie values of one answer, in order. Result: whether the cookie changed.
  // On an error the cookie is left as the values before the failing one made it.
  std::expected<bool, std::string> apply(const std::vector<std::string>& set_cookies,
                                         std::int64_t now,
                                         std::string_view api_host = hosts::kApiHost);

  bool operator==(const SessionCookie&) const = default;
};

struct BearerToken {
  std::string token;
  std::int64_t expires_at = 0;
  bool operator==(const BearerToken&) const = default;
};

class SessionCredential {
 public:
  SessionCredential() = default;
  SessionCredential(SessionCookie cookie) : form_(std::move(cookie)) {}
  SessionCredential(BearerToken bearer) : form_(std::move(bearer)) {}

  const SessionCookie* cookie() const { return std::get_if<SessionCookie>(&form_); }
  const BearerToken* bearer() const { return std::get_if<BearerToken>(&form_); }
  std::int64_t expires_at() const;

  // The complete Authorization ("Bearer ...") or Cookie header value, when the credential is
  // live and safe to put in a header.
  std::optional<std::string> header(std::int64_t now) const;

  // Applies Set-Cookie values; a changed session cookie replaces the credential (a bearer token
  // included). The credential is unchanged on an error.
  std::expected<bool, std::string> apply(const std::vector<std::string>& set_cookies,
                                         std::int64_t now,
                                         std::string_view api_host = hosts::kApiHost);

  // Compact JSON: {"value":...,"expires_at":...} or {"token":...,"expires_at":...}.
  std::string to_json() const;

  bool operator==(const SessionCredential&) const = default;

 private:
  std::variant<SessionCookie, BearerToken> form_;
};

// One parsed Set-Cookie value (RFC 6265 syntax, no percent-decoding).
struct ParsedCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  bool secure = false;
  bool http_only = false;
  std::optional<std::int64_t> max_age;
  std::optional<std::int64_t> expires;  // Unix seconds
};
std::optional<ParsedCookie> parse_set_cookie(std::string_view text);

// An HTTP cookie date ("Wed, 21 Oct 2015 07:28:00 GMT", and the older forms RFC 6265 accepts,
// with an optional numeric UTC offset) in Unix seconds.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

}  // namespace corvane::auth::cookies
