// The theme's colours as the kit's elements use them: named palette entries of
// the light or dark theme, looked up when an element is built.
#pragma once

#include "native-ui/resources/resources.hpp"
#include "platform/ui/style.hpp"

namespace corvane::ui {
struct FocusRing;
struct DialogColors;
}

namespace corvane::native_ui {

// The palette entry of that name in the dark or light theme; a name the theme
// lacks does not compile.
ui::Color color(bool dark, resources::PaletteName name);
// "tint" when dark, "text" when light.
ui::Color link_color(bool dark);
// "tint" when dark, "textDim" when light.
ui::Color focus_color(bool dark);
// The keyboard focus mark of the toolkit's own dialogs, as the kit's controls draw theirs:
// focus_color, 2 px wide, with the buttons' 0.5 rem corners.
ui::FocusRing dialog_focus_ring();
// The toolkit's dialogs under a dark scheme, in the dark theme's colours: its background and
// text, controls on the dimmer background with the border colour, selections in the tint.
ui::DialogColors dark_dialog_colors();

}  // namespace corvane::native_ui
