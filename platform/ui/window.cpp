/*
 * Keeps a tree of elements in step with a Qt widget: the render function builds the tree, each
 * frame styles, lays out and paints it, and Qt events are turned into calls on its listeners. The
 * widget forwards events to the window's dispatch methods, which find the elements under the
 * pointer or along the focus path and run their callbacks from the deepest element outwards.
 * Hover, press, focus and scroll state live outside the tree, under string keys or handles,
 * because the tree is replaced whenever it is rendered again. Dispatch relies on the bounds and
 * keys the last frame stored in the elements, so several dispatchers draw a frame first when no
 * tree exists yet.
 */
#include "platform/ui/window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleHints>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "platform/ui/app.hpp"
#include "platform/ui/detail.hpp"

namespace corvane::ui {

namespace {

class Canvas;

// Fields the element sets win and unset ones keep the parent's value. With a parent of size 14 and
// weight 400 and an own style that sets only size 20, the result is size 20 and weight 400.
TextStyle merge_text(const TextStyle& parent, const TextStyle& own) {
  TextStyle t = parent;
  if (own.family) t.family = own.family;
  if (own.size) t.size = own.size;
  if (own.weight) t.weight = own.weight;
  if (own.line_height) t.line_height = own.line_height;
  if (own.color) t.color = own.color;
  if (own.align) t.align = own.align;
  if (own.white_space) t.white_space = own.white_space;
  if (own.ellipsis) t.ellipsis = own.ellipsis;
  if (own.line_clamp) t.line_clamp = own.line_clamp;
  if (own.underline) t.underline = own.underline;
  if (own.italic) t.italic = own.italic;
  return t;
}

// On success path runs from the given element down to the deepest hit; on failure it is left as it
// was on entry. Children are tried before the element's own bounds, so a child that sticks out of
// its parent can still be hit, and the parent is then on the path although the point lies outside
// it.
bool hit_path(const Element& e, Point p, std::vector<const Element*>& path) {
  if (e.frame().effective.display == Display::None) return false;
  path.push_back(&e);
  const auto& kids = e.get_children();
  // Later siblings are tried first, so where two overlap the later one takes the hit.
  for (auto it = kids.rbegin(); it != kids.rend(); ++it)
    if (hit_path(*it, p, path)) return true;
  // The clip test keeps content that has been scrolled or cut out of view from receiving the
  // pointer, even when its bounds contain the point.
  if (e.frame().bounds.contains(p) && e.frame().clip.contains(p)) return true;
  path.pop_back();
  return false;
}

// Depth-first search for the first element that satisfies pred, parents before children. The path
// includes both ends, and a failed search pops everything it pushed.
bool path_to(const Element& e, const std::function<bool(const Element&)>& pred,
             std::vector<const Element*>& path) {
  path.push_back(&e);
  if (pred(e)) return true;
  for (const auto& c : e.get_children())
    if (path_to(c, pred, path)) return true;
  path.pop_back();
  return false;
}

// Parents come before their children, and elements with Display::None are visited too, so callers
// that care about visibility must test it themselves.
void visit(const Element& e, const std::function<void(const Element&)>& fn) {
  fn(e);
  for (const auto& c : e.get_children()) visit(c, fn);
}

}  // namespace

// State that outlives a single tree. Anything that refers to an element from one frame to the next
// is held as a key string or a handle, since element pointers go stale when root is replaced.
struct Window::Impl {
  Window* self = nullptr;
  WindowOptions options;
  RenderFn render;
  std::optional<Element> root;
  // Means that render must run again. A repaint without it reuses the existing tree and only
  // repeats styling, layout and painting, which is enough for hover and scroll changes.
  bool dirty = true;
  std::unique_ptr<QWidget> widget;
  FocusHandle focused;
  bool focus_visible = false;
  // Handles for elements that can be focused but bring no handle of their own, stored under the
  // element id if there is one and otherwise under the frame key. Keeping them here lets focus
  // survive a new render.
  std::unordered_map<std::string, FocusHandle> implicit_focus;
  std::unordered_map<std::string, ScrollHandle> implicit_scroll;
  // Starts far outside any plausible window, so nothing lies under the pointer before the first
  // mouse event.
  Point mouse{-1e6f, -1e6f};
  bool mouse_inside = false;
  Modifiers mods;
  std::unordered_set<std::string> hovered;
  std::unordered_set<std::string> pressed;
  // Keys of the elements under the pointer at the last press, from the root to the deepest. The
  // release compares against them to decide what was clicked.
  std::vector<std::string> down_path;
  std::optional<MouseButton> pressed_button;
  FocusHandle input_focus;
  // Valid only together with input_focus. Both are cleared before each paint and have to be
  // registered again through handle_input.
  std::shared_ptr<InputHandler> input;
  std::vector<std::function<void(Window&)>> bounds_obs, active_obs, visibility_obs, appearance_obs,
      focus_obs;
  std::function<bool(Window&)> close_requested;
  Appearance appearance = Appearance::System;
  // Start time in milliseconds for each animation key. An entry stays after its animation ends,
  // which keeps the progress at 1 until the key is restarted.
  std::unordered_map<std::string, std::int64_t> animations;
  bool animation_running = false;
  QImage backbuffer;
  std::optional<Cursor> cursor;
  std::uint64_t frames = 0;

  void prepare(Element& e, const std::string& parent_key, std::size_t index,
               const TextStyle& inherited);
  void update_hover();
  void frame(QPainter& painter);
  void request_paint() {
    if (widget) widget->update();
  }
  std::vector<const Element*> focus_path() const;
  void set_focus(const FocusHandle& h, bool keyboard);
  void notify_input_method() {
    if (widget && widget->hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
  }
};

namespace {

Modifiers modifiers_of(Qt::KeyboardModifiers m) {
  Modifiers out;
  out.control = m & Qt::ControlModifier;
  out.alt = m & Qt::AltModifier;
  out.shift = m & Qt::ShiftModifier;
  return out;
}

// Builds key names from the key code rather than the typed text where possible, so Shift+A is "a"
// with a shift modifier and not "A". Returns nullopt for keys with neither a known code nor text,
// such as a lone modifier, and the key press is then ignored.
std::optional<std::string> key_name(int key, const QString& text) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return "enter";
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return "tab";
    case Qt::Key_Space:
      return "space";
    case Qt::Key_Backspace:
      return "backspace";
    case Qt::Key_Delete:
      return "delete";
    case Qt::Key_Escape:
      return "escape";
    case Qt::Key_Left:
      return "left";
    case Qt::Key_Right:
      return "right";
    case Qt::Key_Up:
      return "up";
    case Qt::Key_Down:
      return "down";
    case Qt::Key_Home:
      return "home";
    case Qt::Key_End:
      return "end";
    case Qt::Key_PageUp:
      return "pageup";
    case Qt::Key_PageDown:
      return "pagedown";
    case Qt::Key_Insert:
      return "insert";
    default:
      break;
  }
  // The function key codes are consecutive, so F5 gives an offset of 4 and the name "f5".
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return "f" + std::to_string(key - Qt::Key_F1 + 1);
  if (key >= Qt::Key_A && key <= Qt::Key_Z)
    return std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9)
    return std::string(1, static_cast<char>('0' + (key - Qt::Key_0)));
  // Covers the remaining ASCII keys, mainly punctuation. Anything beyond that range falls through
  // to the text the key produced.
  if (key > 0 && key < 0x7f) return std::string(1, static_cast<char>(std::tolower(key)));
  if (!text.isEmpty()) return text.toLower().toStdString();
  return std::nullopt;
}

MouseButton button_of(Qt::MouseButton b) {
  if (b == Qt::RightButton) return MouseButton::Right;
  if (b == Qt::MiddleButton) return MouseButton::Middle;
  return MouseButton::Left;
}

// The widget behind a window. It converts Qt events to the toolkit's own event types and holds
// little state itself beyond what is needed to count clicks. It keeps a reference to Impl, so it
// must be destroyed before Impl is.
class Canvas final : public QWidget {
 public:
  explicit Canvas(Window::Impl& impl) : impl_(impl) {
    setAttribute(Qt::WA_InputMethodEnabled, true);
    // Tells Qt not to erase the background before painting, which obliges paintEvent to fill the
    // whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt sends move events only while a button is held, and hovering would not
    // work.
    setMouseTracking(true);
    // Stores the window's address on the widget as an integer. This reads impl_.self, so that
    // pointer must be set before the canvas is constructed.
    setProperty(detail::kWindowProperty,
                QVariant::fromValue(reinterpret_cast<quintptr>(impl_.self)));
    detail::install_accessibility();
  }

 protected:
  // Refusing Qt's own focus traversal makes Tab and Shift+Tab arrive in keyPressEvent, where
  // listeners and the keymap can handle them.
  bool focusNextPrevChild(bool) override { return false; }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), impl_.self->dark() ? Qt::black : Qt::white);
    impl_.frame(p);
  }

  void keyPressEvent(QKeyEvent* e) override {
    auto name = key_name(e->key(), e->text());
    if (!name) return;
    KeyDownEvent ev;
    ev.keystroke.key = *name;
    ev.keystroke.modifiers = modifiers_of(e->modifiers());
    // Qt reports Shift+Tab as a separate key. Its name is "tab" as well, so the shift flag is what
    // tells the two directions apart.
    if (e->key() == Qt::Key_Backtab) ev.keystroke.modifiers.shift = true;
    ev.is_repeat = e->isAutoRepeat();
    // Printable by code point: a character outside the Basic Multilingual Plane
    // arrives as two surrogate units, neither printable alone.
    QString t = e->text();
    QList<uint> points = t.toUcs4();
    bool printable = !points.isEmpty() && std::all_of(points.begin(), points.end(),
                                                      [](uint c) { return QChar::isPrint(c); });
    // With Control held the press is only a keystroke and carries no text, so a shortcut does not
    // also insert a character. Alt does not suppress the text.
    if (printable && !ev.keystroke.modifiers.control) ev.text = t.toStdString();
    impl_.mods = ev.keystroke.modifiers;
    impl_.self->dispatch_key_down(std::move(ev));
  }

  void keyReleaseEvent(QKeyEvent* e) override { impl_.mods = modifiers_of(e->modifiers()); }

  void mousePressEvent(QMouseEvent* e) override {
    QPointF p = e->position();
    auto now = static_cast<std::int64_t>(e->timestamp());
    Point pos{static_cast<float>(p.x()), static_cast<float>(p.y())};
    int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    // A press continues a series when it is close in time and within 5 pixels of the previous
    // press on both axes. With an interval of 400 ms, presses on one spot at 1000, 1300 and 1600
    // count 1, 2 and 3, and one at 2100 starts again at 1.
    if (now - last_down_ < interval && std::abs(pos.x - last_pos_.x) < 5 &&
        std::abs(pos.y - last_pos_.y) < 5)
      ++count_;
    else
      count_ = 1;
    last_down_ = now;
    last_pos_ = pos;
    impl_.self->dispatch_mouse_down(
        {pos, button_of(e->button()), count_, modifiers_of(e->modifiers())});
  }

  // Qt delivers the second press of a double click as this event instead of a normal press.
  // Passing it on lets the count reach 2 and the press reach the listeners.
  void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }

  void mouseReleaseEvent(QMouseEvent* e) override {
    QPointF p = e->position();
    impl_.self->dispatch_mouse_up({{static_cast<float>(p.x()), static_cast<float>(p.y())},
                                   button_of(e->button()),
                                   count_,
                                   modifiers_of(e->modifiers())});
  }

  void mouseMoveEvent(QMouseEvent* e) override {
    QPointF p = e->position();
    MouseMoveEvent ev;
    ev.position = {static_cast<float>(p.x()), static_cast<float>(p.y())};
    if (e->buttons() & Qt::LeftButton) ev.pressed = MouseButton::Left;
    ev.modifiers = modifiers_of(e->modifiers());
    impl_.self->dispatch_mouse_move(ev);
  }

  void leaveEvent(QEvent*) override { impl_.self->dispatch_mouse_exit(); }

  void wheelEvent(QWheelEvent* e) override {
    QPointF p = e->position();
    QPoint pixels = e->pixelDelta();
    // Touchpads may report exact pixels, which are used as they are. Otherwise the angle is
    // converted at 48 pixels per wheel notch of 120 units, so a half notch of 60 gives 24 pixels.
    QPointF delta = pixels.isNull() ? QPointF(e->angleDelta()) / 120.0 * 48.0 : QPointF(pixels);
    // The sign is flipped because Qt reports scrolling down as negative while scroll offsets grow
    // downwards. One notch down is -120, becomes -48 pixels and is dispatched as +48.
    impl_.self->dispatch_scroll_wheel(
        {{static_cast<float>(p.x()), static_cast<float>(p.y())},
         {static_cast<float>(-delta.x()), static_cast<float>(-delta.y())}});
  }

  // Applies one input method event in a fixed order: committed text or a deletion first, then the
  // new composition text. The composition then sits after what was just committed. An event that
  // carries neither may still move the selection.
  void inputMethodEvent(QInputMethodEvent* e) override {
    InputHandler* h = impl_.self->input_handler();
    if (!h || !h->accepts_text_input()) {
      e->ignore();
      return;
    }
    std::optional<Utf16Range> range;
    if (e->replacementLength() > 0) {
      auto sel = h->selected_range();
      // The second member of the selection marks it as reversed, with the cursor at its start
      // rather than its end.
      std::uint32_t cursor = sel ? (sel->second ? sel->first.start : sel->first.end) : 0;
      // The replacement is given relative to the cursor. With the cursor at 5, a start of -2 and a
      // length of 2, the range is 3 to 5. Signed 64-bit arithmetic lets a negative result be seen
      // and clamped to 0 instead of wrapping round.
      std::int64_t start = static_cast<std::int64_t>(cursor) + e->replacementStart();
      if (start < 0) start = 0;
      range = Utf16Range{static_cast<std::uint32_t>(start),
                         static_cast<std::uint32_t>(start + e->replacementLength())};
    }
    QString commit = e->commitString(), preedit = e->preeditString();
    // The last case is a cancelled composition: no commit and no composition text while marked
    // text still exists. Replacing with the empty commit string then removes the marked text.
    if (!commit.isEmpty() || range || (preedit.isEmpty() && h->marked_range()))
      h->replace_text(range, commit.toStdString());
    if (!preedit.isEmpty()) {
      std::optional<Utf16Range> sel;
      for (const auto& a : e->attributes())
        if (a.type == QInputMethodEvent::Cursor)
          sel =
              Utf16Range{static_cast<std::uint32_t>(a.start), static_cast<std::uint32_t>(a.start)};
      h->replace_and_mark_text(std::nullopt, preedit.toStdString(), sel);
    } else if (commit.isEmpty() && !range) {
      // Reached only when the event changed no text. The length may be negative for a selection
      // made backwards, so a start of 7 with a length of -3 is ordered into 4 to 7.
      for (const auto& a : e->attributes())
        if (a.type == QInputMethodEvent::Selection)
          h->set_selected_range(
              {static_cast<std::uint32_t>(std::min(a.start, a.start + a.length)),
               static_cast<std::uint32_t>(std::max(a.start, a.start + a.length))});
    }
    e->accept();
    // The cursor and surrounding text may have changed, so the input method is asked to query them
    // again.
    impl_.notify_input_method();
  }

  // Answers the input method from the current input handler. Without a handler each case yields a
  // neutral value, and for password fields the text, selection and positions are withheld while
  // the enabled state and cursor rectangle are still reported.
  QVariant inputMethodQuery(Qt::InputMethodQuery q) const override {
    InputHandler* h = impl_.self->input_handler();
    bool accepts = h && h->accepts_text_input();
    bool secret = h && h->purpose() == InputPurpose::Password;
    switch (q) {
      case Qt::ImEnabled:
        return accepts;
      case Qt::ImHints:
        return static_cast<int>(secret ? (Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                          Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase)
                                       : Qt::ImhNone);
      case Qt::ImCursorRectangle: {
        if (!h) return QRectF();
        auto sel = h->selected_range();
        std::uint32_t c = sel ? (sel->second ? sel->first.start : sel->first.end) : 0;
        // An empty range at the cursor asks for the caret's place. The caret may have no width, so
        // at least one pixel is reported.
        auto b = h->bounds_for_range({c, c});
        return b ? QRectF(b->x, b->y, std::max(1.0f, b->width), b->height) : QRectF();
      }
      case Qt::ImSurroundingText: {
        // Secrets never reach the input method.
        if (!h || secret) return QString();
        // The text is taken from offset 0, so the cursor and anchor positions reported below can
        // be used as indexes into it directly.
        auto t = h->text_for_range({0, h->text_length()});
        return t ? detail::qstring(t->first) : QString();
      }
      case Qt::ImCurrentSelection: {
        if (!h || secret) return QString();
        auto sel = h->selected_range();
        if (!sel) return QString();
        auto t = h->text_for_range(sel->first);
        return t ? detail::qstring(t->first) : QString();
      }
      case Qt::ImCursorPosition:
      case Qt::ImAnchorPosition: {
        if (!h || secret) return 0;
        auto sel = h->selected_range();
        if (!sel) return 0;
        bool cursor = q == Qt::ImCursorPosition;
        // The cursor is at the start of a reversed selection and at the end of a forward one, and
        // the anchor is at the other side. For 3 to 8, forward gives cursor 8 and anchor 3, and
        // reversed gives cursor 3 and anchor 8.
        bool at_start = sel->second ? cursor : !cursor;
        return static_cast<int>(at_start ? sel->first.start : sel->first.end);
      }
      default:
        return QWidget::inputMethodQuery(q);
    }
  }

  void resizeEvent(QResizeEvent*) override {
    impl_.dirty = true;
    // The loop runs over a copy because an observer may register another one, which could
    // reallocate the original vector during the iteration. The other observer loops do the same.
    for (auto& fn : std::vector(impl_.bounds_obs)) fn(*impl_.self);
  }
  void moveEvent(QMoveEvent*) override {
    for (auto& fn : std::vector(impl_.bounds_obs)) fn(*impl_.self);
  }
  void showEvent(QShowEvent*) override {
    for (auto& fn : std::vector(impl_.visibility_obs)) fn(*impl_.self);
  }
  void hideEvent(QHideEvent*) override {
    for (auto& fn : std::vector(impl_.visibility_obs)) fn(*impl_.self);
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange)
      for (auto& fn : std::vector(impl_.active_obs)) fn(*impl_.self);
    if (e->type() == QEvent::WindowStateChange)
      for (auto& fn : std::vector(impl_.bounds_obs)) fn(*impl_.self);
    // The system palette decides whether the window is dark when it follows the system appearance,
    // so the tree has to be rendered again with the new colours.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange) {
      impl_.dirty = true;
      for (auto& fn : std::vector(impl_.appearance_obs)) fn(*impl_.self);
    }
    QWidget::changeEvent(e);
  }
  void closeEvent(QCloseEvent* e) override {
    // A callback that returns false keeps the window open. Without a callback the close goes
    // ahead.
    if (impl_.close_requested && !impl_.close_requested(*impl_.self))
      e->ignore();
    else
      e->accept();
  }

 private:
  Window::Impl& impl_;
  // Far enough in the past that the first press begins a new series.
  std::int64_t last_down_ = -100000;
  Point last_pos_;
  int count_ = 0;
};

}  // namespace

// ---- frame ---------------------------------------------------------------

void Window::Impl::prepare(Element& e, const std::string& parent_key, std::size_t index,
                           const TextStyle& inherited) {
  // The key is the path from the root, with the id where there is one and the child index
  // otherwise. An unnamed root is "/0", its child with the id "save" is "/0/#save", and an unnamed
  // third child is "/0/2". State kept under a key therefore follows an unnamed element only as
  // long as its position stays the same.
  auto& fr = e.frame();
  fr.key = parent_key;
  fr.key += '/';
  if (e.get_id().empty())
    fr.key += std::to_string(index);
  else
    fr.key += "#" + e.get_id();
  fr.focus = e.focus_handle();
  // A handle set by the element itself takes precedence. Otherwise one is found or created, and
  // its tab settings are applied again on each pass because the element may have changed them.
  if (!fr.focus.valid() && e.implicit_tab_index()) {
    auto& h = implicit_focus[e.get_id().empty() ? fr.key : e.get_id()];
    if (!h.valid()) h = FocusHandle::create();
    h.tab_index(*e.implicit_tab_index()).tab_stop(e.implicit_tab_stop());
    fr.focus = h;
  }
  // Starts again from the plain style on each pass. The overlays below modify this copy, so
  // running prepare twice in a frame does not stack them.
  fr.effective = e.get_style();
  bool scrolls =
      fr.effective.overflow_x == Overflow::Scroll || fr.effective.overflow_y == Overflow::Scroll;
  // Scroll handles are looked up by key, so an element that is rebuilt with the same key finds the
  // entry used before and its scroll position can carry over.
  if (scrolls && !e.scroll_handle()) e.track_scroll(implicit_scroll[fr.key]);
  // Overlays are applied in the order hover, active, keyboard focus, so a later one wins where
  // they set the same property.
  if (e.hover_overlay() && hovered.count(fr.key)) e.hover_overlay()(fr.effective);
  if (e.active_overlay() && pressed.count(fr.key)) e.active_overlay()(fr.effective);
  if (e.focus_visible_overlay() && focus_visible && fr.focus.valid() && fr.focus == focused)
    e.focus_visible_overlay()(fr.effective);
  if (e.custom()) e.custom()->request_layout(fr.effective, *self);
  // Merged after the overlays, so a text colour set by a hover overlay is also inherited by the
  // children.
  fr.text = merge_text(inherited, fr.effective.text);
  fr.hovered = hovered.count(fr.key) > 0;
  auto& kids = e.mutable_children();
  for (std::size_t i = 0; i < kids.size(); ++i) prepare(kids[i], fr.key, i, fr.text);
}

// Works out the hovered keys and the cursor shape from the last known mouse position and the
// bounds of the last layout. When the pointer is outside, both become empty.
void Window::Impl::update_hover() {
  std::unordered_set<std::string> now;
  std::optional<Cursor> cur;
  if (root && mouse_inside) {
    std::vector<const Element*> path;
    if (hit_path(*root, mouse, path)) {
      for (const Element* e : path) {
        now.insert(e->frame().key);
        // The path runs from the root inwards, so the deepest element that names a cursor decides
        // the shape.
        if (e->frame().effective.cursor) cur = e->frame().effective.cursor;
      }
    }
  }
  hovered = std::move(now);
  if (cur != cursor) {
    cursor = cur;
    if (widget) {
      Qt::CursorShape shape = Qt::ArrowCursor;
      if (cur == Cursor::PointingHand) shape = Qt::PointingHandCursor;
      if (cur == Cursor::IBeam) shape = Qt::IBeamCursor;
      widget->setCursor(shape);
    }
  }
}

// Draws one frame, on screen or into an image. The stages depend on each other: keys and styles
// come before layout, hover needs the placed bounds, and prepaint callbacks receive the final
// bounds before anything is painted.
void Window::Impl::frame(QPainter& painter) {
  if (dirty || !root) {
    // Cleared before render runs, so a refresh requested during rendering is kept for the next
    // frame. The animation flag is cleared here too, since render sets it again through
    // animation().
    dirty = false;
    animation_running = false;
    root = render(*self);
  }
  Size sz = self->size();
  prepare(*root, "", 0, TextStyle{});
  detail::layout_tree(*root, sz, *self);
  detail::place_tree_in(*root, *self);
  // Layout may have moved elements under a resting pointer. If that changes the hovered set,
  // styling and layout run once more so that hover overlays show in this same frame. They are not
  // repeated further, so a hover style that moves its element away from the pointer cannot loop.
  auto before = hovered;
  update_hover();
  if (before != hovered) {
    prepare(*root, "", 0, TextStyle{});
    detail::layout_tree(*root, sz, *self);
    detail::place_tree_in(*root, *self);
  }
  visit(*root, [&](const Element& e) {
    if (e.listeners() && e.listeners()->prepaint) {
      // The callback is copied before the call, so the running function does not depend on the
      // element that stores it.
      auto fn = e.listeners()->prepaint;
      fn(e.frame().bounds, *self);
    }
    if (e.custom()) e.custom()->prepaint(e.frame().bounds, e.frame().text, *self);
  });
  // Drops the handler of the previous frame, so an element that is no longer painted cannot keep
  // receiving text. A focused text element has to register itself again during painting.
  input.reset();
  input_focus = {};
  detail::paint_tree(*root, painter, *self);
  ++frames;
  if (animation_running && widget) {
    // Schedules the next frame about 16 ms later, roughly 60 frames a second. The widget is the
    // timer's context, so the callback does not run once the widget is destroyed.
    QTimer::singleShot(16, widget.get(), [this] {
      dirty = true;
      request_paint();
    });
  }
}

// Returns the elements from the root to the focused one. If nothing is focused, or the focused
// element is not in the current tree, it returns the root alone, so key listeners and actions
// there still work. The pointers refer to the current tree only.
std::vector<const Element*> Window::Impl::focus_path() const {
  std::vector<const Element*> path;
  if (!root) return path;
  if (focused.valid() &&
      path_to(
          *root, [&](const Element& e) { return e.frame().focus == focused; }, path))
    return path;
  path.clear();
  path.push_back(&*root);
  return path;
}

// Updates whether the focus is shown as coming from the keyboard even if the handle stays the
// same, but repaints and notifies only on a real change. Observers run after the new handle is
// stored, so they already see it.
void Window::Impl::set_focus(const FocusHandle& h, bool keyboard) {
  focus_visible = keyboard;
  if (h == focused) return;
  focused = h;
  dirty = true;
  request_paint();
  for (auto& fn : std::vector(focus_obs)) fn(*self);
  notify_input_method();
  if (widget) detail::announce_focus(*self, widget.get());
}

// ---- window --------------------------------------------------------------

Window::Window(WindowOptions options, RenderFn render) : impl_(std::make_unique<Impl>()) {
  assert_ui_thread("Window::Window");
  // Set before the canvas is created, because the canvas constructor reads it.
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->render = std::move(render);
  auto canvas = std::make_unique<Canvas>(*impl_);
  const auto& o = impl_->options;
  canvas->setWindowTitle(detail::qstring(o.title));
  canvas->setMinimumSize(static_cast<int>(o.min_size.width), static_cast<int>(o.min_size.height));
  // The primary screen is used when no display was asked for or the requested one is not
  // connected.
  QScreen* screen = QGuiApplication::primaryScreen();
  if (o.display_id) {
    for (QScreen* s : QGuiApplication::screens()) {
      // The id is the serial number, or the screen name when there is none. display_id() builds it
      // in the same way, so a value it returned can be passed back here.
      QString id = s->serialNumber().isEmpty() ? s->name() : s->serialNumber();
      if (id.toStdString() == *o.display_id) screen = s;
    }
  }
  // Explicit bounds override the display choice, because the screen is used only for centring a
  // window of default size.
  if (o.bounds) {
    canvas->setGeometry(static_cast<int>(o.bounds->x), static_cast<int>(o.bounds->y),
                        static_cast<int>(o.bounds->width), static_cast<int>(o.bounds->height));
  } else {
    QSize size(static_cast<int>(o.default_size.width), static_cast<int>(o.default_size.height));
    canvas->resize(size);
    if (screen) {
      QRect avail = screen->availableGeometry();
      // For an available area of 1920 by 1040 at the origin and a window of 800 by 600, the centre
      // is 959, 519 and the window is placed at 559, 219.
      canvas->move(avail.center() - QPoint(size.width() / 2, size.height() / 2));
    }
  }
  if (!o.app_id.empty()) canvas->setProperty("_corvane_app_id", detail::qstring(o.app_id));
  // Stored before the window is shown, because show and paint events lead back to methods such as
  // size() that read this pointer.
  impl_->widget = std::move(canvas);
  if (o.show) {
    if (o.mode == WindowMode::Maximized)
      impl_->widget->showMaximized();
    else if (o.mode == WindowMode::Fullscreen)
      impl_->widget->showFullScreen();
    else
      impl_->widget->show();
  }
}

Window::~Window() {
  lifetime_.end();
  // The widget goes first, while everything its last events touch still
  // exists; observers are dropped so none runs during the teardown.
  impl_->bounds_obs.clear();
  impl_->active_obs.clear();
  impl_->visibility_obs.clear();
  impl_->appearance_obs.clear();
  impl_->focus_obs.clear();
  impl_->close_requested = nullptr;
  // Left to Impl's own destruction, the members declared after the widget would go before it,
  // since members are destroyed in reverse order.
  impl_->widget.reset();
}

QWidget* Window::widget() const {
  return impl_->widget.get();
}

std::uint64_t Window::frame_number() const {
  return impl_->frames;
}

void Window::refresh() {
  assert_ui_thread("Window::refresh");
  impl_->dirty = true;
  impl_->request_paint();
}

bool Window::needs_render() const {
  return impl_->dirty;
}

// Runs a full frame into an image rather than on screen, so it also works while the window is
// hidden. The event dispatchers use it to obtain a tree with valid bounds before the first paint.
void Window::draw_frame() {
  assert_ui_thread("Window::draw_frame");
  Size sz = size();
  // An image with a zero side would be null and could not be painted on, so each side is at least
  // one pixel.
  QSize qs(std::max(1, static_cast<int>(std::ceil(sz.width))),
           std::max(1, static_cast<int>(std::ceil(sz.height))));
  if (impl_->backbuffer.size() != qs)
    impl_->backbuffer = QImage(qs, QImage::Format_ARGB32_Premultiplied);
  impl_->backbuffer.fill(dark() ? Qt::black : Qt::white);
  QPainter p(&impl_->backbuffer);
  impl_->frame(p);
}

std::expected<void, std::string> Window::render_png(const std::string& path) {
  draw_frame();
  if (!impl_->backbuffer.save(detail::qstring(path), "PNG"))
    return std::unexpected("Could not write the window image to " + path + ".");
  return {};
}

// Null until the first frame. A later render replaces the contents of the tree, so pointers into
// it should not be kept.
const Element* Window::root() const {
  return impl_->root ? &*impl_->root : nullptr;
}

const Element* Window::find(std::string_view id) const {
  return impl_->root ? impl_->root->find(id) : nullptr;
}

// Keeps the current visibility setting, so moving focus from code while the user works with the
// keyboard still shows the focus, and after a mouse press it does not.
void Window::focus(const FocusHandle& handle) {
  assert_ui_thread("Window::focus");
  impl_->set_focus(handle, impl_->focus_visible);
}

void Window::blur() {
  impl_->set_focus({}, false);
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

// Lists the tab stops in the order in which Tab visits them. A handle shared by several elements
// appears once, at its first place in the tree, and a negative tab index takes an element out of
// the order.
std::vector<FocusHandle> Window::tab_order() const {
  std::vector<FocusHandle> out;
  if (!impl_->root) return out;
  std::unordered_set<std::uint64_t> seen;
  visit(*impl_->root, [&](const Element& e) {
    const auto& h = e.frame().focus;
    if (!h.valid() || !h.is_tab_stop() || h.get_tab_index() < 0 ||
        e.frame().effective.display == Display::None)
      return;
    if (seen.insert(h.id()).second) out.push_back(h);
  });
  // The stable sort keeps tree order among equal indexes. Elements A, B and C with indexes 1, 0
  // and 0 come out as B, C, A.
  std::stable_sort(out.begin(), out.end(), [](const FocusHandle& a, const FocusHandle& b) {
    return a.get_tab_index() < b.get_tab_index();
  });
  return out;
}

// An element that is focused but has no id gives an empty string, while nullopt means that no
// element in the tree has the focus.
std::optional<std::string> Window::focused_element_id() const {
  if (!impl_->root || !impl_->focused.valid()) return std::nullopt;
  std::optional<std::string> id;
  visit(*impl_->root, [&](const Element& e) {
    if (!id && e.frame().focus == impl_->focused) id = e.get_id();
  });
  return id;
}

// Uses the same map as prepare, so the handle can be requested before the element has been
// rendered. The element receives it later if it has this id, is focusable by default and has no
// handle of its own.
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
  // If the current focus is not in the order, stepping forward begins at the first entry and
  // stepping back at the last.
  if (it == order.end())
    next = step > 0 ? 0 : order.size() - 1;
  else
    next = (static_cast<std::size_t>(it - order.begin()) + order.size() + step) % order.size();
  impl.set_focus(order[next], true);
}

void Window::focus_next() {
  move_focus(*this, *impl_, 1);
}
void Window::focus_previous() {
  move_focus(*this, *impl_, -1);
}

// Offers the action to the focused element first and then to its ancestors, and stops at the first
// handler with that name. A false result lets the key dispatcher try the next matching action.
bool Window::dispatch_action(std::string_view name) {
  assert_ui_thread("Window::dispatch_action");
  auto path = impl_->focus_path();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Listeners* l = (*it)->listeners();
    if (!l) continue;
    for (const auto& [n, fn] : l->actions) {
      if (n == name) {
        auto copy = fn;
        copy(*this);
        return true;
      }
    }
  }
  return false;
}

// A key passes through three stages: listeners from the focused element outwards, then the keymap,
// then text input. Stopping propagation ends all of them, while a handled action ends only what
// follows it.
void Window::dispatch_key_down(KeyDownEvent ev) {
  assert_ui_thread("Window::dispatch_key_down");
  if (!impl_->root) draw_frame();
  auto path = impl_->focus_path();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Listeners* l = (*it)->listeners();
    if (l && l->key_down) {
      auto fn = l->key_down;
      fn(ev, *this);
      if (ev.propagation_stopped) return;
    }
  }
  // Using Tab counts as keyboard navigation even if no action is bound to it, so the focus becomes
  // visible.
  if (ev.keystroke.key == "tab") impl_->focus_visible = true;
  // Contexts are collected from the root to the focused element, and elements without one are left
  // out.
  std::vector<std::string> contexts;
  for (const Element* e : path)
    if (!e->get_key_context().empty()) contexts.push_back(e->get_key_context());
  if (App* app = App::current()) {
    for (const auto& action : app->keymap().match(ev.keystroke, contexts)) {
      if (dispatch_action(action)) {
        if (ev.keystroke.key == "tab" || ev.keystroke.key == "enter" || ev.keystroke.key == "space")
          impl_->focus_visible = true;
        return;
      }
    }
  }
  // Preventing the default blocks only the text insertion. The keymap has already been tried by
  // this point.
  if (ev.default_prevented || ev.text.empty()) return;
  if (InputHandler* h = input_handler(); h && h->accepts_text_input()) {
    h->replace_text(std::nullopt, ev.text);
    impl_->notify_input_method();
  }
}

void Window::dispatch_mouse_down(const MouseDownEvent& e) {
  assert_ui_thread("Window::dispatch_mouse_down");
  if (!impl_->root) draw_frame();
  impl_->mouse = e.position;
  impl_->mouse_inside = true;
  impl_->mods = e.modifiers;
  impl_->pressed_button = e.button;
  std::vector<const Element*> path;
  hit_path(*impl_->root, e.position, path);
  std::unordered_set<const Element*> on_path(path.begin(), path.end());
  impl_->down_path.clear();
  impl_->pressed.clear();
  for (const Element* el : path) {
    // Keys are stored rather than pointers, because the tree may be rendered again between the
    // press and the release.
    impl_->down_path.push_back(el->frame().key);
    if (e.button == MouseButton::Left) impl_->pressed.insert(el->frame().key);
  }
  // Outside listeners first, then focus, then the listeners under the pointer.
  std::vector<std::function<void(const MouseDownEvent&, Window&)>> outside;
  visit(*impl_->root, [&](const Element& el) {
    if (el.listeners() && el.listeners()->mouse_down_out && !on_path.count(&el))
      outside.push_back(el.listeners()->mouse_down_out);
  });
  for (auto& fn : outside) fn(e, *this);
  if (e.button == MouseButton::Left) {
    impl_->focus_visible = false;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      // The search ends at the deepest element with a focus handle, even if it is disabled.
      // Pressing a disabled control therefore leaves the focus where it was and does not pass it
      // to an ancestor.
      if ((*it)->frame().focus.valid()) {
        // Disabled controls do not take focus.
        if (!(*it)->get_accessibility().disabled) impl_->set_focus((*it)->frame().focus, false);
        break;
      }
    }
  }
  // The callbacks are gathered as copies before the first one runs, so each of them is called
  // regardless of what an earlier one changes.
  std::vector<std::function<void(const MouseDownEvent&, Window&)>> inside;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    if ((*it)->listeners() && (*it)->listeners()->mouse_down)
      inside.push_back((*it)->listeners()->mouse_down);
  for (auto& fn : inside) fn(e, *this);
  impl_->dirty = true;
  impl_->request_paint();
}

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
  // A click needs a left press and release on the same element, and the deepest one that qualifies
  // receives it alone. Pressing on a button's label and releasing on its icon clicks the button,
  // because it was on both paths.
  std::function<void(const ClickEvent&, Window&)> click;
  if (e.button == MouseButton::Left) {
    std::unordered_set<std::string> down(impl_->down_path.begin(), impl_->down_path.end());
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const Listeners* l = (*it)->listeners();
      if (l && l->click && down.count((*it)->frame().key)) {
        click = l->click;
        break;
      }
    }
  }
  // The press state is cleared before the callbacks run, so they see the button as already
  // released. All mouse-up listeners run before the click.
  impl_->pressed.clear();
  impl_->down_path.clear();
  impl_->pressed_button.reset();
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
  std::vector<const Element*> path;
  hit_path(*impl_->root, e.position, path);
  std::vector<std::function<void(const MouseMoveEvent&, Window&)>> calls;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    if ((*it)->listeners() && (*it)->listeners()->mouse_move)
      calls.push_back((*it)->listeners()->mouse_move);
  for (auto& fn : calls) fn(e, *this);
  auto before = impl_->hovered;
  impl_->update_hover();
  // The tree is not marked dirty here. Moving the pointer repaints only when the hovered set
  // changed or a listener ran, and render is not called unless a listener asks for it.
  if (before != impl_->hovered || !calls.empty()) impl_->request_paint();
}

// The last position is kept for mouse_position(). Clearing the inside flag is what empties the
// hovered set and resets the cursor.
void Window::dispatch_mouse_exit() {
  impl_->mouse_inside = false;
  impl_->update_hover();
  impl_->request_paint();
}

void Window::dispatch_scroll_wheel(const ScrollWheelEvent& e) {
  if (!impl_->root) draw_frame();
  std::vector<const Element*> path;
  hit_path(*impl_->root, e.position, path);
  // Goes from the deepest element outwards and stops at the first one whose scroll offset actually
  // changes. Wheel listeners met on the way are called but do not stop the search.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Element& el = **it;
    if (el.listeners() && el.listeners()->scroll_wheel) {
      auto fn = el.listeners()->scroll_wheel;
      fn(e, *this);
    }
    if (el.scroll_handle()) {
      auto& s = el.scroll_handle()->state();
      // The limit is never negative, so content smaller than its viewport stays at 0. With content
      // of 900 and a viewport of 300 the limit is 600, and an offset of 590 plus 48 ends at 600.
      float max_y = std::max(0.0f, s.content.height - s.viewport.height);
      float max_x = std::max(0.0f, s.content.width - s.viewport.width);
      bool vertical = el.frame().effective.overflow_y == Overflow::Scroll;
      bool horizontal = el.frame().effective.overflow_x == Overflow::Scroll;
      Point before = s.offset;
      if (vertical) s.offset.y = std::clamp(s.offset.y + e.delta.y, 0.0f, max_y);
      if (horizontal) s.offset.x = std::clamp(s.offset.x + e.delta.x, 0.0f, max_x);
      // An area that is already at its limit does not move, so the same wheel event goes on to the
      // next scrollable ancestor.
      if (!(before == s.offset)) {
        impl_->request_paint();
        break;
      }
    }
  }
}

void Window::handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler) {
  assert_ui_thread("Window::handle_input");
  // A handler whose element is not focused is ignored, so text elements can all offer themselves
  // during painting and only the focused one is kept.
  if (!is_focused(handle)) return;
  impl_->input_focus = handle;
  impl_->input = std::move(handler);
}

// Compares the focus again because it may have moved since the handler was registered. Until the
// next paint the result is then null, and typed text does not reach the element that lost the
// focus.
InputHandler* Window::input_handler() const {
  if (!impl_->input || !impl_->input_focus.valid() || !(impl_->input_focus == impl_->focused))
    return nullptr;
  return impl_->input.get();
}

// ---- accessibility -------------------------------------------------------

namespace {

void collect_access(const Element& e, Window& w, std::vector<AccessNode>& out) {
  const auto& a = e.get_accessibility();
  if (e.frame().effective.display == Display::None) return;
  // An element without a role adds no node of its own. Its children are attached to the nearest
  // ancestor that has one, which keeps layout containers out of the accessibility tree.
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
  // The callbacks hold a reference to the window and their own copy of the handler. They may
  // outlive the element tree but must not be called after the window is destroyed.
  if (a.on_click) n.click = [fn = a.on_click, &w] { fn(w); };
  if (a.on_set_value) n.set_value = [fn = a.on_set_value, &w](std::string_view v) { fn(v, w); };
  if (n.focusable) n.focus = [h = e.frame().focus, &w] { w.focus(h); };
  for (const auto& c : e.get_children()) collect_access(c, w, n.children);
  out.push_back(std::move(n));
}

}  // namespace

const AccessNode* AccessNode::find(std::string_view wanted) const {
  if (id == wanted) return this;
  for (const auto& c : children)
    if (const AccessNode* f = c.find(wanted)) return f;
  return nullptr;
}

// The returned root is a plain container that stands for no element. It has no children before the
// first frame.
AccessNode Window::accessibility_tree() const {
  AccessNode root;
  if (impl_->root) collect_access(*impl_->root, *impl_->self, root.children);
  return root;
}

bool Window::accessibility_click(std::string_view id) {
  const Element* e = find(id);
  if (!e || !e->get_accessibility().on_click) return false;
  // Copied first because the handler may cause the tree, and with it the stored function, to be
  // replaced while it runs.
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

// ---- geometry, appearance, platform window -------------------------------

Size Window::size() const {
  QSize s = impl_->widget->size();
  return {static_cast<float>(s.width()), static_cast<float>(s.height())};
}

void Window::resize(Size size) {
  impl_->widget->resize(static_cast<int>(size.width), static_cast<int>(size.height));
  refresh();
}

Bounds Window::bounds() const {
  QRect g = impl_->widget->geometry();
  return {static_cast<float>(g.x()), static_cast<float>(g.y()), static_cast<float>(g.width()),
          static_cast<float>(g.height())};
}

float Window::scale_factor() const {
  return static_cast<float>(impl_->widget->devicePixelRatioF());
}
Point Window::mouse_position() const {
  return impl_->mouse;
}
Modifiers Window::modifiers() const {
  return impl_->mods;
}

void Window::set_appearance(Appearance appearance) {
  if (impl_->appearance == appearance) return;
  impl_->appearance = appearance;
  refresh();
  for (auto& fn : std::vector(impl_->appearance_obs)) fn(*this);
}

Appearance Window::appearance() const {
  return impl_->appearance;
}

bool Window::system_dark() const {
  // Lightness runs from 0 to 255, so a window background in the darker half counts as a dark
  // system theme.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool Window::dark() const {
  switch (impl_->appearance) {
    case Appearance::Light:
      return false;
    case Appearance::Dark:
      return true;
    case Appearance::System:
      return system_dark();
  }
  return false;
}

void Window::set_title(const std::string& title) {
  impl_->widget->setWindowTitle(detail::qstring(title));
}
std::string Window::title() const {
  return impl_->widget->windowTitle().toStdString();
}
void Window::set_min_size(Size size) {
  impl_->widget->setMinimumSize(static_cast<int>(size.width), static_cast<int>(size.height));
}
void Window::show() {
  impl_->widget->show();
}
void Window::hide() {
  impl_->widget->hide();
}
void Window::close() {
  impl_->widget->close();
}
bool Window::visible() const {
  return impl_->widget->isVisible();
}
bool Window::active() const {
  return impl_->widget->isActiveWindow();
}
void Window::activate() {
  impl_->widget->raise();
  impl_->widget->activateWindow();
}

WindowMode Window::mode() const {
  auto s = impl_->widget->windowState();
  // A window can carry both state flags at once, so full screen is tested first and wins.
  if (s & Qt::WindowFullScreen) return WindowMode::Fullscreen;
  if (s & Qt::WindowMaximized) return WindowMode::Maximized;
  return WindowMode::Windowed;
}

void Window::set_mode(WindowMode mode) {
  switch (mode) {
    case WindowMode::Windowed:
      impl_->widget->showNormal();
      break;
    case WindowMode::Maximized:
      impl_->widget->showMaximized();
      break;
    case WindowMode::Fullscreen:
      impl_->widget->showFullScreen();
      break;
  }
}

std::optional<std::string> Window::display_id() const {
  QScreen* s = impl_->widget->screen();
  if (!s) return std::nullopt;
  QString id = s->serialNumber().isEmpty() ? s->name() : s->serialNumber();
  return id.toStdString();
}

void Window::start_window_move() {
  // There is no window handle until the native window has been created, and the request is then
  // dropped.
  if (QWindow* w = impl_->widget->windowHandle()) w->startSystemMove();
}

void Window::titlebar_double_click() {
  // A full-screen window is not maximized, so it changes to maximized here rather than to
  // windowed.
  set_mode(mode() == WindowMode::Maximized ? WindowMode::Windowed : WindowMode::Maximized);
}

void Window::on_bounds_changed(std::function<void(Window&)> fn) {
  impl_->bounds_obs.push_back(std::move(fn));
}
void Window::on_active_changed(std::function<void(Window&)> fn) {
  impl_->active_obs.push_back(std::move(fn));
}
void Window::on_visibility_changed(std::function<void(Window&)> fn) {
  impl_->visibility_obs.push_back(std::move(fn));
}
void Window::on_appearance_changed(std::function<void(Window&)> fn) {
  impl_->appearance_obs.push_back(std::move(fn));
}
void Window::on_focus_changed(std::function<void(Window&)> fn) {
  impl_->focus_obs.push_back(std::move(fn));
}
// Holds a single callback, so a second call replaces the first. The observer functions above add
// to a list instead.
void Window::on_close_requested(std::function<bool(Window&)> fn) {
  impl_->close_requested = std::move(fn);
}

// Returns the progress from 0 to 1 and starts the clock on the first call with a key. With a
// duration of 200 ms and a start at 1000, a call at 1050 returns 0.25. Without an application,
// with reduced motion or with a duration of zero or less it reports a finished animation, which
// also avoids a division by zero.
float Window::animation(const std::string& key, int duration_ms) {
  App* app = App::current();
  if (!app || app->reduce_motion() || duration_ms <= 0) return 1.0f;
  auto now = app->now_ms();
  auto [it, fresh] = impl_->animations.try_emplace(key, now);
  float p = std::clamp(static_cast<float>(now - it->second) / static_cast<float>(duration_ms), 0.0f,
                       1.0f);
  // Asks frame for another render. Since frame clears the flag just before rendering, an
  // unfinished animation continues only if render calls this again each time.
  if (p < 1.0f) impl_->animation_running = true;
  return p;
}

void Window::restart_animation(const std::string& key) {
  // With the start time gone, the next call to animation for this key begins again at 0.
  impl_->animations.erase(key);
  refresh();
}

}  // namespace corvane::ui
