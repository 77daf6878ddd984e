#pragma once
// Whether the toolkit can reach a display, asked before the App is made: without one, making it
// ends the process.
//
//   if (!ui::display_reachable()) { /* refuse the start */ }

namespace corvane::ui {

// An X display is asked (one connection, closed at once). A Wayland display where the toolkit has
// its Wayland platform, and any platform other than X that QT_QPA_PLATFORM names (offscreen, for
// tests), is left to the toolkit.
bool display_reachable();

}  // namespace corvane::ui
