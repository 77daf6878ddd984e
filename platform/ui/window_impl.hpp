#pragma once
// The window's internals, shared by the sources that implement it: the window
// as the desktop sees it (platform_window.cpp), the Qt adapter (canvas.cpp),
// the frame pipeline (frame.cpp), focus and keys (focus.cpp), pointer input
// (pointer.cpp), the input-method bridge (input_method.cpp), the accessibility
// tree (access_tree.cpp), the layout (layout.cpp) and the headless backend
// (headless.cpp).

#include <QGuiApplication>
#include <QImage>
#include <QInputMethod>
#include <QVariant>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/ui/window.hpp"

class QInputMethodEvent;
class QPainter;

namespace corvane::ui {
namespace detail {

// What the flex layout asks of an element, and its answers for one layout pass.
struct LayoutQuery {
  std::optional<float> known_w, known_h, parent_w, parent_h;
  float avail_w = 0, avail_h = 0;
  bool operator==(const LayoutQuery&) const = default;
};
struct MeasureCache {
  std::array<std::pair<LayoutQuery, Size>, 8> entries;
  std::uint8_t count = 0, next = 0;
  // A pass starts empty: the ring fills from its first slot again, so the entries read are this
  // pass's and never a size another element, or another text, had in an earlier frame.
  void clear() { count = next = 0; }
};

}  // namespace detail

struct Window::Impl {
  Window* self = nullptr;
  WindowOptions options;
  RenderFn render;
  std::optional<Element> root;
  bool dirty = true;
  std::unique_ptr<QWidget> widget;
  FocusHandle focused;
  bool focus_visible = false;
  // The focused element is to be scrolled into view at the next layout: the keyboard or the
  // program moved the focus, where a press on the element itself leaves the page as it is.
  bool reveal_focus = false;
  std::unordered_map<std::string, FocusHandle> implicit_focus;
  std::unordered_map<std::string, ScrollHandle> implicit_scroll;
  Point mouse{-1e6f, -1e6f};
  bool mouse_inside = false;
  Modifiers mods;
  std::unordered_set<std::string> hovered;
  std::unordered_set<std::string> pressed;
  std::vector<std::string> down_path;
  std::optional<MouseButton> pressed_button;
  // Where a press in the move area was: the window moves once the pointer has gone the toolkit's
  // drag distance from it with the button held.
  std::optional<Point> move_from;
  // The same press on the screen, in the X server's root coordinates (none on other platforms).
  std::optional<std::pair<std::int32_t, std::int32_t>> move_from_root;
  // The desktop was asked to move the window with the pointer; how often, for tests.
  bool moving = false;
  std::size_t moves_asked = 0;
  FocusHandle input_focus;
  std::shared_ptr<InputHandler> input;
  std::vector<std::function<void(Window&)>> bounds_obs, active_obs, visibility_obs, appearance_obs,
      focus_obs, painted_obs;
  std::function<bool(Window&)> close_requested;
  Appearance appearance = Appearance::System;
  std::unordered_map<std::string, std::int64_t> animations;
  bool animation_running = false;
  QImage backbuffer;
  std::optional<Cursor> cursor;
  std::uint64_t frames = 0;

  // Layout results of the current tree, one per element in tree order, and
  // the layout's measurements of them.
  std::vector<Element::Frame> layout_frames;
  std::size_t next_frame = 0;
  std::vector<detail::MeasureCache> measures;

  // The colour the native window shows where the toolkit has not painted it yet: at its map,
  // before the first frame, and where a resize uncovers it. The X server fills a window with its
  // background there, and the toolkit gives its windows none, which shows as black: the window's
  // own backdrop is given instead, the colour its content begins with.
  std::optional<Color> backdrop;
  // Shows the widget in `mode` (none: as it was), its backdrop given first where it is not on
  // screen yet.
  void show_as(std::optional<WindowMode> mode);
  // The tree for the next frame, rendered where it is out of date.
  void render_if_dirty();
  // Gives the native window the current tree's backdrop where that changed; creates the native
  // window where it does not exist yet. Nothing on platforms other than X.
  void keep_backdrop();

  void prepare_tree();
  void prepare(Element& e, const std::string& parent_key, std::size_t index,
               const TextStyle& inherited);
  void update_hover();
  void frame(QPainter& painter);
  // Lays out and places the rendered tree, then brings the focused element into view when asked.
  void lay_out();
  // The window moves with the pointer from here on (the press, then the drag, has come).
  void start_move();
  // Ends a move the desktop may still be running although the button is up (the release came
  // to the window before the window manager took the pointer).
  void end_move();
  void request_paint() {
    if (widget) widget->update();
  }
  std::vector<const Element*> focus_path() const;
  // keyboard: the focus ring shows; reveal: the element is scrolled into view.
  void set_focus(const FocusHandle& h, bool keyboard, bool reveal);
  void notify_input_method() {
    if (widget && widget->hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
  }
};

namespace detail {

TextStyle merge_text(const TextStyle& parent, const TextStyle& own);
// The elements under the point, outermost first; false when none is.
bool hit_path(const Element& e, Point p, std::vector<const Element*>& path);
// The path from e to the first element matching pred, inclusive; false when none does.
bool path_to(const Element& e, const std::function<bool(const Element&)>& pred,
             std::vector<const Element*>& path);
void visit(const Element& e, const std::function<void(const Element&)>& fn);

// The toolkit widget that shows the window and feeds it events.
std::unique_ptr<QWidget> make_canvas(Window::Impl& impl);

// Has the desktop fill the top-level `widget`'s native window (made here where it does not exist
// yet) with `colour` wherever the toolkit has not painted it: the toolkit gives its windows no
// background, which the X server shows as black, or as whatever the screen held there, from
// the map until the first frame. False on platforms other than X, which show a window only once
// it has a frame.
bool give_backdrop(QWidget& widget, Color colour);

// The input-method bridge: a composition or commit from the platform, and the
// platform's queries (nothing for a query the bridge leaves to the toolkit).
void deliver_input_method_event(Window::Impl& impl, QInputMethodEvent* e);
std::optional<QVariant> query_input_method(const Window::Impl& impl, Qt::InputMethodQuery q);

}  // namespace detail
}  // namespace corvane::ui
