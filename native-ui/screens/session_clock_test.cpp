/*
 * Drives the session clock with virtual time, so second boundaries can be hit exactly and without
 * waiting. The tests feed sessions through sync, advance the time, and check the text, the pending
 * timer count and the rendered cells. The helper below builds a session without a clock base, so
 * its elapsed count starts running at the moment of the sync.
 */
#include "native-ui/screens/session_clock.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "native-ui/screens/test_fixture.hpp"

namespace corvane::clock {
namespace {

using namespace std::chrono_literals;
using native_ui::testing::VirtualTime;

model::ActiveSession session(std::uint64_t elapsed) {
  model::ActiveSession s;
  s.key = "game.exe";
  s.title = "Game";
  s.elapsed_secs = elapsed;
  return s;
}

// The largest 64-bit value checks that hours are not cut off: after whole hours it leaves 0
// minutes and 15 seconds.
TEST(SessionClock, FormatsHoursMinutesAndSeconds) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "0:00:00"},
               {5, "0:00:05"},
               {3599, "0:59:59"},
               {3600, "1:00:00"},
               {45296, "12:34:56"},
               {360000, "100:00:00"},
               {std::numeric_limits<std::uint64_t>::max(), "5124095576030431:00:15"}};
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(SessionClock, TicksOnWholeSecondsAndRollsOverMinutesAndHours) {
  VirtualTime time;
  int redraws = 0;
  SessionClock clock(time.timebase(), [&] { ++redraws; });
  clock.sync(session(3598), true);
  EXPECT_EQ(clock.text(), "0:59:58");
  EXPECT_TRUE(clock.ticking());
  // One millisecond short of the boundary must not change the text; the next millisecond must.
  time.advance(999ms);
  EXPECT_EQ(clock.text(), "0:59:58");
  time.advance(1ms);
  EXPECT_EQ(clock.text(), "0:59:59");
  time.advance(1s);
  EXPECT_EQ(clock.text(), "1:00:00");
  time.advance(61s);
  EXPECT_EQ(clock.text(), "1:01:01");
  EXPECT_EQ(time.pending(), 1u);  // one timer at a time

  // The same session again keeps the running base.
  clock.sync(session(3598), true);
  EXPECT_EQ(clock.text(), "1:01:01");
  // A new elapsed count restarts from it.
  clock.sync(session(42), true);
  EXPECT_EQ(clock.text(), "0:00:42");
}

// The base is 10.5 s, measured 2 s ahead. The text holds at 10 until that instant passes, then
// needs only the missing 500 ms to reach 11.
TEST(SessionClock, ClockBaseInTheFutureHoldsItsElapsedTime) {
  VirtualTime time;
  SessionClock clock(time.timebase(), [] {});
  auto s = session(0);
  s.clock = model::SessionClock{std::chrono::seconds(10) + 500ms, time.now + 2s};
  clock.sync(s, true);
  EXPECT_EQ(clock.text(), "0:00:10");
  time.advance(2s);
  EXPECT_EQ(clock.text(), "0:00:10");
  time.advance(500ms);
  EXPECT_EQ(clock.text(), "0:00:11");
}

TEST(SessionClock, StopsWhenInactiveAndCatchesUpWhenActiveAgain) {
  VirtualTime time;
  SessionClock clock(time.timebase(), [] {});
  clock.sync(session(0), true);
  clock.sync(session(0), false);
  EXPECT_FALSE(clock.ticking());
  EXPECT_EQ(time.pending(), 0u);
  time.advance(5s);
  // With no timer pending nothing recomputes, so the old text stays until the next active sync.
  EXPECT_EQ(clock.text(), "0:00:00");
  clock.sync(session(0), true);
  EXPECT_EQ(clock.text(), "0:00:05");
  // Passing true is not enough to be active: without a session there is no base to run from.
  clock.sync(std::nullopt, true);
  EXPECT_EQ(clock.text(), "0:00:00");
  EXPECT_FALSE(clock.active());
  EXPECT_FALSE(clock.ticking());
}

TEST(SessionClock, SaturatedValueStopsTheLoop) {
  VirtualTime time;
  SessionClock clock(time.timebase(), [] {});
  // One below the maximum, so a single second reaches it without overflow and must still end the
  // loop.
  clock.sync(session(std::numeric_limits<std::uint64_t>::max() - 1), true);
  time.advance(1s);
  EXPECT_EQ(clock.displayed_seconds(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(time.pending(), 0u);
  time.advance(10s);
  EXPECT_EQ(clock.displayed_seconds(), std::numeric_limits<std::uint64_t>::max());
}

TEST(SessionClock, DigitCellsGiveColonsTwoFifthsAndDimThem) {
  native_ui::testing::app();
  VirtualTime time;
  SessionClock clock(time.timebase(), [] {});
  // An inactive sync still sets the shown value, so rendering needs no running timer.
  clock.sync(session(5), false);
  EXPECT_EQ(clock.render().find("session-clock-value"), nullptr);
  clock.set_digit_width(40.0f);
  ui::Element row = clock.render();
  ASSERT_EQ(row.get_id(), "session-clock-value");
  EXPECT_EQ(row.get_accessibility().label, "0:00:05");
  // "0:00:05" has seven characters, one cell each; a colon cell is 0.4 of 40, so 16 px.
  ASSERT_EQ(row.get_children().size(), 7u);
  EXPECT_EQ(row.get_children()[0].get_style().width, ui::px(40));
  EXPECT_EQ(row.get_children()[1].get_style().width, ui::px(16));
  EXPECT_FLOAT_EQ(row.get_children()[1].get_style().opacity, 0.32f);
}

}  // namespace
}  // namespace corvane::clock
