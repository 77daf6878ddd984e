// UI layer: a 500-element tree laid out and painted, and one keystroke in a
// text field from the key event to the painted frame. Runs headless.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

#include <cstdlib>

#include "native-ui/kit/init.hpp"
#include "native-ui/kit/input.hpp"
#include "native-ui/kit/widgets.hpp"
#include "platform/ui/headless.hpp"

namespace {

using namespace corvane;

ui::App& app() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static bool ready = false;
  ui::App& a = ui::headless_app();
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
  ui::Element root = ui::div().style([](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.gap_y = ui::px(2);
    s.padding = ui::Edges<ui::Length>::all(ui::px(8));
    s.overflow_y = ui::Overflow::Scroll;
    s.text.family = "Outfit";
  });
  for (int i = 0; i < 50; ++i) {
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
    row.child(native_ui::button_base("stop-" + std::to_string(i), "Stop",
                                     native_ui::ButtonStyle::Secondary, false, 10 + i, false));
    row.child(ui::div()
                  .style([](ui::Style& s) {
                    s.padding.left = s.padding.right = ui::px(6);
                    s.radius = ui::Corners::all(ui::px(9999));
                    s.background = ui::Color::rgb(0xeeeeee);
                  })
                  .child(ui::text(std::to_string(i * 7) + " min")));
    root.child(std::move(row));
  }
  return root;
}

std::size_t count(const ui::Element& e) {
  std::size_t n = 1;
  for (const auto& c : e.get_children()) n += count(c);
  return n;
}

void BM_RenderLayoutPaint500(benchmark::State& state) {
  app();
  ui::Window w(options(), [](ui::Window&) { return tree_of_500(); });
  w.draw_frame();
  for (auto _ : state) {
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
  for (auto _ : state) w.draw_frame();
}
BENCHMARK(BM_LayoutPaint500)->Unit(benchmark::kMillisecond);

void BM_KeystrokeToFrame(benchmark::State& state) {
  app();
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
  w.draw_frame();
  w.focus(field.focus_handle());
  w.draw_frame();
  QWidget* widget = w.widget();
  int typed = 0;
  for (auto _ : state) {
    if (++typed == 400) {
      state.PauseTiming();
      field.clear();
      w.draw_frame();
      typed = 0;
      state.ResumeTiming();
    }
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(widget, &press);
    w.draw_frame();
  }
}
BENCHMARK(BM_KeystrokeToFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
