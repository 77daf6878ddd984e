#pragma once
// Internals shared by the layer's sources; includes the toolkit.

#include <QFont>
#include <QImage>
#include <QPainterPath>

#include <optional>
#include <string_view>

#include "platform/ui/element.hpp"
#include "platform/ui/text.hpp"

class QPainter;
class QWidget;

class QScreen;

namespace corvane::ui {
class Window;
}

namespace corvane::ui::detail {

inline QColor to_qcolor(Color c) {
  return QColor::fromRgbF(c.r, c.g, c.b, c.a);
}

QFont qfont(const Font& font);
QString qstring(std::string_view utf8);
// The stable id of a screen (see DisplayInfo::id).
std::string display_key(const QScreen* screen);

void paint_text_block(QPainter& painter, Bounds content, std::string_view text,
                      const ResolvedText& style);

// Lays out the tree inside a viewport of the given size.
void layout_tree(Element& root, Size viewport, Window& window);
// Places the laid-out tree in window coordinates, applying scroll offsets and reveals.
void place_tree_in(Element& root, Window& window);
// Paints the placed tree.
void paint_tree(const Element& root, QPainter& painter, Window& window);

// Rounded-rectangle path of a border box with its corner radii.
QPainterPath rounded_path(Bounds b, const Corners& radii, float inset_top = 0,
                          float inset_right = 0, float inset_bottom = 0, float inset_left = 0);

QImage to_qimage(const ImageSource& source, Size target);

// A vector image's own size, and its raster at a pixel size; each document is
// parsed once.
Size svg_size(const std::shared_ptr<const SvgImage>& svg);
QImage svg_raster(const std::shared_ptr<const SvgImage>& svg, QSize pixels);

// The accessibility bridge: window widgets carry their Window under this
// property; the factory gives the toolkit a tree of interfaces over
// Window::accessibility_tree().
inline constexpr const char* kWindowProperty = "_corvane_window";
void install_accessibility();
void announce_focus(Window& window, QWidget* widget);

}  // namespace corvane::ui::detail
