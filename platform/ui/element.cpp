/*
 * Builds element trees and keeps the focus and scroll state that outlives them. A factory function
 * starts an Element of one kind, then chained setters fill it in and return the same object; the
 * rvalue overloads in the header forward to the ones here. Focus and scroll handles wrap shared
 * state, so a view can keep one copy while an element holds another, and a write through either is
 * seen by both.
 */
#include "platform/ui/element.hpp"

#include <atomic>

namespace corvane::ui {

Color Color::rgb(std::uint32_t hex) {
  return {((hex >> 16) & 0xff) / 255.0f, ((hex >> 8) & 0xff) / 255.0f, (hex & 0xff) / 255.0f, 1.0f};
}

// Red is in the top byte here, so the same number means different colours in rgb and rgba.
// 0xff8000 is opaque orange in rgb, but rgba reads it as 0x00ff8000: red 0, green 1, blue about
// 0.5, alpha 0.
Color Color::rgba(std::uint32_t hex) {
  return {((hex >> 24) & 0xff) / 255.0f, ((hex >> 16) & 0xff) / 255.0f,
          ((hex >> 8) & 0xff) / 255.0f, (hex & 0xff) / 255.0f};
}

FocusHandle FocusHandle::create() {
  // Ids start at 1 because id() returns 0 for a handle without state. The atomic counter keeps
  // them unique across threads.
  static std::atomic<std::uint64_t> next{1};
  FocusHandle h;
  h.state_ = std::make_shared<State>();
  h.state_->id = next++;
  return h;
}

// Const because it writes the shared state, not the handle. On a default-constructed handle it
// does nothing.
const FocusHandle& FocusHandle::tab_index(int index) const {
  if (state_) state_->tab_index = index;
  return *this;
}

const FocusHandle& FocusHandle::tab_stop(bool stop) const {
  if (state_) state_->tab_stop = stop;
  return *this;
}

int FocusHandle::get_tab_index() const {
  return state_ ? state_->tab_index : 0;
}
bool FocusHandle::is_tab_stop() const {
  return state_ && state_->tab_stop;
}
std::uint64_t FocusHandle::id() const {
  return state_ ? state_->id : 0;
}

// Allocating the state up front is what lets the other methods dereference it without a check.
ScrollHandle::ScrollHandle() : state_(std::make_shared<State>()) {}
Point ScrollHandle::offset() const {
  return state_->offset;
}
void ScrollHandle::set_offset(Point p) const {
  // Stored as given; no clamping to the content happens here.
  state_->offset = p;
}
Size ScrollHandle::viewport() const {
  return state_->viewport;
}
Size ScrollHandle::content() const {
  return state_->content;
}
// Only records the request. A second call before it is consumed replaces both the id and the room
// below.
void ScrollHandle::scroll_to_element(std::string id, float room_below) const {
  state_->reveal = std::move(id);
  state_->reveal_below = room_below;
}
void ScrollHandle::scroll_to_top() const {
  state_->offset = {};
  // A pending reveal is dropped so that it cannot move the offset away from the top again.
  state_->reveal.reset();
  state_->reveal_below = 0;
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::None:
      return "none";
    case Role::Button:
      return "button";
    case Role::Label:
      return "label";
    case Role::Heading:
      return "heading";
    case Role::Alert:
      return "alert";
    case Role::Status:
      return "status";
    case Role::Image:
      return "image";
    case Role::ComboBox:
      return "combo box";
    case Role::ListBox:
      return "list box";
    case Role::ListBoxOption:
      return "list box option";
    case Role::TextInput:
      return "text input";
    case Role::PasswordInput:
      return "password input";
    case Role::Group:
      return "group";
    case Role::Note:
      return "note";
    case Role::Main:
      return "main";
    case Role::Switch:
      return "switch";
    case Role::List:
      return "list";
    case Role::ListItem:
      return "list item";
    case Role::Region:
      return "region";
    case Role::Link:
      return "link";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new Role has no name.
  return "none";
}

Element div() {
  return Element{};
}

Element text(std::string content) {
  Element e;
  e.kind_ = Element::Kind::Text;
  e.text_ = std::move(content);
  return e;
}

Element image(ImageSource source) {
  Element e;
  e.kind_ = Element::Kind::Image;
  e.image_ = std::move(source);
  return e;
}

Element custom(std::shared_ptr<CustomElement> element) {
  Element e;
  e.kind_ = Element::Kind::Custom;
  e.custom_ = std::move(element);
  return e;
}

Element& Element::child(std::string t) & {
  // The qualified name is needed because plain text would find the member accessor
  // Element::text().
  children_.push_back(::corvane::ui::text(std::move(t)));
  return *this;
}

Element& Element::children(std::vector<Element> es) & {
  for (auto& e : es) children_.push_back(std::move(e));
  return *this;
}

Element& Element::focusable(int tab_index, bool tab_stop) & {
  implicit_tab_index_ = tab_index;
  // A negative index takes the element out of the tab order even when tab_stop is true:
  // focusable(-1) stores index -1 and no tab stop.
  implicit_tab_stop_ = tab_stop && tab_index >= 0;
  return *this;
}

// Allocated on first use, so an element without listeners carries a null pointer. Copies of an
// element made after that share one Listeners object.
Listeners& Element::ensure_listeners() {
  if (!listeners_) listeners_ = std::make_shared<Listeners>();
  return *listeners_;
}

Element& Element::on_action(std::string name, std::function<void(Window&)> fn) & {
  // Actions accumulate, whereas setting any of the single listeners below replaces the previous
  // one.
  ensure_listeners().actions.emplace_back(std::move(name), std::move(fn));
  return *this;
}
Element& Element::on_click(std::function<void(const ClickEvent&, Window&)> fn) & {
  ensure_listeners().click = std::move(fn);
  return *this;
}
Element& Element::on_mouse_down(std::function<void(const MouseDownEvent&, Window&)> fn) & {
  ensure_listeners().mouse_down = std::move(fn);
  return *this;
}
Element& Element::on_mouse_up(std::function<void(const MouseUpEvent&, Window&)> fn) & {
  ensure_listeners().mouse_up = std::move(fn);
  return *this;
}
Element& Element::on_mouse_up_out(std::function<void(const MouseUpEvent&, Window&)> fn) & {
  ensure_listeners().mouse_up_out = std::move(fn);
  return *this;
}
Element& Element::on_mouse_down_out(std::function<void(const MouseDownEvent&, Window&)> fn) & {
  ensure_listeners().mouse_down_out = std::move(fn);
  return *this;
}
Element& Element::on_mouse_move(std::function<void(const MouseMoveEvent&, Window&)> fn) & {
  ensure_listeners().mouse_move = std::move(fn);
  return *this;
}
Element& Element::on_scroll_wheel(std::function<void(const ScrollWheelEvent&, Window&)> fn) & {
  ensure_listeners().scroll_wheel = std::move(fn);
  return *this;
}
Element& Element::on_key_down(std::function<void(KeyDownEvent&, Window&)> fn) & {
  ensure_listeners().key_down = std::move(fn);
  return *this;
}
Element& Element::on_prepaint(std::function<void(Bounds, Bounds, Window&)> fn) & {
  ensure_listeners().prepaint = std::move(fn);
  return *this;
}

Element::Frame& Element::detached_frame() {
  static thread_local Frame frame;
  // Reset on each call so that writes to one detached element's frame do not show up in the next.
  // Earlier references on this thread point at the same object and are reset too.
  frame = Frame{};
  return frame;
}

// Depth-first, parent before children, so the first match in document order wins. An empty id
// matches the first element that has none.
const Element* Element::find(std::string_view id) const {
  if (id_ == id) return this;
  for (const auto& c : children_)
    if (const Element* f = c.find(id)) return f;
  return nullptr;
}

}  // namespace corvane::ui
