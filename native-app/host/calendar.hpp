// Local dates and times, and the week panel's seven day strips.
//
// Everything here works on Unix milliseconds and the process's local time zone (the `TZ`
// environment variable or /etc/localtime, read through the C library's localtime_r and
// mktime), so daylight-saving changes, half-hour shifts and historical rule changes come from
// the system's tzdata. Nothing here reads a clock: "now" is always an argument.
//
//   calendar::local_datetime(ms)        // "2026-03-04 09:05", "—" when out of range
//   model.week = calendar::week(model, now_ms);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/model/model.hpp"

namespace corvane::calendar {

// Shown in place of a date or time that cannot be represented (U+2014).
inline constexpr std::string_view kNoTime = "\u2014";

// Instants after this (in Unix ms) are out of range for every formatter.
inline constexpr std::uint64_t kMaxMs = 185'480'451'503'999'999ULL;

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// One timed stretch fed to `week`.
struct Span {
  std::string label;          // game title or workout type
  std::uint64_t start = 0;    // Unix ms
  std::uint64_t end = 0;      // Unix ms
  std::uint64_t seconds = 0;  // seconds credited to the whole stretch
  model::IntervalKind kind = model::IntervalKind::Play;
};

// "%Y-%m-%d" of the instant in local time; kNoTime when the milliseconds are negative read as
// a signed number, beyond kMaxMs, or the C library cannot represent the day.
std::string local_date(std::uint64_t ms);
// "%H:%M" (24-hour) of the instant in local time; kNoTime as for local_date.
std::string local_time(std::uint64_t ms);
// local_date, one space, local_time.
std::string local_datetime(std::uint64_t ms);

// The local date of the instant, or none when local_date would give kNoTime.
std::optional<CivilDate> local_civil_date(std::uint64_t ms);

// `date` moved by `days` (negative: earlier), or none outside the calendar's range.
std::optional<CivilDate> add_days(CivilDate date, std::int64_t days);

// The first instant (Unix seconds) of the local day: the earliest existing local minute from
// 00:00 to 23:59 (a repeated minute gives its earlier instant), else the next day's 00:00.
// None when no minute of the day exists or the C library cannot convert.
std::optional<std::int64_t> boundary(CivilDate day);

// The last seven local days ending with the local day of `now_ms`, oldest first: the intervals
// of the finished sessions, the running session (up to now) and the loaded workouts on each
// day's 1,440-minute scale (stretched or squeezed on days of 23 or 25 hours), and the credited
// play and workout minutes. Empty when now_ms is out of range; a day whose bounds cannot be
// found is left out.
std::vector<model::WeekActivity> week(const model::AppModel& model, std::uint64_t now_ms);

// The projection of `week` over explicit spans; `workouts_loaded` decides whether each day
// carries workout minutes.
std::vector<model::WeekActivity> week_of(const std::vector<Span>& spans, bool workouts_loaded,
                                         std::uint64_t now_ms);

}  // namespace corvane::calendar
