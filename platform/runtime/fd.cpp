#include "platform/runtime/fd.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <exception>

#include "platform/common/files.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::runtime {
namespace {

// Waits until the reactor says `fd` is ready, on a registration of its own.
Task<void> reactor_says_ready(int fd, asio::posix::descriptor_base::wait_type wait) {
  auto ex = co_await asio::this_coro::executor;
  // The reactor watches a duplicate of its own, closed when the wait ends: the caller may close
  // its descriptor while an aborted wait is still being taken off the reactor, and the number
  // may by then name another file, whose registration that would remove.
  common::files::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (own) {
    // Ours until the descriptor holds it: the reactor may refuse to watch it, and then the
    // descriptor's constructor throws without it.
    asio::posix::stream_descriptor descriptor(ex, own.get());
    own.release();
    co_await descriptor.async_wait(wait, asio::use_awaitable);
    co_return;
  }
  // No descriptor to spare: the caller's own, handed back, never closed.
  asio::posix::stream_descriptor descriptor(ex, fd);
  struct Release {
    asio::posix::stream_descriptor& descriptor;
    ~Release() { descriptor.release(); }
  } release{descriptor};
  co_await descriptor.async_wait(wait, asio::use_awaitable);
}

// Whether `fd` is ready for `interest` at this moment; an error or hang-up counts, and so does a
// failure to look, which the caller's next use of the descriptor then meets.
bool ready_now(int fd, FdInterest interest) {
  pollfd look{fd, static_cast<short>(interest == FdInterest::readable ? POLLIN : POLLOUT), 0};
  int found;
  do {
    found = ::poll(&look, 1, 0);
  } while (found < 0 && errno == EINTR);
  return found != 0;
}

Task<void> descriptor_ready(int fd, FdInterest interest) {
  const auto wait = interest == FdInterest::readable ? asio::posix::descriptor_base::wait_read
                                                     : asio::posix::descriptor_base::wait_write;
  // The reactor's word is checked: its readiness may be gone already (read by another), or be
  // one left from an earlier wait on this runtime and delivered to this one. Each further look
  // is a fresh registration, which the kernel answers at once when the descriptor is ready.
  for (;;) {
    Task<void> reported = reactor_says_ready(fd, wait);
    co_await std::move(reported);
    if (ready_now(fd, interest)) co_return;
  }
}

Task<void> woken(std::shared_ptr<Notify> wake) {
  co_await wake->notified();
}

// The first contender's outcome: its index, or its failure rethrown (an abort of ours included).
template <class Result>
std::size_t first_of(const Result& result) {
  const auto& order = std::get<0>(result);
  std::exception_ptr errors[] = {std::get<1>(result), std::get<2>(result)};
  std::exception_ptr error;
  if constexpr (std::tuple_size_v<Result> == 4) {
    if (order[0] == 2) error = std::get<3>(result);
  }
  if (order[0] < 2) error = errors[order[0]];
  if (error) std::rethrow_exception(error);
  return order[0];
}

}  // namespace

Task<FdWake> wait_fd(int fd, FdInterest interest, std::shared_ptr<Notify> wake,
                     std::optional<Instant> deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Named steps: g++ 12 mishandles temporaries that live across a co_await.
  auto fd_op = asio::co_spawn(ex, descriptor_ready(fd, interest), asio::experimental::deferred);
  auto wake_op = asio::co_spawn(ex, woken(std::move(wake)), asio::experimental::deferred);
  std::size_t first = 0;
  if (deadline) {
    auto timer_op = asio::co_spawn(ex, sleep_until(*deadline), asio::experimental::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(fd_op), std::move(wake_op),
                                                         std::move(timer_op));
    auto result =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    first = first_of(result);
  } else {
    auto group = asio::experimental::make_parallel_group(std::move(fd_op), std::move(wake_op));
    auto result =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    first = first_of(result);
  }
  static constexpr FdWake kWhy[] = {FdWake::ready, FdWake::woken, FdWake::deadline};
  co_return kWhy[first];
}

}  // namespace corvane::runtime
