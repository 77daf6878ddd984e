/*
 * Takes one 16-place queue through reserving, sending, receiving and closing, where each step
 * relies on the place count the previous one left.
 */
#include "native-core/auth/job_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/runtime.hpp"

namespace corvane::auth {
namespace {

namespace rt = corvane::runtime;

TEST(AccountQueue, PlacesAreReservedAndGivenBack) {
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  auto [tx, rx] = job_queue(16);
  std::vector<JobReservation> places;
  for (int i = 0; i < 16; ++i) places.push_back(*tx.reserve());
  EXPECT_FALSE(tx.reserve().has_value());
  EXPECT_EQ(tx.try_send(Job{std::nullopt, Action::Refresh{}, 1}), rt::SendResult::full);
  places.pop_back();  // dropped unused: the place comes back
  EXPECT_TRUE(std::move(places.back()).send(Job{std::nullopt, Action::Refresh{}, 2}));
  // This reservation was spent by send, so destroying it must not free a second place: 14 held
  // places and job 2 leave just one for job 3.
  places.pop_back();
  EXPECT_EQ(tx.try_send(Job{std::nullopt, Action::Refresh{}, 3}), rt::SendResult::sent);
  EXPECT_FALSE(tx.reserve().has_value());
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->epoch, 2u);
  EXPECT_TRUE(tx.reserve().has_value());  // receiving frees a place

  // A sender waiting for room gives up when the actor's end of the queue goes away.
  for (int i = 0; i < 14; ++i) places.pop_back();
  // On the heap, the receiver can be destroyed at a chosen moment. Job 3 still holds one place, so
  // the loop below sends 15 more jobs before the queue is full.
  auto receiver = std::make_unique<JobReceiver>(std::move(rx));
  while (tx.try_send(Job{std::nullopt, Action::Refresh{}, 4}) == rt::SendResult::sent) {
  }
  // The sender is a parameter because a coroutine frame keeps its parameters, but not a lambda's
  // captures.
  auto waiting = runtime.spawn([](JobSender tx) -> rt::Task<void> {
    Job job{std::nullopt, Action::Refresh{}, 5};
    const bool sent = co_await tx.send(std::move(job));
    EXPECT_FALSE(sent);
  }(tx));
  runtime.settle();
  EXPECT_FALSE(waiting.is_finished());
  receiver.reset();
  EXPECT_EQ(runtime.block_on(waiting.join()), rt::TaskEnd::completed);
}

}  // namespace
}  // namespace corvane::auth
