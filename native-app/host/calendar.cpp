/*
 * Converts between instants and local calendar days, and projects timed activity onto the last
 * seven of those days. Day arithmetic is done on plain day counts, while the C library supplies
 * the zone's offsets. To find where a local day starts, candidate offsets are tried and verified
 * by converting back. The week is built in two steps: the model's sessions and workouts become
 * uniform spans, then each span is clipped to each day, scaled to that day's real length and
 * credited with a proportional share of its seconds. There is no state of its own, but results
 * depend on the process's time zone at the time of the call.
 */
#include "native-app/host/calendar.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <limits>

namespace corvane::calendar {
namespace {

constexpr std::int64_t kDaySecs = 86'400;
constexpr std::uint64_t kMinutesPerDay = 1'440;

// Days since 1970-01-01 of a civil date (Hinnant's algorithm), exact over the whole int64
// year range that can reach us.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 falls in era -1, where plain division would give 0
  // and a negative year of era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. 1 March gives 0 and 1 April gives (153 + 2) / 5 = 31, the
  // length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146,097 days, and 719,468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01, era 4 and day 135,080 of the era add up to 719,468, so the result is 0.
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

// Inverse of days_from_civil, with the same eras and March-based years.
CivilDate civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146,096 gives 145,999 / 365 = 399, where 146,000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February move back to the calendar year in which they fall.
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return CivilDate{y, m, d};
}

// The years struct tm can hold.
bool year_fits_tm(std::int64_t year) {
  // tm_year is an int counting from 1900.
  return year - 1900 >= INT_MIN && year - 1900 <= INT_MAX;
}

std::optional<std::tm> local_tm(std::uint64_t ms) {
  // Checked before the conversion, so every formatter shares the same range.
  if (static_cast<std::int64_t>(ms) < 0 || ms > kMaxMs) return std::nullopt;
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::string format(const std::tm& tm, const char* pattern) {
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified.
  if (n == 0) return std::string(kNoTime);
  return std::string(buffer, n);
}

// Every instant whose local wall time is `wall` (seconds of a wall clock counted as if it were
// UTC), earliest first; empty in a gap. Each candidate offset is one in force near the wall
// time; a candidate counts only when converting it back gives exactly that wall time, so the
// result does not depend on how mktime guesses in gaps and overlaps.
std::optional<std::int64_t> earliest_instant(std::int64_t wall) {
  // May hold duplicates or wrong offsets; the check below sorts them out.
  std::vector<std::int64_t> offsets;
  for (std::int64_t probe :
       {wall - 2 * kDaySecs, wall - kDaySecs, wall, wall + kDaySecs, wall + 2 * kDaySecs}) {
    const auto t = static_cast<std::time_t>(probe);
    std::tm tm{};
    if (localtime_r(&t, &tm) != nullptr) offsets.push_back(tm.tm_gmtoff);
  }
  // mktime's own answers for both daylight-saving flags, for zones whose offset changes
  // more than once in the probed days.
  const CivilDate date = civil_from_days(wall >= 0 ? wall / kDaySecs : (wall + 1) / kDaySecs - 1);
  // The day above is rounded down, so this stays within 0 to 86,399 before 1970 as well: wall -1
  // is day -1, second 86,399.
  const std::int64_t secs_of_day =
      wall - days_from_civil(date.year, date.month, date.day) * kDaySecs;
  if (year_fits_tm(date.year)) {
    for (int dst : {0, 1}) {
      // Built afresh for each flag, because mktime rewrites the fields it is given.
      std::tm tm{};
      tm.tm_year = static_cast<int>(date.year - 1900);
      tm.tm_mon = static_cast<int>(date.month) - 1;
      tm.tm_mday = static_cast<int>(date.day);
      tm.tm_hour = static_cast<int>(secs_of_day / 3600);
      tm.tm_min = static_cast<int>(secs_of_day / 60 % 60);
      tm.tm_sec = static_cast<int>(secs_of_day % 60);
      tm.tm_isdst = dst;
      const std::time_t t = std::mktime(&tm);
      if (t != static_cast<std::time_t>(-1)) offsets.push_back(wall - t);
    }
  }
  std::optional<std::int64_t> earliest;
  for (std::int64_t offset : offsets) {
    const std::int64_t instant = wall - offset;
    const auto t = static_cast<std::time_t>(instant);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) continue;
    // Counts the local fields as if they were UTC, the same way as the wall argument, so the two
    // can be compared.
    const std::int64_t back =
        days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon) + 1,
                        static_cast<unsigned>(tm.tm_mday)) *
            kDaySecs +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    // Rejects times in a gap. For 00:30 on 2016-10-16 in São Paulo, offset -3 h converts back to
    // 01:30 and offset -2 h to 23:30 the day before, so neither counts.
    if (back != wall) continue;
    if (!earliest || instant < *earliest) earliest = instant;
  }
  return earliest;
}

std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above a, so the sum itself cannot wrap.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string date_label(CivilDate date) {
  char buffer[48];
  const int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u",
                              static_cast<long long>(date.year), date.month, date.day);
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string local_date(std::uint64_t ms) {
  const auto tm = local_tm(ms);
  return tm ? format(*tm, "%Y-%m-%d") : std::string(kNoTime);
}

std::string local_time(std::uint64_t ms) {
  const auto tm = local_tm(ms);
  return tm ? format(*tm, "%H:%M") : std::string(kNoTime);
}

std::string local_datetime(std::uint64_t ms) {
  return local_date(ms) + " " + local_time(ms);
}

std::optional<CivilDate> local_civil_date(std::uint64_t ms) {
  const auto tm = local_tm(ms);
  if (!tm) return std::nullopt;
  return CivilDate{std::int64_t{tm->tm_year} + 1900, static_cast<unsigned>(tm->tm_mon) + 1,
                   static_cast<unsigned>(tm->tm_mday)};
}

std::optional<CivilDate> add_days(CivilDate date, std::int64_t days) {
  // Both the given and the resulting year are checked, since a date at the edge of the range can
  // move out of it.
  if (!year_fits_tm(date.year)) return std::nullopt;
  const CivilDate moved = civil_from_days(days_from_civil(date.year, date.month, date.day) + days);
  if (!year_fits_tm(moved.year)) return std::nullopt;
  return moved;
}

std::optional<std::int64_t> boundary(CivilDate day) {
  if (!year_fits_tm(day.year)) return std::nullopt;
  const std::int64_t midnight = days_from_civil(day.year, day.month, day.day) * kDaySecs;
  // An ordinary day returns at minute 0. Where clocks skip from 00:00 to 01:00, the first sixty
  // tries find nothing and minute 60 gives the start.
  for (std::int64_t minute = 0; minute < static_cast<std::int64_t>(kMinutesPerDay); ++minute) {
    if (auto instant = earliest_instant(midnight + minute * 60)) return instant;
  }
  return earliest_instant(midnight + kDaySecs);
}

std::vector<model::WeekActivity> week(const model::AppModel& model, std::uint64_t now_ms) {
  std::vector<Span> spans;
  if (const auto* sessions = model.sessions.value()) {
    for (const auto& session : *sessions) {
      spans.push_back(Span{session.title, session.started_wall_ms, session.ended_wall_ms,
                           session.duration_secs, model::IntervalKind::Play});
    }
  }
  if (const auto& active = model.active_session) {
    // A running session has no end yet, so it ends at now.
    spans.push_back(Span{active->title, active->started_wall_ms, now_ms, active->elapsed_secs,
                         model::IntervalKind::Play});
  }
  if (const auto* history = model.workouts.value()) {
    for (const auto& workout : history->workouts) {
      // A workout that ends before it starts gets 0 instead of a wrapped unsigned difference;
      // week_of then skips its span.
      const std::uint64_t seconds = workout.ended_ms < workout.started_ms
                                        ? 0
                                        : (workout.ended_ms - workout.started_ms) / 1000;
      spans.push_back(Span{workout.kind, workout.started_ms, workout.ended_ms, seconds,
                           model::IntervalKind::Workout});
    }
  }
  return week_of(spans, model.workouts.settled(), now_ms);
}

std::vector<model::WeekActivity> week_of(const std::vector<Span>& spans, bool workouts_loaded,
                                         std::uint64_t now_ms) {
  std::vector<model::WeekActivity> days;
  const auto today = local_civil_date(now_ms);
  if (!today) return days;
  for (std::int64_t back = 6; back >= 0; --back) {
    // Moves by calendar days rather than by 24 hours, so clock changes cannot skip or repeat a
    // date.
    const auto date = add_days(*today, -back);
    if (!date) continue;
    const auto next = add_days(*date, 1);
    if (!next) continue;
    const auto first = boundary(*date);
    const auto last = boundary(*next);
    // A day before 1970 must be dropped before the cast to unsigned. A date the zone skipped
    // entirely has the same start as the next one and is dropped too.
    if (!first || !last || *first < 0 || *last <= *first) continue;
    const auto start = static_cast<std::uint64_t>(*first) * 1000;
    const auto end = static_cast<std::uint64_t>(*last) * 1000;
    const std::uint64_t length = end - start;

    model::WeekActivity day;
    day.label = date_label(*date);
    std::uint64_t play_secs = 0;
    std::uint64_t workout_secs = 0;
    for (const Span& span : spans) {
      // Also keeps wall above zero for the division below.
      if (span.start >= span.end) continue;
      const std::uint64_t from = std::max(span.start, start);
      const std::uint64_t to = std::min(span.end, end);
      if (from >= to) continue;
      const std::uint64_t wall = span.end - span.start;
      // Credit is capped at the elapsed time, then shared by overlap. An hour from 23:30 to 00:30
      // with 3,600 s credited gives each day 1,800 s.
      const std::uint64_t credited = std::min(span.seconds, wall / 1000);
      // Both factors reach 2^64, so the product needs 128 bits; the quotient fits since
      // (to - from) <= wall.
      const auto share =
          static_cast<std::uint64_t>(static_cast<unsigned __int128>(credited) * (to - from) / wall);
      auto& total = span.kind == model::IntervalKind::Workout ? workout_secs : play_secs;
      total = saturating_add(total, share);
      // On a 23-hour day, a start two real hours in gives 2 * 1440 / 23 = 125. Since from is
      // before the day's end, the result is at most 1439.
      const auto start_minute =
          static_cast<std::uint32_t>((from - start) * kMinutesPerDay / length);
      // Every interval is at least one minute wide, so 20 seconds at 10:00 on a 24-hour day become
      // 600 to 601.
      const std::uint64_t end_scaled = (to - start) * kMinutesPerDay / length;
      const auto end_minute = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(end_scaled, start_minute + 1), kMinutesPerDay));
      day.intervals.push_back(
          model::ActivityInterval{span.label, start_minute, end_minute, span.kind});
    }
    // Left unset while workouts are not loaded, which differs from a loaded day with 0 minutes.
    if (workouts_loaded) day.workout_minutes = saturate_u32(workout_secs / 60);
    if (back == 0) {
      day.now_minute = now_ms < start ? 0
                                      : static_cast<std::uint32_t>((std::min(now_ms, end) - start) *
                                                                   kMinutesPerDay / length);
    }
    // Seconds are summed before rounding down, so two shares of 30 s make one minute.
    day.play_minutes = saturate_u32(play_secs / 60);
    days.push_back(std::move(day));
  }
  return days;
}

}  // namespace corvane::calendar
