/*
 * Exercises the channel, oneshot and watch types through a runtime, from spawned tasks and in one
 * case a plain thread. Tests with timing or merging use a virtual clock, so waits are checked as
 * exact durations. Several tests share one pattern: spawn a task that blocks, settle the runtime,
 * then close or drop an end and join the task to see what it received. Ends are dropped by moving
 * them into a short-lived local.
 */
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = corvane::runtime;

namespace {

// Adds up what arrives until the channel closes.
rt::Task<long> sum_until_closed(rt::Receiver<int> rx) {
  long s = 0;
  for (;;) {
    // Awaited into a variable before the test, as the channel's usage notes demand for g++ 12.
    auto v = co_await rx.recv();
    if (!v) break;
    s += *v;
  }
  co_return s;
}

}  // namespace

TEST(Channel, BoundedSendWaitsForRoomAndTrySendReportsFull) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(2);
    EXPECT_EQ(tx.try_send(1), rt::SendResult::sent);
    EXPECT_EQ(tx.try_send(2), rt::SendResult::sent);
    EXPECT_EQ(tx.try_send(3), rt::SendResult::full);

    // A waiting sender resumes once the receiver makes room, in order.
    auto sent_at = std::make_shared<rt::Instant>();
    // The lambda captures nothing and takes its state as parameters, because the coroutine frame
    // copies parameters while captures would die with the temporary closure.
    auto sender =
        rt::spawn([](rt::Sender<int> tx, std::shared_ptr<rt::Instant> at) -> rt::Task<void> {
          co_await tx.send(4);
          *at = rt::now();
        }(tx, sent_at));
    auto start = rt::now();
    co_await rt::sleep(5s);
    // The parked send keeps 4 in its own frame, so it does not count as buffered.
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(co_await rx.recv(), 1);
    co_await sender.join();
    // Taking 1 at 5 s wakes the sender, which offers 4 again at the same virtual time, hence
    // exactly 5 s.
    EXPECT_EQ(*sent_at - start, 5s);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 4);
    EXPECT_FALSE(rx.try_recv());
  }());
}

TEST(Channel, ForceSendDisplacesTheOldestAndFailsOnlyWhenClosed) {
  auto [tx, rx] = rt::channel<int>(2);
  EXPECT_TRUE(tx.force_send(1));
  EXPECT_TRUE(tx.force_send(2));
  EXPECT_TRUE(tx.force_send(3));
  // The third force_send found 1 and 2 queued and dropped 1, leaving 2 and 3.
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  rx.close();
  EXPECT_FALSE(tx.force_send(4));
}

TEST(Channel, CloseWakesEveryWaiterAndKeepsBufferedValues) {
  rt::Runtime runtime;
  auto [tx, rx] = rt::channel<int>(1);
  EXPECT_EQ(tx.try_send(1), rt::SendResult::sent);
  // Two senders blocked on a full channel, one task blocked receiving elsewhere.
  auto blocked_send = [](rt::Sender<int> tx) -> rt::Task<void> {
    bool sent = co_await tx.send(9);
    EXPECT_FALSE(sent);
  };
  auto a = runtime.spawn(blocked_send(tx));
  auto b = runtime.spawn(blocked_send(tx));
  auto [tx2, rx2] = rt::channel<int>(1);
  auto receiver = runtime.spawn([](rt::Receiver<int> rx) -> rt::Task<void> {
    auto v = co_await rx.recv();
    EXPECT_FALSE(v);
  }(std::move(rx2)));
  // Lets the tasks park first; otherwise they would find the channels already closed and no
  // wake-up would be tested.
  runtime.settle();

  tx.close();
  tx2.close();
  EXPECT_EQ(runtime.block_on(a.join()), rt::TaskEnd::completed);
  EXPECT_EQ(runtime.block_on(b.join()), rt::TaskEnd::completed);
  EXPECT_EQ(runtime.block_on(receiver.join()), rt::TaskEnd::completed);
  // The buffer still holds 1, yet the answer is closed, not full, because closed is checked before
  // capacity.
  EXPECT_EQ(tx.try_send(5), rt::SendResult::closed);
  EXPECT_EQ(runtime.block_on(rx.recv()), 1);  // buffered before the close
  EXPECT_EQ(runtime.block_on(rx.recv()), std::nullopt);
}

TEST(Channel, DroppedEndsCloseTheOtherSide) {
  rt::Runtime runtime;
  {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    // The copy raises the sender count to 2; the moves below leave it alone, and only destroying
    // each moved-to handle lowers it.
    auto tx2 = tx;
    EXPECT_TRUE(tx.send("a"));
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed());  // tx2 still alive
    { auto gone = std::move(tx2); }
    EXPECT_EQ(runtime.block_on(rx.recv()), "a");
    EXPECT_EQ(runtime.block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = rt::channel<int>(1);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(runtime.block_on(tx.send(1)));
    EXPECT_EQ(tx.try_send(1), rt::SendResult::closed);
  }
}

TEST(Channel, ManyProducersAcrossThreadsLoseNothing) {
  rt::Runtime runtime;
  auto [tx, rx] = rt::channel<int>(2);
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  for (int p = 0; p < kProducers; ++p) {
    runtime.spawn([](rt::Sender<int> tx) -> rt::Task<void> {
      for (int i = 1; i <= kEach; ++i) co_await tx.send(i);
    }(tx));
  }
  // An unbounded sender fed from a plain thread as well.
  auto [utx, urx] = rt::unbounded_channel<int>();
  // The thread owns the only unbounded sender, so its end closes that channel for the last sum.
  std::thread feeder([utx = std::move(utx)] {
    for (int i = 0; i < kEach; ++i) utx.send(1);
  });
  { auto gone = std::move(tx); }
  // Ends only because the original tx was dropped above; held here, it would keep the sender count
  // above zero.
  long sum = runtime.block_on(sum_until_closed(std::move(rx)));
  feeder.join();
  // Four producers each send 1 to 500: 4 * 500 * 501 / 2 = 501000.
  EXPECT_EQ(sum, long{kProducers} * kEach * (kEach + 1) / 2);
  long ones = runtime.block_on(sum_until_closed(std::move(urx)));
  EXPECT_EQ(ones, kEach);
}

TEST(Oneshot, DeliversOrReportsTheDroppedSender) {
  rt::Runtime runtime;
  {
    auto [tx, rx] = rt::oneshot<std::string>();
    auto waiter = runtime.spawn([](rt::OneshotReceiver<std::string> rx) -> rt::Task<void> {
      EXPECT_EQ(co_await rx.recv(), "reply");
    }(std::move(rx)));
    runtime.settle();
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_EQ(runtime.block_on(waiter.join()), rt::TaskEnd::completed);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto waiter = runtime.spawn([](rt::OneshotReceiver<int> rx) -> rt::Task<void> {
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }(std::move(rx)));
    runtime.settle();
    { auto gone = std::move(tx); }
    EXPECT_EQ(runtime.block_on(waiter.join()), rt::TaskEnd::completed);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Watch, ReceiversStartSeenSendsMergeAndTheSenderDropIsSeen) {
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  auto [tx, rx] = rt::watch<int>(0);
  auto log = std::make_shared<std::vector<int>>();
  auto watcher = runtime.spawn(
      [](rt::WatchReceiver<int> rx, std::shared_ptr<std::vector<int>> log) -> rt::Task<void> {
        for (;;) {
          const bool changed = co_await rx.changed();
          if (!changed) break;
          log->push_back(rx.borrow());
          co_await rt::sleep(1s);  // busy: later sends merge meanwhile
        }
        log->push_back(-1);
      }(rx, log));
  runtime.settle();
  EXPECT_TRUE(log->empty());  // the initial value counts as seen

  tx.send(1);
  runtime.settle();
  tx.send(2);
  tx.send(3);
  // Subscribing after 3 counts 3 as seen, so only the later 4 shows as a change.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.send(4);  // sent just before the sender goes
  { auto gone = std::move(tx); }
  // Covers both 1 s sleeps, the one after logging 1 and the one after logging 4.
  runtime.advance(2s);
  EXPECT_EQ(runtime.block_on(watcher.join()), rt::TaskEnd::completed);
  // 2 and 3 were overwritten during the first sleep; 4 is still reported before the sender's end
  // yields -1.
  EXPECT_EQ(*log, (std::vector<int>{1, 4, -1}));
  EXPECT_TRUE(late.has_changed());
  EXPECT_TRUE(late.sender_closed());
}
