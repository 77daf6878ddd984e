#include "platform/desktop/system_events.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "tests/support/desktop_bus.hpp"
#include "tests/support/xvfb.hpp"

namespace corvane::desktop {
namespace {

// A loaded test machine may take a while to answer; a settled watch returns at once anyway.
constexpr std::chrono::seconds kSettle{10};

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
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return values.size() >= count; })) {
      return std::nullopt;
    }
    return values[count - 1];
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return values.size();
  }
};

TEST(SystemEvents, SleepAndWakeFromLogind) {
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  runtime::Runtime runtime;
  Inbox<bool> inbox;
  auto watch = SleepWatch::start(
      runtime, [&](bool sleeping) { inbox.push(sleeping); }, kSettle);
  ASSERT_TRUE(watch) << watch.error();
  bus.sleep(true);
  EXPECT_EQ(inbox.wait(1), true);
  bus.sleep(false);
  EXPECT_EQ(inbox.wait(2), false);
}

TEST(SystemEvents, AppearanceFollowsThePortal) {
  runtime::Runtime runtime;
  {
    test::DesktopBus bus({.tray = true, .dark = true, .reduce_motion = true});
    ASSERT_TRUE(bus.ready()) << bus.error();
    Inbox<Appearance> inbox;
    auto watch = AppearanceWatch::start(
        runtime, [&](Appearance a) { inbox.push(a); }, kSettle);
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
  auto watch = AppearanceWatch::start(
      runtime, [](Appearance) {}, kSettle);
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_EQ((*watch)->current(), (Appearance{false, false}));
}

// Asked ahead of the moment it is needed: once settled the answer is there, and the owner hears
// of changes from then on, not of the first values.
TEST(SystemEvents, AppearanceAskedAheadIsReadWhenSettled) {
  test::DesktopBus bus({.tray = true, .dark = true, .reduce_motion = true});
  ASSERT_TRUE(bus.ready()) << bus.error();
  runtime::Runtime runtime;
  Inbox<Appearance> inbox;
  auto watch = AppearanceWatch::begin(runtime, [&](Appearance a) { inbox.push(a); });
  ASSERT_TRUE(watch) << watch.error();
  (*watch)->settle(kSettle);
  EXPECT_EQ((*watch)->current(), (Appearance{true, true}));
  EXPECT_EQ(inbox.size(), 0u);
  bus.set_setting("org.freedesktop.appearance", "color-scheme", "uint32:0");
  EXPECT_EQ(inbox.wait(1), (Appearance{false, true}));
}

// An XEmbed tray on the X display `display`: a window owning the screen's _NET_SYSTEM_TRAY_S<n>
// selection, until this goes.
class XembedTrayWindow {
 public:
  explicit XembedTrayWindow(const std::string& display) {
    int screen = 0;
    x_ = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(x_)) return;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    auto* atom = xcb_intern_atom_reply(
        x_, xcb_intern_atom(x_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    if (!atom) return;
    const xcb_window_t window = xcb_generate_id(x_);
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(x_)).data;
    xcb_create_window(x_, XCB_COPY_FROM_PARENT, window, root->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(x_, window, atom->atom, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(x_, xcb_get_input_focus(x_), nullptr));  // in place
    std::free(atom);
    owned_ = true;
  }
  ~XembedTrayWindow() { xcb_disconnect(x_); }
  XembedTrayWindow(const XembedTrayWindow&) = delete;
  XembedTrayWindow& operator=(const XembedTrayWindow&) = delete;
  bool owned() const { return owned_; }

 private:
  xcb_connection_t* x_ = nullptr;
  bool owned_ = false;
};

// The panel is asked without holding the caller: its watcher's answer, or, where it hosts no
// StatusNotifierItems, an XEmbed tray the toolkit can use (on X11). A watcher that does not
// answer within the limit is no tray, an XEmbed one beside it included: the toolkit making its
// icon would wait for that watcher.
TEST(SystemEvents, TheTrayHostIsAskedWithoutWaiting) {
  using namespace std::chrono_literals;
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  runtime::Runtime runtime;
  struct Case {
    const char* name;
    bool watcher, hangs, xembed_tray, on_x11, shown;
  };
  const Case cases[] = {{"a host", true, false, false, true, true},
                        {"none", false, false, false, true, false},
                        {"an XEmbed tray", false, false, true, true, true},
                        {"an XEmbed tray, not on X11", false, false, true, false, false},
                        {"a watcher that hangs", true, true, false, true, false},
                        {"a watcher that hangs, an XEmbed tray", true, true, true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DesktopBus bus({.tray = c.watcher});
    ASSERT_TRUE(bus.ready()) << bus.error();
    std::optional<XembedTrayWindow> xembed;
    if (c.xembed_tray) {
      ASSERT_TRUE(xembed.emplace(x.display()).owned());
    }
    bus.hang(c.hangs);
    auto question = TrayHostQuestion::ask(runtime, c.hangs ? 300ms : kSettle);
    EXPECT_EQ(runtime.block_on(std::move(question).answer(c.on_x11)), c.shown);
  }
  ::unsetenv("DISPLAY");
}

// A start at login waits for the panel's tray: a watcher with its host that comes late, or an
// XEmbed tray (a panel that hosts no StatusNotifierItems), ends the wait; nothing ends it at its
// limit with no.
TEST(SystemEvents, TheWaitForATrayEndsWhenOneAppearsOrAtItsLimit) {
  using namespace std::chrono_literals;
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  runtime::Runtime runtime;
  {
    test::DesktopBus late({.tray_after = 500ms});
    ASSERT_TRUE(late.ready()) << late.error();
    EXPECT_TRUE(runtime.block_on(tray_host_appears(30s)));
  }
  test::DesktopBus no_tray({.tray = false});
  ASSERT_TRUE(no_tray.ready()) << no_tray.error();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime.block_on(tray_host_appears(300ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  const XembedTrayWindow tray(x.display());
  ASSERT_TRUE(tray.owned());
  EXPECT_TRUE(runtime.block_on(tray_host_appears(30s)));
  ::unsetenv("DISPLAY");
}

// The watchers share the runtime's threads: a watcher destroyed while its callback runs there
// waits for that call, and is never called again.
TEST(SystemEvents, AWatcherDestroyedDuringItsCallbackWaitsForItAndHearsNoMore) {
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  runtime::Runtime runtime;
  std::atomic<int> calls = 0;
  std::atomic<bool> inside = false;
  Inbox<bool> entered;
  auto first = SleepWatch::start(
      runtime,
      [&](bool sleeping) {
        inside = true;
        entered.push(sleeping);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++calls;
        inside = false;
      },
      kSettle);
  ASSERT_TRUE(first) << first.error();
  bus.sleep(true);
  ASSERT_EQ(entered.wait(1), true);
  first->reset();
  EXPECT_FALSE(inside);
  EXPECT_EQ(calls, 1);

  // A watcher still listening hears the next signal; the destroyed one does not.
  Inbox<bool> inbox;
  auto second = SleepWatch::start(
      runtime, [&](bool sleeping) { inbox.push(sleeping); }, kSettle);
  ASSERT_TRUE(second) << second.error();
  bus.sleep(false);
  EXPECT_EQ(inbox.wait(1), false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(entered.size(), 1u);
}

}  // namespace
}  // namespace corvane::desktop
