#pragma once
// A window showing one view: renders its element tree, lays it out, paints it
// and routes keyboard, mouse, input-method and accessibility requests through it.
// Implemented by job across the sources window_impl.hpp names.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/element.hpp"
#include "platform/ui/lifetime.hpp"
#include "platform/ui/text.hpp"

class QWidget;

namespace corvane::ui {

class App;

// A range of UTF-16 code units.
struct Utf16Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Utf16Range&) const = default;
};

enum class InputPurpose : std::uint8_t { Normal, Password };

// What the focused editable element offers the platform's text input.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  // The UTF-8 text of the range and the UTF-16 range actually covered.
  virtual std::optional<std::pair<std::string, Utf16Range>> text_for_range(Utf16Range range) = 0;
  // The selection and whether it is reversed.
  virtual std::optional<std::pair<Utf16Range, bool>> selected_range() = 0;
  virtual std::optional<Utf16Range> marked_range() = 0;
  virtual std::uint32_t text_length() = 0;
  virtual void unmark_text() = 0;
  virtual void replace_text(std::optional<Utf16Range> range, std::string_view text) = 0;
  virtual void replace_and_mark_text(std::optional<Utf16Range> range, std::string_view text,
                                     std::optional<Utf16Range> selected) = 0;
  virtual void set_selected_range(Utf16Range range) = 0;
  virtual std::optional<Bounds> bounds_for_range(Utf16Range range) = 0;
  virtual std::optional<std::uint32_t> character_index_for_point(Point point) = 0;
  virtual bool accepts_text_input() = 0;
  virtual InputPurpose purpose() { return InputPurpose::Normal; }
  virtual void paste(std::string_view text) { replace_text(std::nullopt, text); }
};

enum class Appearance : std::uint8_t { System, Light, Dark };
enum class WindowMode : std::uint8_t { Windowed, Maximized, Fullscreen };

struct WindowOptions {
  std::string title;
  std::string app_id;
  std::optional<Bounds> bounds;  // centred on the primary display when absent
  Size default_size{420, 500};
  Size min_size{0, 0};
  WindowMode mode = WindowMode::Windowed;
  std::optional<std::string> display_id;
  bool show = true;
  bool transparent_titlebar = false;
};

// One node of the accessibility tree: elements with a role, nested as in the element tree.
struct AccessNode {
  std::string id;
  Role role = Role::None;
  std::string label, value, placeholder, description;
  bool disabled = false, read_only = false, focused = false, focusable = false;
  std::optional<bool> selected, expanded, checked;
  int heading_level = 0;
  Live live = Live::Off;
  Bounds bounds;
  bool offers_click = false, offers_set_value = false;
  // Run the element's "click" and set-value actions (empty when not offered).
  std::function<void()> click;
  std::function<void(std::string_view)> set_value;
  std::function<void()> focus;  // empty when not focusable
  std::vector<AccessNode> children;

  const AccessNode* find(std::string_view id) const;
};

class Window {
 public:
  using RenderFn = std::function<Element(Window&)>;

  Window(WindowOptions options, RenderFn render);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Re-render before the next frame.
  void refresh();
  bool needs_render() const;
  // Render (when needed), lay out and paint now.
  void draw_frame();
  std::expected<void, std::string> render_png(const std::string& path);

  const Element* root() const;
  const Element* find(std::string_view id) const;

  // Focus.
  void focus(const FocusHandle& handle);
  // The same, leaving the page where it is: the focus goes back to a control the person has just
  // scrolled away, and stays out of view with it.
  void focus_in_place(const FocusHandle& handle);
  void blur();
  FocusHandle focused() const;
  bool is_focused(const FocusHandle& handle) const;
  bool focus_visible() const;
  void focus_next();
  void focus_previous();
  // Focusable tab stops in tab order: tab index, then tree order.
  std::vector<FocusHandle> tab_order() const;
  // Id of the element that tracks the focused handle, if any.
  std::optional<std::string> focused_element_id() const;
  // Focus handle the window keeps for an element made focusable without one.
  FocusHandle focus_handle_for(const std::string& element_id);

  // Runs a named action along the focus path, deepest first; true when handled.
  bool dispatch_action(std::string_view name);
  // Keyboard entry point: key-down listeners, then bindings, then text input.
  void dispatch_key_down(KeyDownEvent event);

  // Mouse entry points, in window coordinates.
  void dispatch_mouse_down(const MouseDownEvent& e);
  void dispatch_mouse_up(const MouseUpEvent& e);
  void dispatch_mouse_move(const MouseMoveEvent& e);
  void dispatch_scroll_wheel(const ScrollWheelEvent& e);
  void dispatch_mouse_exit();

  // Input method. The painted editable element registers its handler each frame.
  void handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler);
  InputHandler* input_handler() const;

  // Accessibility.
  AccessNode accessibility_tree() const;
  bool accessibility_click(std::string_view id);
  bool accessibility_set_value(std::string_view id, std::string_view value);

  // Counts painted frames; the accessibility bridge re-reads the tree when it moves.
  std::uint64_t frame_number() const;

  // Geometry and state.
  Size size() const;
  void resize(Size size);
  Bounds bounds() const;
  float scale_factor() const;
  float rem_size() const { return kRemPx; }
  Point mouse_position() const;
  Modifiers modifiers() const;

  // Appearance: light or dark, following the system unless forced.
  void set_appearance(Appearance appearance);
  Appearance appearance() const;
  bool system_dark() const;
  bool dark() const;

  // The platform window.
  void set_title(const std::string& title);
  std::string title() const;
  void set_min_size(Size size);
  void show();
  void hide();
  void close();
  bool visible() const;
  bool active() const;
  void activate();
  WindowMode mode() const;
  // The bounds the window returns to from maximized or full screen (its bounds when windowed).
  Bounds restore_bounds() const;
  void minimize();
  void set_mode(WindowMode mode);
  std::optional<std::string> display_id() const;
  // From a left press in the window's move area: the window moves with the pointer once the
  // pointer moves with the button held; a release before that leaves it where it is, and a release
  // the window still sees after the move was asked ends the move.
  void move_on_drag(Point press);
  void titlebar_double_click();

  // Observers.
  void on_bounds_changed(std::function<void(Window&)> fn);
  void on_active_changed(std::function<void(Window&)> fn);
  void on_visibility_changed(std::function<void(Window&)> fn);
  void on_appearance_changed(std::function<void(Window&)> fn);
  void on_focus_changed(std::function<void(Window&)> fn);
  // After each frame painted into the on-screen window (not render_png's), once the painter is
  // done; the toolkit shows the frame when the paint event returns.
  void on_frame_painted(std::function<void(Window&)> fn);
  // Return false to keep the window open.
  void on_close_requested(std::function<bool(Window&)> fn);

  // Keyed animations: progress 0 to 1 since the key was first asked for (or
  // restarted); frames are requested until it reaches 1.
  float animation(const std::string& key, int duration_ms);
  void restart_animation(const std::string& key);

  // The toolkit widget behind the window.
  QWidget* widget() const;

  // For callbacks that may outlive the window: empty once it is destroyed.
  WeakRef<Window> weak_ref() const { return lifetime_.ref(); }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  Lifetime<Window> lifetime_{this};
};

}  // namespace corvane::ui
