// Prepares the UI application for the companion's windows: the embedded
// fonts and every key binding.
#pragma once

namespace corvane::ui {
class App;
}

namespace corvane::native_ui {

// Registers the fourteen fonts, then installs the 35 bindings. Stops the process
// when the text system refuses a font or a keystroke does not parse: both are
// compiled-in data. For views drawn without opening a window (the gallery,
// tests); the companion installs the bindings at start and leaves the fonts to
// its first window.
void init(ui::App& app);

// The fourteen fonts and Outfit's fallback, registered with the text system
// the first time this is called; later calls do nothing. Opening a window
// calls it before the window's first layout, so a start that shows only the
// tray never loads them. Stops the process when the text system refuses a font.
void register_fonts(ui::App& app);

// The bindings alone, in the order init installs them.
void install_key_bindings(ui::App& app);

}  // namespace corvane::native_ui
