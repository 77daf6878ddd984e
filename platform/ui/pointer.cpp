// Pointer input: mouse down, up, move and exit, clicks, outside listeners,
// hover and the wheel scrolling the innermost container that can move.

#include <QStyleHints>

#include <algorithm>
#include <cmath>

#include "platform/ui/app.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {

using detail::hit_path;
using detail::visit;

// The keys of the elements under the press go into down_path and stay there until
// dispatch_mouse_up, which compares them with the path at the release to choose a click. The match
// is by key, not by element address.
void Window::dispatch_mouse_down(const MouseDownEvent& e) {
  assert_ui_thread("Window::dispatch_mouse_down");
  // The hit test dereferences root, so a window that has no tree yet draws a frame first.
  if (!impl_->root) draw_frame();
  impl_->mouse = e.position;
  impl_->mouse_inside = true;
  impl_->mods = e.modifiers;
  impl_->pressed_button = e.button;
  // A press the window sees is not the window manager's: any move it was asked for is over.
  impl_->end_move();
  // The reset comes before any listener runs, so a start point set while this press is handled
  // stays for dispatch_mouse_move to measure from.
  impl_->move_from.reset();
  std::vector<const Element*> path;
  hit_path(*impl_->root, e.position, path);
  std::unordered_set<const Element*> on_path(path.begin(), path.end());
  impl_->down_path.clear();
  impl_->pressed.clear();
  for (const Element* el : path) {
    impl_->down_path.push_back(el->frame().key);
    // Each button records down_path, but only the left one marks elements as pressed.
    if (e.button == MouseButton::Left) impl_->pressed.insert(el->frame().key);
  }
  // Outside listeners first, then focus, then the listeners under the pointer.
  std::vector<std::function<void(const MouseDownEvent&, Window&)>> outside;
  // The listeners are copied out during the walk and run after it, so none of them runs while
  // visit is still going through the tree.
  visit(*impl_->root, [&](const Element& el) {
    if (el.listeners() && el.listeners()->mouse_down_out && !on_path.count(&el))
      outside.push_back(el.listeners()->mouse_down_out);
  });
  for (auto& fn : outside) fn(e, *this);
  if (e.button == MouseButton::Left) {
    impl_->focus_visible = false;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if ((*it)->frame().focus.valid()) {
        // Disabled controls do not take focus.
        if (!(*it)->get_accessibility().disabled)
          impl_->set_focus((*it)->frame().focus, false, false);
        // The search ends at the innermost element with a valid focus handle even when it is
        // disabled: pressing a disabled field inside a focusable panel does not focus the panel.
        break;
      }
    }
  }
  std::vector<std::function<void(const MouseDownEvent&, Window&)>> inside;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    if ((*it)->listeners() && (*it)->listeners()->mouse_down)
      inside.push_back((*it)->listeners()->mouse_down);
  for (auto& fn : inside) fn(e, *this);
  impl_->dirty = true;
  impl_->request_paint();
}

// Listeners run in a fixed order: mouse_up under the pointer from the innermost outwards, then
// mouse_up_out, then at most one click.
void Window::dispatch_mouse_up(const MouseUpEvent& e) {
  if (!impl_->root) draw_frame();
  impl_->mouse = e.position;
  impl_->mods = e.modifiers;
  std::vector<const Element*> path;
  hit_path(*impl_->root, e.position, path);
  std::unordered_set<const Element*> on_path(path.begin(), path.end());
  std::vector<std::function<void(const MouseUpEvent&, Window&)>> calls;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    if ((*it)->listeners() && (*it)->listeners()->mouse_up)
      calls.push_back((*it)->listeners()->mouse_up);
  visit(*impl_->root, [&](const Element& el) {
    if (el.listeners() && el.listeners()->mouse_up_out && !on_path.count(&el))
      calls.push_back(el.listeners()->mouse_up_out);
  });
  std::function<void(const ClickEvent&, Window&)> click;
  if (e.button == MouseButton::Left) {
    // A click needs the same key under both press and release. Press on a button's label and
    // release on its padding: the label is missing from the second path, but the button is in both
    // and gets the click.
    std::unordered_set<std::string> down(impl_->down_path.begin(), impl_->down_path.end());
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const Listeners* l = (*it)->listeners();
      if (l && l->click && down.count((*it)->frame().key)) {
        click = l->click;
        break;
      }
    }
  }
  // Cleared only after the click has been chosen from down_path, and before the callbacks, which
  // therefore find no button held.
  impl_->pressed.clear();
  impl_->down_path.clear();
  impl_->pressed_button.reset();
  // A click that never dragged leaves the window where it is; a release that reached the window
  // after it asked to be moved ends the move.
  impl_->move_from.reset();
  impl_->end_move();
  for (auto& fn : calls) fn(e, *this);
  if (click) click(ClickEvent{e.position, e.click_count, e.modifiers}, *this);
  impl_->dirty = true;
  impl_->request_paint();
}

void Window::dispatch_mouse_move(const MouseMoveEvent& e) {
  if (!impl_->root) draw_frame();
  impl_->mouse = e.position;
  impl_->mouse_inside = true;
  impl_->mods = e.modifiers;
  if (e.pressed != MouseButton::Left) {
    // The button is up although no release came (another window took it): nothing moves.
    impl_->move_from.reset();
    impl_->moving = false;
  } else if (impl_->move_from) {
    // Straight-line distance from the start point: 6 right and 8 down is 10, which just reaches a
    // drag distance of 10.
    const float distance =
        std::hypot(e.position.x - impl_->move_from->x, e.position.y - impl_->move_from->y);
    if (distance >= static_cast<float>(QGuiApplication::styleHints()->startDragDistance())) {
      impl_->start_move();
    }
  }
  std::vector<const Element*> path;
  hit_path(*impl_->root, e.position, path);
  std::vector<std::function<void(const MouseMoveEvent&, Window&)>> calls;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    if ((*it)->listeners() && (*it)->listeners()->mouse_move)
      calls.push_back((*it)->listeners()->mouse_move);
  for (auto& fn : calls) fn(e, *this);
  // Copied so that a change can be seen after update_hover. A move that changes no hover and
  // reaches no listener asks for no repaint.
  auto before = impl_->hovered;
  impl_->update_hover();
  if (before != impl_->hovered || !calls.empty()) impl_->request_paint();
}

void Window::dispatch_mouse_exit() {
  impl_->mouse_inside = false;
  impl_->update_hover();
  impl_->request_paint();
}

// Walks outwards from the innermost element and stops at the first container whose offset really
// changes, so scroll_wheel listeners further out are not called then. A container already at its
// limit lets the event go on to its parents.
void Window::dispatch_scroll_wheel(const ScrollWheelEvent& e) {
  if (!impl_->root) draw_frame();
  std::vector<const Element*> path;
  hit_path(*impl_->root, e.position, path);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Element& el = **it;
    if (el.listeners() && el.listeners()->scroll_wheel) {
      auto fn = el.listeners()->scroll_wheel;
      fn(e, *this);
    }
    if (el.scroll_handle()) {
      auto& s = el.scroll_handle()->state();
      // The furthest offset is the content that does not fit, or 0 when all of it does. Content
      // 500 in a viewport of 300 gives 200: at offset 190 a delta of 30 stops at 200, and the next
      // one changes nothing and passes outwards.
      float max_y = std::max(0.0f, s.content.height - s.viewport.height);
      float max_x = std::max(0.0f, s.content.width - s.viewport.width);
      bool vertical = el.frame().effective.overflow_y == Overflow::Scroll;
      bool horizontal = el.frame().effective.overflow_x == Overflow::Scroll;
      Point before = s.offset;
      if (vertical) s.offset.y = std::clamp(s.offset.y + e.delta.y, 0.0f, max_y);
      if (horizontal) s.offset.x = std::clamp(s.offset.x + e.delta.x, 0.0f, max_x);
      if (!(before == s.offset)) {
        impl_->request_paint();
        break;
      }
    }
  }
}

}  // namespace corvane::ui
