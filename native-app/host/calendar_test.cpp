/*
 * Checks the calendar functions against fixed local times in several time zones, with emphasis on
 * days when clocks change. Each test sets its zone first and only then turns wall times into
 * instants, because both the helpers and the code under test read the process's zone. Expected
 * minutes are on the scaled 1,440-minute day, so on short days they differ from the clock reading.
 * The later tests cover extreme values and the path from a filled model to the finished week.
 */
#include "native-app/host/calendar.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/scoped_tz.hpp"

namespace corvane::calendar {
namespace {

using model::ActivityInterval;
using model::IntervalKind;
using test::local_ms;
using test::ScopedTz;

TEST(Calendar, FormatsLocalDateAndTime) {
  ScopedTz tz("Europe/Berlin");
  // The last millisecond of 09:05 still shows 09:05, as seconds and milliseconds are cut off and
  // not rounded.
  EXPECT_EQ(local_datetime(local_ms(2026, 3, 4, 9, 5, 59) + 999), "2026-03-04 09:05");
  EXPECT_EQ(local_date(0), "1970-01-01");
  // Berlin was one hour ahead of UTC at the epoch.
  EXPECT_EQ(local_time(0), "01:00");
  // Negative when read signed, and past the last representable instant.
  for (std::uint64_t out : {std::numeric_limits<std::uint64_t>::max(), kMaxMs + 1}) {
    EXPECT_EQ(local_date(out), "—");
    EXPECT_EQ(local_time(out), "—");
    EXPECT_EQ(local_datetime(out), "— —");
  }
  // The limit itself still converts; together with kMaxMs + 1 above, this pins the exact edge.
  EXPECT_NE(local_date(kMaxMs), "—");
}

// The start of a local day and the day's length, on days of clock changes.
TEST(Calendar, BoundaryFindsFirstExistingMinute) {
  struct Case {
    const char* zone;
    CivilDate day;
    const char* starts_at;  // local time of the boundary
    // Real minutes between this day's start and the next: 1380 is 23 hours, 1410 is 23.5, 1470 is
    // 24.5 and 1500 is 25.
    std::int64_t length_minutes;
  };
  const Case cases[] = {
      {"UTC", {2026, 1, 14}, "00:00", 1440},
      {"Europe/Berlin", {2026, 3, 29}, "00:00", 1380},
      {"Europe/Berlin", {2026, 10, 25}, "00:00", 1500},
      // Clocks went forward at midnight: 00:00 to 00:59 did not exist.
      {"America/Sao_Paulo", {2016, 10, 16}, "01:00", 1380},
      // Clocks went back at midnight: 23:00 to 23:59 of the 18th happened twice.
      {"America/Sao_Paulo", {2017, 2, 18}, "00:00", 1500},
      // Half-hour shifts.
      {"Australia/Lord_Howe", {2016, 10, 2}, "00:00", 1410},
      {"Australia/Lord_Howe", {2016, 4, 3}, "00:00", 1470},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.day.month) + "/" +
                 std::to_string(c.day.day));
    // Must come before the calls to boundary, which use the zone in force at that moment.
    ScopedTz tz(c.zone);
    const auto first = boundary(c.day);
    const auto last = boundary(*add_days(c.day, 1));
    ASSERT_TRUE(first && last);
    EXPECT_EQ(local_time(static_cast<std::uint64_t>(*first) * 1000), c.starts_at);
    // Guards against a start that has the right clock time but lies on a neighbouring date. The
    // expected text is padded by hand to two digits.
    EXPECT_EQ(local_date(static_cast<std::uint64_t>(*first) * 1000),
              std::to_string(c.day.year) + (c.day.month < 10 ? "-0" : "-") +
                  std::to_string(c.day.month) + (c.day.day < 10 ? "-0" : "-") +
                  std::to_string(c.day.day));
    // The next day's start serves as this day's end, just as week_of uses it.
    EXPECT_EQ((*last - *first) / 60, c.length_minutes);
  }
}

TEST(Calendar, BoundaryOfRepeatedMidnightIsTheEarlierInstant) {
  // Havana set its clocks back from 01:00 to 00:00 on 2026-11-01: midnight came at 04:00 and
  // again at 05:00 UTC.
  ScopedTz tz("America/Havana");
  // This is 04:00 UTC; the second midnight would be 3,600 higher.
  EXPECT_EQ(boundary({2026, 11, 1}), std::int64_t{1'793'505'600});
}

// One span and what it should look like on one day of the week. Times are kept as wall-clock
// fields, so the same case means a different instant in each zone.
struct WeekCase {
  const char* name;
  // Local wall times: {year, month, day, hour, minute, second}.
  std::array<int, 6> start, end;
  std::uint64_t seconds;
  std::array<int, 6> now;
  std::size_t day;  // index into the week, 6 = today
  std::vector<ActivityInterval> intervals;
  // Comes from the credited seconds, so it can differ from the width of the intervals.
  std::uint32_t play_minutes;
};

// Call only while the wanted zone is set, since the conversion uses it.
std::uint64_t at(const std::array<int, 6>& t) {
  return local_ms(t[0], t[1], t[2], t[3], t[4], t[5]);
}

TEST(Calendar, WeekSplitsAndScalesSpansUnderSeveralZones) {
  // None of these zones changes its clocks on 13 or 14 January 2026, so the expected values hold
  // in all of them. The last two cases separate width from credit: 20 s draw a one-minute interval
  // but count 0 minutes, and two hours with 600 s credited draw 120 minutes but count 10.
  const WeekCase common[] = {
      {"over midnight, first day",
       {2026, 1, 13, 23, 30, 0},
       {2026, 1, 14, 0, 30, 0},
       3600,
       {2026, 1, 14, 12, 0, 0},
       5,
       {{"Game", 1410, 1440, IntervalKind::Play}},
       30},
      {"over midnight, second day",
       {2026, 1, 13, 23, 30, 0},
       {2026, 1, 14, 0, 30, 0},
       3600,
       {2026, 1, 14, 12, 0, 0},
       6,
       {{"Game", 0, 30, IntervalKind::Play}},
       30},
      {"shorter than a minute",
       {2026, 1, 14, 10, 0, 0},
       {2026, 1, 14, 10, 0, 20},
       20,
       {2026, 1, 14, 12, 0, 0},
       6,
       {{"Game", 600, 601, IntervalKind::Play}},
       0},
      {"credited less than wall time",
       {2026, 1, 14, 10, 0, 0},
       {2026, 1, 14, 12, 0, 0},
       600,
       {2026, 1, 14, 12, 0, 0},
       6,
       {{"Game", 600, 720, IntervalKind::Play}},
       10},
  };
  struct ZoneCase {
    const char* zone;
    WeekCase short_day;  // a day of 23 (Lord Howe: 23.5) hours
  };
  // Positions follow real time since the day's start. In Berlin, 14:30 is 13.5 real hours in, so
  // 13.5 * 1440 / 23 gives 845. In São Paulo the day starts at 01:00, which is minute 0, and 12:30
  // is halfway through. On Lord Howe one hour of 23.5 gives 61.
  const ZoneCase zones[] = {
      {"Europe/Berlin",
       {"23-hour day",
        {2026, 3, 29, 3, 0, 0},  // two real hours after midnight
        {2026, 3, 29, 14, 30, 0},
        41400,
        {2026, 3, 29, 23, 0, 0},
        6,
        {{"Game", 125, 845, IntervalKind::Play}},
        690}},
      {"America/Sao_Paulo",
       {"23-hour day starting at 01:00",
        {2016, 10, 16, 1, 0, 0},
        {2016, 10, 16, 12, 30, 0},
        41400,
        {2016, 10, 16, 23, 0, 0},
        6,
        {{"Game", 0, 720, IntervalKind::Play}},
        690}},
      {"Australia/Lord_Howe",
       {"23.5-hour day",
        {2016, 10, 2, 0, 0, 0},
        {2016, 10, 2, 1, 0, 0},
        3600,
        {2016, 10, 2, 23, 0, 0},
        6,
        {{"Game", 0, 61, IntervalKind::Play}},
        60}},
  };
  for (const ZoneCase& zone : zones) {
    ScopedTz tz(zone.zone);
    std::vector<WeekCase> cases(std::begin(common), std::end(common));
    cases.push_back(zone.short_day);
    for (const WeekCase& c : cases) {
      SCOPED_TRACE(std::string(zone.zone) + ": " + c.name);
      const std::vector<Span> spans = {
          {"Game", at(c.start), at(c.end), c.seconds, IntervalKind::Play}};
      // Passing false for loaded workouts is what leaves workout_minutes unset below.
      const auto days = week_of(spans, false, at(c.now));
      ASSERT_EQ(days.size(), 7u);
      EXPECT_EQ(days[c.day].intervals, c.intervals);
      EXPECT_EQ(days[c.day].play_minutes, c.play_minutes);
      EXPECT_EQ(days[6].label, local_date(at(c.now)));
      EXPECT_FALSE(days[c.day].workout_minutes);
      // Only today carries the current minute; the day before must not.
      ASSERT_TRUE(days[6].now_minute);
      EXPECT_FALSE(days[5].now_minute);
    }
  }
}

TEST(Calendar, WeekNowMinuteFollowsTheDayLength) {
  ScopedTz tz("America/Sao_Paulo");
  // 22 real hours into a 23-hour day.
  const auto days = week_of({}, false, local_ms(2016, 10, 16, 23, 0));
  ASSERT_EQ(days.size(), 7u);
  // 22 * 1440 / 23 is 1377.4, cut to 1377.
  EXPECT_EQ(days[6].now_minute, 1377u);
  // Six calendar days before the 16th, although the clock change makes the week an hour shorter.
  EXPECT_EQ(days[0].label, "2016-10-10");
}

TEST(Calendar, WeekSharesOfHugeSpansDoNotOverflow) {
  ScopedTz tz("UTC");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Credit is first capped at max / 1000 seconds. Multiplied by a day's 86,400,000 ms, that no
  // longer fits 64 bits. Each day's share comes to just under 86,400 s and is cut to 86,399, or
  // 1,439 minutes.
  const std::vector<Span> spans = {{"Forever", 0, max, max, IntervalKind::Play},
                                   {"Run", 0, max, max, IntervalKind::Workout}};
  const auto days = week_of(spans, true, local_ms(2026, 1, 14, 12, 0));
  ASSERT_EQ(days.size(), 7u);
  for (const auto& day : days) {
    // Each day gets its wall-clock share of the credited time: one whole day, give or take
    // the truncation.
    EXPECT_GE(day.play_minutes, 1439u);
    EXPECT_LE(day.play_minutes, 1440u);
    EXPECT_EQ(day.play_minutes, day.workout_minutes);
    ASSERT_EQ(day.intervals.size(), 2u);
    // The span covers every day completely, so clipping must give the full scale.
    EXPECT_EQ(day.intervals[0].start_minute, 0u);
    EXPECT_EQ(day.intervals[0].end_minute, 1440u);
  }
}

// A now without a local date yields no days at all, while an early one only loses days. Three days
// after the epoch is 4 January 1970, so 1 to 4 January remain of the seven.
TEST(Calendar, WeekOutOfRangeNowIsEmpty) {
  ScopedTz tz("UTC");
  EXPECT_TRUE(week_of({}, false, std::numeric_limits<std::uint64_t>::max()).empty());
  EXPECT_TRUE(week_of({}, false, kMaxMs + 1).empty());
  // Days before 1970 are left out.
  EXPECT_EQ(week_of({}, false, 3 * 86'400'000ULL).size(), 4u);
}

TEST(Calendar, WeekReadsTheModel) {
  ScopedTz tz("Europe/Berlin");
  const std::uint64_t now = local_ms(2026, 1, 14, 12, 0);
  model::AppModel model;
  model.sessions = model::LoadState<std::vector<model::GameSession>>::ready(
      {model::GameSession{.title = "Finished",
                          .duration_secs = 3600,
                          .started_wall_ms = local_ms(2026, 1, 14, 8, 0),
                          .ended_wall_ms = local_ms(2026, 1, 14, 9, 0)}});
  // Has no end time; the week has to close it at now, which gives 690 to 720.
  model.active_session = model::ActiveSession{
      .title = "Running", .elapsed_secs = 1800, .started_wall_ms = local_ms(2026, 1, 14, 11, 30)};
  model::Workout run;
  run.kind = "Run";
  run.started_ms = local_ms(2026, 1, 13, 7, 0);
  run.ended_ms = local_ms(2026, 1, 13, 7, 45);
  model.workouts = model::LoadState<model::WorkoutHistory>::ready({{}, {run}});

  auto days = calendar::week(model, now);
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days[6].intervals,
            (std::vector<ActivityInterval>{{"Finished", 480, 540, IntervalKind::Play},
                                           {"Running", 690, 720, IntervalKind::Play}}));
  // 60 minutes from the finished session and 30 from the running one.
  EXPECT_EQ(days[6].play_minutes, 90u);
  // Zero and not unset: workouts are loaded, but none took place today.
  EXPECT_EQ(days[6].workout_minutes, 0u);
  EXPECT_EQ(days[5].intervals,
            (std::vector<ActivityInterval>{{"Run", 420, 465, IntervalKind::Workout}}));
  EXPECT_EQ(days[5].workout_minutes, 45u);
  EXPECT_EQ(days[6].now_minute, 720u);

  // Workout minutes only once workouts are settled.
  using Workouts = model::LoadState<model::WorkoutHistory>;
  // The flag says whether workout minutes should be present. An empty history counts as settled
  // and gives 0, while unavailable, loading and failed give no value.
  const std::pair<Workouts, bool> states[] = {{Workouts::unavailable("x"), false},
                                              {Workouts::loading("x"), false},
                                              {Workouts::failed("x"), false},
                                              {Workouts::empty("x"), true},
                                              {Workouts::ready({}), true}};
  for (const auto& [state, present] : states) {
    model.workouts = state;
    days = calendar::week(model, now);
    // Replacing the state also removes the earlier run, so every day has either 0 or nothing.
    for (const auto& day : days) {
      EXPECT_EQ(day.workout_minutes, present ? std::optional<std::uint32_t>(0) : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace corvane::calendar
