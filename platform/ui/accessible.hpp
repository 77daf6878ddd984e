#pragma once
// The accessibility bridge: window widgets carry their Window under this property; the factory
// gives the toolkit a tree of interfaces over Window::accessibility_tree().

#include "platform/ui/window.hpp"

class QWidget;

namespace corvane::ui::detail {

inline constexpr const char* kWindowProperty = "_corvane_window";
void install_accessibility();
void announce_focus(Window& window, QWidget* widget);

}  // namespace corvane::ui::detail
