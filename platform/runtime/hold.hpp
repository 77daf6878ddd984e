#pragma once
// Work held back until something has happened, with a bound for when it never does:
//
//   auto [release, released] = rt::watch<bool>(false);
//   rt::Hold hold{std::move(released), rt::now() + 5s};
//   co_await rt::until_released(hold);   // once release.send(true) or the sender is gone,
//                                        // at hold.limit at the latest
//
// The companion's start holds this way what its window's first frame does not need.

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::runtime {

struct Hold {
  WatchReceiver<bool> released;
  Instant limit;
};

namespace detail {

inline Task<void> until_true(WatchReceiver<bool> flag) {
  while (!flag.borrow()) {
    auto change = flag.changed();
    const bool open = co_await std::move(change);
    if (!open) co_return;
  }
}

}  // namespace detail

// Returns at once when the hold is already released.
inline Task<void> until_released(Hold hold) {
  if (hold.released.borrow()) co_return;
  auto race = first_of(detail::until_true(std::move(hold.released)), sleep_until(hold.limit));
  co_await std::move(race);
}

}  // namespace corvane::runtime
