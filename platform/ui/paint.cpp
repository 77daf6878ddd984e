/*
 * Fills go straight to the borrowed QPainter, while clips nest as saved painter states that are
 * counted.
 */
#include "platform/ui/paint.hpp"

#include <QPainter>
#include <QPainterPath>

#include "platform/ui/to_qt.hpp"

namespace corvane::ui {

void PaintContext::fill(Bounds b, Color c) {
  painter_.fillRect(QRectF(b.x, b.y, b.width, b.height), detail::to_qcolor(c));
}

void PaintContext::fill_rounded(Bounds b, float radius, Color c) {
  QPainterPath path;
  path.addRoundedRect(QRectF(b.x, b.y, b.width, b.height), radius, radius);
  painter_.fillPath(path, detail::to_qcolor(c));
}

void PaintContext::push_clip(Bounds b) {
  painter_.save();
  ++saved_;
  // Intersecting lets a nested clip only narrow the one around it.
  painter_.setClipRect(QRectF(b.x, b.y, b.width, b.height), Qt::IntersectClip);
}

void PaintContext::pop_clip() {
  // An unmatched pop does nothing, so states saved outside this context stay.
  if (saved_ > 0) {
    painter_.restore();
    --saved_;
  }
}

}  // namespace corvane::ui
