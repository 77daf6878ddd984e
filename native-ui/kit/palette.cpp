#include "native-ui/kit/palette.hpp"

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

}  // namespace corvane::native_ui
