#pragma once
// Styles of the element tree: lengths, colours, flex properties, borders and text.
// Plain values with no dependency on the toolkit underneath.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"

namespace corvane::ui {

struct Color {
  float r = 0, g = 0, b = 0, a = 0;

  // 0xRRGGBB, opaque.
  static Color rgb(std::uint32_t hex);
  // 0xRRGGBBAA.
  static Color rgba(std::uint32_t hex);
  Color with_alpha(float alpha) const { return {r, g, b, alpha}; }
  Color scale_alpha(float factor) const { return {r, g, b, a * factor}; }
  bool operator==(const Color&) const = default;
};

enum class Unit : std::uint8_t { Auto, Px, Rem, Percent };

struct Length {
  Unit unit = Unit::Auto;
  float value = 0;
  bool is_auto() const { return unit == Unit::Auto; }
  bool operator==(const Length&) const = default;
};

inline constexpr float kRemPx = 16.0f;

constexpr Length px(float v) {
  return {Unit::Px, v};
}
constexpr Length rem(float v) {
  return {Unit::Rem, v};
}
// A share of the parent's size, 0 to 100.
constexpr Length percent(float v) {
  return {Unit::Percent, v};
}
constexpr Length full() {
  return {Unit::Percent, 100};
}
constexpr Length auto_length() {
  return {};
}

// Resolves a length against a reference size; nothing when it is auto or the
// reference is unknown. Inline: layout resolves every length of every element on each pass.
constexpr std::optional<float> resolve(Length l, std::optional<float> reference) {
  switch (l.unit) {
    case Unit::Auto:
      return std::nullopt;
    case Unit::Px:
      return l.value;
    case Unit::Rem:
      return l.value * kRemPx;
    case Unit::Percent:
      if (!reference) return std::nullopt;
      return *reference * l.value / 100.0f;
  }
  return std::nullopt;
}

template <typename T>
struct Edges {
  T top{}, right{}, bottom{}, left{};
  static Edges all(T v) { return {v, v, v, v}; }
  bool operator==(const Edges&) const = default;
};

struct Corners {
  Length top_left, top_right, bottom_right, bottom_left;
  static Corners all(Length v) { return {v, v, v, v}; }
  bool operator==(const Corners&) const = default;
};

enum class Display : std::uint8_t { Block, Flex, None };
enum class FlexDirection : std::uint8_t { Row, Column };
enum class FlexWrap : std::uint8_t { NoWrap, Wrap };
enum class Align : std::uint8_t { Start, End, Center, Stretch, Baseline };
enum class Justify : std::uint8_t { Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Position : std::uint8_t { Relative, Absolute };
enum class Overflow : std::uint8_t { Visible, Hidden, Scroll };
enum class Cursor : std::uint8_t { Default, PointingHand, IBeam };
enum class WhiteSpace : std::uint8_t { Normal, NoWrap };
enum class TextAlign : std::uint8_t { Left, Center, Right };
enum class ObjectFit : std::uint8_t { Fill, Contain, Cover };

struct GradientStop {
  float position = 0;  // 0 to 1
  Color color;
  bool operator==(const GradientStop&) const = default;
};

struct LinearGradient {
  float angle_degrees = 180;  // CSS convention: 180 runs top to bottom
  std::vector<GradientStop> stops;
  bool operator==(const LinearGradient&) const = default;
};

// Text properties; unset ones inherit from the enclosing element.
struct TextStyle {
  std::optional<std::string> family;
  std::optional<Length> size;
  std::optional<int> weight;
  std::optional<Length> line_height;
  std::optional<Color> color;
  std::optional<TextAlign> align;
  std::optional<WhiteSpace> white_space;
  std::optional<bool> ellipsis;
  std::optional<int> line_clamp;
  std::optional<bool> underline;
  std::optional<bool> italic;
  bool operator==(const TextStyle&) const = default;
};

// Where an absolutely positioned pop-up goes beside what opened it: `to` is that rectangle in the
// containing block's coordinates. The pop-up goes `gap` below it, or as far above it where the
// block has no room for it below and has room above, as desktop toolkits place a pop-up, and it
// is kept inside the block either way, so it is seen whole wherever its opener sits.
//
// `view`, in the same coordinates, is the area the opener is seen in (the scroll view it sits
// in). The pop-up is then seen only there, as the opener is, and it is kept inside that area only
// while the opener is seen whole: an opener the view has scrolled away, wholly or in part, has
// the pop-up `gap` below it, gone or cut with it, never held at an edge over what the view shows.
struct Anchor {
  Bounds to;
  float gap = 0;
  std::optional<Bounds> view;
  bool operator==(const Anchor&) const = default;
};

struct Style {
  Display display = Display::Block;
  FlexDirection direction = FlexDirection::Row;
  FlexWrap wrap = FlexWrap::NoWrap;
  Align align_items = Align::Stretch;
  std::optional<Align> align_self;
  Justify justify = Justify::Start;
  float grow = 0;
  float shrink = 1;
  Length basis;
  Length gap_x = px(0), gap_y = px(0);

  Length width, height, min_width, min_height, max_width, max_height;
  Edges<Length> padding = Edges<Length>::all(px(0));
  Edges<Length> margin = Edges<Length>::all(px(0));
  Position position = Position::Relative;
  Edges<Length> inset;  // auto by default
  // Absolute elements only; the left inset still says where the element starts.
  std::optional<Anchor> anchor;

  Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;

  std::optional<Color> background;
  std::optional<LinearGradient> gradient;
  Edges<float> border_widths;  // px
  Color border_color;
  Corners radius = Corners::all(px(0));
  float opacity = 1;
  std::optional<Cursor> cursor;
  ObjectFit object_fit = ObjectFit::Contain;

  TextStyle text;

  bool operator==(const Style&) const = default;
};

}  // namespace corvane::ui
