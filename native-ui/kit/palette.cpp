/*
 * Turns palette names into toolkit colours. color() makes the one lookup, and the link, focus and
 * dialog functions only choose which name and theme to pass it.
 */
#include "native-ui/kit/palette.hpp"

#include "platform/ui/app.hpp"

namespace corvane::native_ui {

ui::Color color(bool dark, resources::PaletteName name) {
  return ui::Color::rgba(resources::Palette(dark).require(name));
}

ui::Color link_color(bool dark) {
  return dark ? color(dark, "tint") : color(dark, "text");
}

ui::Color focus_color(bool dark) {
  return dark ? color(dark, "tint") : color(dark, "textDim");
}

// Carries both looks at once, so it takes no dark flag.
ui::FocusRing dialog_focus_ring() {
  return {.light = focus_color(false),
          .dark = focus_color(true),
          .width = 2,
          .radius = 0.5f * ui::kRemPx};
}

// highlighted_text reuses the window colour to contrast with the tint behind it.
ui::DialogColors dark_dialog_colors() {
  return {.window = color(true, "background"),
          .text = color(true, "text"),
          .button = color(true, "backgroundDim"),
          .border = color(true, "border"),
          .highlight = color(true, "tint"),
          .highlighted_text = color(true, "background")};
}

}  // namespace corvane::native_ui
