#include "platform/runtime/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/runtime.hpp"

using namespace std::chrono_literals;
namespace rt = corvane::runtime;

namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

rt::Task<rt::FdWake> wait_read(int fd, std::shared_ptr<rt::Notify> wake,
                               std::optional<rt::Duration> limit) {
  std::optional<rt::Instant> deadline;
  if (limit) deadline = rt::now() + *limit;
  rt::FdWake why = co_await rt::wait_fd(fd, rt::FdInterest::readable, std::move(wake), deadline);
  co_return why;
}

}  // namespace

TEST(WaitFd, SaysWhatCameFirstAndLeavesTheDescriptorWithItsOwner) {
  struct Case {
    const char* name;
    bool data;
    bool notified;
    std::optional<rt::Duration> limit;
    rt::FdWake expected;
  };
  const Case cases[] = {
      {"readable", true, false, std::nullopt, rt::FdWake::ready},
      {"woken", false, true, std::nullopt, rt::FdWake::woken},
      {"deadline", false, false, 20ms, rt::FdWake::deadline},
      {"readable before the deadline", true, false, 30s, rt::FdWake::ready},
  };
  // Real time: under virtual time the deadline could win before the reactor sees the data.
  rt::Runtime runtime;
  Pipe pipe;
  for (const auto& c : cases) {
    auto wake = std::make_shared<rt::Notify>();
    if (c.notified) wake->notify_one();
    if (c.data) {
      ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
    }
    EXPECT_EQ(runtime.block_on(wait_read(pipe.fds[0], wake, c.limit)), c.expected) << c.name;
    char byte;
    while (::read(pipe.fds[0], &byte, 1) == 1) {
    }
    // Still open and ours: the next case waits on it again.
    EXPECT_NE(::fcntl(pipe.fds[0], F_GETFD), -1) << c.name;
  }
}

TEST(WaitFd, AnAbortedWaitEndsAndAWritableDescriptorIsReadyAtOnce) {
  rt::Runtime runtime;
  Pipe pipe;
  auto wake = std::make_shared<rt::Notify>();
  rt::TaskHandle waiting =
      runtime.spawn([](int fd, std::shared_ptr<rt::Notify> wake) -> rt::Task<void> {
        co_await rt::wait_fd(fd, rt::FdInterest::readable, std::move(wake), std::nullopt);
      }(pipe.fds[0], wake));
  waiting.abort();
  EXPECT_EQ(runtime.block_on(waiting.join()), rt::TaskEnd::aborted);
  EXPECT_NE(::fcntl(pipe.fds[0], F_GETFD), -1);

  auto why = runtime.block_on([](int fd, std::shared_ptr<rt::Notify> wake) -> rt::Task<rt::FdWake> {
    rt::FdWake w =
        co_await rt::wait_fd(fd, rt::FdInterest::writable, std::move(wake), std::nullopt);
    co_return w;
  }(pipe.fds[1], wake));
  EXPECT_EQ(why, rt::FdWake::ready);
}
