// Small layout shorthands the screens share.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/element.hpp"

namespace corvane::native_ui::look {

// Turns rem into the pixel values that the gap parameters expect, as in column(0.75f * kRem).
inline constexpr float kRem = ui::kRemPx;

inline ui::Element column(float gap_px = 0) {
  return ui::div().style([gap_px](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.gap_x = s.gap_y = ui::px(gap_px);
  });
}

inline ui::Element row(float gap_px = 0, ui::Align align = ui::Align::Center) {
  return ui::div().style([gap_px, align](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Row;
    s.align_items = align;
    s.gap_x = s.gap_y = ui::px(gap_px);
  });
}

// A block of text in one size, weight and colour; line height when given.
inline ui::Element text_block(std::string text, float size, int weight,
                              std::optional<ui::Color> color = std::nullopt,
                              std::optional<float> line_height = std::nullopt) {
  // Colour and line height are written just when given; otherwise the style's existing values stay
  // in force.
  return ui::div()
      .style([&](ui::Style& s) {
        s.text.size = ui::px(size);
        s.text.weight = weight;
        if (color) s.text.color = *color;
        if (line_height) s.text.line_height = ui::px(*line_height);
      })
      .child(std::move(text));
}

// One line cut with an ellipsis.
inline void one_line(ui::Style& s) {
  // A flex item does not normally shrink below its content's width; a zero minimum allows it, so
  // the text can be cut.
  s.min_width = ui::px(0);
  s.overflow_x = ui::Overflow::Hidden;
  s.text.white_space = ui::WhiteSpace::NoWrap;
  s.text.ellipsis = true;
}

// Takes the space its siblings leave, whatever its own content width: in a 300 px row with a 24 px
// fixed item and an 8 px gap it gets 268 px.
inline void fill_row(ui::Style& s) {
  s.grow = 1;
  s.shrink = 1;
  s.basis = ui::px(0);
  s.min_width = ui::px(0);
}

// Keeps an item at its own size while fill_row siblings absorb the slack or the shortage.
inline void fixed(ui::Style& s) {
  s.grow = 0;
  s.shrink = 0;
}

inline void border(ui::Style& s, ui::Color c, float width = 1) {
  s.border_widths = ui::Edges<float>::all(width);
  s.border_color = c;
}

}  // namespace corvane::native_ui::look
