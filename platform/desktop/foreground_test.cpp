#include "platform/desktop/foreground.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/xvfb.hpp"

namespace corvane::desktop {
namespace {

namespace rt = runtime;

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

// The listener and the workspace each make their own connection to the X server, on whichever
// threads run them, as the toolkit makes its own on the UI thread. Each connection looks up the
// display's authority in libXau, which keeps the authority file's name in one buffer it frees and
// allocates again without a lock (where XAUTHORITY does not name the file): connections asked
// for at once are made one at a time, which ThreadSanitizer sees, and each is made.
TEST(Foreground, ConnectionsAskedForOnTwoThreadsAtOnceAreMadeInTurn) {
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  test::Desktop desk(x.display());
  test::ChildProcess app({"/bin/sleep", "30"});
  desk.open_window(static_cast<std::uint32_t>(app.pid()));
  ::unsetenv("XAUTHORITY");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> arrived{0};
    // Both threads go on from here together: nothing orders what they do after it.
    const auto together = [&arrived] {
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
    };
    std::expected<std::unique_ptr<ForegroundListener>, std::string> listener =
        std::unexpected("not subscribed");
    std::shared_ptr<Workspace> workspace;
    std::optional<std::vector<std::uint32_t>> regular;
    std::thread subscribing([&] {
      together();
      listener = ForegroundListener::subscribe(x.display());
    });
    std::thread reading([&] {
      together();
      workspace = x11_workspace(x.display());
      regular = workspace->regular_application_pids();
    });
    subscribing.join();
    reading.join();
    EXPECT_TRUE(listener) << listener.error();
    EXPECT_EQ(regular, std::vector<std::uint32_t>{static_cast<std::uint32_t>(app.pid())});
  }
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

std::size_t entries(const char* directory) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

// Served by the runtime that subscribes, as the companion subscribes from its blocking pool: no
// thread of its own. Dropped by a task while the active window keeps changing, it has closed the
// feed when the drop returns, and its X connection goes soon after.
TEST(Foreground, RunsOnTheSubscribersRuntimeAndDropsFromATask) {
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  test::Desktop desk(x.display());
  test::ChildProcess game({"/bin/sleep", "30"});
  const auto pid = static_cast<std::uint32_t>(game.pid());
  const auto window = desk.open_window(pid);
  // One pool thread at most: a job handed over while the last one is still finishing would
  // otherwise start a second, and the count would change without the listener.
  rt::Options options;
  options.max_blocking_threads = 1;
  rt::Runtime runtime(options);
  // The runtime's reactor and its blocking pool's thread exist from their first use on.
  runtime.block_on(rt::sleep(std::chrono::milliseconds(1)));
  auto subscribe = [display = x.display()] { return ForegroundListener::subscribe(display); };
  for (int round = 0; round < 3; ++round) {
    runtime.block_on(rt::blocking([] {}));
    const std::size_t threads = entries("/proc/self/task");
    const std::size_t descriptors = entries("/proc/self/fd");
    auto listener = runtime.block_on(rt::blocking(subscribe));
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(entries("/proc/self/task"), threads);
    auto rx = (*listener)->receiver();
    desk.activate(window);
    EXPECT_TRUE(shows(rx, pid));

    for (int i = 0; i < 50; ++i) {
      desk.activate(0);
      desk.activate(window);
    }
    const bool closed = runtime.block_on(
        [](std::unique_ptr<ForegroundListener> listener, ForegroundReceiver rx) -> rt::Task<bool> {
          listener.reset();
          co_return rx.sender_closed();
        }(std::move(*listener), rx));
    EXPECT_TRUE(closed);
    bool released = false;
    for (int i = 0; i < 2000 && !released; ++i) {
      released = entries("/proc/self/fd") == descriptors;
      if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(released) << "round " << round;
  }

  // The runtime going first stops the listener too: its feed closes, and dropping it afterwards
  // returns at once.
  auto last = runtime.block_on(rt::blocking(subscribe));
  ASSERT_TRUE(last) << last.error();
  auto rx = (*last)->receiver();
  EXPECT_TRUE(runtime.shutdown(std::chrono::seconds(5)));
  EXPECT_TRUE(rx.sender_closed());
  last->reset();
}

}  // namespace
}  // namespace corvane::desktop
