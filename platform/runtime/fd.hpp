#pragma once
// Waiting on a file descriptor from a task, on the runtime's own threads: how a library that
// hands out a descriptor to poll (a D-Bus connection, say) is driven without a thread of its own.
//
//   auto wake = std::make_shared<rt::Notify>();
//   for (;;) {
//     process(connection);                                   // whatever is ready, never blocking
//     rt::FdWake why = co_await rt::wait_fd(fd, rt::FdInterest::readable, wake, deadline);
//   }
//   wake->notify_one();      // from any thread: the loop looks again (say, after queueing output)
//
// The descriptor stays the caller's: it is neither closed nor kept. An aborted task's wait throws
// as every wait does. Deadlines are on the runtime's clock.

#include <memory>
#include <optional>

#include "platform/runtime/sync.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::runtime {

enum class FdInterest { readable, writable };
enum class FdWake { ready, woken, deadline };

// Waits until `fd` is ready for `interest` (an error or hang-up counts as ready), `wake` is
// notified, or `deadline` (when given) passes; says which came first.
Task<FdWake> wait_fd(int fd, FdInterest interest, std::shared_ptr<Notify> wake,
                     std::optional<Instant> deadline);

}  // namespace corvane::runtime
