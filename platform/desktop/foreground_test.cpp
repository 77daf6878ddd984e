#include "platform/desktop/foreground.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/xvfb.hpp"

namespace corvane::desktop {
namespace {

using Pid = std::optional<std::uint32_t>;

// Waits (briefly, on the listener's own thread's pace) for the feed to show `want`.
bool shows(ForegroundReceiver& rx, Pid want) {
  for (int i = 0; i < 2000; ++i) {
    if (rx.has_changed() && rx.borrow_and_update() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Foreground, FollowsTheActiveWindowOfAnXServer) {
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  test::Desktop desk(x.display());
  test::ChildProcess first({"/bin/sleep", "30"});
  test::ChildProcess second({"/bin/sleep", "30"});
  auto a = desk.open_window(static_cast<std::uint32_t>(first.pid()));
  auto b = desk.open_window(static_cast<std::uint32_t>(second.pid()));

  auto workspace = x11_workspace(x.display());
  EXPECT_EQ(workspace->foreground_pid(), std::nullopt);
  std::vector<std::uint32_t> both{static_cast<std::uint32_t>(first.pid()),
                                  static_cast<std::uint32_t>(second.pid())};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(workspace->regular_application_pids(), both);

  auto listener = ForegroundListener::subscribe(x.display());
  ASSERT_TRUE(listener) << listener.error();
  auto rx = (*listener)->receiver();
  // The first reading counts as a change even though it equals the initial value.
  ASSERT_TRUE(shows(rx, std::nullopt));

  desk.activate(a);
  EXPECT_TRUE(shows(rx, static_cast<std::uint32_t>(first.pid())));
  desk.activate(b);
  EXPECT_TRUE(shows(rx, static_cast<std::uint32_t>(second.pid())));
  EXPECT_EQ(workspace->foreground_pid(), static_cast<std::uint32_t>(second.pid()));
  // Activating the same window again is no change.
  desk.activate(b);
  desk.activate(0);
  EXPECT_TRUE(shows(rx, std::nullopt));

  listener->reset();
  EXPECT_TRUE(rx.sender_closed());
}

TEST(Foreground, DropRightAfterSubscribeStopsTheThread) {
  test::Xvfb x;
  for (int i = 0; i < 3; ++i) {
    auto listener = ForegroundListener::subscribe(x.display());
    ASSERT_TRUE(listener) << listener.error();
    auto rx = (*listener)->receiver();
    listener->reset();
    EXPECT_TRUE(rx.sender_closed());
  }
}

TEST(Foreground, WithoutADisplayThereIsNoForeground) {
  EXPECT_EQ(ForegroundListener::subscribe(std::string()).error(),
            "failed to access foreground listener run loop");
  EXPECT_EQ(ForegroundListener::subscribe(std::string(":9999999")).error(),
            "failed to access foreground listener run loop");
  auto workspace = x11_workspace(std::string());
  EXPECT_EQ(workspace->foreground_pid(), std::nullopt);
  EXPECT_TRUE(workspace->regular_application_pids().empty());
}

}  // namespace
}  // namespace corvane::desktop
