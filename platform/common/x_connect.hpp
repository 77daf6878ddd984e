#pragma once
// The process's connections to an X server, made one at a time. As an X client library connects
// it looks up the display's authority with libXau, whose XauFileName keeps the authority file's
// name in one static buffer that it frees and allocates again without a lock: two connections
// made at once, on two threads, can free that buffer twice. Every connection the process makes
// (the toolkit's, the look for a display before it, the foreground's, the XEmbed tray's) is made
// while holding its turn, and only for as long as the connection takes to make.
//
//   xcb_connection_t* c = common::in_x_connect_turn([&] { return xcb_connect(nullptr, &screen); });
//   const auto turn = common::x_connect_turn();   // held while the toolkit makes its own

#include <mutex>

namespace corvane::common {

// Waits for any other thread's X connection under way, and holds the turn until it goes.
[[nodiscard]] std::unique_lock<std::mutex> x_connect_turn();

// What `connect` gives, called in the turn.
template <typename Connect>
auto in_x_connect_turn(Connect&& connect) {
  const auto turn = x_connect_turn();
  return connect();
}

}  // namespace corvane::common
