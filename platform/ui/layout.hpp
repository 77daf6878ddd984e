#pragma once
// The layout passes of a window's element tree.

#include "platform/ui/element.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/window.hpp"

namespace corvane::ui::detail {

// Lays out the tree inside a viewport of the given size.
void layout_tree(Element& root, Size viewport, Window& window);
// Places the laid-out tree in window coordinates, applying scroll offsets and reveals.
void place_tree_in(Element& root, Window& window);
// Scrolls each scroll container around the focused element, the innermost first, by as little as
// shows the element whole (its top and left edges where it is larger than the view), and places
// the tree again after each move.
void reveal_focused(Element& root, Window& window);

}  // namespace corvane::ui::detail
