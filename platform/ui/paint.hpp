/*
 * Wraps a borrowed QPainter for fills and nested clips, and pops on destruction the clips still
 * pushed.
 */
#pragma once
// What custom elements paint with.

#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/style.hpp"

class QPainter;

namespace corvane::ui {

class PaintContext {
 public:
  explicit PaintContext(QPainter& painter) : painter_(painter) {}
  ~PaintContext() {
    while (saved_ > 0) pop_clip();
  }
  PaintContext(const PaintContext&) = delete;
  PaintContext& operator=(const PaintContext&) = delete;

  void fill(Bounds bounds, Color color);
  void fill_rounded(Bounds bounds, float radius, Color color);
  void push_clip(Bounds bounds);
  void pop_clip();
  // State changed through this after a push_clip is undone by its pop_clip.
  QPainter& painter() { return painter_; }

 private:
  // Must outlive the context, whose destructor may restore it.
  QPainter& painter_;
  int saved_ = 0;
};

}  // namespace corvane::ui
