/*
 * Parses Set-Cookie lines, applies the session cookie among them to the stored credential, and
 * turns that credential into a request header or JSON. Each line goes through parse_set_cookie,
 * which only splits and reads attributes; SessionCookie::apply then enforces scope, lifetime and
 * value rules. SessionCredential holds either a bearer token or a cookie, and an accepted session
 * cookie replaces whichever form was there. Times are Unix seconds, and the caller passes in the
 * current time.
 */
#include "native-core/auth/cookies.hpp"

#include <array>
#include <limits>

#include "platform/common/json.hpp"

namespace corvane::auth::cookies {
namespace {

constexpr std::string_view kInvalidCookie = "The server returned an invalid auth cookie.";
constexpr std::string_view kBadScope = "The server returned an incorrectly scoped auth cookie.";
constexpr std::string_view kBadValue = "The server returned an invalid auth cookie value.";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Folds ASCII letters only, so the result does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) {
  // RFC 6265 cookie-name: an RFC 2616 token.
  if (c <= 0x20 || c >= 0x7F) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::nullopt;
  }
  // Saturate rather than fail: a huge Max-Age is simply "far away".
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a next digit of 7 still fits the maximum, while 8 saturates. The loop keeps scanning
    // afterwards, so a stray character late in a huge number still makes it invalid.
    if (!saturated && value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      saturated = true;
    }
    if (!saturated) value = value * 10 + digit;
  }
  if (saturated) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return negative ? -value : value;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum can only overflow when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, giving era 4, year of era 369 and day of year 306.
  // That makes 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_cookie_octet(unsigned char byte) {
  return byte >= 0x21 && byte <= 0x7E && byte != 0x22 && byte != 0x2C && byte != 0x3B &&
         byte != 0x5C;
}

bool valid_cookie_value(std::string_view value) {
  if (value.empty() || value.size() > kMaxCredentialBytes) return false;
  for (unsigned char c : value) {
    if (!is_cookie_octet(c)) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  // RFC 6265 section 5.1.1: tokens split on delimiters, the first time, day, month and year
  // found win. A numeric offset ("+0200") after the time is applied as well.
  auto is_delimiter = [](unsigned char c) {
    // The colon, 0x3A, is left out on purpose of the ranges, so that a time such as 10:18:14 stays
    // one token.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
           (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  };
  std::optional<int> hour, minute, second, day, month;
  std::optional<std::int64_t> year;
  std::int64_t offset_seconds = 0;
  std::size_t i = 0;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  while (i < text.size()) {
    // A sign directly before digits after the time is an offset.
    if (hour && (text[i] == '+' || text[i] == '-') && i + 5 <= text.size() &&
        all_digits(text.substr(i + 1, 4))) {
      // Reached only once a time was found, so the hyphens in "09-Jun-2021 10:18:14" are still
      // plain delimiters. "+0200" gives hh 2 and mm 0, an offset of 7200 seconds that is
      // subtracted at the end to get UTC.
      const int hh = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
      const int mm = (text[i + 3] - '0') * 10 + (text[i + 4] - '0');
      if (hh > 23 || mm > 59) return std::nullopt;
      offset_seconds = (text[i] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
      i += 5;
      continue;
    }
    if (is_delimiter(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_delimiter(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view token = text.substr(i, end - i);
    i = end;

    if (!hour) {
      // hh:mm:ss with one or two digits each.
      int parts[3];
      std::size_t pos = 0;
      bool ok = true;
      for (int k = 0; k < 3 && ok; ++k) {
        std::size_t start = pos;
        while (pos < token.size() && token[pos] >= '0' && token[pos] <= '9' && pos - start < 2) {
          ++pos;
        }
        if (pos == start) ok = false;
        else parts[k] = std::stoi(std::string(token.substr(start, pos - start)));
        if (ok && k < 2) {
          if (pos < token.size() && token[pos] == ':') ++pos;
          else ok = false;
        }
      }
      // All three parts are filled only when ok is still true. A token that is not a time falls
      // through to the day, month and year tests.
      if (ok) {
        hour = parts[0];
        minute = parts[1];
        second = parts[2];
        continue;
      }
    }
    if (!day) {
      std::size_t n = 0;
      while (n < token.size() && n < 2 && token[n] >= '0' && token[n] <= '9') ++n;
      // The digit run must end here, so "2021" is not taken as day 20 but goes on to the year
      // test.
      if (n >= 1 && (n == token.size() || token[n] < '0' || token[n] > '9')) {
        day = std::stoi(std::string(token.substr(0, n)));
        continue;
      }
    }
    if (!month && token.size() >= 3) {
      const std::string prefix{lower(token[0]), lower(token[1]), lower(token[2])};
      bool found = false;
      for (std::size_t m = 0; m < kMonths.size(); ++m) {
        if (kMonths[m] == prefix) {
          month = static_cast<int>(m + 1);
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    if (!year) {
      std::size_t n = 0;
      while (n < token.size() && n < 4 && token[n] >= '0' && token[n] <= '9') ++n;
      if (n >= 2 && (n == token.size() || token[n] < '0' || token[n] > '9')) {
        std::int64_t y = std::stoll(std::string(token.substr(0, n)));
        // Two-digit years are windowed: "94" becomes 1994 and "21" becomes 2021.
        if (y >= 70 && y <= 99) y += 1900;
        else if (y >= 0 && y <= 69) y += 2000;
        year = y;
        continue;
      }
    }
  }
  // Minute and second are set together with the hour, so testing the hour covers all three.
  if (!hour || !day || !month || !year) return std::nullopt;
  if (*day < 1 || *day > 31 || *year < 1601 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*day > kDays[*month - 1]) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month),
                                            static_cast<unsigned>(*day));
  // "Wed, 09 Jun 2021 10:18:14 GMT" gives day 18787, so 1623196800 + 37094 = 1623233894.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
}

std::optional<ParsedCookie> parse_set_cookie(std::string_view text) {
  const auto semi = text.find(';');
  const std::string_view pair = text.substr(0, semi);
  const auto eq = pair.find('=');
  // Only the first equals sign separates name from value, so "a=b=c" has the value "b=c". The
  // value is not validated here; SessionCookie::apply does that for a cookie it keeps.
  if (eq == std::string_view::npos) return std::nullopt;
  ParsedCookie cookie;
  cookie.name = std::string(trim(pair.substr(0, eq)));
  if (cookie.name.empty()) return std::nullopt;
  for (unsigned char c : cookie.name) {
    if (!is_token_char(c)) return std::nullopt;
  }
  cookie.value = std::string(trim(pair.substr(eq + 1)));

  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    const auto attr_eq = attribute.find('=');
    const std::string_view name = trim(attribute.substr(0, attr_eq));
    const std::string_view value =
        attr_eq == std::string_view::npos ? std::string_view{} : trim(attribute.substr(attr_eq + 1));
    if (iequals(name, "domain")) {
      cookie.domain = std::string(value);
    } else if (iequals(name, "path")) {
      cookie.path = std::string(value);
    } else if (iequals(name, "secure")) {
      cookie.secure = true;
    } else if (iequals(name, "httponly")) {
      cookie.http_only = true;
    } else if (iequals(name, "max-age")) {
      // An unreadable number leaves max_age as it was, so a valid Expires can still set the
      // lifetime. When an attribute is repeated, the last readable one wins.
      if (auto seconds = parse_integer(value)) cookie.max_age = seconds;
    } else if (iequals(name, "expires")) {
      if (auto when = parse_cookie_date(value)) cookie.expires = when;
    }
  }
  return cookie;
}

std::expected<bool, std::string> SessionCookie::apply(const std::vector<std::string>& set_cookies,
                                                      std::int64_t now,
                                                      std::string_view api_host) {
  bool changed = false;
  for (const auto& text : set_cookies) {
    auto parsed = parse_set_cookie(text);
    // One malformed line fails the whole call, even if it was meant for another cookie, because
    // its name cannot be relied on.
    if (!parsed) return std::unexpected(std::string(kInvalidCookie));
    if (parsed->name != kSessionCookieName) continue;

    if (parsed->domain) {
      std::string_view domain = *parsed->domain;
      while (domain.starts_with('.')) domain.remove_prefix(1);
      // After leading dots are dropped the domain must equal the API host exactly; a parent domain
      // is refused. A cookie without a Domain attribute passes.
      if (domain != api_host) return std::unexpected(std::string(kBadScope));
    }
    if ((parsed->path && *parsed->path != "/") || !parsed->secure || !parsed->http_only) {
      return std::unexpected(std::string(kBadScope));
    }

    std::optional<std::int64_t> expiry;
    // Max-Age takes precedence over Expires, whatever their order in the line.
    if (parsed->max_age) expiry = saturating_add(now, *parsed->max_age);
    else if (parsed->expires) expiry = parsed->expires;
    // A cookie with no lifetime, a past one or an empty value counts as a sign-out. At now = 1000,
    // Max-Age=3600 expires at 4600 and is live, while Max-Age=0 expires at 1000 and clears the
    // session.
    const bool live = expiry && now < *expiry && !parsed->value.empty();
    if (live) {
      if (!valid_cookie_value(parsed->value)) return std::unexpected(std::string(kBadValue));
      value = parsed->value;
      expires_at = *expiry;
    } else {
      value.clear();
      expires_at = 0;
    }
    // Clearing counts as a change too; false means that no session cookie was present at all.
    changed = true;
  }
  return changed;
}

std::int64_t SessionCredential::expires_at() const {
  return std::visit([](const auto& form) { return form.expires_at; }, form_);
}

std::optional<std::string> SessionCredential::header(std::int64_t now) const {
  if (const auto* token = bearer()) {
    // The token goes into a header line as it is, so its length and characters are checked on each
    // use; an expired or malformed one yields no header.
    if (now >= token->expires_at || token->token.size() < 20 ||
        token->token.size() > kMaxCredentialBytes) {
      return std::nullopt;
    }
    for (unsigned char c : token->token) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum) return std::nullopt;
    }
    return "Bearer " + token->token;
  }
  const auto& session = *cookie();
  if (now >= session.expires_at || !valid_cookie_value(session.value)) return std::nullopt;
  return std::string(kSessionCookieName) + "=" + session.value;
}

std::expected<bool, std::string> SessionCredential::apply(
    const std::vector<std::string>& set_cookies, std::int64_t now, std::string_view api_host) {
  // Works on a copy, because SessionCookie::apply may have taken an earlier cookie before a later
  // one fails; on error the credential stays untouched. A bearer credential starts from an empty
  // cookie.
  SessionCookie working = cookie() ? *cookie() : SessionCookie{};
  auto changed = working.apply(set_cookies, now, api_host);
  if (!changed) return changed;
  // The first test asks whether apply succeeded, this one whether a session cookie was seen. A
  // clearing cookie also replaces a bearer token, leaving a credential for which header returns
  // nothing.
  if (*changed) form_ = std::move(working);
  return changed;
}

std::string SessionCredential::to_json() const {
  common::json::Writer out;
  out.begin_object();
  if (const auto* token = bearer()) {
    out.key("token").string(token->token).key("expires_at").i64(token->expires_at);
  } else {
    // The key "value" instead of "token" is what tells the cookie form from the bearer form in the
    // output.
    out.key("value").string(cookie()->value).key("expires_at").i64(cookie()->expires_at);
  }
  return out.end_object().take();
}

}  // namespace corvane::auth::cookies
