// RFC 3339 times as the backend sends them, read without the C library's time zone.
#include "native-core/auth/rfc3339.hpp"

namespace corvane::auth {

namespace {

// On failure out may be unset or hold a partial number, so callers read it only after true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  // date-time = full-date "T" full-time; full-time = partial-time time-offset
  int year, month, day, hour, minute, second;
  // The length test must come before the first direct index. The shortest valid text has 20
  // characters: 19 up to the seconds, then 'Z'.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;
  int offset = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    int oh, om;
    if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is what local time is ahead of UTC, so it is subtracted at the end: +02:00 gives
    // 7200.
    offset = (oh * 60 + om) * 60 * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. Second 60, a leap second, is accepted and counts
  // as the next minute's first.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian), without the C library's time zone.
  const int y = year - (month <= 2 ? 1 : 0);
  // Years start in March here, which puts the leap day last. For 2024-02-29, y is 2023, era 5, yoe
  // 23, mp 11, doy 365 and doe 8765, which gives day 19782.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

// Text that cannot be parsed counts as already expired.
bool future_expiry(std::string_view text, std::int64_t now) {
  auto at = parse_rfc3339(text);
  return at && *at > now;
}

}  // namespace corvane::auth
