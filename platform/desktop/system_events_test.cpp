#include "platform/desktop/system_events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/support/desktop_bus.hpp"

namespace corvane::desktop {
namespace {

// Values delivered from a watcher's thread.
template <class T>
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<T> values;
  void push(T v) {
    std::lock_guard lock(mutex);
    values.push_back(v);
    cv.notify_all();
  }
  std::optional<T> wait(std::size_t count) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return values.size() >= count; })) {
      return std::nullopt;
    }
    return values[count - 1];
  }
};

TEST(SystemEvents, SleepAndWakeFromLogind) {
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Inbox<bool> inbox;
  auto watch = SleepWatch::start([&](bool sleeping) { inbox.push(sleeping); });
  ASSERT_TRUE(watch) << watch.error();
  bus.sleep(true);
  EXPECT_EQ(inbox.wait(1), true);
  bus.sleep(false);
  EXPECT_EQ(inbox.wait(2), false);
}

TEST(SystemEvents, AppearanceFollowsThePortal) {
  {
    test::DesktopBus bus({.tray = true, .dark = true, .reduce_motion = true});
    ASSERT_TRUE(bus.ready()) << bus.error();
    Inbox<Appearance> inbox;
    auto watch = AppearanceWatch::start([&](Appearance a) { inbox.push(a); });
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ((*watch)->current(), (Appearance{true, true}));
    bus.set_setting("org.gnome.desktop.interface", "enable-animations", "boolean:true");
    EXPECT_EQ(inbox.wait(1), (Appearance{true, false}));
    bus.set_setting("org.freedesktop.appearance", "color-scheme", "uint32:2");
    EXPECT_EQ(inbox.wait(2), (Appearance{false, false}));
  }
  // No values on the portal: light, with motion.
  test::DesktopBus bare({});
  ASSERT_TRUE(bare.ready()) << bare.error();
  auto watch = AppearanceWatch::start([](Appearance) {});
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_EQ((*watch)->current(), (Appearance{false, false}));
}

}  // namespace
}  // namespace corvane::desktop
