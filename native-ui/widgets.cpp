/*
 * Resolves palette names to theme colours; the link and focus colours differ only in the name they
 * use when light.
 */
#include "native-ui/widgets.hpp"

#include "native-ui/resources.hpp"

namespace corvane::native_ui {

ui::Color color(bool dark, std::string_view name) { return ui::Color::rgba(resources::Palette(dark).require(name)); }

ui::Color link_color(bool dark) { return color(dark, dark ? "tint" : "text"); }

ui::Color focus_color(bool dark) { return color(dark, dark ? "tint" : "textDim"); }

}  // namespace corvane::native_ui
