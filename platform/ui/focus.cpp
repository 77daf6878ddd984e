// Focus and keys: the focused handle, tab order, named actions along the
// focus path and key-down dispatch.

#include <algorithm>

#include "platform/ui/accessible.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {

using detail::path_to;
using detail::visit;

// Runs from the root to the focused element, so callers walk it backwards to go from the innermost
// outwards. With no focus, or a focused handle that no element carries, it holds just the root,
// which therefore still gets keys and actions. The pointers refer to the current tree.
std::vector<const Element*> Window::Impl::focus_path() const {
  std::vector<const Element*> path;
  if (!root) return path;
  if (focused.valid() &&
      path_to(
          *root, [&](const Element& e) { return e.frame().focus == focused; }, path))
    return path;
  // The failed search may have left entries behind.
  path.clear();
  path.push_back(&*root);
  return path;
}

void Window::Impl::set_focus(const FocusHandle& h, bool keyboard, bool reveal) {
  // Set before the early return below, so focusing the same handle again can still change whether
  // focus counts as visible, and can still ask for a reveal.
  focus_visible = keyboard;
  if (reveal && h.valid()) {
    reveal_focus = true;
    request_paint();
  }
  if (h == focused) return;
  focused = h;
  dirty = true;
  request_paint();
  // Iterates over a copy because an observer may add or remove observers. The new handle is
  // already stored, so observers read it as the current focus.
  for (auto& fn : std::vector(focus_obs)) fn(*self);
  notify_input_method();
  if (widget) detail::announce_focus(*self, widget.get());
}

void Window::focus(const FocusHandle& handle) {
  assert_ui_thread("Window::focus");
  // An element that takes the focus as it is pressed is where the pointer is: the page stays
  // put. Any other focus the program gives is brought into view, as the keyboard's is.
  bool pressed = false;
  if (!impl_->down_path.empty() && impl_->root && handle.valid()) {
    std::vector<const Element*> path;
    if (path_to(
            *impl_->root, [&](const Element& e) { return e.frame().focus == handle; }, path))
      pressed =
          std::ranges::find(impl_->down_path, path.back()->frame().key) != impl_->down_path.end();
  }
  impl_->set_focus(handle, impl_->focus_visible, !pressed);
}

void Window::focus_in_place(const FocusHandle& handle) {
  assert_ui_thread("Window::focus_in_place");
  impl_->set_focus(handle, impl_->focus_visible, false);
}

void Window::blur() {
  // An invalid handle stands for no focus; there is nothing to reveal.
  impl_->set_focus({}, false, false);
}

FocusHandle Window::focused() const {
  return impl_->focused;
}

bool Window::is_focused(const FocusHandle& handle) const {
  return handle.valid() && handle == impl_->focused;
}

bool Window::focus_visible() const {
  return impl_->focus_visible;
}

// Collects in tree order, then sorts by index. Elements with indices 1, 0, 0 come out as second,
// third, first.
std::vector<FocusHandle> Window::tab_order() const {
  std::vector<FocusHandle> out;
  if (!impl_->root) return out;
  std::unordered_set<std::uint64_t> seen;
  visit(*impl_->root, [&](const Element& e) {
    const auto& h = e.frame().focus;
    if (!h.valid() || !h.is_tab_stop() || h.get_tab_index() < 0 ||
        e.frame().effective.display == Display::None)
      return;
    // Several elements may carry one handle; only the first counts, or focus would stop there
    // twice.
    if (seen.insert(h.id()).second) out.push_back(h);
  });
  // The sort must be stable to keep tree order among equal indices.
  std::stable_sort(out.begin(), out.end(), [](const FocusHandle& a, const FocusHandle& b) {
    return a.get_tab_index() < b.get_tab_index();
  });
  return out;
}

std::optional<std::string> Window::focused_element_id() const {
  if (!impl_->root || !impl_->focused.valid()) return std::nullopt;
  std::optional<std::string> id;
  visit(*impl_->root, [&](const Element& e) {
    // The first match is kept. A focused element without an id gives an empty string, not nullopt.
    if (!id && e.frame().focus == impl_->focused) id = e.get_id();
  });
  return id;
}

// Creates the handle on first request and keeps it by element id, so focus survives a render that
// replaces the element. Elements with the same id share one handle.
FocusHandle Window::focus_handle_for(const std::string& element_id) {
  auto& h = impl_->implicit_focus[element_id];
  if (!h.valid()) h = FocusHandle::create();
  return h;
}

static void move_focus(Window& w, Window::Impl& impl, int step) {
  auto order = w.tab_order();
  if (order.empty()) return;
  auto it = std::find(order.begin(), order.end(), impl.focused);
  std::size_t next;
  // When the focus is not in the tab order, going forward starts at the first entry and going back
  // at the last. Otherwise it wraps: with three entries, stepping back from 0 gives (0 + 3 - 1) %
  // 3 = 2. Adding the size first keeps the sum from dropping below zero.
  if (it == order.end())
    next = step > 0 ? 0 : order.size() - 1;
  else
    next = (static_cast<std::size_t>(it - order.begin()) + order.size() + step) % order.size();
  impl.set_focus(order[next], true, true);
}

void Window::focus_next() {
  move_focus(*this, *impl_, 1);
}
void Window::focus_previous() {
  move_focus(*this, *impl_, -1);
}

// Runs at most one handler: the innermost element that names the action wins, and within an
// element the one registered first.
bool Window::dispatch_action(std::string_view name) {
  assert_ui_thread("Window::dispatch_action");
  auto path = impl_->focus_path();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Listeners* l = (*it)->listeners();
    if (!l) continue;
    for (const auto& [n, fn] : l->actions) {
      if (n == name) {
        // The handler may replace the tree that owns it, so a copy is called.
        auto copy = fn;
        copy(*this);
        return true;
      }
    }
  }
  return false;
}

// Key listeners come first, then keymap actions, then text input; each stage can end the dispatch.
// The event is taken by value, so flags set by one listener are seen by the later ones and by the
// stages below.
void Window::dispatch_key_down(KeyDownEvent ev) {
  assert_ui_thread("Window::dispatch_key_down");
  if (!impl_->root) draw_frame();
  auto path = impl_->focus_path();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Listeners* l = (*it)->listeners();
    if (l && l->key_down) {
      auto fn = l->key_down;
      fn(ev, *this);
      // Stopping propagation skips the outer listeners and also the keymap and typing.
      if (ev.propagation_stopped) return;
    }
  }
  if (ev.keystroke.key == "tab") impl_->focus_visible = true;
  // Ordered from the outermost context to the innermost, as the path is.
  std::vector<std::string> contexts;
  for (const Element* e : path)
    if (!e->get_key_context().empty()) contexts.push_back(e->get_key_context());
  if (App* app = App::current()) {
    for (const auto& action : app->keymap().match(ev.keystroke, contexts)) {
      // Tries the matches in order until one is handled, the focus path before the global actions.
      // A handled key types no text.
      if (dispatch_action(action) || app->dispatch_global_action(action)) {
        if (ev.keystroke.key == "tab" || ev.keystroke.key == "enter" || ev.keystroke.key == "space")
          impl_->focus_visible = true;
        return;
      }
    }
  }
  // Preventing the default holds back only the typing; keymap actions have already had their turn.
  if (ev.default_prevented || ev.text.empty()) return;
  if (InputHandler* h = input_handler(); h && h->accepts_text_input()) {
    h->replace_text(std::nullopt, ev.text);
    impl_->notify_input_method();
  }
}

}  // namespace corvane::ui
