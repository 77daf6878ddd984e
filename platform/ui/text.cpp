/*
 * Turns text styles into fonts, measures and paints wrapped blocks, and shapes single lines that
 * map between byte offsets and x positions. measure_text and paint_text_block lay text out through
 * the same lay_out_block, each behind its own cache keyed by the text and the parameters that
 * affect layout. ShapedLine goes its own way: shape builds the layout and a table of character
 * offsets once, and the queries and paint only read them. The caches and their key buffers are
 * unlocked statics, so calls must not overlap between threads.
 */
#include "platform/ui/text.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "platform/ui/paint.hpp"
#include "platform/ui/to_qt.hpp"

namespace corvane::ui {
namespace detail {
namespace {

// Starts from the application's font, so an empty family keeps the default one.
QFont qfont(const Font& font) {
  QFont f = QGuiApplication::font();
  // ".SystemUIFont" names the platform's interface font, which is the default here.
  if (!font.family.empty() && font.family != ".SystemUIFont") f.setFamilies({qstring(font.family)});
  // Whole pixels, and at least 1 because Qt refuses a pixel size of zero or less: 13.5 becomes 14,
  // and 0.3 becomes 1 instead of 0.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(font.size))));
  f.setWeight(static_cast<QFont::Weight>(std::clamp(font.weight, 100, 900)));
  f.setItalic(font.italic);
  f.setKerning(true);
  return f;
}

}  // namespace
}  // namespace detail

// An unset property gets a fixed default here, not the enclosing element's value; inheritance
// plays no part in this function.
ResolvedText resolve_text(const TextStyle& s) {
  ResolvedText r;
  r.font.family = s.family.value_or("");
  // A percentage size is taken of kRemPx, not of a parent's font: 150 percent gives 24 px. An auto
  // size falls back to 16.
  r.font.size = s.size ? resolve(*s.size, kRemPx).value_or(kRemPx) : kRemPx;
  r.font.weight = s.weight.value_or(400);
  r.font.italic = s.italic.value_or(false);
  // Only the default for an unset height is rounded: at 16 px it is 21, while an auto length gives
  // 20.8.
  r.line_height = s.line_height ? resolve(*s.line_height, r.font.size).value_or(r.font.size * 1.3f)
                                : std::round(r.font.size * 1.3f);
  // A percentage line height is a share of the font size.
  r.color = s.color.value_or(Color{0, 0, 0, 1});
  r.align = s.align.value_or(TextAlign::Left);
  r.white_space = s.white_space.value_or(WhiteSpace::Normal);
  r.ellipsis = s.ellipsis.value_or(false);
  // Zero means no limit, since lay_out_block clamps only when the value is above zero.
  r.line_clamp = s.line_clamp.value_or(0);
  r.underline = s.underline.value_or(false);
  return r;
}

namespace detail {

namespace {

// A line may reach past its width by less than half a pixel: that is rounding, not overflow. The
// measure and the painter both wrap by this one rule, so a box is as tall as the lines painted.
constexpr float kWrapSlack = 0.5f;

// lines counts only the lines kept under the clamp; the layout may hold more. width is the widest
// natural width among those kept. A QTextLayout cannot be copied, so the struct is filled in
// place.
struct BlockLines {
  QTextLayout layout;
  int lines = 0;
  bool truncated = false;
  float width = 0;
};

void lay_out_block(BlockLines& b, const QString& text, const QFont& font,
                   std::optional<float> max_width, float line_height, int clamp) {
  b.layout.setText(text);
  b.layout.setFont(font);
  QTextOption opt;
  // With a width, a word too long for a whole line is broken inside rather than left to overflow.
  opt.setWrapMode(max_width ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  b.layout.setTextOption(opt);
  b.layout.beginLayout();
  float y = 0;
  while (true) {
    QTextLine line = b.layout.createLine();
    if (!line.isValid()) break;
    if (clamp > 0 && b.lines == clamp) {
      b.truncated = true;
      line.setLineWidth(0);
      line.setPosition(QPointF(0, 1e6));
      continue;
    }
    if (max_width)
      line.setLineWidth(std::max(0.0f, *max_width + kWrapSlack));
    else
      line.setLineWidth(1e7);
    // Each line is centred in a slot of line_height: a 16 px line in a 20 px slot starts 2 px
    // down. A line taller than its slot gets a negative shift and reaches into its neighbours.
    line.setPosition(QPointF(0, y + (line_height - line.height()) / 2));
    y += line_height;
    b.width = std::max(b.width, static_cast<float>(line.naturalTextWidth()));
    ++b.lines;
  }
  b.layout.endLayout();
}

}  // namespace

namespace {

// A block laid out for painting, kept while the same text is painted in the same font and width:
// shaping is the dearest part of a frame and the texts rarely change between frames.
struct PaintedBlock {
  // Kept beside the layout because painting an ellipsis cuts the string again, measured with the
  // font below.
  QString text;
  QFont font;
  BlockLines lines;
};

// is_transparent, together with std::equal_to<>, lets find take a string_view without building a
// std::string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Cache keys hold the text and the raw bytes of every parameter.
template <class T>
void append_raw(std::string& key, const T& value) {
  // Suits only plain values without padding or pointers, whose bytes would differ between equal
  // values.
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The terminators keep text and family apart, so "ab" with "c" and "a" with "bc" give different
// keys. The callers append their own parameters after this.
void start_key(std::string& key, std::string_view text, const Font& font) {
  key.clear();
  key.append(text);
  key.push_back('\0');
  key.append(font.family);
  key.push_back('\0');
  append_raw(key, font.size);
  append_raw(key, font.weight);
  append_raw(key, font.italic);
}

// The reference lasts only until a later call clears the cache, so use it at once and do not store
// it. Colour, alignment and ellipsis are left out of the key because they are applied while
// painting; anything new that alters the layout must be added to it.
const PaintedBlock& painted_block(std::string_view text, const ResolvedText& style,
                                  std::optional<float> max_width) {
  static std::unordered_map<std::string, std::unique_ptr<PaintedBlock>, KeyHash, std::equal_to<>>
      cache;
  static std::string key;
  start_key(key, text, style.font);
  append_raw(key, style.underline);
  // Without this flag, no width and a width of 0 would share a key, though one never wraps and the
  // other wraps as early as it can.
  append_raw(key, max_width.has_value());
  append_raw(key, max_width.value_or(0));
  append_raw(key, style.line_height);
  append_raw(key, style.line_clamp);
  if (auto it = cache.find(std::string_view(key)); it != cache.end()) return *it->second;
  auto block = std::make_unique<PaintedBlock>();
  block->text = qstring(text);
  block->font = qfont(style.font);
  block->font.setUnderline(style.underline);
  lay_out_block(block->lines, block->text, block->font, max_width, style.line_height,
                style.line_clamp);
  // The whole cache goes at once; texts still in use are simply laid out again when next painted.
  if (cache.size() > 4096) cache.clear();
  return *cache.emplace(key, std::move(block)).first->second;
}

}  // namespace

void paint_text_block(QPainter& painter, Bounds content, std::string_view text,
                      const ResolvedText& style) {
  if (text.empty()) return;
  // Unwrapped text passes no width, so its cached layout still serves when the box is resized.
  bool wrap = style.white_space == WhiteSpace::Normal;
  const PaintedBlock& block =
      painted_block(text, style, wrap ? std::optional<float>(content.width) : std::nullopt);
  const BlockLines& b = block.lines;
  painter.setPen(to_qcolor(style.color));
  painter.setFont(block.font);
  for (int i = 0; i < b.lines; ++i) {
    QTextLine line = b.layout.lineAt(i);
    float w = static_cast<float>(line.naturalTextWidth());
    bool last = i == b.lines - 1;
    bool overflow = w > content.width + kWrapSlack;
    float x = content.x;
    // A line of 60 in a box of 100 moves by 20 when centred and by 40 when right-aligned. One that
    // overflows starts at the left edge whatever the alignment, so its beginning stays in view.
    if (!overflow) {
      if (style.align == TextAlign::Center) x += (content.width - w) / 2;
      if (style.align == TextAlign::Right) x += content.width - w;
    }
    if (style.ellipsis && last && (b.truncated || overflow)) {
      QFontMetricsF metrics(block.font);
      // Takes everything from this line's start to the end of the text, including what the clamp
      // cut off, so there is more than fits and the ellipsis appears. simplified turns line breaks
      // into single spaces.
      QString rest = block.text.mid(line.textStart());
      QString elided = metrics.elidedText(rest.simplified(), Qt::ElideRight, content.width);
      float top = content.y + i * style.line_height;
      // drawText wants a baseline, so the centring is repeated by hand: slot 20, font height 16
      // and ascent 12 put it 14 below the top.
      float baseline = top + (style.line_height - metrics.height()) / 2 + metrics.ascent();
      painter.drawText(QPointF(x, baseline), elided);
      continue;
    }
    // The line carries its own y from lay_out_block, so only the box's top is added.
    line.draw(&painter, QPointF(x, content.y));
  }
}

}  // namespace detail

// Empty text measures zero in both directions, not one line high.
Size measure_text(std::string_view text, const Font& font, std::optional<float> max_width,
                  float line_height, int line_clamp) {
  if (text.empty()) return {0, 0};
  static std::unordered_map<std::string, Size, detail::KeyHash, std::equal_to<>> cache;
  static std::string key;
  detail::start_key(key, text, font);
  // The exact width: two widths a fraction apart can wrap the same text differently.
  detail::append_raw(key, max_width.has_value());
  detail::append_raw(key, max_width.value_or(0));
  detail::append_raw(key, line_height);
  detail::append_raw(key, line_clamp);
  if (auto it = cache.find(std::string_view(key)); it != cache.end()) return it->second;
  detail::BlockLines b;
  detail::lay_out_block(b, detail::qstring(text), detail::qfont(font), max_width, line_height,
                        line_clamp);
  // Rounded up so that a box of this width does not wrap the text again: 40.2 becomes 41. Text
  // 100.2 wide in a box of 100.3 would become 101 and is cut back to 100.3.
  Size s{std::ceil(b.width), b.lines * line_height};
  // Lines that fit by the slack take the width they were given, not the pixel rounded up past it.
  if (max_width && b.width <= *max_width + detail::kWrapSlack)
    s.width = std::min(s.width, std::max(0.0f, *max_width));
  if (cache.size() > 8192) cache.clear();
  cache.emplace(key, s);
  return s;
}

// ---- shaped lines --------------------------------------------------------

struct ShapedLine::Impl {
  std::string utf8;
  QString utf16;
  QTextLayout layout;
  // A handle into layout, good only while that layout lives and is not laid out again.
  QTextLine line;
  // Byte offset and UTF-16 offset of every character start, plus the end.
  std::vector<std::pair<std::size_t, int>> marks;

  // Finds the last mark at or before the byte, so an offset inside a character gives that
  // character's start. Only an empty table, as in a default ShapedLine, reaches the return of 0.
  int u16_of(std::size_t byte) const {
    auto it = std::upper_bound(marks.begin(), marks.end(), byte,
                               [](std::size_t b, const auto& m) { return b < m.first; });
    if (it == marks.begin()) return 0;
    return std::prev(it)->second;
  }
  // The reverse lookup; a position between the two halves of a surrogate pair gives the
  // character's first byte.
  std::size_t byte_of(int u16) const {
    auto it = std::upper_bound(marks.begin(), marks.end(), u16,
                               [](int u, const auto& m) { return u < m.second; });
    if (it == marks.begin()) return 0;
    return std::prev(it)->first;
  }
};

// Lays out one empty line. This and shape both fill impl_, so the accessors use it without a null
// test.
ShapedLine::ShapedLine() : impl_(std::make_shared<Impl>()) {
  impl_->layout.beginLayout();
  impl_->line = impl_->layout.createLine();
  impl_->layout.endLayout();
}
ShapedLine::~ShapedLine() = default;
// Copies share one Impl, which is not altered once shape has returned it.
ShapedLine::ShapedLine(const ShapedLine&) = default;
ShapedLine& ShapedLine::operator=(const ShapedLine&) = default;

ShapedLine ShapedLine::shape(std::string_view text, const std::vector<TextRun>& runs) {
  ShapedLine out;
  auto impl = std::make_shared<Impl>();
  impl->utf8 = std::string(text);
  impl->utf16 = detail::qstring(text);
  // Character marks.
  int u16 = 0;
  // The lead byte gives each character's length, so the text must be valid UTF-8. Four-byte
  // characters take two UTF-16 units. For a, é and one four-byte character the marks are (0,0),
  // (1,1), (3,2) and the end (7,4).
  for (std::size_t i = 0; i < text.size();) {
    impl->marks.emplace_back(i, u16);
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    u16 += len == 4 ? 2 : 1;
    i += len;
  }
  impl->marks.emplace_back(text.size(), u16);

  // The first run's font also covers any text that the runs do not reach.
  QFont base = runs.empty() ? detail::qfont(Font{}) : detail::qfont(runs.front().font);
  impl->layout.setText(impl->utf16);
  impl->layout.setFont(base);
  QTextOption opt;
  opt.setWrapMode(QTextOption::NoWrap);
  impl->layout.setTextOption(opt);
  QList<QTextLayout::FormatRange> formats;
  std::size_t at = 0;
  for (const auto& run : runs) {
    if (run.length == 0) continue;
    // Runs lie end to end, with lengths in bytes; one that reaches past the text is cut at its
    // end.
    std::size_t end = std::min(text.size(), at + run.length);
    QTextLayout::FormatRange fr;
    fr.start = impl->u16_of(at);
    fr.length = impl->u16_of(end) - fr.start;
    fr.format.setFont(detail::qfont(run.font));
    fr.format.setForeground(detail::to_qcolor(run.color));
    if (run.underline) {
      fr.format.setFontUnderline(true);
      fr.format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
      fr.format.setUnderlineColor(detail::to_qcolor(run.color));
    }
    formats.push_back(fr);
    at = end;
  }
  impl->layout.setFormats(formats);
  impl->layout.beginLayout();
  impl->line = impl->layout.createLine();
  if (impl->line.isValid()) {
    // Only one line is created, so the width must be large enough to hold the whole text.
    impl->line.setLineWidth(1e7);
    impl->line.setPosition(QPointF(0, 0));
  }
  impl->layout.endLayout();
  out.impl_ = std::move(impl);
  return out;
}

const std::string& ShapedLine::text() const {
  return impl_->utf8;
}

float ShapedLine::width() const {
  return impl_->line.isValid() ? static_cast<float>(impl_->line.naturalTextWidth()) : 0;
}

float ShapedLine::height() const {
  return impl_->line.isValid() ? static_cast<float>(impl_->line.height()) : 0;
}

// An offset past the end gives the x of the line's end.
float ShapedLine::x_for_index(std::size_t byte_offset) const {
  if (!impl_->line.isValid()) return 0;
  int u = impl_->u16_of(std::min(byte_offset, impl_->utf8.size()));
  return static_cast<float>(impl_->line.cursorToX(u));
}

// Gives the nearest caret position, while index_for_x gives the character under x. With a first
// letter 10 px wide, x = 7 yields 1 here and 0 there.
std::size_t ShapedLine::closest_index_for_x(float x) const {
  if (!impl_->line.isValid() || impl_->utf8.empty()) return 0;
  int u = impl_->line.xToCursor(x, QTextLine::CursorBetweenCharacters);
  return impl_->byte_of(u);
}

// Outside the text there is no character to name, so the result is empty rather than the nearest
// one.
std::optional<std::size_t> ShapedLine::index_for_x(float x) const {
  if (!impl_->line.isValid() || impl_->utf8.empty() || x < 0 || x >= width()) return std::nullopt;
  int u = impl_->line.xToCursor(x, QTextLine::CursorOnCharacter);
  return impl_->byte_of(u);
}

// origin is the top left of a slot line_height tall, in which the line is centred. Colours come
// from the formats set in shape; text outside the runs takes the painter's current pen.
void ShapedLine::paint(PaintContext& paint, Point origin, float line_height) const {
  if (!impl_->line.isValid()) return;
  float top = origin.y + (line_height - height()) / 2;
  impl_->layout.draw(&paint.painter(), QPointF(origin.x, top));
}

}  // namespace corvane::ui
