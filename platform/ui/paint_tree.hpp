#pragma once
// Paints a placed element tree: backgrounds, borders, text, images and custom elements.

#include "platform/ui/element.hpp"
#include "platform/ui/window.hpp"

class QPainter;

namespace corvane::ui::detail {

void paint_tree(const Element& root, QPainter& painter, Window& window);

}  // namespace corvane::ui::detail
