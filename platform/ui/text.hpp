#pragma once
// Text shaping and measuring. Offsets are byte offsets into UTF-8 text.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/style.hpp"

class QPainter;

namespace corvane::ui {

class PaintContext;

struct Font {
  std::string family;  // empty: the application's default family
  float size = 16;     // pixels
  int weight = 400;    // 100 to 900
  bool italic = false;
  bool operator==(const Font&) const = default;
};

// A stretch of text in one font and colour; length in UTF-8 bytes.
struct TextRun {
  std::size_t length = 0;
  Font font;
  Color color;
  bool underline = false;
};

// A text style with every property settled (defaults for what nothing set).
struct ResolvedText {
  Font font;
  float line_height = 0;
  Color color;
  TextAlign align = TextAlign::Left;
  WhiteSpace white_space = WhiteSpace::Normal;
  bool ellipsis = false;
  int line_clamp = 0;
  bool underline = false;
};
ResolvedText resolve_text(const TextStyle& style);

// One line of shaped text.
class ShapedLine {
 public:
  ShapedLine();
  ~ShapedLine();
  ShapedLine(const ShapedLine&);
  ShapedLine& operator=(const ShapedLine&);

  static ShapedLine shape(std::string_view text, const std::vector<TextRun>& runs);

  const std::string& text() const;
  float width() const;
  float height() const;
  // x of the boundary at a byte offset (clamped to the text).
  float x_for_index(std::size_t byte_offset) const;
  // Byte offset of the character boundary closest to x.
  std::size_t closest_index_for_x(float x) const;
  // Byte offset of the character under x, or nothing past either end.
  std::optional<std::size_t> index_for_x(float x) const;
  // Paints with the line box's top-left at origin, vertically centred in line_height.
  void paint(PaintContext& paint, Point origin, float line_height) const;

  struct Impl;
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// Size of a block of text, wrapped at max_width when given; line_clamp 0 means no limit.
Size measure_text(std::string_view text, const Font& font, std::optional<float> max_width,
                  float line_height, int line_clamp);

namespace detail {
// Paints a text element's block inside its content box as measure_text measures it: wrapped
// unless its white space forbids, aligned, clamped, ended with an ellipsis where the style asks.
void paint_text_block(QPainter& painter, Bounds content, std::string_view text,
                      const ResolvedText& style);
}  // namespace detail

}  // namespace corvane::ui
