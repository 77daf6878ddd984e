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

}  // namespace corvane::ui::detail
