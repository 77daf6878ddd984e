#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPalette>
#include <QStyle>
#include <QStyleHints>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/app.hpp"
#include "platform/ui/headless.hpp"
#include "platform/ui/paint.hpp"
#include "platform/ui/text.hpp"
#include "platform/ui/window.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::ui {
namespace {

WindowOptions opts(float w = 400, float h = 300) {
  WindowOptions o;
  o.title = "test";
  o.bounds = Bounds{0, 0, w, h};
  return o;
}

StyleOverlay size(float w, float h) {
  return [=](Style& s) {
    s.width = px(w);
    s.height = px(h);
  };
}

TEST(Keystroke, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    bool ctrl, alt, shift;
    const char* key;
  };
  for (const Case& c :
       {Case{"tab", false, false, false, "tab"}, Case{"shift-tab", false, false, true, "tab"},
        Case{"cmd-shift-z", true, false, true, "z"}, Case{"ctrl-a", true, false, false, "a"},
        Case{"alt-shift-left", false, true, true, "left"},
        Case{"cmd--", true, false, false, "-"}}) {
    auto ks = Keystroke::parse(c.text);
    ASSERT_TRUE(ks) << c.text;
    EXPECT_EQ(ks->modifiers.control, c.ctrl) << c.text;
    EXPECT_EQ(ks->modifiers.alt, c.alt) << c.text;
    EXPECT_EQ(ks->modifiers.shift, c.shift) << c.text;
    EXPECT_EQ(ks->key, c.key) << c.text;
  }
  EXPECT_EQ(*Keystroke::parse("cmd-c"), *Keystroke::parse("ctrl-c"));
  EXPECT_FALSE(Keystroke::parse("hyper-x"));
  EXPECT_FALSE(Keystroke::parse("ctrl-banana"));
}

TEST(Keymap, DeepestContextWinsThenLaterBinding) {
  Keymap km;
  km.add(*KeyBinding::make("enter", "global"));
  km.add(*KeyBinding::make("enter", "field", "Field"));
  km.add(*KeyBinding::make("enter", "form", "Form"));
  km.add(*KeyBinding::make("enter", "global2"));
  auto inside = km.match(*Keystroke::parse("enter"), {"Root", "Form", "Field"});
  ASSERT_EQ(inside.size(), 4u);
  EXPECT_EQ(inside[0], "field");
  EXPECT_EQ(inside[1], "form");
  EXPECT_EQ(inside[2], "global2");
  auto outside = km.match(*Keystroke::parse("enter"), {"Root"});
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside[0], "global2");
}

TEST(Layout, RowGrowJustifyAndPadding) {
  headless_app();
  Window w(opts(), [](Window&) {
    return div()
        .id("root")
        .style([](Style& s) {
          s.display = Display::Flex;
          s.padding = Edges<Length>::all(px(10));
          s.gap_x = px(5);
          s.align_items = Align::Center;
        })
        .child(div().id("a").style(size(50, 20)))
        .child(div().id("b").style([](Style& s) {
          s.grow = 1;
          s.height = px(40);
        }))
        .child(div().id("c").style(size(30, 10)));
  });
  Headless h(w);
  EXPECT_EQ(*h.bounds("a"), (Bounds{10, 140, 50, 20}));
  EXPECT_EQ(*h.bounds("b"), (Bounds{65, 130, 400 - 20 - 50 - 30 - 10, 40}));
  EXPECT_EQ(*h.bounds("c"), (Bounds{360, 145, 30, 10}));
}

TEST(Layout, ColumnStretchWrapSpaceBetweenAndAbsolute) {
  headless_app();
  Window w(opts(), [](Window&) {
    return div()
        .id("root")
        .style([](Style& s) {
          s.display = Display::Flex;
          s.direction = FlexDirection::Column;
        })
        .child(div()
                   .id("row")
                   .style([](Style& s) {
                     s.display = Display::Flex;
                     s.justify = Justify::SpaceBetween;
                     s.wrap = FlexWrap::Wrap;
                     s.gap_y = px(4);
                     s.border_widths = Edges<float>::all(1);
                   })
                   .child(div().id("x").style(size(150, 10)))
                   .child(div().id("y").style(size(150, 10)))
                   .child(div().id("z").style(size(150, 10))))
        .child(div().id("abs").style([](Style& s) {
          s.position = Position::Absolute;
          s.inset.right = px(8);
          s.inset.bottom = px(6);
          s.width = px(20);
          s.height = px(12);
        }));
  });
  Headless h(w);
  // The row stretches to the window width; z wraps onto a second line.
  EXPECT_EQ(*h.bounds("row"), (Bounds{0, 0, 400, 26}));
  EXPECT_EQ(h.bounds("x")->x, 1);
  EXPECT_EQ(h.bounds("y")->right(), 399);
  EXPECT_EQ(*h.bounds("z"), (Bounds{1, 15, 150, 10}));
  EXPECT_EQ(*h.bounds("abs"), (Bounds{372, 282, 20, 12}));
}

TEST(Layout, WrappedTextTakesTheWidthItIsGiven) {
  headless_app();
  std::string long_text(60, 'x');
  for (std::size_t i = 5; i < long_text.size(); i += 6) long_text[i] = ' ';
  Window w(opts(), [&](Window&) {
    return div()
        .style([](Style& s) {
          s.display = Display::Flex;
          s.direction = FlexDirection::Column;
        })
        .child(div()
                   .id("narrow")
                   .style([](Style& s) {
                     s.width = px(60);
                     s.text.size = px(12);
                     s.text.line_height = px(16);
                   })
                   .child(long_text));
  });
  Headless h(w);
  auto b = h.bounds("narrow");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 60);
  EXPECT_GE(b->height, 32);
  EXPECT_EQ(static_cast<int>(b->height) % 16, 0);
}

struct Recorder {
  std::vector<std::string> log;
};

// Tab and Shift-Tab bound the way the application binds them, handled at the root.
Element with_focus_keys(Element root) {
  auto& km = headless_app().keymap();
  km.clear();
  km.add(*KeyBinding::make("tab", "test::FocusNext"));
  km.add(*KeyBinding::make("shift-tab", "test::FocusPrevious"));
  return std::move(root)
      .on_action("test::FocusNext", [](Window& w) { w.focus_next(); })
      .on_action("test::FocusPrevious", [](Window& w) { w.focus_previous(); });
}

TEST(Focus, TabOrderIsTabIndexThenTreeOrderAndWraps) {
  headless_app();
  Window w(opts(), [](Window&) {
    auto button = [](const char* id, int tab) {
      return div().id(id).focusable(tab).style(size(40, 20));
    };
    return with_focus_keys(div()
                               .child(button("third", 5))
                               .child(button("first", 0))
                               .child(button("skipped", -1))
                               .child(button("second", 0))
                               .child(button("fourth", 9)));
  });
  Headless h(w);
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    h.press("tab");
    seen.push_back(h.focused_id().value_or(""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third", "fourth", "first"}));
  h.press("shift-tab");
  EXPECT_EQ(h.focused_id(), "fourth");
}

// The focus the keyboard or the program moves is scrolled into view in each scroll container
// around it, by as little as shows the element whole (its top where it is taller than the view);
// a press that focuses the element under the pointer leaves the page where it is.
TEST(Focus, TheFocusTheKeyboardOrTheProgramMovesIsScrolledIntoView) {
  headless_app();
  ScrollHandle page, strip;
  FocusHandle field = FocusHandle::create();
  field.tab_index(0).tab_stop(true);
  const auto fixed = [](float w, float h) {
    return [=](Style& s) {
      s.width = px(w);
      s.height = px(h);
      s.shrink = 0;
    };
  };
  const auto stop = [&](std::string id, float w, float h) {
    return div().id(std::move(id)).focusable(0).style(fixed(w, h));
  };
  Window w(opts(300, 200), [&](Window&) {
    Element row = div().id("strip").track_scroll(strip).style([&](Style& s) {
      fixed(200, 40)(s);
      s.display = Display::Flex;
      s.overflow_x = Overflow::Scroll;
    });
    for (int i = 0; i < 5; ++i) row.child(stop("s" + std::to_string(i), 90, 30));
    Element body = div().id("page").track_scroll(page).style([](Style& s) {
      s.display = Display::Flex;
      s.direction = FlexDirection::Column;
      s.height = px(160);
      s.border_widths.top = 4;
      s.overflow_y = Overflow::Scroll;
    });
    body.child(stop("first", 200, 30))
        .child(div().style(fixed(10, 300)))
        .child(std::move(row))
        .child(div().style(fixed(10, 300)))
        .child(div()
                   .id("field")
                   .track_focus(field)
                   .style(fixed(200, 30))
                   .on_mouse_down([&](const MouseDownEvent&, Window& window) {
                     window.focus(field);  // as a text field takes the focus when pressed
                   }))
        .child(div().style(fixed(10, 50)))
        .child(stop("tall", 200, 220))
        .child(stop("last", 200, 30));
    return with_focus_keys(div().child(stop("header", 300, 40)).child(std::move(body)));
  });
  Headless h(w);
  h.frame();
  const auto view = [&] {
    Bounds b = *h.bounds("page");
    return Bounds{b.x, b.y + 4, b.width, b.height - 4};
  };
  const auto expect_shown = [&](const std::string& id) {
    const Bounds b = *h.bounds(id), v = view();
    if (id == "tall") {
      EXPECT_FLOAT_EQ(b.y, v.y) << id;
    } else if (id != "header") {
      EXPECT_GE(b.y, v.y) << id;
      EXPECT_LE(b.bottom(), v.bottom()) << id;
    }
    if (id.starts_with("s")) {
      const Bounds r = *h.bounds("strip");
      EXPECT_GE(b.x, r.x) << id;
      EXPECT_LE(b.right(), r.right()) << id;
    }
  };
  const std::vector<std::string> order = {"header", "first", "s0",    "s1",   "s2",
                                          "s3",     "s4",    "field", "tall", "last"};
  for (const char* key : {"tab", "shift-tab"}) {
    for (std::size_t i = 0; i < order.size() * 2; ++i) {
      h.press(key);
      const std::string id = h.focused_id().value_or("?");
      SCOPED_TRACE(std::string(key) + " to " + id);
      expect_shown(id);
    }
  }
  // Least moves: from the top, the strip's first stop comes to the view's bottom edge, and its
  // fourth to the strip's right edge.
  w.focus(w.focus_handle_for("first"));
  h.frame();
  EXPECT_EQ(page.offset().y, 0);
  h.press("tab");
  EXPECT_FLOAT_EQ(h.bounds("s0")->bottom(), view().bottom());
  EXPECT_EQ(strip.offset().x, 0);
  for (int i = 0; i < 3; ++i) h.press("tab");
  EXPECT_FLOAT_EQ(h.bounds("s3")->right(), h.bounds("strip")->right());
  // The program's focus, as an action gives it, is brought into view too.
  w.focus(w.focus_handle_for("last"));
  h.frame();
  expect_shown("last");
  // The field half under the view's bottom edge, pressed where it shows: focused, not moved.
  page.set_offset({0, page.offset().y + h.bounds("field")->y - (view().bottom() - 10)});
  h.frame();
  const float offset = page.offset().y;
  h.click_at({h.bounds("field")->x + 20, view().bottom() - 5});
  EXPECT_TRUE(w.is_focused(field));
  EXPECT_EQ(page.offset().y, offset);
  EXPECT_GT(h.bounds("field")->bottom(), view().bottom());
  // A focus given in place leaves the page where it is, out of view as it is.
  w.focus_in_place(w.focus_handle_for("first"));
  h.frame();
  EXPECT_EQ(h.focused_id(), "first");
  EXPECT_EQ(page.offset().y, offset);
}

TEST(Keys, KeyDownListenersRunFirstAndCanStopTheBinding) {
  auto& app = headless_app();
  app.keymap().clear();
  app.keymap().add(*KeyBinding::make("enter", "test::Activate"));
  app.keymap().add(*KeyBinding::make("enter", "test::Submit", "Field"));
  Recorder rec;
  bool stop = false;
  FocusHandle field = FocusHandle::create();
  FocusHandle button = FocusHandle::create();
  Window w(opts(), [&](Window&) {
    return div()
        .on_action("test::Activate", [&](Window&) { rec.log.push_back("root activate"); })
        .child(div()
                   .id("field")
                   .key_context("Field")
                   .track_focus(field)
                   .style(size(50, 20))
                   .on_action("test::Submit", [&](Window&) { rec.log.push_back("submit"); }))
        .child(div()
                   .id("button")
                   .track_focus(button)
                   .style(size(50, 20))
                   .on_key_down([&](KeyDownEvent& e, Window&) {
                     rec.log.push_back("key " + e.keystroke.key);
                     if (stop) e.stop_propagation();
                   }));
  });
  Headless h(w);
  h.frame();
  w.focus(field);
  h.press("enter");
  w.focus(button);
  h.press("enter");
  stop = true;
  h.press("enter");
  EXPECT_EQ(rec.log,
            (std::vector<std::string>{"submit", "key enter", "root activate", "key enter"}));
  app.keymap().clear();
}

TEST(Keys, ApplicationActionsRunWhenNoElementTakesTheAction) {
  auto& app = headless_app();
  app.keymap().clear();
  ASSERT_TRUE(
      app.bind_keys({{"secondary-q", "test::Quit", ""}, {"secondary-w", "test::Close", ""}}));
  int quits = 0, element_closes = 0, app_closes = 0;
  app.on_action("test::Quit", [&] { ++quits; });
  app.on_action("test::Close", [&] { ++app_closes; });
  Window w(opts(), [&](Window&) {
    return div().on_action("test::Close", [&](Window&) { ++element_closes; });
  });
  Headless h(w);
  h.frame();
  h.press("ctrl-q");
  h.press("ctrl-w");
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(element_closes, 1);
  EXPECT_EQ(app_closes, 0);
  app.keymap().clear();
}

TEST(App, DesktopDarkPreferenceReachesWindows) {
  auto& app = headless_app();
  Window w(opts(), [](Window&) { return div(); });
  int changes = 0;
  w.on_appearance_changed([&](Window&) { ++changes; });
  app.set_system_dark(true);
  EXPECT_TRUE(w.system_dark());
  app.set_system_dark(true);
  app.set_system_dark(false);
  EXPECT_FALSE(w.system_dark());
  EXPECT_EQ(changes, 2);
  app.set_system_dark(std::nullopt);
}

// The window class goes to the X server through the toolkit's X connection; the offscreen
// platform answers the toolkit's X interface without one, and its windows open as they are.
TEST(App, WindowsOfAnIdentifiedAppOpenOnAPlatformWithoutAnXConnection) {
  auto& app = headless_app();
  app.set_identity("rid.example.corvanetest", "corvane-tests");
  {
    Window w(opts(), [](Window&) { return div(); });
    w.show();
    app.process_events();
    Headless(w).frame();
  }
  app.set_identity("", "corvane-tests");
}

// The toolkit's own quit (QCoreApplication::quit(), as a closed last window or the session's end
// asks it) is seen as it is asked, before its loop ends and aboutToQuit. Run in a process of its
// own: the callbacks stay with the application.
TEST(AppDeathTest, TheToolkitsQuitIsSeenAsItIsAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& app = headless_app();
        std::string seen;
        app.on_quit_asked([&] { seen += "asked;"; });
        app.on_quit([&] { seen += "about to quit;"; });
        app.post([&] {
          QCoreApplication::quit();
          seen += "quit returned;";
        });
        app.run();
        std::fprintf(stderr, "%s\n", seen.c_str());
        std::_Exit(seen == "asked;quit returned;about to quit;" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Holds the next event posted to a receiver with events waiting, in the toolkit's own post, for a
// while: the toolkit asks the application whether to fold such an event into those.
struct HoldingToolkit : QApplication {
  using QApplication::QApplication;
  bool compressEvent(QEvent* event, QObject* receiver, QPostEventList* list) override {
    if (hold.exchange(false)) {
      inside = true;
      std::this_thread::sleep_for(std::chrono::seconds(2));
      left = true;
    }
    return QApplication::compressEvent(event, receiver, list);
  }
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
};

// Whether the App's end waited for another thread's post that it met under way, and a post after
// it found no App. In a process of its own: the toolkit is this test's.
bool end_waits_for_post_under_way() {
  static int argc = 1;
  static char name[] = "corvane-tests";
  static char* argv[] = {name, nullptr};
  HoldingToolkit toolkit(argc, argv);
  auto app = std::make_unique<App>(argc, argv);
  App::post_to_current([] {});
  toolkit.hold = true;
  std::thread other([] { App::post_to_current([] {}); });
  while (!toolkit.inside) std::this_thread::yield();
  app.reset();
  const bool waited = toolkit.left;
  other.join();
  const bool posted_after = App::post_to_current([] {});
  std::fprintf(stderr, "waited %d, posted after %d\n", waited, posted_after);
  return waited && !posted_after;
}

// Another thread's post under way when the App's end begins is done before the App goes, and a
// post after finds no App: none reaches an App that has begun to go.
TEST(AppDeathTest, TheAppsEndWaitsForAPostUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(end_waits_for_post_under_way() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(App, DisplaysHaveStableUuidShapedIds) {
  auto displays = headless_app().displays();
  ASSERT_FALSE(displays.empty());
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(displays[0].id, uuid)) << displays[0].id;
  EXPECT_EQ(headless_app().displays()[0].id, displays[0].id);
}

TEST(Mouse, ClickCountsOutsideClicksAndPressedLook) {
  headless_app();
  std::vector<int> counts;
  int outside = 0;
  Window w(opts(), [&](Window&) {
    return div()
        .child(div()
                   .id("target")
                   .style(size(100, 40))
                   .active([](Style& s) { s.opacity = 0.5f; })
                   .on_click([&](const ClickEvent& e, Window&) { counts.push_back(e.click_count); })
                   .on_mouse_down_out([&](const MouseDownEvent&, Window&) { ++outside; }))
        .child(div().id("elsewhere").style(size(100, 40)));
  });
  Headless h(w);
  h.click("target");
  h.click_at(h.bounds("target")->center(), 2);
  h.click("elsewhere");
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(outside, 1);
  h.mouse_down(h.bounds("target")->center());
  EXPECT_FLOAT_EQ(h.style("target")->opacity, 0.5f);
  // Released elsewhere: no click, and the pressed look ends.
  h.mouse_up(h.bounds("elsewhere")->center());
  EXPECT_FLOAT_EQ(h.style("target")->opacity, 1.0f);
  EXPECT_EQ(counts.size(), 3u);
}

// A press in the move area moves the window only once the pointer is dragged with the button
// held: a quick click, a tap, a press that hardly moves, or a drag whose release went elsewhere
// leaves it where it is.
TEST(Mouse, TheWindowMovesOnlyWhenDraggedFromItsMoveArea) {
  headless_app();
  Window w(opts(), [&](Window&) {
    return div().child(div()
                           .id("grip")
                           .style(size(200, 40))
                           .on_mouse_down([](const MouseDownEvent& e, Window& window) {
                             window.move_on_drag(e.position);
                           }));
  });
  Headless h(w);
  const Point at = h.bounds("grip")->center();
  const Point far{at.x + 60, at.y + 10};
  struct Case {
    const char* name;
    std::vector<std::pair<Point, bool>> moves;  // where the pointer goes, the button held or not
    std::size_t moved;
  };
  const Case cases[] = {
      {"a click", {}, 0},
      {"a tap that shifts a pixel", {{{at.x + 1, at.y}, true}}, 0},
      {"a drag", {{far, true}}, 1},
      {"a move after the button went up elsewhere", {{far, false}, {at, true}}, 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = h.window_moves();
    h.mouse_down(at);
    for (const auto& [to, held] : c.moves) h.mouse_move(to, held);
    h.mouse_up(c.moves.empty() ? at : c.moves.back().first);
    // Once released, moving no longer drags the window.
    h.mouse_move(far, false);
    EXPECT_EQ(h.window_moves() - before, c.moved) << c.name;
  }
}

TEST(Looks, HoverAndFocusVisibleOverlays) {
  headless_app();
  Window w(opts(), [&](Window&) {
    return with_focus_keys(
        div().child(div()
                        .id("b")
                        .focusable(0)
                        .style(size(100, 40))
                        .hover([](Style& s) { s.background = Color::rgb(0xff0000); })
                        .focus_visible([](Style& s) { s.border_widths = Edges<float>::all(2); })));
  });
  Headless h(w);
  EXPECT_FALSE(h.style("b")->background);
  h.hover("b");
  EXPECT_EQ(h.style("b")->background, Color::rgb(0xff0000));
  // Focus by mouse shows no ring; focus by keyboard does.
  h.click("b");
  EXPECT_EQ(h.style("b")->border_widths.top, 0);
  w.blur();
  h.press("tab");
  EXPECT_EQ(h.style("b")->border_widths.top, 2);
}

// A column 100 px high that scrolls its rows.
Element scrolling_list(const ScrollHandle& scroll) {
  return div().id("list").track_scroll(scroll).style([](Style& s) {
    s.display = Display::Flex;
    s.direction = FlexDirection::Column;
    s.height = px(100);
    s.overflow_y = Overflow::Scroll;
  });
}

TEST(Scroll, WheelMovesWithinContentAndRevealBringsElementIntoView) {
  headless_app();
  ScrollHandle scroll;
  Window w(opts(200, 100), [&](Window&) {
    Element list = scrolling_list(scroll);
    for (int i = 0; i < 10; ++i)
      list.child(div().id("row" + std::to_string(i)).style(size(200, 30)));
    return div().child(std::move(list));
  });
  Headless h(w);
  h.frame();
  h.scroll({50, 50}, {0, 45});
  EXPECT_EQ(scroll.offset().y, 45);
  EXPECT_EQ(h.bounds("row0")->y, -45);
  h.scroll({50, 50}, {0, 1000});
  EXPECT_EQ(scroll.offset().y, 200);  // 300 of content in a 100 px view
  const auto reveal = [&](std::string id, float room_below = 0) {
    scroll.scroll_to_element(id, room_below);
    w.refresh();
    h.frame();
    return h.bounds(id)->y;
  };
  EXPECT_EQ(reveal("row1"), 0);
  EXPECT_EQ(scroll.offset().y, 30);
  // With room under it, for what opens there: the least move that shows both.
  EXPECT_EQ(reveal("row5", 40), 30);
  // More room than the view holds: the element's top wins.
  scroll.set_offset({0, 0});
  EXPECT_EQ(reveal("row4", 500), 0);
  // The room was for that reveal only.
  scroll.set_offset({0, 0});
  EXPECT_EQ(reveal("row3"), 70);
}

// What a pre-paint changes in the rendered tree is painted in the same frame: a follower placed
// from where its leader was laid out is drawn beside the leader the frame shows, and nothing is
// left to render; a pre-paint that asks for ever still lets the frame end.
TEST(Frame, APrepaintThatChangesTheTreeIsPaintedInTheSameFrame) {
  headless_app();
  ScrollHandle scroll;
  std::optional<Bounds> leader;
  bool restless = false;
  Window w(opts(200, 100), [&](Window&) {
    Element list = scrolling_list(scroll);
    list.child(div().style(size(200, 60)));
    list.child(
        div().id("leader").style(size(200, 30)).on_prepaint([&](Bounds b, Bounds, Window& w) {
          if (restless || leader != b) w.refresh();
          leader = b;
        }));
    list.child(div().style(size(200, 300)));
    Element follower = div().id("follower").style([&](Style& s) {
      s.position = Position::Absolute;
      s.inset.left = px(0);
      s.inset.top = px(leader ? leader->y : 0);
      s.width = px(20);
      s.height = px(20);
    });
    return div().child(std::move(list)).child(std::move(follower));
  });
  Headless h(w);
  h.frame();
  EXPECT_EQ(w.find("follower")->frame().bounds.y, 60);
  EXPECT_FALSE(w.needs_render());
  scroll.set_offset({0, 45});
  w.draw_frame();
  EXPECT_EQ(w.find("leader")->frame().bounds.y, 15);
  EXPECT_EQ(w.find("follower")->frame().bounds.y, 15);
  EXPECT_FALSE(w.needs_render());
  restless = true;
  w.draw_frame();
  EXPECT_TRUE(w.needs_render());
}

TEST(Accessibility, TreeCarriesRolesStatesAndActions) {
  headless_app();
  int clicks = 0;
  Window w(opts(), [&](Window&) {
    return div().child(div()
                           .id("group")
                           .role(Role::Group)
                           .label("Settings")
                           .child(div().child(div()
                                                  .id("ok")
                                                  .role(Role::Button)
                                                  .label("OK")
                                                  .focusable(3)
                                                  .accessibility([&](Accessibility& a) {
                                                    a.disabled = true;
                                                    a.on_click = [&](Window&) { ++clicks; };
                                                  }))));
  });
  Headless h(w);
  h.frame();
  auto tree = w.accessibility_tree();
  ASSERT_EQ(tree.children.size(), 1u);
  const AccessNode& group = tree.children[0];
  EXPECT_EQ(group.role, Role::Group);
  ASSERT_EQ(group.children.size(), 1u);  // the unnamed wrapper is flattened
  EXPECT_EQ(group.children[0].label, "OK");
  EXPECT_TRUE(group.children[0].disabled);
  EXPECT_TRUE(group.children[0].focusable);
  EXPECT_TRUE(w.accessibility_click("ok"));
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(w.accessibility_click("group"));
}

TEST(Accessibility, ToolkitInterfacesFollowTheTree) {
  headless_app();
  int presses = 0;
  std::string value;
  Window w(opts(), [&](Window&) {
    return div()
        .child(
            div()
                .id("ok")
                .role(Role::Button)
                .label("OK")
                .focusable(0)
                .style(size(60, 20))
                .accessibility([&](Accessibility& a) { a.on_click = [&](Window&) { ++presses; }; }))
        .child(div()
                   .id("name")
                   .role(Role::PasswordInput)
                   .label("Code")
                   .focusable(1)
                   .style(size(60, 20))
                   .accessibility([&](Accessibility& a) {
                     a.value = value;
                     a.on_set_value = [&](std::string_view v, Window& win) {
                       value = std::string(v);
                       win.refresh();
                     };
                   }));
  });
  Headless h(w);
  h.frame();
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(w.widget());
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->childCount(), 2);
  QAccessibleInterface* ok = root->child(0);
  EXPECT_EQ(ok->role(), QAccessible::Button);
  EXPECT_EQ(ok->text(QAccessible::Name), "OK");
  EXPECT_EQ(ok->parent(), root);
  EXPECT_EQ(root->indexOfChild(ok), 0);
  EXPECT_EQ(root->childAt(ok->rect().center().x(), ok->rect().center().y()), ok);
  ok->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(presses, 1);
  ok->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
  EXPECT_EQ(w.focused_element_id(), "ok");
  QAccessibleInterface* field = root->child(1);
  EXPECT_TRUE(field->state().passwordEdit);
  field->setText(QAccessible::Value, "1234");
  EXPECT_EQ(value, "1234");
  h.frame();
  EXPECT_EQ(field->text(QAccessible::Value), "1234");
}

// A minimal editable element that records what the input method asked.
class LogInput final : public InputHandler {
 public:
  std::u16string text;
  std::optional<Utf16Range> marked;
  Utf16Range sel;
  std::vector<std::string> log;
  InputPurpose kind = InputPurpose::Normal;

  std::optional<std::pair<std::string, Utf16Range>> text_for_range(Utf16Range r) override {
    std::u16string part = text.substr(r.start, r.end - r.start);
    return std::pair{std::string(part.begin(), part.end()), r};
  }
  std::optional<std::pair<Utf16Range, bool>> selected_range() override {
    return std::pair{sel, false};
  }
  std::optional<Utf16Range> marked_range() override { return marked; }
  std::uint32_t text_length() override { return static_cast<std::uint32_t>(text.size()); }
  void unmark_text() override { marked.reset(); }
  void replace_text(std::optional<Utf16Range> r, std::string_view t) override {
    Utf16Range range = r ? *r : marked ? *marked : sel;
    text.replace(range.start, range.end - range.start, std::u16string(t.begin(), t.end()));
    sel = {static_cast<std::uint32_t>(range.start + t.size()),
           static_cast<std::uint32_t>(range.start + t.size())};
    marked.reset();
    log.push_back("replace " + std::string(t));
  }
  void replace_and_mark_text(std::optional<Utf16Range> r, std::string_view t,
                             std::optional<Utf16Range> selected) override {
    Utf16Range range = r ? *r : marked ? *marked : sel;
    text.replace(range.start, range.end - range.start, std::u16string(t.begin(), t.end()));
    marked = Utf16Range{range.start, static_cast<std::uint32_t>(range.start + t.size())};
    log.push_back("mark " + std::string(t) + " at " +
                  std::to_string(selected ? selected->start : 99));
  }
  void set_selected_range(Utf16Range r) override { sel = r; }
  std::optional<Bounds> bounds_for_range(Utf16Range) override { return Bounds{1, 2, 3, 4}; }
  std::optional<std::uint32_t> character_index_for_point(Point) override { return std::nullopt; }
  bool accepts_text_input() override { return true; }
  InputPurpose purpose() override { return kind; }
};

class InputElement final : public CustomElement {
 public:
  InputElement(FocusHandle f, std::shared_ptr<LogInput> in)
      : focus_(std::move(f)), input_(std::move(in)) {}
  void paint(Bounds, PaintContext&, Window& w) override { w.handle_input(focus_, input_); }

 private:
  FocusHandle focus_;
  std::shared_ptr<LogInput> input_;
};

TEST(InputMethod, TypingCompositionAndSecretQueries) {
  headless_app();
  auto input = std::make_shared<LogInput>();
  FocusHandle f = FocusHandle::create();
  Window w(opts(), [&](Window&) {
    return div().child(custom(std::make_shared<InputElement>(f, input))
                           .id("edit")
                           .track_focus(f)
                           .style(size(100, 20)));
  });
  Headless h(w);
  h.frame();
  // Without focus nothing is delivered.
  h.type("a");
  EXPECT_TRUE(input->log.empty());
  w.focus(f);
  h.type("ab");
  h.compose("ni", 2);
  h.compose("nih", 3);
  h.commit("你");
  EXPECT_EQ(input->log, (std::vector<std::string>{"replace a", "replace b", "mark ni at 2",
                                                  "mark nih at 3", "replace 你"}));
  QWidget* widget = w.widget();
  EXPECT_TRUE(widget->inputMethodQuery(Qt::ImEnabled).toBool());
  EXPECT_EQ(widget->inputMethodQuery(Qt::ImSurroundingText).toString().size(), 3);
  input->kind = InputPurpose::Password;
  EXPECT_TRUE(widget->inputMethodQuery(Qt::ImSurroundingText).toString().isEmpty());
  EXPECT_TRUE(widget->inputMethodQuery(Qt::ImHints).toInt() & Qt::ImhHiddenText);
}

TEST(InputMethod, KeyPressesTypeCharactersOutsideTheBasicPlane) {
  headless_app();
  struct Case {
    const char* typed;
    std::vector<std::string> log;
  };
  for (const Case& c : {Case{"\U0001F600", {"replace \U0001F600"}},
                        Case{"a\U0001F44Db", {"replace a", "replace \U0001F44D", "replace b"}},
                        Case{"\u00e9\U0001D11E", {"replace \u00e9", "replace \U0001D11E"}}}) {
    auto input = std::make_shared<LogInput>();
    FocusHandle f = FocusHandle::create();
    Window w(opts(), [&](Window&) {
      return div().child(custom(std::make_shared<InputElement>(f, input)).track_focus(f));
    });
    Headless h(w);
    h.frame();
    w.focus(f);
    h.type(c.typed);
    EXPECT_EQ(input->log, c.log) << c.typed;
  }
}

#ifndef NDEBUG
TEST(UiThreadDeathTest, WindowWorkOffTheUiThreadStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  headless_app();
  Window w(opts(), [](Window&) { return div(); });
  EXPECT_DEATH(std::thread([&] { w.refresh(); }).join(),
               "UI code ran off the UI thread: Window::refresh");
  w.refresh();  // on the UI thread it is fine
}

// Another thread that took the App would hold it as it goes: it posts through post_to_current.
TEST(UiThreadDeathTest, AskingForTheAppOffTheUiThreadStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  headless_app();
  EXPECT_DEATH(std::thread([] { (void)App::current(); }).join(),
               "UI code ran off the UI thread: App::current");
  EXPECT_NE(App::current(), nullptr);
}
#endif

TEST(App, ClipboardExecutorTimersAndAnimations) {
  auto& app = headless_app();
  app.clipboard().write_text("hello");
  EXPECT_EQ(app.clipboard().read_text(), "hello");

  std::atomic<int> ran{0};
  std::thread other([&] { app.post([&] { ran = 1; }); });
  other.join();
  for (int i = 0; i < 50 && !ran; ++i) app.process_events();
  EXPECT_EQ(ran, 1);

  int fired = 0;
  {
    Timer dropped = app.after(std::chrono::milliseconds(0), [&] { fired += 10; });
  }
  Timer kept = app.after(std::chrono::milliseconds(0), [&] { fired += 1; });
  for (int i = 0; i < 5; ++i) app.process_events();
  EXPECT_EQ(fired, 1);

  std::int64_t now = 1000;
  app.set_clock([&] { return now; });
  Window w(opts(), [](Window&) { return div(); });
  EXPECT_EQ(w.animation("fade", 200), 0.0f);
  now += 100;
  EXPECT_FLOAT_EQ(w.animation("fade", 200), 0.5f);
  now += 500;
  EXPECT_EQ(w.animation("fade", 200), 1.0f);
  w.restart_animation("fade");
  EXPECT_EQ(w.animation("fade", 200), 0.0f);
  app.set_reduce_motion(true);
  w.restart_animation("fade");
  EXPECT_EQ(w.animation("fade", 200), 1.0f);
  app.set_reduce_motion(false);
  app.set_clock([] { return std::int64_t{0}; });
}

// The refusal window's sentence reads as a message, not as a field to type in: with the
// keyboard on it (Tab reaches it, to select and copy it), no text caret is painted in it.
TEST(App, TheRefusalWindowsSentenceTakesTheKeyboardWithoutACaret) {
  auto& app = headless_app();
  // A steady caret, painted whenever it is on: no blink to catch it hidden.
  QStyleHints* hints = QGuiApplication::styleHints();
  const int flash = hints->cursorFlashTime();
  hints->setCursorFlashTime(0);
  bool looked = false;
  app.post([&] {
    struct Close {
      App& app;
      ~Close() { app.close_refusal(); }
    } close{app};
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    for (int i = 0; i < 500 && !box->isActiveWindow(); ++i) app.process_events();
    ASSERT_TRUE(box->isActiveWindow());
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (label->text() != "It cannot go on.") continue;
      looked = true;
      // The sentence as painted while the button has the keyboard, then while it has it itself.
      box->button(QMessageBox::Close)->setFocus(Qt::TabFocusReason);
      app.process_events();
      ASSERT_FALSE(label->hasFocus());
      const QImage without = label->grab().toImage();
      label->setFocus(Qt::TabFocusReason);
      app.process_events();
      ASSERT_TRUE(label->hasFocus());
      EXPECT_EQ(label->grab().toImage(), without) << "a caret shows in the sentence";
      // Still to be copied from the keyboard.
      app.clipboard().write_text("");
      for (const int key : {Qt::Key_A, Qt::Key_C}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier);
        QApplication::sendEvent(label, &press);
      }
      EXPECT_EQ(app.clipboard().read_text(), "It cannot go on.");
    }
  });
  app.show_refusal("Refused", "It cannot go on.", "What to do about it.");
  hints->setCursorFlashTime(flash);
  EXPECT_TRUE(looked);
}

// The refusal window marks the control that has the keyboard focus with a ring of the
// companion's focus colour around it, on a light and on a dark window alike; with the focus
// nowhere, or put there by the pointer, nothing is marked.
TEST(App, TheRefusalWindowMarksTheControlWithTheKeyboardFocus) {
  auto& app = headless_app();
  const FocusRing ring{Color::rgb(0x5c6670), Color::rgb(0x00e5ff), 2, 8};
  app.set_focus_ring(ring);
  struct Scheme {
    const char* name;
    std::optional<QPalette> palette;  // the toolkit's own when none
    QColor ring;
  };
  const Scheme schemes[] = {{"light", std::nullopt, QColor(0x5c, 0x66, 0x70)},
                            {"dark", QPalette(QColor(0x2a, 0x2d, 0x31)), QColor(0x00, 0xe5, 0xff)}};
  for (const Scheme& scheme : schemes) {
    SCOPED_TRACE(scheme.name);
    bool looked = false;
    app.post([&] {
      struct Close {
        App& app;
        ~Close() { app.close_refusal(); }
      } close{app};
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      if (scheme.palette) box->setPalette(*scheme.palette);
      for (int i = 0; i < 500 && !box->isActiveWindow(); ++i) app.process_events();
      ASSERT_TRUE(box->isActiveWindow());
      QLabel* sentence = nullptr;
      for (QLabel* label : box->findChildren<QLabel*>())
        if (label->text() == "It cannot go on.") sentence = label;
      ASSERT_NE(sentence, nullptr);
      QAbstractButton* close_button = box->button(QMessageBox::Close);
      auto painted = [&](QWidget* focus, Qt::FocusReason reason) {
        if (focus) {
          focus->setFocus(reason);
        } else if (QWidget* focused = QApplication::focusWidget()) {
          focused->clearFocus();
        }
        app.process_events();
        EXPECT_EQ(QApplication::focusWidget(), focus);
        return box->grab().toImage().convertToFormat(QImage::Format_RGB32);
      };
      const QImage none = painted(nullptr, Qt::OtherFocusReason);
      const int gap = 3, out = gap + 2;  // the room left around the control, then the ring
      for (QWidget* control :
           {static_cast<QWidget*>(sentence), static_cast<QWidget*>(close_button)}) {
        SCOPED_TRACE(control == sentence ? "sentence" : "close");
        const QImage marked = painted(control, Qt::TabFocusReason);
        ASSERT_EQ(marked.size(), none.size());
        // Whatever the mark changed lies in a ring just around the control.
        QRect changed;
        for (int y = 0; y < none.height(); ++y)
          for (int x = 0; x < none.width(); ++x)
            if (marked.pixel(x, y) != none.pixel(x, y)) changed |= QRect(x, y, 1, 1);
        const QRect place(control->mapTo(box, QPoint(0, 0)), control->size());
        EXPECT_EQ(changed, place.adjusted(-out, -out, out, out));
        // Each side of it in the ring's colour, the control inside as it was.
        const QPoint c = place.center();
        for (const QPoint at :
             {QPoint(place.left() - gap - 1, c.y()), QPoint(place.right() + gap + 1, c.y()),
              QPoint(c.x(), place.top() - gap - 1), QPoint(c.x(), place.bottom() + gap + 1)}) {
          EXPECT_EQ(marked.pixelColor(at), scheme.ring) << at.x() << "," << at.y();
          EXPECT_NE(none.pixelColor(at), scheme.ring) << at.x() << "," << at.y();
        }
        EXPECT_EQ(marked.copy(place), none.copy(place));
      }
      // The pointer putting the focus on the sentence shows no mark, as in the main window.
      const QPoint inside = sentence->rect().center();
      for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, inside, sentence->mapToGlobal(inside), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(sentence, &click);
      }
      sentence->setFocus(Qt::MouseFocusReason);
      app.process_events();
      EXPECT_EQ(box->grab().toImage().convertToFormat(QImage::Format_RGB32), none);
      looked = true;
    });
    app.show_refusal("Refused", "It cannot go on.", "What to do about it.");
    EXPECT_TRUE(looked);
  }
}

// The refusal window opens with the keyboard on Close, unmarked until the keyboard moves it: the
// focus the toolkit hands a dialog as it shows is no move of the person's.
TEST(App, TheRefusalWindowOpensWithCloseFocusedAndUnmarked) {
  auto& app = headless_app();
  const FocusRing ring{Color::rgb(0x5c6670), Color::rgb(0x00e5ff), 2, 8};
  app.set_focus_ring(ring);
  bool looked = false;
  app.post([&] {
    struct Close {
      App& app;
      ~Close() { app.close_refusal(); }
    } close{app};
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    for (int i = 0; i < 500 && !box->isActiveWindow(); ++i) app.process_events();
    ASSERT_TRUE(box->isActiveWindow());
    EXPECT_EQ(QApplication::focusWidget(), box->button(QMessageBox::Close));
    const QImage shown = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int marked = 0;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x) marked += shown.pixelColor(x, y) == QColor(0x5c6670);
    EXPECT_EQ(marked, 0);
    looked = true;
  });
  app.show_refusal("Refused", "It cannot go on.", "What to do about it.");
  EXPECT_TRUE(looked);
}

// The desktop's platform theme has the toolkit put its glyphs on dialog buttons, the offscreen
// one has not: Close is given the glyph it has on the desktop, light or dark as shown then.
void give_close_its_glyph(QMessageBox* box) {
  QAbstractButton* close = box->button(QMessageBox::Close);
  close->setIcon(box->style()->standardIcon(QStyle::SP_DialogCloseButton, nullptr, close));
}

// The least contrast of a dialog button's glyph with the button, as WCAG measures it (1 to 21);
// none when the button has no glyph.
std::optional<double> glyph_contrast(const QAbstractButton* button) {
  const auto luminance = [](const QColor& c) {
    const auto linear = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const QImage glyph =
      button->icon().pixmap(button->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
  const double under = luminance(button->palette().color(QPalette::Button));
  std::optional<double> least;
  for (int y = 0; y < glyph.height(); ++y) {
    for (int x = 0; x < glyph.width(); ++x) {
      const QColor c = glyph.pixelColor(x, y);
      if (c.alpha() < 255) continue;  // only where the glyph is drawn solid
      const double l = luminance(c);
      const double ratio = (std::max(l, under) + 0.05) / (std::min(l, under) + 0.05);
      least = std::min(least.value_or(ratio), ratio);
    }
  }
  return least;
}

// The toolkit's dialogs take the desktop's colour scheme, also while they are open: dark, in
// the colours given for it, and light in the toolkit's own; About keeps a look it was shown in.
TEST(App, TheDialogsFollowTheDesktopsScheme) {
  auto& app = headless_app();
  app.set_dark_dialogs({.window = Color::rgb(0x0d0f11),
                        .text = Color::rgb(0xe9ecef),
                        .button = Color::rgb(0x151719),
                        .border = Color::rgb(0x343a40),
                        .highlight = Color::rgb(0x00e5ff),
                        .highlighted_text = Color::rgb(0x0d0f11)});
  const QColor night(0x0d, 0x0f, 0x11), light = QApplication::palette().color(QPalette::Window);
  const auto window = [](const QWidget* w) { return w->palette().color(QPalette::Window); };
  const auto text = [](const QWidget* w) { return w->palette().color(QPalette::WindowText); };
  app.set_system_dark(false);

  app.show_about("About it", "Version 1");
  QMessageBox* about = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == "About it") about = qobject_cast<QMessageBox*>(w);
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(window(about), light);
  // The glyph of Close, the toolkit's, as it is drawn under the light scheme.
  QAbstractButton* about_close = about->button(QMessageBox::Close);
  give_close_its_glyph(about);
  const std::optional<double> light_glyph = glyph_contrast(about_close);
  ASSERT_TRUE(light_glyph);
  app.set_system_dark(true);
  EXPECT_EQ(window(about), night);
  EXPECT_EQ(text(about), QColor(0xe9, 0xec, 0xef));
  EXPECT_GE(glyph_contrast(about_close).value_or(0), 4.5);
  app.set_system_dark(false);
  EXPECT_EQ(window(about), light);
  EXPECT_EQ(glyph_contrast(about_close), light_glyph);
  // Shown in the main window's dark look, it stays dark whatever the desktop says.
  app.show_about("About it", "Version 1", {}, 0, true);
  EXPECT_EQ(window(about), night);
  app.set_system_dark(true);
  app.set_system_dark(false);
  EXPECT_EQ(window(about), night);
  about->close();
  app.process_events();

  // Shows the refusal window, looks at it with `look` and closes it.
  const auto on_refusal = [&](const std::function<void(QMessageBox*)>& look) {
    bool looked = false;
    app.post([&] {
      struct Close {
        App& app;
        ~Close() { app.close_refusal(); }
      } close{app};
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      look(box);
      looked = true;
    });
    app.show_refusal("Refused", "It cannot go on.", "");
    EXPECT_TRUE(looked);
  };
  on_refusal([&](QMessageBox* box) {
    EXPECT_EQ(window(box), light);
    give_close_its_glyph(box);
    app.set_system_dark(true);
    EXPECT_EQ(window(box), night);
    EXPECT_GE(glyph_contrast(box->button(QMessageBox::Close)).value_or(0), 4.5);
    app.set_system_dark(false);
    EXPECT_EQ(window(box), light);
  });
  // Shown while the desktop is dark, it is dark from the first frame.
  app.set_system_dark(true);
  on_refusal([&](QMessageBox* box) { EXPECT_EQ(window(box), night); });
  app.set_system_dark(std::nullopt);
}

TEST(Paint, RendersRoundedBordersGradientsImagesAndTextToPng) {
  headless_app();
  auto rgba = std::make_shared<RgbaImage>();
  rgba->width = 2;
  rgba->height = 2;
  rgba->pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  auto svg = std::make_shared<SvgImage>(SvgImage{
      "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><circle cx='5' cy='5' r='4' "
      "fill='#08f'/></svg>"});
  Window w(opts(200, 100), [&](Window&) {
    return div()
        .style([](Style& s) {
          s.display = Display::Flex;
          s.gap_x = px(4);
          s.background = Color::rgb(0xffffff);
        })
        .child(div()
                   .id("box")
                   .style([](Style& s) {
                     s.width = px(60);
                     s.height = px(40);
                     s.radius = Corners::all(rem(0.5));
                     s.border_widths = Edges<float>::all(2);
                     s.border_color = Color::rgb(0x000000);
                     s.gradient =
                         LinearGradient{90, {{0, Color::rgb(0xff0000)}, {1, Color::rgb(0x0000ff)}}};
                     s.opacity = 0.9f;
                     s.overflow_x = s.overflow_y = Overflow::Hidden;
                   })
                   .child("Hi"))
        .child(image(rgba).id("rgba").style(size(20, 20)))
        .child(image(svg).id("svg").style(size(20, 20)));
  });
  std::vector<std::uint64_t> painted;  // frame numbers the on-screen observer saw
  w.on_frame_painted([&](Window& window) { painted.push_back(window.frame_number()); });
  const test::TempDir dir;
  const auto path = (dir / "paint.png").string();
  ASSERT_TRUE(w.render_png(path));
  EXPECT_TRUE(painted.empty());
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(200, 100));
  // Left of the gradient is red, right of it blue; the rounded corner stays white.
  QColor left = img.pixelColor(6, 20), right = img.pixelColor(54, 20),
         corner = img.pixelColor(0, 0);
  EXPECT_GT(left.red(), left.blue());
  EXPECT_GT(right.blue(), right.red());
  EXPECT_EQ(corner, QColor(Qt::white));
  EXPECT_GT(img.pixelColor(64 + 2, 2).red(), 200);  // top-left pixel of the RGBA image
  // The on-screen path paints through the widget the same way.
  headless_app().process_events();
  w.refresh();
  w.widget()->repaint();
  EXPECT_GT(w.frame_number(), 1u);
  ASSERT_FALSE(painted.empty());
  EXPECT_EQ(painted.back(), w.frame_number());
}

}  // namespace
}  // namespace corvane::ui

namespace corvane::ui {
namespace {

// Pictures are kept scaled between frames; a replaced, moved or resized one paints anew.
TEST(Paint, PicturesFollowTheirSourceSizeAndPlaceAcrossFrames) {
  headless_app();
  auto solid = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto img = std::make_shared<RgbaImage>();
    img->width = img->height = 4;
    for (int i = 0; i < 16; ++i) img->pixels.insert(img->pixels.end(), {r, g, b, 255});
    return std::shared_ptr<const RgbaImage>(img);
  };
  std::shared_ptr<const RgbaImage> picture = solid(255, 0, 0);
  float left = 10, side = 20, radius = 0;
  Window w(opts(100, 60), [&](Window&) {
    return div()
        .style([](Style& s) { s.background = Color::rgb(0xffffff); })
        .child(image(picture).style([&](Style& s) {
          s.margin.left = px(left);
          s.width = s.height = px(side);
          s.radius = Corners::all(px(radius));
        }));
  });
  const test::TempDir dir;
  const auto path = (dir / "pictures.png").string();
  auto pixel = [&](int x, int y) {
    w.refresh();
    EXPECT_TRUE(w.render_png(path));
    return QImage(QString::fromStdString(path)).pixelColor(x, y);
  };
  EXPECT_EQ(pixel(20, 10), QColor(255, 0, 0));
  picture = solid(0, 0, 255);
  EXPECT_EQ(pixel(20, 10), QColor(0, 0, 255));
  left = 40.5f;
  side = 30;
  radius = 10;
  EXPECT_EQ(pixel(20, 10), QColor(Qt::white));
  EXPECT_EQ(pixel(55, 15), QColor(0, 0, 255));
  EXPECT_EQ(pixel(41, 0), QColor(Qt::white));  // outside the rounded corner
  QColor edge = pixel(40, 15);                 // half covered: the picture keeps its place
  EXPECT_GT(edge.blue(), 0);
  EXPECT_GT(edge.red(), 0);
}

// How many of the box's line-high bands hold ink, anything but the white behind the text.
int inked_lines(const QImage& img, Bounds box, float line_height) {
  int lines = 0;
  for (float top = box.y; top + line_height <= box.bottom() + 0.5f; top += line_height) {
    bool ink = false;
    for (int y = static_cast<int>(std::ceil(top)) + 1; y < top + line_height - 1 && !ink; ++y)
      for (int x = static_cast<int>(box.x); x < box.right() && !ink; ++x)
        ink = img.pixel(x, y) != qRgb(255, 255, 255);
    lines += ink ? 1 : 0;
  }
  return lines;
}

// Where a sentence stops fitting on one line, the measure and the painter agree: at the narrowest
// width the measure keeps it on one line, and a sixteenth of a pixel narrower, the box is as tall
// as the lines painted in it.
TEST(Paint, ATextBoxIsAsTallAsTheLinesPaintedInIt) {
  headless_app();
  const std::string sentence = "Sent to our team with your account details and app version.";
  const ResolvedText t = resolve_text({});
  auto one_line = [&](float width) {
    return measure_text(sentence, t.font, width, t.line_height, 0).height <= t.line_height;
  };
  float narrow = 0, wide = measure_text(sentence, t.font, std::nullopt, t.line_height, 0).width;
  ASSERT_TRUE(one_line(wide));
  for (int i = 0; i < 40; ++i) {
    const float mid = (narrow + wide) / 2;
    (one_line(mid) ? wide : narrow) = mid;
  }
  for (const float width : {wide, wide - 1.0f / 16}) {
    Window w(opts(wide + 40, 120), [&](Window&) {
      return div()
          .style([](Style& s) { s.background = Color::rgb(0xffffff); })
          .child(div().id("box").style([&](Style& s) { s.width = px(width); }).child(sentence));
    });
    Headless driver(w);
    driver.frame();
    const Bounds box = *driver.bounds("box");
    const int lines = static_cast<int>(std::lround(box.height / t.line_height));
    EXPECT_EQ(lines, width == wide ? 1 : 2) << width;
    EXPECT_EQ(inked_lines(driver.picture(), box, t.line_height), lines) << width;
  }
}

}  // namespace
}  // namespace corvane::ui
