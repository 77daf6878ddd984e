// The wide stage at 1440 x 900 with a full week, 50 sessions and 100
// standings: building the tree, its layout, its paint, and one whole frame
// after a model replacement. Runs headless.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "native-ui/screens/test_fixture.hpp"
#include "platform/ui/layout.hpp"
#include "platform/ui/paint_tree.hpp"

namespace {

using namespace corvane;
using native_ui::testing::Screen;

// Built on the first call and then shared by the benchmarks here, so each one starts from whatever
// model the one before it left in the view. The Screen is never deleted, so its destructor does
// not run at process exit.
Screen& stage() {
  static Screen* screen = [] {
    auto* s = new Screen(native_ui::testing::full_stage_model(), 1440, 900);
    s->window->draw_frame();
    return s;
  }();
  return *screen;
}

void BM_StageRenderTree(benchmark::State& state) {
  Screen& s = stage();
  for (auto _ : state) benchmark::DoNotOptimize(s.view->render(*s.window));
}
BENCHMARK(BM_StageRenderTree)->Unit(benchmark::kMicrosecond);

void BM_StageLayout(benchmark::State& state) {
  Screen& s = stage();
  s.window->draw_frame();
  // Layout writes into the elements, while root() is only used here through a const reference. The
  // same tree is laid out again in each iteration, so rendering stays outside the measurement.
  auto& root = const_cast<ui::Element&>(*s.window->root());
  for (auto _ : state) {
    ui::detail::layout_tree(root, {1440, 900}, *s.window);
    ui::detail::place_tree_in(root, *s.window);
  }
}
BENCHMARK(BM_StageLayout)->Unit(benchmark::kMicrosecond);

void BM_StagePaint(benchmark::State& state) {
  Screen& s = stage();
  s.window->draw_frame();
  QImage image(1440, 900, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    // Constructed inside the loop, so beginning and ending a painter on the image is part of each
    // measured paint.
    QPainter painter(&image);
    ui::detail::paint_tree(*s.window->root(), painter, *s.window);
  }
}
BENCHMARK(BM_StagePaint)->Unit(benchmark::kMicrosecond);

void BM_StageFrameAfterModelReplacement(benchmark::State& state) {
  Screen& s = stage();
  model::AppModel a = native_ui::testing::full_stage_model(), b = a;
  // The two models differ only in this notice. The loop applies b, a, b and so on, so each
  // replacement brings a real change.
  b.notice = "Tracking resumed.";
  bool flip = false;
  for (auto _ : state) {
    s.view->replace_model(flip ? a : b);
    flip = !flip;
    s.window->draw_frame();
  }
}
BENCHMARK(BM_StageFrameAfterModelReplacement)->Unit(benchmark::kMicrosecond);

}  // namespace
