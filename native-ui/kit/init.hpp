// Prepares the UI application for the companion's windows: the embedded
// fonts and every key binding. Called once by the UI setup before the first
// window opens.
#pragma once

namespace corvane::ui {
class App;
}

namespace corvane::native_ui {

// Registers the fourteen fonts, then installs the 35 bindings. Stops the process
// when the text system refuses a font or a keystroke does not parse: both are
// compiled-in data.
void init(ui::App& app);

// The bindings alone, in the order init installs them.
void install_key_bindings(ui::App& app);

}  // namespace corvane::native_ui
