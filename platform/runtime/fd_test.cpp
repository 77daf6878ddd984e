#include "platform/runtime/fd.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "tests/support/block_within.hpp"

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

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Whether an epoll set of this process watches the file of inode `ino`, under any number.
bool watched(ino_t ino) {
  std::ostringstream hex;
  hex << std::hex << ino;
  const std::string wanted = "ino:" + hex.str();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("tfd:")) continue;
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        if (word == wanted) return true;
      }
    }
  }
  return false;
}

// Holds a task's strand, and a worker with it, from inside a handler until let go, at the latest
// when dropped.
class Stall {
 public:
  explicit Stall(const asio::any_io_executor& strand) {
    asio::post(strand, [state = state_] {
      state->entered.count_down();
      state->let_go.wait();
    });
    corvane::test::wait_within(state_->entered, 60s, "the strand to stall");
  }
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;
  ~Stall() { release(); }
  void release() {
    if (!state_->released.exchange(true)) state_->let_go.count_down();
  }

 private:
  struct State {
    std::latch entered{1};
    std::latch let_go{1};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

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

// The reactor saw the descriptor ready, but its data was read by another before the wait could
// say so (as a readiness left from an earlier wait, delivered to the next one, would be): the wait
// goes on rather than report a descriptor that is not ready.
TEST(WaitFd, ReportsReadyOnlyForADescriptorThatIsReady) {
  rt::Options options;
  options.worker_threads = 2;  // one held by the stall, one for the reactor
  rt::Runtime runtime(options);
  Pipe pipe;
  Pipe marker;
  std::promise<asio::any_io_executor> strand;
  std::promise<rt::FdWake> outcome;
  auto wake = std::make_shared<rt::Notify>();
  runtime.spawn([](int fd, std::shared_ptr<rt::Notify> wake,
                   std::promise<asio::any_io_executor>* strand,
                   std::promise<rt::FdWake>* outcome) -> rt::Task<void> {
    strand->set_value(co_await asio::this_coro::executor);
    rt::FdWake why =
        co_await rt::wait_fd(fd, rt::FdInterest::readable, std::move(wake), std::nullopt);
    outcome->set_value(why);
  }(pipe.fds[0], wake, &strand, &outcome));
  auto started = strand.get_future();
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "the task never started";
  const asio::any_io_executor executor = started.get();
  runtime.settle();  // the wait is on the reactor

  // The wait's end, once the reactor passes it on, waits behind the stall on the task's strand.
  Stall stall(executor);
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  // The reactor passes on what it sees in order: once it has seen the marker, made ready after
  // the pipe, it has passed the pipe's readiness on.
  ASSERT_EQ(::write(marker.fds[1], "x", 1), 1);
  ASSERT_EQ(runtime.block_on(wait_read(marker.fds[0], std::make_shared<rt::Notify>(), 20s)),
            rt::FdWake::ready);
  char byte;
  ASSERT_EQ(::read(pipe.fds[0], &byte, 1), 1);

  stall.release();
  wake->notify_one();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), rt::FdWake::woken);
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

// The owner aborts its wait and closes the descriptor at once, and the number goes to another
// file that a new wait watches, all before the aborted wait is taken off the reactor: that late
// removal must leave the new file watched.
TEST(WaitFd, AnAbortedWaitTakenOffLateLeavesTheFileThatTookItsNumberWatched) {
  rt::Options options;
  options.worker_threads = 2;  // one held by the stall, one for the new wait
  rt::Runtime runtime(options);
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe2(first, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_NONBLOCK | O_CLOEXEC), 0);
  struct stat second_stat {};
  ASSERT_EQ(::fstat(second[0], &second_stat), 0);

  std::promise<asio::any_io_executor> strand;
  auto wake = std::make_shared<rt::Notify>();
  rt::TaskHandle aborted =
      runtime.spawn([](int fd, std::shared_ptr<rt::Notify> wake,
                       std::promise<asio::any_io_executor>* strand) -> rt::Task<void> {
        strand->set_value(co_await asio::this_coro::executor);
        co_await rt::wait_fd(fd, rt::FdInterest::readable, std::move(wake), std::nullopt);
      }(first[0], wake, &strand));
  auto started = strand.get_future();
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "the task never started";
  const asio::any_io_executor executor = started.get();
  runtime.settle();  // the wait is on the reactor

  // Whatever the abort sets off on the task's strand waits behind the stall.
  Stall stall(executor);
  aborted.abort();
  // Closed, and the number given to the other pipe's read end, as the next open would take it.
  const int number = first[0];
  ASSERT_EQ(::close(number), 0);
  ASSERT_EQ(::dup3(second[0], number, O_CLOEXEC), number);
  ::close(second[0]);

  auto next = std::async(std::launch::async, [&runtime, number, wake] {
    return runtime.block_on(wait_read(number, wake, 20s));
  });
  const auto ceiling = std::chrono::steady_clock::now() + 20s;
  while (!watched(second_stat.st_ino) && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(watched(second_stat.st_ino));

  stall.release();
  EXPECT_EQ(runtime.block_on(aborted.join()), rt::TaskEnd::aborted);
  EXPECT_TRUE(watched(second_stat.st_ino));
  ASSERT_EQ(::write(second[1], "x", 1), 1);
  EXPECT_EQ(next.get(), rt::FdWake::ready);
  ::close(number);
  ::close(first[1]);
  ::close(second[1]);
}

// A descriptor the reactor cannot watch: an epoll set nested as deep as the kernel lets sets nest,
// which no further set may hold. The wait fails and leaves no descriptor open.
TEST(WaitFd, AWaitTheReactorRefusesFailsAndLeavesNoDescriptorBehind) {
  rt::Runtime runtime;
  std::vector<int> sets{::epoll_create1(EPOLL_CLOEXEC)};
  ASSERT_GE(sets.back(), 0);
  for (;;) {
    const int outer = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(outer, 0);
    epoll_event event{};
    event.events = EPOLLIN;
    if (::epoll_ctl(outer, EPOLL_CTL_ADD, sets.back(), &event) != 0) {
      ASSERT_EQ(errno, ELOOP);
      ::close(outer);
      break;
    }
    sets.push_back(outer);
    ASSERT_LT(sets.size(), 100u);
  }
  auto wake = std::make_shared<rt::Notify>();
  {
    // The reactor opens its own descriptors on the first wait.
    Pipe pipe;
    ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
    ASSERT_EQ(runtime.block_on(wait_read(pipe.fds[0], wake, 20s)), rt::FdWake::ready);
  }
  const std::size_t before = open_descriptors();
  testing::internal::CaptureStderr();
  EXPECT_THROW(runtime.block_on(wait_read(sets.back(), wake, 20s)), std::system_error);
  // The failure is the caller's to report.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(open_descriptors(), before);
  for (int set : sets) ::close(set);
}
