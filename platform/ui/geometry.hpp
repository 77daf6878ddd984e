#pragma once
// Points, sizes and rectangles in logical pixels.

namespace corvane::ui {

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  float width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Bounds {
  float x = 0, y = 0, width = 0, height = 0;

  float right() const { return x + width; }
  float bottom() const { return y + height; }
  Point center() const { return {x + width / 2, y + height / 2}; }
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < right() && p.y < bottom(); }
  Bounds intersect(const Bounds& o) const;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Bounds&) const = default;
};

inline Bounds Bounds::intersect(const Bounds& o) const {
  float l = x > o.x ? x : o.x;
  float t = y > o.y ? y : o.y;
  float r = right() < o.right() ? right() : o.right();
  float b = bottom() < o.bottom() ? bottom() : o.bottom();
  return {l, t, r > l ? r - l : 0, b > t ? b - t : 0};
}

// Whether the rectangle is drawn whole in the area: a part outside it of less than a pixel is not
// seen (a view scrolled by whole pixels leaves such parts).
inline bool seen_whole(const Bounds& b, const Bounds& area) {
  constexpr float kPixel = 1;
  return b.x > area.x - kPixel && b.y > area.y - kPixel && b.right() < area.right() + kPixel &&
         b.bottom() < area.bottom() + kPixel;
}

}  // namespace corvane::ui
