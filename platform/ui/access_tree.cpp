// The accessibility tree of a window: the elements with a role, nested as in
// the element tree, with their states and actions.

#include "platform/ui/window_impl.hpp"

namespace corvane::ui {

namespace {

// Appends the nodes for e's subtree to out. Display::None drops the element with all its
// descendants, while an element without a role is skipped and its children join the nearest
// ancestor that has one: a button inside two role-less boxes becomes a direct child of whatever
// encloses the boxes.
void collect_access(const Element& e, Window& w, std::vector<AccessNode>& out) {
  const auto& a = e.get_accessibility();
  if (e.frame().effective.display == Display::None) return;
  if (a.role == Role::None) {
    for (const auto& c : e.get_children()) collect_access(c, w, out);
    return;
  }
  AccessNode n;
  n.id = e.get_id();
  n.role = a.role;
  n.label = a.label;
  n.value = a.value;
  n.placeholder = a.placeholder;
  n.description = a.description;
  n.disabled = a.disabled;
  n.read_only = a.read_only;
  n.selected = a.selected;
  n.expanded = a.expanded;
  n.checked = a.checked;
  n.heading_level = a.heading_level;
  n.live = a.live;
  n.bounds = e.frame().bounds;
  n.focusable = e.frame().focus.valid();
  n.focused = n.focusable && w.is_focused(e.frame().focus);
  n.offers_click = static_cast<bool>(a.on_click);
  n.offers_set_value = static_cast<bool>(a.on_set_value);
  // The actions copy the handler, so they do not depend on the element living on, but they hold
  // the window by reference and must not be called after it is gone.
  if (a.on_click) n.click = [fn = a.on_click, &w] { fn(w); };
  if (a.on_set_value) n.set_value = [fn = a.on_set_value, &w](std::string_view v) { fn(v, w); };
  if (n.focusable) n.focus = [h = e.frame().focus, &w] { w.focus(h); };
  for (const auto& c : e.get_children()) collect_access(c, w, n.children);
  out.push_back(std::move(n));
}

}  // namespace

// Searches depth first, parent before children, so the first match wins if ids repeat. The result
// points into this tree and dies with it.
const AccessNode* AccessNode::find(std::string_view wanted) const {
  if (id == wanted) return this;
  for (const auto& c : children)
    if (const AccessNode* f = c.find(wanted)) return f;
  return nullptr;
}

// The returned root is a default node standing for the window itself; with no element tree it has
// no children.
AccessNode Window::accessibility_tree() const {
  AccessNode root;
  if (impl_->root) collect_access(*impl_->root, *impl_->self, root.children);
  return root;
}

bool Window::accessibility_click(std::string_view id) {
  const Element* e = find(id);
  if (!e || !e->get_accessibility().on_click) return false;
  // Calling a copy keeps the handler alive even if it causes the element that e points to to be
  // replaced.
  auto fn = e->get_accessibility().on_click;
  fn(*this);
  return true;
}

bool Window::accessibility_set_value(std::string_view id, std::string_view value) {
  const Element* e = find(id);
  if (!e || !e->get_accessibility().on_set_value) return false;
  auto fn = e->get_accessibility().on_set_value;
  fn(value, *this);
  return true;
}

}  // namespace corvane::ui
