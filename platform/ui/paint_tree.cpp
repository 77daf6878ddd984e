// The element painter: each placed element's background, border, text, image or custom drawing,
// then its children, clipped where the element clips.
#include "platform/ui/paint_tree.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <unordered_map>
#include <variant>

#include "platform/ui/paint.hpp"
#include "platform/ui/svg.hpp"
#include "platform/ui/text.hpp"
#include "platform/ui/to_qt.hpp"

namespace corvane::ui::detail {
namespace {

// Rounded-rectangle path of a border box with its corner radii, inset by the given widths.
QPainterPath rounded_path(Bounds b, const Corners& radii, float it = 0, float ir = 0, float ib = 0,
                          float il = 0) {
  float limit = std::min(b.width, b.height) / 2;
  auto r = [&](Length l, float inset_a, float inset_b) {
    float v = resolve(l, std::min(b.width, b.height)).value_or(0);
    v = std::min(v, limit);
    return std::max(0.0f, v - std::max(inset_a, inset_b));
  };
  QRectF rect(b.x + il, b.y + it, b.width - il - ir, b.height - it - ib);
  float tl = r(radii.top_left, it, il), tr = r(radii.top_right, it, ir);
  float brr = r(radii.bottom_right, ib, ir), blr = r(radii.bottom_left, ib, il);
  QPainterPath p;
  if (rect.width() <= 0 || rect.height() <= 0) return p;
  if (tl == 0 && tr == 0 && brr == 0 && blr == 0) {
    p.addRect(rect);
    return p;
  }
  float hw = static_cast<float>(rect.width()) / 2, hh = static_cast<float>(rect.height()) / 2;
  tl = std::min({tl, hw, hh});
  tr = std::min({tr, hw, hh});
  brr = std::min({brr, hw, hh});
  blr = std::min({blr, hw, hh});
  qreal x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
  p.moveTo(x + tl, y);
  p.lineTo(x + w - tr, y);
  if (tr > 0) p.arcTo(QRectF(x + w - 2 * tr, y, 2 * tr, 2 * tr), 90, -90);
  p.lineTo(x + w, y + h - brr);
  if (brr > 0) p.arcTo(QRectF(x + w - 2 * brr, y + h - 2 * brr, 2 * brr, 2 * brr), 0, -90);
  p.lineTo(x + blr, y + h);
  if (blr > 0) p.arcTo(QRectF(x, y + h - 2 * blr, 2 * blr, 2 * blr), 270, -90);
  p.lineTo(x, y + tl);
  if (tl > 0) p.arcTo(QRectF(x, y, 2 * tl, 2 * tl), 180, -90);
  p.closeSubpath();
  return p;
}

QImage to_qimage(const ImageSource& source, Size target) {
  if (auto* rgba = std::get_if<std::shared_ptr<const RgbaImage>>(&source)) {
    const auto& img = *rgba;
    if (!img || img->width <= 0 || img->height <= 0 ||
        img->pixels.size() < static_cast<std::size_t>(img->width) * img->height * 4)
      return {};
    QImage q(img->pixels.data(), img->width, img->height, img->width * 4, QImage::Format_RGBA8888);
    return q.copy();
  }
  // Rasterised at twice the size, for sharp edges on scaled displays.
  int w = std::max(1, static_cast<int>(std::ceil(target.width)));
  int h = std::max(1, static_cast<int>(std::ceil(target.height)));
  return svg_raster(std::get<std::shared_ptr<const SvgImage>>(source), QSize(w * 2, h * 2));
}

// The picture scaled into its content box by the element's fit, clipped to the box's corners.
void draw_picture(QPainter& painter, const QImage& img, const Style& st, Bounds b) {
  float iw = static_cast<float>(img.width()), ih = static_cast<float>(img.height());
  QRectF target(b.x, b.y, b.width, b.height);
  if (st.object_fit != ObjectFit::Fill && iw > 0 && ih > 0) {
    float sx = b.width / iw, sy = b.height / ih;
    float scale = st.object_fit == ObjectFit::Contain ? std::min(sx, sy) : std::max(sx, sy);
    float w = iw * scale, h = ih * scale;
    target = QRectF(b.x + (b.width - w) / 2, b.y + (b.height - h) / 2, w, h);
  }
  painter.save();
  QPainterPath clip = rounded_path(b, st.radius);
  painter.setClipPath(clip, Qt::IntersectClip);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, img);
  painter.restore();
}

// Pictures drawn the way they were last frame: each picture, scaled and clipped once into a
// raster of the device pixels it covers, is then blended unscaled. Scaling and clipping on every
// frame cost more than the rest of a frame. The raster depends on the picture, the box's size,
// its offset within a device pixel, its corners and the fit.
struct RasterKey {
  const void* source;
  float width, height, frac_x, frac_y;
  Corners radius;
  ObjectFit fit;
  bool operator==(const RasterKey&) const = default;
};

struct RasterKeyHash {
  std::size_t operator()(const RasterKey& k) const {
    std::size_t h = std::hash<const void*>{}(k.source);
    for (float v :
         {k.width, k.height, k.frac_x, k.frac_y, k.radius.top_left.value, k.radius.top_right.value,
          k.radius.bottom_right.value, k.radius.bottom_left.value})
      h = h * 31 + std::hash<float>{}(v);
    return h * 31 + static_cast<std::size_t>(k.fit);
  }
};

struct Raster {
  // An entry whose picture is gone may share the address of a new one.
  std::weak_ptr<const void> source;
  QImage pixels;
};

class Rasters {
 public:
  const QImage* find(const RasterKey& key, const std::shared_ptr<const void>& source) {
    auto it = rasters_.find(key);
    if (it == rasters_.end()) return nullptr;
    if (it->second.source.lock() == source) return &it->second.pixels;
    bytes_ -= it->second.pixels.sizeInBytes();
    rasters_.erase(it);
    return nullptr;
  }

  const QImage* store(const RasterKey& key, const std::shared_ptr<const void>& source,
                      QImage pixels) {
    bytes_ += pixels.sizeInBytes();
    if (bytes_ > kBudget) {
      std::erase_if(rasters_, [&](const auto& entry) {
        if (!entry.second.source.expired()) return false;
        bytes_ -= entry.second.pixels.sizeInBytes();
        return true;
      });
    }
    // Still over: what is on screen now is drawn again on the next frames.
    if (bytes_ > kBudget) {
      rasters_.clear();
      bytes_ = pixels.sizeInBytes();
    }
    auto [it, fresh] = rasters_.insert_or_assign(key, Raster{source, std::move(pixels)});
    return &it->second.pixels;
  }

 private:
  static constexpr qsizetype kBudget = 48 << 20;
  std::unordered_map<RasterKey, Raster, RasterKeyHash> rasters_;
  qsizetype bytes_ = 0;
};

Rasters& rasters() {
  static Rasters cache;
  return cache;
}

void paint_image(QPainter& painter, const Element& e, Bounds b) {
  const auto& st = e.frame().effective;
  const QTransform device = painter.deviceTransform();
  if (device.type() > QTransform::TxTranslate) {
    // Scaled or turned: drawn straight, a raster would not map one to one onto device pixels.
    QImage img = to_qimage(*e.image(), {b.width, b.height});
    if (!img.isNull()) draw_picture(painter, img, st, b);
    return;
  }
  if (b.width <= 0 || b.height <= 0) return;
  const std::shared_ptr<const void> source =
      std::visit([](const auto& p) { return std::shared_ptr<const void>(p); }, *e.image());
  if (!source) return;
  const double x = b.x + device.dx(), y = b.y + device.dy();
  const double left = std::floor(x), top = std::floor(y);
  const RasterKey key{source.get(),
                      b.width,
                      b.height,
                      static_cast<float>(x - left),
                      static_cast<float>(y - top),
                      st.radius,
                      st.object_fit};
  const QImage* raster = rasters().find(key, source);
  if (!raster) {
    QImage img = to_qimage(*e.image(), {b.width, b.height});
    if (img.isNull()) return;
    QImage pixels(static_cast<int>(std::ceil(x + b.width) - left),
                  static_cast<int>(std::ceil(y + b.height) - top),
                  QImage::Format_ARGB32_Premultiplied);
    pixels.fill(Qt::transparent);
    {
      QPainter offscreen(&pixels);
      offscreen.setRenderHint(QPainter::Antialiasing);
      offscreen.translate(x - left - b.x, y - top - b.y);
      draw_picture(offscreen, img, st, b);
    }
    raster = rasters().store(key, source, std::move(pixels));
  }
  painter.drawImage(QPointF(left - device.dx(), top - device.dy()), *raster);
}

QBrush background_brush(const Style& st, Bounds b) {
  if (st.gradient && !st.gradient->stops.empty()) {
    // CSS angles: 0 points up, 90 right; the line spans the box's projection.
    float a = st.gradient->angle_degrees * std::numbers::pi_v<float> / 180;
    float dx = std::sin(a), dy = -std::cos(a);
    float half = (std::abs(b.width * dx) + std::abs(b.height * dy)) / 2;
    QPointF c(b.x + b.width / 2, b.y + b.height / 2);
    QLinearGradient g(c - QPointF(dx * half, dy * half), c + QPointF(dx * half, dy * half));
    for (const auto& s : st.gradient->stops)
      g.setColorAt(std::clamp(s.position, 0.0f, 1.0f), to_qcolor(s.color));
    return QBrush(g);
  }
  return QBrush(to_qcolor(*st.background));
}

bool square(const Corners& radii) {
  const auto zero = [](Length l) { return l.is_auto() || l.value <= 0; };
  return zero(radii.top_left) && zero(radii.top_right) && zero(radii.bottom_right) &&
         zero(radii.bottom_left);
}

// The ring between the outer and the inner outline, as one even-odd fill rather than a boolean
// path operation.
void paint_border(QPainter& painter, const Style& st, Bounds b) {
  const Edges<float>& w = st.border_widths;
  QPainterPath ring = rounded_path(b, st.radius);
  ring.addPath(rounded_path(b, st.radius, w.top, w.right, w.bottom, w.left));
  ring.setFillRule(Qt::OddEvenFill);
  painter.fillPath(ring, to_qcolor(st.border_color));
}

// Painter state is saved only around what changes more than the opacity: a clip, or a custom
// element's own drawing.
void paint_element(const Element& e, QPainter& painter, Window& window, float opacity) {
  const auto& fr = e.frame();
  const Style& st = fr.effective;
  if (st.display == Display::None) return;
  Bounds b = fr.bounds;
  // Skip what lies wholly outside the visible area.
  if (b.right() < fr.clip.x || b.x > fr.clip.right() || b.bottom() < fr.clip.y ||
      b.y > fr.clip.bottom()) {
    if (st.position != Position::Absolute && e.get_children().empty()) return;
  }
  // A pop-up seen only in its opener's view (its clip) is cut to it, its own box as well.
  const bool cut = st.position == Position::Absolute && st.anchor && st.anchor->view;
  if (cut && fr.clip.empty()) return;
  float alpha = opacity * std::clamp(st.opacity, 0.0f, 1.0f);
  if (alpha <= 0.001f) return;
  if (painter.opacity() != alpha) painter.setOpacity(alpha);
  if (cut) {
    painter.save();
    painter.setClipRect(QRectF(fr.clip.x, fr.clip.y, fr.clip.width, fr.clip.height),
                        Qt::IntersectClip);
  }
  bool has_border = st.border_widths.top > 0 || st.border_widths.right > 0 ||
                    st.border_widths.bottom > 0 || st.border_widths.left > 0;
  if (st.background || st.gradient) {
    if (!st.gradient && square(st.radius)) {
      painter.fillRect(QRectF(b.x, b.y, b.width, b.height), to_qcolor(*st.background));
    } else {
      painter.fillPath(rounded_path(b, st.radius), background_brush(st, b));
    }
  }
  if (has_border && st.border_color.a > 0) paint_border(painter, st, b);
  float pw = b.width;
  Bounds content{b.x + st.border_widths.left + resolve(st.padding.left, pw).value_or(0),
                 b.y + st.border_widths.top + resolve(st.padding.top, pw).value_or(0), 0, 0};
  content.width =
      b.right() - st.border_widths.right - resolve(st.padding.right, pw).value_or(0) - content.x;
  content.height =
      b.bottom() - st.border_widths.bottom - resolve(st.padding.bottom, pw).value_or(0) - content.y;

  switch (e.kind()) {
    case Element::Kind::Text:
      paint_text_block(painter, content, e.text(), resolve_text(fr.text));
      break;
    case Element::Kind::Image:
      paint_image(painter, e, content);
      break;
    case Element::Kind::Custom: {
      painter.save();
      {
        PaintContext ctx(painter);
        e.custom()->paint(b, ctx, window);
      }
      painter.restore();
      break;
    }
    case Element::Kind::Box:
      break;
  }

  if (!e.get_children().empty()) {
    const bool clip = st.overflow_x != Overflow::Visible || st.overflow_y != Overflow::Visible;
    if (clip) {
      painter.save();
      QPainterPath outline =
          rounded_path(b, st.radius, st.border_widths.top, st.border_widths.right,
                       st.border_widths.bottom, st.border_widths.left);
      painter.setClipPath(outline, Qt::IntersectClip);
    }
    for (const auto& c : e.get_children()) paint_element(c, painter, window, alpha);
    if (clip) painter.restore();
  }
  if (cut) painter.restore();
}

}  // namespace

void paint_tree(const Element& root, QPainter& painter, Window& window) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  paint_element(root, painter, window, 1.0f);
}

}  // namespace corvane::ui::detail
