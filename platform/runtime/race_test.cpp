/*
 * Checks how two racing coroutines end, in virtual time, where the clock jumps to the next timer
 * so that hours of sleep cost no real waiting. Small helper tasks sleep, answer or fail at chosen
 * instants, and each test races them on a runtime of its own. The optionals that come back show
 * which side ran to its end, exceptions show whose failure got through, and shared_ptr use counts
 * show whether a cancelled coroutine's frame is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

using namespace std::chrono_literals;
namespace rt = corvane::runtime;

namespace {

// Sleeps, then answers; `held` stays alive as long as the task does.
rt::Task<int> after(rt::Duration wait, int value, std::shared_ptr<int> held) {
  co_await rt::sleep(wait);
  co_return value;
}

rt::Task<void> fail_after(rt::Duration wait) {
  // Cancelled during this sleep, the task ends with the abort and never reaches its own throw, so
  // it can play a failing winner or a plainly cancelled loser.
  co_await rt::sleep(wait);
  throw std::runtime_error("boom");
}

// Answers the cancellation it is given with a failure of its own.
rt::Task<void> fail_when_cancelled() {
  try {
    co_await rt::sleep(1h);
  } catch (const std::exception& e) {
    if (rt::is_abort(e)) throw std::logic_error("cancelled badly");
    throw;
  }
}

// Both wake at `deadline`, `a` first; `b` is already woken when the cancellation comes.
rt::Task<int> at(rt::Instant deadline, int value, bool late) {
  // Timers with equal deadlines fire in the order they were armed, so the side that yields first
  // is woken second.
  if (late) co_await rt::yield_now();  // arm after the other side's timer
  co_await rt::sleep_until(deadline);
  co_return value;
}

}  // namespace

TEST(FirstOf, TheFirstToEndWinsAndTheLoserIsCancelledAndReleased) {
  struct Case {
    rt::Duration a, b;
    bool a_wins;
  };
  for (const Case& c : {Case{1s, 2s, true}, Case{3s, 1s, false}}) {
    rt::Runtime runtime{rt::Runtime::virtual_time()};
    auto held_a = std::make_shared<int>(0);
    auto held_b = std::make_shared<int>(0);
    auto [a, b, took] = runtime.block_on(
        [](Case c, std::shared_ptr<int> ha, std::shared_ptr<int> hb)
            -> rt::Task<std::tuple<std::optional<int>, std::optional<int>, rt::Duration>> {
          const rt::Instant start = rt::now();
          auto race = rt::first_of(after(c.a, 1, std::move(ha)), after(c.b, 2, std::move(hb)));
          auto [a, b] = co_await std::move(race);
          co_return std::tuple{a, b, rt::now() - start};
        }(c, held_a, held_b));
    EXPECT_EQ(a.has_value(), c.a_wins);
    EXPECT_EQ(b.has_value(), !c.a_wins);
    // Exact equality holds because the clock jumps straight to the earliest timer: 1s in both
    // cases. The loser's timer is removed on cancellation, so the clock never moves on to 2s or
    // 3s.
    EXPECT_EQ(took, std::min(c.a, c.b));
    // The loser has ended: nothing of it holds on.
    EXPECT_EQ(held_a.use_count(), 1);
    EXPECT_EQ(held_b.use_count(), 1);
  }
}

TEST(FirstOf, ALoserThatFinishedAllTheSameKeepsItsValue) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto [a, b] =
      runtime.block_on([]() -> rt::Task<std::pair<std::optional<int>, std::optional<int>>> {
        const rt::Instant deadline = rt::now() + 5s;
        auto race = rt::first_of(at(deadline, 1, false), at(deadline, 2, true));
        co_return co_await std::move(race);
      }());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

TEST(FirstOf, ExceptionsOfEitherSideButNotTheCancellationTravelOn) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  // The winner's failure.
  EXPECT_THROW(runtime.block_on(rt::first_of(fail_after(1s), rt::sleep(2s))), std::runtime_error);
  // The loser's own failure in answer to its cancellation.
  EXPECT_THROW(runtime.block_on(rt::first_of(rt::sleep(1s), fail_when_cancelled())),
               std::logic_error);
  // A loser that simply stops at the cancellation is no failure.
  auto [slept, failed] = runtime.block_on(rt::first_of(rt::sleep(1s), fail_after(2s)));
  EXPECT_TRUE(slept.has_value());
  EXPECT_FALSE(failed.has_value());
}

TEST(FirstOf, AbortingTheCallerEndsBothSides) {
  // With automatic advance, the idle runtime would jump to the 1h timer and the race would finish
  // before the abort.
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  auto held_a = std::make_shared<int>(0);
  auto held_b = std::make_shared<int>(0);
  rt::TaskHandle racer =
      runtime.spawn([](std::shared_ptr<int> ha, std::shared_ptr<int> hb) -> rt::Task<void> {
        auto race = rt::first_of(after(1h, 1, std::move(ha)), after(2h, 2, std::move(hb)));
        co_await std::move(race);
      }(held_a, held_b));
  runtime.settle();
  EXPECT_EQ(held_a.use_count(), 2);
  racer.abort();
  runtime.settle();
  // outcome() does not wait, so the settle() before it is what lets the abort run through both
  // children first.
  EXPECT_EQ(racer.outcome(), rt::TaskEnd::aborted);
  EXPECT_EQ(held_a.use_count(), 1);
  EXPECT_EQ(held_b.use_count(), 1);
}

TEST(Unless, TheStopWinsItsRaceAndATie) {
  struct Case {
    rt::Duration stop, work;
    bool late_work;
    std::optional<int> expected;
  };
  // In the 1s/1s case the work yields first, so the stop's timer fires first; both sides finish,
  // and the 7 is still discarded.
  for (const Case& c : {Case{2s, 1s, false, 7}, Case{1s, 2s, false, std::nullopt},
                        Case{1s, 1s, true, std::nullopt}}) {
    rt::Runtime runtime{rt::Runtime::virtual_time()};
    auto got = runtime.block_on([](Case c) -> rt::Task<std::optional<int>> {
      const rt::Instant start = rt::now();
      // The deadline is a parameter, not a capture: the coroutine frame keeps parameters, while
      // the closure is destroyed at the end of this statement, before the task has run.
      auto stop = [](rt::Instant deadline) -> rt::Task<void> {
        co_await rt::sleep_until(deadline);
      }(start + c.stop);
      auto work = rt::unless(std::move(stop), at(start + c.work, 7, c.late_work));
      co_return co_await std::move(work);
    }(c));
    EXPECT_EQ(got, c.expected);
  }
}
