/*
 * Exercises the window memory at three levels: parsing and ordering of rows in MemoryState,
 * placement and capture on a WindowMemory without a store, and the timed flush against a real
 * store in a temporary directory. The helpers build settings rows and displays from short
 * literals, with saved values in thousandths and window bounds in whole units. Only the store test
 * needs a runtime, whose clock it moves by hand.
 */
#include "native-app/shell/window_memory.hpp"

#include <gtest/gtest.h>

#include "native-core/storage/local_store.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::shell {
namespace {

namespace rt = corvane::runtime;
using Rows = std::vector<std::pair<std::string, std::int64_t>>;

// Values are matched to fields by position, so a list shorter than six makes an incomplete frame;
// a longer one would run past the names.
Rows frame_rows(const std::string& id, std::vector<std::int64_t> v) {
  const char* fields[] = {"left", "top", "width", "height", "mode", "order"};
  Rows rows;
  for (std::size_t i = 0; i < v.size(); ++i)
    rows.emplace_back(std::string(kWindowKeyPrefix) + id + "." + fields[i], v[i]);
  return rows;
}
Rows operator+(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The id and the display identifier are the same here, so one literal serves for both lookups.
Screen screen(std::string id, Rect bounds, Rect visible) {
  return Screen{id, id, bounds, visible};
}
// The visible area starts 30 below the bounds, which shows the origin in use: a window at y 40 is
// saved with top 40000, not 10000.
const Screen kMain = screen("aa", {0, 0, 1920, 1080}, {0, 30, 1920, 1050});
const Screen kSide = screen("bb", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1024});

WindowGeometry windowed(const Screen& s, Rect r) {
  return WindowGeometry{s.display, WindowModeCode::Windowed, r, false};
}

TEST(WindowMemoryState, RowsBecomeFramesOnlyWhenCompleteAndInRange) {
  const Rows good = frame_rows("bb", {1, 2, 500000, 600000, 0, 2}) +
                    frame_rows("aa", {0, 0, 420000, 500000, 1, 2}) +
                    frame_rows("cc", {0, 0, 420000, 500000, 0, 1});
  auto state = MemoryState::from_rows(good);
  ASSERT_EQ(state.frames.size(), 3u);
  EXPECT_EQ(state.frames[0].screen, "cc");
  EXPECT_EQ(state.frames[1].screen, "aa");  // equal orders: ascending id
  EXPECT_EQ(state.frames[2].screen, "bb");
  EXPECT_EQ(state.frames[2].left, 1);

  // Each list breaks one rule, except the one with an unknown field: that row is skipped and the
  // complete frame beside it survives. In the last case the row limit discards even the complete
  // frames.
  const std::pair<Rows, std::size_t> cases[] = {
      {frame_rows("a.b", {0, 0, 1, 1, 0, 1}), 0},             // split at the last ".": id "a.b"
      {frame_rows("aa", {0, 0, 1, 1, 0, 9}), 0},              // order 9
      {frame_rows("aa", {0, 0, 1, 1, 3, 1}), 0},              // mode 3
      {frame_rows("aa", {0, 0, 0, 1, 0, 1}), 0},              // width 0
      {frame_rows("aa", {2'000'000'000, 0, 1, 1, 0, 1}), 0},  // too far
      {frame_rows("zz", {0, 0, 1, 1, 0, 1}), 0},              // not hexadecimal
      {frame_rows("aa", {0, 0, 1, 1, 0}), 0},                 // incomplete
      {frame_rows("aa", {0, 0, 1, 1, 0, 1}) + Rows{{"native_window_v1.aa.colour", 3}}, 1},
      {good + good + good + good + good + Rows(4, {"native_window_v1.x", 0}), 0},  // 49 rows
  };
  for (const auto& [rows, count] : cases) {
    EXPECT_EQ(MemoryState::from_rows(rows).frames.size(), count) << rows.front().first;
  }
}

TEST(WindowMemoryState, NinthDisplayDropsTheOldestAndRenumbers) {
  MemoryState s;
  // The ids run a0, b1, c2 and so on to c8, all distinct and valid. Recording c8 pushes out a0,
  // which leaves b1 in front.
  for (int i = 0; i < 9; ++i)
    s.record(SavedFrame{std::string(1, static_cast<char>('a' + i % 6)) + std::to_string(i), 0, 0, 1,
                        1, 0, 0});
  ASSERT_EQ(s.frames.size(), 8u);
  EXPECT_EQ(s.frames.front().screen, "b1");
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(s.frames[i].order, static_cast<std::int64_t>(i + 1));
  s.record(SavedFrame{"c2", 5, 5, 1, 1, 0, 0});  // back to a display that has a frame
  EXPECT_EQ(s.frames.size(), 8u);
  EXPECT_EQ(s.frames.back().screen, "c2");
  EXPECT_EQ(s.frames.back().left, 5);
}

// Has neither store nor flush task, so captures change only the state in memory.
class Memory : public ::testing::Test {
 protected:
  std::shared_ptr<WindowMemory> memory(Rows rows) {
    return std::make_shared<WindowMemory>(nullptr, MemoryState::from_rows(rows));
  }
};

TEST_F(Memory, OpeningPicksTheDisplayAndClampsIntoItsVisibleArea) {
  // Saved on "bb" (newest) and "aa"; cases list the connected screens.
  const Rows rows = frame_rows("aa", {100000, 200000, 800000, 600000, 0, 1}) +
                    frame_rows("bb", {-500000, 50000, 5000000, 300000, 0, 2});
  struct Case {
    std::vector<Screen> screens;
    std::optional<std::string> primary;
    std::string display;
    Rect bounds;
  };
  const Screen other = screen("cc", {0, 0, 1000, 800}, {0, 0, 1000, 800});
  // Case one: width 5000 is cut to 1280, height 300 raised to 500, and x 1920 - 500 = 1420 moved
  // to 1920. Case three applies the same frame to a 1000 x 800 display: x -500 becomes 0, y stays
  // 50 and the width is cut to 1000.
  const Case cases[] = {
      // the newest frame's display: too wide, too low and left of it, clamped in
      {{kMain, kSide}, "aa", "bb", {1920, 50, 1280, 500}},
      // its display is gone: the primary display's own frame
      {{kMain}, "aa", "aa", {100, 200, 800, 600}},
      // neither has a frame: the newest frame's offsets on the primary, clamped
      {{other}, "cc", "cc", {0, 50, 1000, 500}},
  };
  for (const auto& c : cases) {
    auto p = memory(rows)->opening(c.screens, c.primary);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->display, c.display);
    EXPECT_EQ(p->bounds, c.bounds) << c.display << " " << p->bounds.x << "," << p->bounds.y << " "
                                   << p->bounds.width << "x" << p->bounds.height;
  }
  EXPECT_FALSE(memory({})->opening({kMain}, "aa"));
  EXPECT_FALSE(memory(rows)->opening({}, std::nullopt));
}

TEST_F(Memory, CaptureRecordsNewPlacementsOnly) {
  auto m = memory({});
  m->capture(windowed(kMain, {10.0005, 40, 500, 600}), {kMain, kSide});
  auto s = m->state_copy();
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0],
            (SavedFrame{"aa", 10001, 40000, 500000, 600000, 0, 1}));  // halves away from zero
  EXPECT_EQ(s.revision, 1u);
  m->capture(windowed(kMain, {10.0005, 40, 500, 600}), {kMain, kSide});
  EXPECT_EQ(m->state_copy().revision, 1u);
  // Off any usable screen, or with nonsense bounds: nothing.
  m->capture(windowed(screen("dd", {}, {}), {0, 0, 500, 600}), {kMain});
  // A negative width and a width above the 1,000,000 limit both fail sane() before anything is
  // compared or recorded.
  m->capture(windowed(kMain, {0, 0, -1, 600}), {kMain});
  m->capture(windowed(kMain, {0, 0, 2e7, 600}), {kMain});
  EXPECT_EQ(m->state_copy().revision, 1u);

  // Maximized: the restore bounds; a windowed-but-maximized window keeps its saved frame.
  m->capture(WindowGeometry{"bb", WindowModeCode::Maximized, {1930, 10, 600, 700}, false},
             {kMain, kSide});
  // The left offset is 1930 - 1920 = 10 units, counted from the side display's own origin.
  EXPECT_EQ(m->state_copy().frames.back(), (SavedFrame{"bb", 10000, 10000, 600000, 700000, 1, 2}));
  // The bounds filling the display are ignored in favour of the frame saved for "aa", so only its
  // mode changes. Being recorded again makes it the newest: "bb" moves to order 1 and "aa" gets 2.
  m->capture(WindowGeometry{"aa", WindowModeCode::Windowed, {0, 30, 1920, 1050}, true},
             {kMain, kSide});
  EXPECT_EQ(m->state_copy().frames.back(), (SavedFrame{"aa", 10001, 40000, 500000, 600000, 1, 2}));
}

TEST_F(Memory, RestoredFullScreenIgnoresTheWindowedBoundsOnTheWay) {
  auto m = memory(frame_rows("aa", {0, 30000, 800000, 600000, 2, 1}));
  auto p = m->opening({kMain}, "aa");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, 2);
  // Mode 0 does not match the pending 2, so the width of 900 is not recorded and the revision
  // stays 0.
  m->capture(windowed(kMain, {0, 30, 900, 600}), {kMain});
  EXPECT_EQ(m->state_copy().revision, 0u);
  // The awaited mode arrives, which ends the wait, and the new width makes this a change worth
  // recording.
  m->capture(WindowGeometry{"aa", WindowModeCode::Fullscreen, {0, 30, 900, 600}, false}, {kMain});
  EXPECT_EQ(m->state_copy().frames.back().width, 900000);
  m->capture(windowed(kMain, {0, 30, 800, 600}), {kMain});  // pending mode cleared: recorded
  EXPECT_EQ(m->state_copy().frames.back().mode, 0);
}

TEST(WindowMemoryConstrain, ShrinksOnlyWhatDoesNotFit) {
  const Screen small = screen("aa", {0, 0, 800, 600}, {0, 0, 800, 560});
  // The width is cut to 800, while the height of 500 is already the minimum and fits within 560.
  EXPECT_EQ(WindowMemory::constrain_size(windowed(small, {0, 0, 1000, 500}), {small}),
            std::make_pair(800.0, 500.0));
  // Too small is not too large: raising to the minimum never counts as a shrink.
  EXPECT_EQ(WindowMemory::constrain_size(windowed(small, {0, 0, 300, 300}), {small}), std::nullopt);
  WindowGeometry full{"aa", WindowModeCode::Fullscreen, {0, 0, 1000, 900}, false};
  EXPECT_EQ(WindowMemory::constrain_size(full, {small}), std::nullopt);
}

TEST(WindowMemoryStore, DebouncedFlushReplacesTheRowsAndReadsBack) {
  test::TempDir tmp;
  auto store = local_store::LocalStore::open(tmp.path(), 1'700'000'000'000);
  ASSERT_TRUE(store->available());
  ASSERT_TRUE(store->set_flag("native_window_v1.ee.left", true));  // an earlier run's row
  // Time moves only through advance(), so the quiet period can be tested to the millisecond
  // without sleeping.
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  auto memory = WindowMemory::create(store, runtime);
  EXPECT_TRUE(memory->state_copy().frames.empty());  // incomplete rows are ignored
  memory->capture(windowed(kMain, {10, 40, 500, 600}), {kMain});
  // Lets the flush task take up the first change and begin its wait before the clock moves.
  runtime.settle();
  runtime.advance(std::chrono::milliseconds(200));
  memory->capture(windowed(kMain, {20, 40, 500, 600}), {kMain});  // restarts the quiet period
  // 400 ms after the first capture but only 200 after the second, so still unsaved. The next 100
  // bring it to 300, past the 250 needed.
  runtime.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(memory->state_copy().dirty);
  runtime.advance(std::chrono::milliseconds(100));
  runtime.settle();
  EXPECT_FALSE(memory->state_copy().dirty);
  // The leftover row goes although its display was never in memory, because the flush deletes by
  // prefix.
  EXPECT_EQ(store->flag("native_window_v1.ee.left").value(), std::nullopt);

  auto again = WindowMemory::create(store, runtime);
  ASSERT_EQ(again->state_copy().frames.size(), 1u);
  EXPECT_EQ(again->state_copy().frames[0].left, 20000);
  EXPECT_TRUE(again->flush());  // nothing unsaved: nothing written
  runtime.shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace corvane::shell
