// UI layer: a 500-element tree laid out and painted, layout alone and paint
// alone, a wide-stage-like frame at 1440 x 900, and one keystroke in a text
// field from the key event to the painted frame. Runs headless.
//
// Yardstick for painting: the same laid-out scene drawn straight with the
// toolkit's painter (a fill per box, a line of text per text), in the same run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

#include <cstdlib>
#include <functional>

#include "bench/ratio.hpp"
#include "native-ui/kit/init.hpp"
#include "native-ui/kit/input.hpp"
#include "native-ui/kit/widgets.hpp"
#include "platform/ui/headless.hpp"

namespace {

using namespace corvane;

// Each benchmark calls this first. The platform variable must be set before the application is
// created, and the last argument 0 keeps a value the caller has already put in the environment.
ui::App& app() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static bool ready = false;
  ui::App& a = ui::headless_app();
  // The kit is initialised once for the process, however many benchmarks run.
  if (!ready) {
    native_ui::init(a);
    ready = true;
  }
  return a;
}

ui::WindowOptions options() {
  ui::WindowOptions o;
  o.bounds = ui::Bounds{0, 0, 800, 1200};
  return o;
}

// 50 rows of 10 elements: a row box, a dot, a column with two texts, a spacer,
// a button with its label, and a badge with its text.
ui::Element tree_of_500() {
  // The root is a scrolling column, so the rows may be taller than the window.
  ui::Element root = ui::div().style([](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.gap_y = ui::px(2);
    s.padding = ui::Edges<ui::Length>::all(ui::px(8));
    s.overflow_y = ui::Overflow::Scroll;
    s.text.family = "Outfit";
  });
  for (int i = 0; i < 50; ++i) {
    // The index makes each row's id unique among its siblings.
    ui::Element row = ui::div().id("row-" + std::to_string(i)).style([](ui::Style& s) {
      s.display = ui::Display::Flex;
      s.align_items = ui::Align::Center;
      s.gap_x = ui::px(8);
      s.padding = ui::Edges<ui::Length>::all(ui::px(4));
      s.radius = ui::Corners::all(ui::px(6));
      s.border_widths = ui::Edges<float>::all(1);
      s.border_color = ui::Color::rgb(0xdddddd);
    });
    row.child(native_ui::status_dot("success", false));
    // This column takes the free width of the row. A minimum width of 0 lets it shrink below the
    // width of its texts, which a flex item would otherwise refuse. The minute uses i % 10 to stay
    // one digit, so row 37 shows 19:07.
    row.child(ui::div()
                  .style([](ui::Style& s) {
                    s.display = ui::Display::Flex;
                    s.direction = ui::FlexDirection::Column;
                    s.grow = 1;
                    s.min_width = ui::px(0);
                  })
                  .child(ui::text("Session " + std::to_string(i) + " of a long evening"))
                  .child(ui::text("2026-12-13  19:0" + std::to_string(i % 10) + " – 20:15")));
    row.child(ui::div().style([](ui::Style& s) { s.width = ui::px(12); }));
    // The index goes into the button's id and into the number passed with it, which runs from 10
    // to 59, so neither repeats between rows.
    row.child(native_ui::button_base("stop-" + std::to_string(i), "Stop",
                                     native_ui::ButtonStyle::Secondary, false, 10 + i, false));
    row.child(ui::div()
                  .style([](ui::Style& s) {
                    s.padding.left = s.padding.right = ui::px(6);
                    // Far more than half the badge's height, so that its ends are fully round.
                    s.radius = ui::Corners::all(ui::px(9999));
                    s.background = ui::Color::rgb(0xeeeeee);
                  })
                  .child(ui::text(std::to_string(i * 7) + " min")));
    // Moved, so that the finished subtree is not copied into the root.
    root.child(std::move(row));
  }
  return root;
}

// Counts the element itself and everything below it, so a leaf gives 1. The 500-element scene
// gives 1 + 50 * 10 = 501 with its root.
std::size_t count(const ui::Element& e) {
  std::size_t n = 1;
  for (const auto& c : e.get_children()) n += count(c);
  return n;
}

void BM_RenderLayoutPaint500(benchmark::State& state) {
  app();
  ui::Window w(options(), [](ui::Window&) { return tree_of_500(); });
  // The first frame is drawn untimed, so that one-off work such as the first build of the tree
  // does not count.
  w.draw_frame();
  for (auto _ : state) {
    // This call is the difference from BM_LayoutPaint500: it asks for the tree to be rendered
    // again, so the next frame runs the callback before layout and paint.
    w.refresh();
    w.draw_frame();
  }
  state.counters["elements"] = static_cast<double>(count(*w.root()));
}
BENCHMARK(BM_RenderLayoutPaint500)->Unit(benchmark::kMillisecond);

void BM_LayoutPaint500(benchmark::State& state) {
  app();
  ui::Window w(options(), [](ui::Window&) { return tree_of_500(); });
  w.draw_frame();
  // There is no refresh here, so the tree from the first frame is laid out and painted again
  // without being rebuilt.
  for (auto _ : state) w.draw_frame();
}
BENCHMARK(BM_LayoutPaint500)->Unit(benchmark::kMillisecond);

void BM_Layout500(benchmark::State& state) {
  app();
  ui::Window w(options(), [](ui::Window&) { return tree_of_500(); });
  ui::Headless h(w);
  // A full frame first, because layout() needs a tree to work on.
  h.frame();
  for (auto _ : state) h.layout();
}
BENCHMARK(BM_Layout500)->Unit(benchmark::kMicrosecond);

void BM_Paint500(benchmark::State& state) {
  app();
  ui::Window w(options(), [](ui::Window&) { return tree_of_500(); });
  ui::Headless h(w);
  // Paint uses the positions that this frame's layout has left in the tree; the loop then repeats
  // the paint alone.
  h.frame();
  for (auto _ : state) h.paint();
}
BENCHMARK(BM_Paint500)->Unit(benchmark::kMicrosecond);

// The look shared by the figures and the game cards. Callers add a second style() for what
// differs, grow for a figure and a fixed width for a game card, so this relies on style calls
// adding up.
ui::StyleOverlay card() {
  return [](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.gap_y = ui::px(6);
    s.padding = ui::Edges<ui::Length>::all(ui::px(12));
    s.radius = ui::Corners::all(ui::px(12));
    s.border_widths = ui::Edges<float>::all(1);
    s.border_color = ui::Color::rgb(0x2a2f36);
    s.background = ui::Color::rgb(0x161a1f);
  };
}

// The wide stage: a sidebar of navigation, a header, four figures, a grid of
// twelve game cards with artwork and progress, and ten recent sessions.
ui::Element wide_stage() {
  // The artwork is made on the first render and shared by all twelve cards and by later renders,
  // so generating pixels does not count in each frame.
  static auto art = [] {
    auto img = std::make_shared<ui::RgbaImage>();
    img->width = img->height = 64;
    img->pixels.assign(64 * 64 * 4, 0);
    // Steps one pixel of four bytes at a time. Red follows the byte index modulo 251, so pixel 1
    // gets 4 and pixel 63, at byte 252, gets 1. The fourth byte makes every pixel opaque.
    for (std::size_t i = 0; i < img->pixels.size(); i += 4) {
      img->pixels[i] = static_cast<std::uint8_t>(i % 251);
      img->pixels[i + 1] = 120;
      img->pixels[i + 2] = 200;
      img->pixels[i + 3] = 255;
    }
    return std::shared_ptr<const ui::RgbaImage>(img);
  }();
  ui::Element nav = ui::div().style([](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    // The sidebar has a fixed width, while the main column grows into the rest, about 1200 of 1440
    // pixels.
    s.width = ui::px(240);
    s.gap_y = ui::px(4);
    s.padding = ui::Edges<ui::Length>::all(ui::px(16));
    s.background = ui::Color::rgb(0x101317);
  });
  for (int i = 0; i < 8; ++i)
    nav.child(native_ui::button_base("nav-" + std::to_string(i), "Section " + std::to_string(i),
                                     native_ui::ButtonStyle::Link, false, i, true));
  ui::Element figures = ui::div().style([](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.gap_x = ui::px(12);
  });
  // With equal grow the four cards share the spare width of the row evenly. Their values are 1200,
  // 1237, 1274 and 1311.
  for (int i = 0; i < 4; ++i)
    figures.child(ui::div()
                      .style(card())
                      .style([](ui::Style& s) { s.grow = 1; })
                      .child(ui::text("Figure " + std::to_string(i)))
                      .child(ui::div()
                                 .style([](ui::Style& s) { s.text.size = ui::px(28); })
                                 .child(std::to_string(1200 + 37 * i))));
  // Wrapping turns the cards into a grid. If the card width includes padding and border, four
  // cards need 4 * 260 + 3 * 12 = 1076 of the 1152 pixels inside the main column's padding. A
  // fifth does not fit, so twelve cards make three lines.
  ui::Element grid = ui::div().style([](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.wrap = ui::FlexWrap::Wrap;
    s.gap_x = s.gap_y = ui::px(12);
  });
  for (int i = 0; i < 12; ++i)
    grid.child(
        ui::div()
            .style(card())
            .style([](ui::Style& s) { s.width = ui::px(260); })
            .child(ui::image(art).style([](ui::Style& s) {
              // The 64-pixel artwork is shown at 48 pixels with rounded corners, so painting has
              // to scale and clip it.
              s.width = s.height = ui::px(48);
              s.radius = ui::Corners::all(ui::px(8));
            }))
            .child(ui::text("Game title number " + std::to_string(i)))
            .child(ui::text(std::to_string(i * 3) + " h this week · rank " + std::to_string(i)))
            .child(ui::div().style([i](ui::Style& s) {
              // The progress bar. Its index is captured by value because the style function is its
              // own object, separate from the loop variable.
              s.height = ui::px(6);
              // Runs from 20% on the first card to 86% on the twelfth. More than fourteen cards
              // would take it past 100%.
              s.width = ui::percent(20.0f + 6.0f * static_cast<float>(i));
              s.radius = ui::Corners::all(ui::px(3));
              s.gradient = ui::LinearGradient{
                  90, {{0, ui::Color::rgb(0x00bcd4)}, {1, ui::Color::rgb(0xff9100)}}};
            })));
  ui::Element sessions = ui::div().style([](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.gap_y = ui::px(2);
  });
  // The title cell in the middle grows, which pushes the minutes to the right edge of each row.
  for (int i = 0; i < 10; ++i)
    sessions.child(ui::div()
                       .style([](ui::Style& s) {
                         s.display = ui::Display::Flex;
                         s.gap_x = ui::px(8);
                         s.align_items = ui::Align::Center;
                         s.padding = ui::Edges<ui::Length>::all(ui::px(6));
                       })
                       .child(native_ui::status_dot("success", true))
                       .child(ui::div()
                                  .style([](ui::Style& s) { s.grow = 1; })
                                  .child("Session " + std::to_string(i) + " of a long evening"))
                       .child(ui::text(std::to_string(20 + i) + " min")));
  // The sections are moved in, so figures, grid and sessions must be complete by now and are not
  // usable afterwards. The order of the child calls is the order down the page.
  ui::Element main =
      ui::div()
          .style([](ui::Style& s) {
            s.display = ui::Display::Flex;
            s.direction = ui::FlexDirection::Column;
            s.grow = 1;
            s.gap_y = ui::px(16);
            s.padding = ui::Edges<ui::Length>::all(ui::px(24));
            s.overflow_y = ui::Overflow::Scroll;
          })
          .child(ui::div().style([](ui::Style& s) { s.text.size = ui::px(32); }).child("This week"))
          .child(std::move(figures))
          .child(std::move(grid))
          .child(std::move(sessions));
  // Text colour and font family are set once here for the texts below, none of which sets its own.
  return ui::div()
      .style([](ui::Style& s) {
        s.display = ui::Display::Flex;
        s.background = ui::Color::rgb(0x0d0f11);
        s.text.color = ui::Color::rgb(0xf1f3f5);
        s.text.family = "Outfit";
      })
      .child(std::move(nav))
      .child(std::move(main));
}

// The same size as the image in BM_WideStagePaintYardstick. Change both together, or the ratio
// would compare different areas.
ui::WindowOptions wide_options() {
  ui::WindowOptions o;
  o.bounds = ui::Bounds{0, 0, 1440, 900};
  return o;
}

void BM_WideStageFrame(benchmark::State& state) {
  app();
  ui::Window w(wide_options(), [](ui::Window&) { return wide_stage(); });
  w.draw_frame();
  // Without a refresh the tree is kept, so this times layout and paint but not the building of the
  // stage.
  for (auto _ : state) w.draw_frame();
  state.counters["elements"] = static_cast<double>(count(*w.root()));
}
BENCHMARK(BM_WideStageFrame)->Unit(benchmark::kMicrosecond);

void BM_WideStagePaint(benchmark::State& state) {
  app();
  ui::Window w(wide_options(), [](ui::Window&) { return wide_stage(); });
  ui::Headless h(w);
  h.frame();
  for (auto _ : state) h.paint();
}
BENCHMARK(BM_WideStagePaint)->Unit(benchmark::kMicrosecond);

// The yardstick: the wide stage's laid-out boxes and texts drawn straight.
void BM_WideStagePaintYardstick(benchmark::State& state) {
  app();
  ui::Window w(wide_options(), [](ui::Window&) { return wide_stage(); });
  w.draw_frame();
  // Filled once before the loop, so walking the tree and converting strings do not count against
  // the yardstick.
  std::vector<std::pair<QRectF, QString>> items;
  // A std::function, because the lambda has to call itself by name. Parents are added before their
  // children, so drawing in list order puts the children on top.
  std::function<void(const ui::Element&)> collect = [&](const ui::Element& e) {
    const auto& b = e.frame().bounds;
    // An empty string marks a box. The drawing loop tells fills from texts by this alone.
    items.emplace_back(QRectF(b.x, b.y, b.width, b.height), e.kind() == ui::Element::Kind::Text
                                                                ? QString::fromStdString(e.text())
                                                                : QString());
    for (const auto& c : e.get_children()) collect(c);
  };
  collect(*w.root());
  QImage image(1440, 900, QImage::Format_ARGB32_Premultiplied);
  QFont font("Outfit");
  font.setPixelSize(16);
  for (auto _ : state) {
    // Clears the last iteration's picture, so each one draws the scene on a fresh background.
    image.fill(Qt::black);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(font);
    p.setPen(Qt::white);
    for (const auto& [rect, text] : items) {
      if (text.isEmpty())
        p.fillRect(rect, QColor(22, 26, 31));
      else
        p.drawText(rect, Qt::AlignLeft | Qt::AlignTop, text);
    }
  }
}
BENCHMARK(BM_WideStagePaintYardstick)->Unit(benchmark::kMicrosecond);

void BM_KeystrokeToFrame(benchmark::State& state) {
  app();
  // Declared before the window, so it is destroyed after it. The render callback keeps a reference
  // to the field.
  input::TextField field("Tell us what happened", input::TextFieldKind::Feedback, false);
  ui::Window w(options(), [&](ui::Window& win) {
    return ui::div()
        .style([](ui::Style& s) {
          s.display = ui::Display::Flex;
          s.direction = ui::FlexDirection::Column;
          s.padding = ui::Edges<ui::Length>::all(ui::px(16));
        })
        .child(native_ui::field_label("Report a problem", false))
        .child(field.render(win));
  });
  // The field is rendered once before it gets the focus, and the second frame then draws it
  // focused, so neither step falls into the first measured keystroke.
  w.draw_frame();
  w.focus(field.focus_handle());
  w.draw_frame();
  QWidget* widget = w.widget();
  int typed = 0;
  for (auto _ : state) {
    // Bounds the text, whose length would otherwise grow with the number of iterations and make
    // the result depend on it. The key below is still sent after a clear, so later rounds reach
    // 400 characters and the first one 399.
    if (++typed == 400) {
      // Clearing the field and drawing the empty one are kept out of the keystroke time.
      state.PauseTiming();
      field.clear();
      w.draw_frame();
      typed = 0;
      state.ResumeTiming();
    }
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    // sendEvent delivers the key directly and returns when the widget has handled it, so the frame
    // drawn next already contains the new character.
    QCoreApplication::sendEvent(widget, &press);
    w.draw_frame();
  }
}
BENCHMARK(BM_KeystrokeToFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

// The names are plain strings and must follow any renaming of the benchmarks. Goals are in
// milliseconds though the benchmarks print microseconds, so 4 here stands for 4000 there. The
// first two entries have a goal but no yardstick.
CORVANE_BENCHMARK_MAIN_WITH_RATIOS(
    corvane::bench::Ratio{.path = "layout (500 elements)", .ours = "BM_Layout500", .goal_ms = 1},
    corvane::bench::Ratio{
        .path = "wide-stage frame (layout and paint)", .ours = "BM_WideStageFrame", .goal_ms = 4},
    corvane::bench::Ratio{.path = "paint (wide stage, 1440 x 900)",
                          .ours = "BM_WideStagePaint",
                          .yardstick = "BM_WideStagePaintYardstick",
                          .goal_ms = 4})
