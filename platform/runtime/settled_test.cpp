/*
 * Checks that settled gives the value on success and nullopt when the work throws, and lets an
 * abort end the awaiting task.
 */
#include "platform/runtime/settled.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace rt = corvane::runtime;

namespace {

rt::Task<bool> settles_a_wait(rt::Receiver<int> rx) {
  auto waiting = rx.recv();
  auto received = co_await rt::settled(std::move(waiting));
  co_return received.has_value();
}

TEST(Settled, GivesTheValueNothingForAFailureAndLetsAnAbortThrough) {
  rt::Runtime runtime;
  EXPECT_EQ(runtime.block_on(rt::settled(rt::blocking([] { return 4; }))), 4);
  EXPECT_EQ(runtime.block_on(
                rt::settled(rt::blocking([]() -> int { throw std::runtime_error("disk"); }))),
            std::nullopt);
  // A Task<void> settles to an optional monostate, so here success and failure differ solely in
  // whether the optional is engaged.
  EXPECT_TRUE(runtime.block_on(rt::settled(rt::blocking([] {}))));
  EXPECT_FALSE(runtime.block_on(rt::settled(rt::blocking([] { throw std::runtime_error("x"); }))));

  // An abort of the waiting task is not the work failing: the task ends aborted.
  auto [tx, rx] = rt::channel<int>(1);
  // The receiver is a parameter, not a capture: it moves into the coroutine frame, which outlives
  // this temporary lambda.
  auto handle = runtime.spawn([](rt::Receiver<int> rx) -> rt::Task<void> {
    co_await settles_a_wait(std::move(rx));
  }(std::move(rx)));
  handle.abort();
  EXPECT_EQ(runtime.block_on(handle.join()), rt::TaskEnd::aborted);
}

}  // namespace
