/*
 * Checks layout by building small windows, running them headless and comparing the bounds of
 * elements found by id. A table test covers flex sizing, alignment, insets and pop-ups, with one
 * window for each case and styles put together from small overlay functions. The other tests cover
 * what a table of boxes can't: clipping as seen in pixels and clicks, text height under a maximum
 * width, and sizes that follow changing text from frame to frame. Builder functions capture test
 * variables by reference, so those variables are declared before the window that uses them.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <string>
#include <vector>

#include "platform/ui/headless.hpp"
#include "platform/ui/text.hpp"
#include "platform/ui/window.hpp"

namespace corvane::ui {
namespace {

// A 400 x 300 window whose root has the container style and holds boxes c0, c1...
struct Case {
  // Printed with each failed check, as the cases share one test.
  const char* name;
  StyleOverlay container;
  std::vector<StyleOverlay> children;
  // Window coordinates, matched to the children by index.
  std::vector<Bounds> expected;
};

// Applies the parts in order, so a later one overrides what an earlier one set. The parts are
// moved into the overlay because it outlives this call.
StyleOverlay all(std::vector<StyleOverlay> parts) {
  return [parts = std::move(parts)](Style& s) {
    for (const auto& p : parts) p(s);
  };
}
StyleOverlay size(float w, float h) {
  return [=](Style& s) {
    s.width = px(w);
    s.height = px(h);
  };
}
StyleOverlay row(float gap = 0) {
  return [=](Style& s) {
    s.display = Display::Flex;
    s.direction = FlexDirection::Row;
    // Sets the gap between items; the gap between wrapped lines is gap_y and has to be set apart.
    s.gap_x = px(gap);
  };
}
StyleOverlay column(float gap = 0) {
  return [=](Style& s) {
    s.display = Display::Flex;
    s.direction = FlexDirection::Column;
    s.gap_y = px(gap);
  };
}
StyleOverlay absolute(std::optional<float> left, std::optional<float> top,
                      std::optional<float> right, std::optional<float> bottom) {
  return [=](Style& s) {
    s.position = Position::Absolute;
    // An inset left out stays as the style had it, which lets a case test one side alone or two
    // opposite sides that set the size.
    if (left) s.inset.left = px(*left);
    if (top) s.inset.top = px(*top);
    if (right) s.inset.right = px(*right);
    if (bottom) s.inset.bottom = px(*bottom);
  };
}

// A pop-up beside the rectangle at (x, y) of 80 x 20, 4 px away, starting at `left`.
StyleOverlay anchored(float left, float y) {
  return [=](Style& s) {
    s.position = Position::Absolute;
    s.inset.left = px(left);
    // The vertical place comes from the anchor, the horizontal one from the left inset. With y =
    // 50 the pop-up starts at 50 + 20 + 4 = 74. With y = 250 there are 26 px left below, so one
    // 100 high goes above and starts at 250 - 4 - 100 = 146.
    s.anchor = Anchor{{left, y, 80, 20}, 4};
  };
}

// The same, its opener seen in a view from y = 40 to 260 of the 400 x 300 window.
StyleOverlay anchored_in_view(float left, float y) {
  return [=](Style& s) {
    anchored(left, y)(s);
    // The anchor must exist before its view can be set, so anchored() runs first. The view narrows
    // the room: with y = 150 there are 260 - 174 = 86 px below and 146 - 40 = 106 above, so a 100
    // high pop-up goes above, at 46.
    s.anchor->view = Bounds{0, 40, 400, 220};
  };
}

// Switches off the automatic minimum. Without it a box with a width of 300 would refuse to shrink,
// as the case on explicit widths shows.
const StyleOverlay no_min = [](Style& s) { s.min_width = px(0); };

TEST(LayoutTable, FlexRowsColumnsWrapGrowShrinkMinMaxAndInsets) {
  headless_app();
  // The root is 400 x 300, and the expected numbers follow from that. In the pop-up case at 176,
  // the pop-up starts at 200 and its 100 px fit exactly. At 176.5 it would start at 200.5 with
  // 99.5 px of room; that still counts as room, and the clamp moves it to 200.
  const std::vector<Case> cases = {
      {"row with gap and margin",
       row(10),
       {size(50, 20), all({size(30, 20), [](Style& s) { s.margin.left = px(5); }})},
       {{0, 0, 50, 20}, {65, 0, 30, 20}}},
      {"column stretches, padding and gap",
       all({column(5), [](Style& s) { s.padding = Edges<Length>::all(px(10)); }}),
       {[](Style& s) { s.height = px(20); }, [](Style& s) { s.height = px(20); }},
       {{10, 10, 380, 20}, {10, 35, 380, 20}}},
      {"wrap onto a second line",
       all({row(), [](Style& s) { s.wrap = FlexWrap::Wrap; }}),
       {size(150, 10), size(150, 10), size(150, 10)},
       {{0, 0, 150, 10}, {150, 0, 150, 10}, {0, 10, 150, 10}}},
      {"wrap with gaps",
       all({row(20),
            [](Style& s) {
              // 190 + 20 + 190 is exactly 400, so two boxes share the first line. The third starts
              // the next one at 10 + 4 = 14.
              s.wrap = FlexWrap::Wrap;
              s.gap_y = px(4);
            }}),
       {size(190, 10), size(190, 10), size(190, 10)},
       {{0, 0, 190, 10}, {210, 0, 190, 10}, {0, 14, 190, 10}}},
      {"grow shares the free space by factor",
       row(),
       {all({size(100, 10), [](Style& s) { s.grow = 1; }}),
        all({size(100, 10), [](Style& s) { s.grow = 3; }})},
       {{0, 0, 150, 10}, {150, 0, 250, 10}}},
      {"shrink weighs the factor by the size",
       row(),
       {all({size(300, 10), no_min, [](Style& s) { s.shrink = 1; }}),
        all({size(300, 10), no_min, [](Style& s) { s.shrink = 3; }})},
       {{0, 0, 250, 10}, {250, 0, 150, 10}}},
      {"no shrink keeps its size",
       row(),
       {all({size(300, 10), no_min, [](Style& s) { s.shrink = 0; }}), all({size(300, 10), no_min})},
       {{0, 0, 300, 10}, {300, 0, 100, 10}}},
      {"an explicit width is its own automatic minimum",
       row(),
       {size(300, 10), size(300, 10)},
       {{0, 0, 300, 10}, {300, 0, 300, 10}}},
      {"max caps growth, min holds a floor",
       row(),
       {[](Style& s) {
          // The boxes start at 0 and 250, leaving 150 to share, 75 each. The first is cut to its
          // maximum of 50 and the second reaches 325; the 25 px the cut frees stay empty.
          s.grow = 1;
          s.max_width = px(50);
          s.height = px(10);
        },
        [](Style& s) {
          s.grow = 1;
          s.min_width = px(250);
          s.height = px(10);
        }},
       {{0, 0, 50, 10}, {50, 0, 325, 10}}},
      {"min and max on fixed sizes",
       row(),
       {[](Style& s) {
          // The limits act on the starting size, before any sharing: 500 is cut to 120 and, in the
          // next box, 5 is raised to 40.
          s.height = px(10);
          s.width = px(500);
          s.max_width = px(120);
        },
        [](Style& s) {
          s.height = px(10);
          s.width = px(5);
          s.min_width = px(40);
        }},
       {{0, 0, 120, 10}, {120, 0, 40, 10}}},
      {"centred on both axes",
       all({row(),
            [](Style& s) {
              // Half of what is left on each axis: (400 - 100) / 2 = 150 and (300 - 50) / 2 = 125.
              s.justify = Justify::Center;
              s.align_items = Align::Center;
            }}),
       {size(100, 50)},
       {{150, 125, 100, 50}}},
      {"space evenly and align end",
       all({row(),
            [](Style& s) {
              // Two boxes leave 200 px for three equal spaces of 200 / 3. At the end of the cross
              // axis a 10 px box starts at 290.
              s.justify = Justify::SpaceEvenly;
              s.align_items = Align::End;
            }}),
       {size(100, 10), size(100, 10)},
       {{200.0f / 3, 290, 100, 10}, {200.0f / 3 * 2 + 100, 290, 100, 10}}},
      {"percentages of the parent",
       row(),
       {[](Style& s) {
         // Half of 400 and a quarter of 300.
         s.width = percent(50);
         s.height = percent(25);
       }},
       {{0, 0, 200, 75}}},
      {"absolute insets inside the padding box",
       all({row(), [](Style& s) { s.border_widths = Edges<float>::all(2); }}),
       {all({absolute(10, 20, {}, {}), size(30, 40)}), all({absolute({}, {}, 8, 6), size(20, 12)}),
        all({absolute(5, 0, 5, {}), [](Style& s) { s.height = px(10); }}), size(60, 10)},
       {{12, 22, 30, 40}, {370, 280, 20, 12}, {7, 2, 386, 10}, {2, 2, 60, 10}}},
      {"a pop-up goes under its opener, or over it where only that side has room (room short by "
       "under a pixel is room)",
       row(),
       {all({anchored(10, 50), size(60, 100)}), all({anchored(100, 250), size(60, 100)}),
        all({anchored(200, 176), size(60, 100)}), all({anchored(300, 176.5f), size(60, 100)})},
       {{10, 74, 60, 100}, {100, 146, 60, 100}, {200, 200, 60, 100}, {300, 200, 60, 100}}},
      {"a pop-up with room on neither side takes the larger and stays in the window",
       row(),
       {all({anchored(10, 120), size(60, 200)}), all({anchored(10, 200), size(60, 260)}),
        all({anchored(370, 10), size(60, 20)}), all({anchored(-20, 10), size(60, 20)})},
       {{10, 100, 60, 200}, {10, 0, 60, 260}, {340, 34, 60, 20}, {0, 34, 60, 20}}},
      {"a pop-up whose opener is seen whole in its view goes beside it inside that view",
       row(),
       {all({anchored_in_view(10, 50), size(60, 100)}),
        all({anchored_in_view(100, 150), size(60, 100)}),
        all({anchored_in_view(200, 120), size(60, 200)}),
        all({anchored_in_view(300, 240.5f), size(60, 100)})},
       {{10, 74, 60, 100}, {100, 46, 60, 100}, {200, 60, 60, 200}, {300, 136.5f, 60, 100}}},
      {"a pop-up whose opener the view has taken away, wholly or in part, goes under it",
       row(),
       {all({anchored_in_view(10, 270), size(60, 100)}),
        all({anchored_in_view(100, 0), size(60, 100)}),
        all({anchored_in_view(200, 250), size(60, 100)}),
        all({anchored_in_view(370, 30), size(60, 20)})},
       {{10, 294, 60, 100}, {100, 24, 60, 100}, {200, 274, 60, 100}, {370, 54, 60, 20}}},
  };
  for (const Case& c : cases) {
    WindowOptions o;
    o.bounds = Bounds{0, 0, 400, 300};
    Window w(o, [&](Window&) {
      // The root takes its size from the window; the case's container style sets how it arranges
      // its children.
      Element root = div().id("root").style(c.container);
      for (std::size_t i = 0; i < c.children.size(); ++i)
        root.child(div().id("c" + std::to_string(i)).style(c.children[i]));
      return root;
    });
    Headless h(w);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      auto b = h.bounds("c" + std::to_string(i));
      // Stops the test when the id isn't found, because the lines below read through `b`. The
      // checks after it let the remaining numbers be reported too.
      ASSERT_TRUE(b) << c.name;
      // Compared within float rounding, since positions such as 200 / 3 have no exact value.
      EXPECT_FLOAT_EQ(b->x, c.expected[i].x) << c.name << " c" << i;
      EXPECT_FLOAT_EQ(b->y, c.expected[i].y) << c.name << " c" << i;
      EXPECT_FLOAT_EQ(b->width, c.expected[i].width) << c.name << " c" << i;
      EXPECT_FLOAT_EQ(b->height, c.expected[i].height) << c.name << " c" << i;
    }
  }
}

}  // namespace
}  // namespace corvane::ui

namespace corvane::ui {
namespace {

// A pop-up is seen only in the view its opener is seen in: a window's header above that view
// shows, and takes the clicks, where the pop-up of an opener scrolled under it would reach.
TEST(Layout, APopUpIsSeenAndPressedOnlyInItsOpenersView) {
  headless_app();
  int header_clicks = 0, popup_clicks = 0;
  WindowOptions o;
  o.bounds = Bounds{0, 0, 400, 260};  // the view is the rest of the window under the header
  Window window(o, [&](Window&) {
    return div()
        .style(column())
        .child(div()
                   .id("header")
                   .style([](Style& s) {
                     // As high as the top of the view that anchored_in_view() describes, so the
                     // view starts right under the header.
                     s.height = px(40);
                     s.background = Color::rgb(0x0000ff);
                   })
                   .on_click([&](const ClickEvent&, Window&) { ++header_clicks; }))
        .child(div().style([](Style& s) {
          // Takes the 220 px left under the header. The pop-up is a child of the root and not of
          // this box, so the box's own clipping doesn't reach it; its limits come from the
          // anchor's view.
          s.grow = 1;
          s.overflow_y = Overflow::Scroll;
        }))
        .child(div()
                   .id("popup")
                   .style(all({anchored_in_view(10, 10), size(60, 100),
                               [](Style& s) { s.background = Color::rgb(0xff0000); }}))
                   .on_click([&](const ClickEvent&, Window&) { ++popup_clicks; }));
  });
  Headless driver(window);
  driver.frame();
  // The opener runs from 10 to 30, above the view that starts at 40. The pop-up therefore goes
  // straight under it, at 30 + 4 = 34, and isn't pushed into the view.
  EXPECT_EQ(*driver.bounds("popup"), (Bounds{10, 34, 60, 100}));
  // The bounds keep their full size; what is hidden is decided by the clip.
  EXPECT_EQ(driver.find("popup")->frame().clip, (Bounds{0, 40, 400, 220}));
  const QImage& picture = driver.picture();
  // Both points lie within the pop-up's bounds, which run from 34 to 134. At 37 the clip hides it
  // and the header shows; at 60 it is inside the clip.
  EXPECT_EQ(picture.pixelColor(30, 37), QColor(Qt::blue));
  EXPECT_EQ(picture.pixelColor(30, 60), QColor(Qt::red));
  // Clicks have to follow the clip as the picture does, or the hidden strip of the pop-up would
  // take the header's clicks.
  driver.click_at({30, 37});
  EXPECT_EQ(header_clicks, 1);
  EXPECT_EQ(popup_clicks, 0);
  driver.click_at({30, 60});
  EXPECT_EQ(popup_clicks, 1);
}

// A box narrowed by its maximum width measures its text at that width: as tall as the text is.
TEST(Layout, AMaximumWidthBoxIsAsTallAsItsTextWrappedAtThatWidth) {
  headless_app();
  WindowOptions o;
  o.bounds = Bounds{0, 0, 600, 400};
  Window window(o, [](Window&) {
    return div().child(
        div()
            .id("box")
            .style([](Style& s) {
              s.display = Display::Flex;
              s.direction = FlexDirection::Column;
              // Narrower than the 600 px window, so the text has to be measured against the
              // maximum and not against the room the parent offers.
              s.max_width = px(120);
            })
            .child(text("Sign-in opens your browser and comes back here.").id("note")));
  });
  Headless driver(window);
  driver.frame();
  const Bounds box = *driver.bounds("box");
  const Bounds note = *driver.bounds("note");
  EXPECT_EQ(box.width, 120);
  EXPECT_GT(note.height, 30);  // wrapped onto several lines
  // Fails if the box's height comes from the text at some greater width, since the wrapped text
  // would then reach below the box.
  EXPECT_LE(note.bottom(), box.bottom());
}

// Each frame lays its texts out anew: a label that changes, and a row that appears above and
// moves everything after it down the tree, take the size of the text they hold now, never a size
// measured in an earlier frame.
TEST(Layout, ABoxFollowsTheTextItHoldsInEveryFrame) {
  headless_app();
  struct Frame {
    const char* label;
    const char* note;
    bool row_above;
  };
  const char* wraps = "A note long enough to wrap onto a second line, and onto a third one too.";
  // Each step changes the label, and the note and the extra row change in different combinations,
  // so a stale size would show up as a mismatch. Some steps go back to an earlier text in a
  // different arrangement.
  const Frame frames[] = {
      {"Go", "Short.", false},
      {"Connect to the pad", wraps, false},
      {"Scan", "Short.", true},
      {"Parar de procurar", wraps, true},
      {"Go", wraps, false},
      {"Connect to the pad", "Short.", true},
      {"Parar de procurar", wraps, false},
  };
  // The builder reads through this pointer when it runs, so moving it changes what the next build
  // shows.
  const Frame* now = &frames[0];
  WindowOptions o;
  o.bounds = Bounds{0, 0, 400, 300};
  Window window(o, [&](Window&) {
    Element column = div().style([](Style& s) {
      s.display = Display::Flex;
      s.direction = FlexDirection::Column;
      s.width = px(260);
      // Leaves 260 - 14 = 246 px for the content, the width at which the note wraps.
      s.padding = Edges<Length>::all(px(7));
    });
    if (now->row_above) column.child(div().style([](Style& s) { s.height = px(20); }));
    column.child(div()
                     .style([](Style& s) {
                       s.display = Display::Flex;
                       s.align_items = Align::Center;
                     })
                     .child(div()
                                .style([](Style& s) {
                                  // With no basis and no minimum, this item takes whatever width
                                  // the button leaves, so the button can keep the width of its
                                  // label.
                                  s.grow = s.shrink = 1;
                                  s.basis = s.min_width = px(0);
                                })
                                .child("Pad"))
                     .child(div()
                                .id("button")
                                .style([](Style& s) {
                                  s.display = Display::Flex;
                                  s.height = px(32);
                                  // These two paddings are the 24 px that the button's width is
                                  // checked against below.
                                  s.padding.left = s.padding.right = px(12);
                                  s.text.white_space = WhiteSpace::NoWrap;
                                })
                                .child(text(now->label).id("label"))));
    column.child(text(now->note).id("note"));
    return column;
  });
  Headless driver(window);
  const ResolvedText t = resolve_text({});
  for (const Frame& frame : frames) {
    now = &frame;
    // Asks for a rebuild with the new texts before the frame is run; the bounds read below are
    // those of this frame.
    window.refresh();
    driver.frame();
    const Bounds label = *driver.bounds("label"), button = *driver.bounds("button");
    const Bounds note = *driver.bounds("note");
    // The expected sizes come from the text measurer itself, so the test holds for any installed
    // font. The label is measured without a limit, as it doesn't wrap, and the note at the width
    // it was given.
    const Size label_needs = measure_text(frame.label, t.font, std::nullopt, t.line_height, 0);
    const Size note_needs = measure_text(frame.note, t.font, note.width, t.line_height, 0);
    EXPECT_EQ(label.width, label_needs.width) << frame.label;
    EXPECT_EQ(button.width, label_needs.width + 24) << frame.label;
    EXPECT_EQ(note.height, note_needs.height) << frame.note;
    // The top padding of 7, then the 20 px row if there is one, then the 32 px button: 59 or 39.
    EXPECT_EQ(note.y, frame.row_above ? 7 + 20 + 32 : 7 + 32) << frame.note;
  }
}

}  // namespace
}  // namespace corvane::ui
