#pragma once
// Element trees. A view builds a fresh tree of plain elements on every render;
// the window lays it out, paints it and routes input through it until the next
// render replaces it. State that must outlive a render (focus, scroll offsets)
// lives in handles the view keeps.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/keys.hpp"
#include "platform/ui/style.hpp"

namespace corvane::ui {

class Window;
class PaintContext;

// ---- focus and scrolling -------------------------------------------------

// Identity of something that can hold keyboard focus. Copies share it.
class FocusHandle {
 public:
  FocusHandle() = default;
  static FocusHandle create();

  const FocusHandle& tab_index(int index) const;
  const FocusHandle& tab_stop(bool stop) const;
  int get_tab_index() const;
  bool is_tab_stop() const;
  std::uint64_t id() const;
  bool valid() const { return state_ != nullptr; }
  bool operator==(const FocusHandle& o) const { return state_ == o.state_; }

 private:
  struct State {
    std::uint64_t id = 0;
    int tab_index = 0;
    bool tab_stop = false;
  };
  std::shared_ptr<State> state_;
};

// Scroll position of one scroll container, kept across renders.
class ScrollHandle {
 public:
  ScrollHandle();
  Point offset() const;
  void set_offset(Point p) const;
  Size viewport() const;
  Size content() const;
  // Scrolls so the element with this id is in view after the next layout, with `room_below` pixels
  // under it (where something is about to open there); the element's top wins where both do not
  // fit.
  void scroll_to_element(std::string id, float room_below = 0) const;
  void scroll_to_top() const;
  bool operator==(const ScrollHandle& o) const { return state_ == o.state_; }

  struct State {
    Point offset;
    Size viewport, content;
    std::optional<std::string> reveal;
    float reveal_below = 0;
  };
  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// A place inside a scroll container that can be brought into view.
struct ScrollAnchor {
  ScrollHandle handle;
  std::string element_id;
  void scroll_to() const { handle.scroll_to_element(element_id); }
};

// ---- events --------------------------------------------------------------

enum class MouseButton : std::uint8_t { Left, Right, Middle };

struct MouseDownEvent {
  Point position;
  MouseButton button = MouseButton::Left;
  int click_count = 1;
  Modifiers modifiers;
};

struct MouseUpEvent {
  Point position;
  MouseButton button = MouseButton::Left;
  int click_count = 1;
  Modifiers modifiers;
};

struct MouseMoveEvent {
  Point position;
  std::optional<MouseButton> pressed;
  Modifiers modifiers;
};

struct ClickEvent {
  Point position;
  int click_count = 1;
  Modifiers modifiers;
};

struct ScrollWheelEvent {
  Point position;
  Point delta;  // pixels; positive y scrolls content up (towards the end)
};

struct KeyDownEvent {
  Keystroke keystroke;
  std::string text;  // what the key types, if anything
  bool is_repeat = false;
  bool propagation_stopped = false;
  bool default_prevented = false;
  void stop_propagation() { propagation_stopped = true; }
  void prevent_default() { default_prevented = true; }
};

// ---- accessibility -------------------------------------------------------

enum class Role : std::uint8_t {
  None,
  Button,
  Label,
  Heading,
  Alert,
  Status,
  Image,
  ComboBox,
  ListBox,
  ListBoxOption,
  TextInput,
  PasswordInput,
  Group,
  Note,
  Main,
  Switch,
  List,
  ListItem,
  Region,
  Link,
};
std::string_view role_name(Role role);

enum class Live : std::uint8_t { Off, Polite, Assertive };

struct Accessibility {
  Role role = Role::None;
  std::string label;
  std::string value;
  std::string placeholder;
  std::string description;
  bool disabled = false;
  bool read_only = false;
  std::optional<bool> selected;
  std::optional<bool> expanded;
  std::optional<bool> checked;
  int heading_level = 0;
  Live live = Live::Off;
  // The default action "click".
  std::function<void(Window&)> on_click;
  // The set-value action; offered only when present.
  std::function<void(std::string_view, Window&)> on_set_value;
};

// ---- images and custom elements -----------------------------------------

// Decoded image, 8-bit RGBA rows without padding, straight alpha.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct SvgImage {
  std::string document;
};

using ImageSource = std::variant<std::shared_ptr<const RgbaImage>, std::shared_ptr<const SvgImage>>;

// An element that lays out, pre-paints and paints itself.
class CustomElement {
 public:
  virtual ~CustomElement() = default;
  // Adjust the element's own style before layout.
  virtual void request_layout(Style& style, Window& window) {}
  // text is the text style the element inherits.
  virtual void prepaint(Bounds bounds, const TextStyle& text, Window& window) {}
  virtual void paint(Bounds bounds, PaintContext& paint, Window& window) = 0;
};

// ---- elements ------------------------------------------------------------

using StyleOverlay = std::function<void(Style&)>;

struct Listeners {
  std::function<void(const ClickEvent&, Window&)> click;
  std::function<void(const MouseDownEvent&, Window&)> mouse_down;
  std::function<void(const MouseUpEvent&, Window&)> mouse_up;
  std::function<void(const MouseUpEvent&, Window&)> mouse_up_out;
  std::function<void(const MouseDownEvent&, Window&)> mouse_down_out;
  std::function<void(const MouseMoveEvent&, Window&)> mouse_move;
  std::function<void(const ScrollWheelEvent&, Window&)> scroll_wheel;
  std::function<void(KeyDownEvent&, Window&)> key_down;
  std::vector<std::pair<std::string, std::function<void(Window&)>>> actions;
  std::function<void(Bounds, Bounds, Window&)> prepaint;
};

class Element {
 public:
  enum class Kind : std::uint8_t { Box, Text, Image, Custom };

  Element() = default;

  // Identity and content.
  Element& id(std::string v) & {
    id_ = std::move(v);
    return *this;
  }
  Element&& id(std::string v) && { return std::move(id(std::move(v))); }
  Element& child(Element e) & {
    children_.push_back(std::move(e));
    return *this;
  }
  Element&& child(Element e) && { return std::move(child(std::move(e))); }
  Element& child(std::string text) &;
  Element&& child(std::string text) && { return std::move(child(std::move(text))); }
  Element& children(std::vector<Element> es) &;
  Element&& children(std::vector<Element> es) && { return std::move(children(std::move(es))); }

  // Style.
  Element& style(const StyleOverlay& fn) & {
    fn(style_);
    return *this;
  }
  Element&& style(const StyleOverlay& fn) && { return std::move(style(fn)); }
  Element& hover(StyleOverlay fn) & {
    hover_ = std::move(fn);
    return *this;
  }
  Element&& hover(StyleOverlay fn) && { return std::move(hover(std::move(fn))); }
  Element& active(StyleOverlay fn) & {
    active_ = std::move(fn);
    return *this;
  }
  Element&& active(StyleOverlay fn) && { return std::move(active(std::move(fn))); }
  Element& focus_visible(StyleOverlay fn) & {
    focus_visible_ = std::move(fn);
    return *this;
  }
  Element&& focus_visible(StyleOverlay fn) && { return std::move(focus_visible(std::move(fn))); }

  // Focus, keys and actions.
  Element& track_focus(FocusHandle h) & {
    focus_ = std::move(h);
    return *this;
  }
  Element&& track_focus(FocusHandle h) && { return std::move(track_focus(std::move(h))); }
  // Focusable through a handle the window keeps for this element's id.
  Element& focusable(int tab_index, bool tab_stop = true) &;
  Element&& focusable(int tab_index, bool tab_stop = true) && {
    return std::move(focusable(tab_index, tab_stop));
  }
  Element& key_context(std::string c) & {
    key_context_ = std::move(c);
    return *this;
  }
  Element&& key_context(std::string c) && { return std::move(key_context(std::move(c))); }
  Element& on_action(std::string name, std::function<void(Window&)> fn) &;
  Element&& on_action(std::string name, std::function<void(Window&)> fn) && {
    return std::move(on_action(std::move(name), std::move(fn)));
  }
  Element& on_click(std::function<void(const ClickEvent&, Window&)> fn) &;
  Element&& on_click(std::function<void(const ClickEvent&, Window&)> fn) && {
    return std::move(on_click(std::move(fn)));
  }
  Element& on_mouse_down(std::function<void(const MouseDownEvent&, Window&)> fn) &;
  Element&& on_mouse_down(std::function<void(const MouseDownEvent&, Window&)> fn) && {
    return std::move(on_mouse_down(std::move(fn)));
  }
  Element& on_mouse_up(std::function<void(const MouseUpEvent&, Window&)> fn) &;
  Element&& on_mouse_up(std::function<void(const MouseUpEvent&, Window&)> fn) && {
    return std::move(on_mouse_up(std::move(fn)));
  }
  Element& on_mouse_up_out(std::function<void(const MouseUpEvent&, Window&)> fn) &;
  Element&& on_mouse_up_out(std::function<void(const MouseUpEvent&, Window&)> fn) && {
    return std::move(on_mouse_up_out(std::move(fn)));
  }
  Element& on_mouse_down_out(std::function<void(const MouseDownEvent&, Window&)> fn) &;
  Element&& on_mouse_down_out(std::function<void(const MouseDownEvent&, Window&)> fn) && {
    return std::move(on_mouse_down_out(std::move(fn)));
  }
  Element& on_mouse_move(std::function<void(const MouseMoveEvent&, Window&)> fn) &;
  Element&& on_mouse_move(std::function<void(const MouseMoveEvent&, Window&)> fn) && {
    return std::move(on_mouse_move(std::move(fn)));
  }
  Element& on_scroll_wheel(std::function<void(const ScrollWheelEvent&, Window&)> fn) &;
  Element&& on_scroll_wheel(std::function<void(const ScrollWheelEvent&, Window&)> fn) && {
    return std::move(on_scroll_wheel(std::move(fn)));
  }
  Element& on_key_down(std::function<void(KeyDownEvent&, Window&)> fn) &;
  Element&& on_key_down(std::function<void(KeyDownEvent&, Window&)> fn) && {
    return std::move(on_key_down(std::move(fn)));
  }
  // Runs before every paint with the element's laid-out bounds and the area its ancestors let it
  // be seen in (its clip), both in window coordinates.
  Element& on_prepaint(std::function<void(Bounds, Bounds, Window&)> fn) &;
  Element&& on_prepaint(std::function<void(Bounds, Bounds, Window&)> fn) && {
    return std::move(on_prepaint(std::move(fn)));
  }

  Element& track_scroll(ScrollHandle h) & {
    scroll_ = std::move(h);
    return *this;
  }
  Element&& track_scroll(ScrollHandle h) && { return std::move(track_scroll(std::move(h))); }

  // Accessibility.
  Element& accessibility(const std::function<void(Accessibility&)>& fn) & {
    fn(a11y_);
    return *this;
  }
  Element&& accessibility(const std::function<void(Accessibility&)>& fn) && {
    return std::move(accessibility(fn));
  }
  Element& role(Role r) & {
    a11y_.role = r;
    return *this;
  }
  Element&& role(Role r) && { return std::move(role(r)); }
  Element& label(std::string l) & {
    a11y_.label = std::move(l);
    return *this;
  }
  Element&& label(std::string l) && { return std::move(label(std::move(l))); }

  // Read access (the window, tests).
  Kind kind() const { return kind_; }
  const std::string& get_id() const { return id_; }
  const std::string& text() const { return text_; }
  const Style& get_style() const { return style_; }
  Style& mutable_style() { return style_; }
  const StyleOverlay& hover_overlay() const { return hover_; }
  const StyleOverlay& active_overlay() const { return active_; }
  const StyleOverlay& focus_visible_overlay() const { return focus_visible_; }
  const std::vector<Element>& get_children() const { return children_; }
  std::vector<Element>& mutable_children() { return children_; }
  const FocusHandle& focus_handle() const { return focus_; }
  std::optional<int> implicit_tab_index() const { return implicit_tab_index_; }
  bool implicit_tab_stop() const { return implicit_tab_stop_; }
  const std::string& get_key_context() const { return key_context_; }
  const Listeners* listeners() const { return listeners_.get(); }
  const Accessibility& get_accessibility() const { return a11y_; }
  Accessibility& mutable_accessibility() { return a11y_; }
  const std::optional<ScrollHandle>& scroll_handle() const { return scroll_; }
  const std::optional<ImageSource>& image() const { return image_; }
  const std::shared_ptr<CustomElement>& custom() const { return custom_; }

  // The element's first descendant (or itself) with this id.
  const Element* find(std::string_view id) const;

  friend Element div();
  friend Element text(std::string);
  friend Element image(ImageSource);
  friend Element custom(std::shared_ptr<CustomElement>);

  // The element's layout results, filled in by the window each frame. They
  // live in the window, not in the element: an element not shown in a window
  // reads a default frame.
  struct Frame {
    Bounds local;                           // border box, relative to the parent's border box
    Bounds bounds;                          // border box, window coordinates
    Bounds clip{-1e9f, -1e9f, 2e9f, 2e9f};  // visible part
    Style effective;                        // style after overlays
    TextStyle text;                         // inherited text style, resolved
    Size content;                           // extent of children (scroll containers)
    std::string key;                        // stable path key
    FocusHandle focus;                      // explicit or implicit
    bool hovered = false;
  };
  Frame& frame() const { return frame_.frame ? *frame_.frame : detached_frame(); }
  // The window's: where this element's frame is kept until the next frame.
  void attach_frame(Frame* frame) const { frame_.frame = frame; }

 private:
  Kind kind_ = Kind::Box;
  std::string id_;
  std::string text_;
  Style style_;
  StyleOverlay hover_, active_, focus_visible_;
  std::vector<Element> children_;
  FocusHandle focus_;
  std::optional<int> implicit_tab_index_;
  bool implicit_tab_stop_ = true;
  std::string key_context_;
  std::shared_ptr<Listeners> listeners_;
  Accessibility a11y_;
  std::optional<ScrollHandle> scroll_;
  std::optional<ImageSource> image_;
  std::shared_ptr<CustomElement> custom_;
  // A copy is not laid out until a window lays it out.
  struct FrameSlot {
    FrameSlot() = default;
    FrameSlot(const FrameSlot&) {}
    FrameSlot(FrameSlot&& o) noexcept : frame(o.frame) {}
    FrameSlot& operator=(const FrameSlot&) {
      frame = nullptr;
      return *this;
    }
    FrameSlot& operator=(FrameSlot&& o) noexcept {
      frame = o.frame;
      return *this;
    }
    Frame* frame = nullptr;
  };
  mutable FrameSlot frame_;

  static Frame& detached_frame();
  Listeners& ensure_listeners();
};

Element div();
Element text(std::string content);
Element image(ImageSource source);
Element custom(std::shared_ptr<CustomElement> element);

// ---- style helpers, for use with Element::style and overlays -------------

namespace s {
inline StyleOverlay flex_row() {
  return [](Style& st) {
    st.display = Display::Flex;
    st.direction = FlexDirection::Row;
  };
}
inline StyleOverlay flex_col() {
  return [](Style& st) {
    st.display = Display::Flex;
    st.direction = FlexDirection::Column;
  };
}
}  // namespace s

}  // namespace corvane::ui
