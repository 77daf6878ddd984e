// The Qt adapter: the widget that shows a window, turning the toolkit's key,
// mouse, wheel, input-method and window events into the window's own.

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "platform/ui/accessible.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {

namespace {

Modifiers modifiers_of(Qt::KeyboardModifiers m) {
  Modifiers out;
  out.control = m & Qt::ControlModifier;
  out.alt = m & Qt::AltModifier;
  out.shift = m & Qt::ShiftModifier;
  return out;
}

// Tries the named keys first, then ranges of key codes, then the text the key typed. Nothing comes
// back for a key with neither a name nor text, such as Shift pressed alone, and keyPressEvent then
// dispatches nothing.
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
  // Qt numbers the function keys in a row, so Key_F5 lies 4 past Key_F1 and gives "f5".
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return "f" + std::to_string(key - Qt::Key_F1 + 1);
  // Named by key code and not by text, so Shift+A is still "a", with the shift told only by the
  // modifiers.
  if (key >= Qt::Key_A && key <= Qt::Key_Z)
    return std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9)
    return std::string(1, static_cast<char>('0' + (key - Qt::Key_0)));
  // For the rest of ASCII, Qt's key code is the character itself: Key_Slash is 0x2f and gives "/".
  if (key > 0 && key < 0x7f) return std::string(1, static_cast<char>(std::tolower(key)));
  if (!text.isEmpty()) return text.toLower().toStdString();
  return std::nullopt;
}

MouseButton button_of(Qt::MouseButton b) {
  if (b == Qt::RightButton) return MouseButton::Right;
  if (b == Qt::MiddleButton) return MouseButton::Middle;
  return MouseButton::Left;
}

// Holds no window state beyond what click counting needs: each handler converts its event and
// passes it to the Window, or runs the observers kept in `impl_`. It refers to that Impl without
// owning it, so the Impl must outlive the widget.
class Canvas final : public QWidget {
 public:
  explicit Canvas(Window::Impl& impl) : impl_(impl) {
    setAttribute(Qt::WA_InputMethodEnabled, true);
    // Qt no longer clears the widget before a paint, so paintEvent has to cover the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt reports moves only while a button is held, and hovering would go
    // unseen.
    setMouseTracking(true);
    setProperty(detail::kWindowProperty,
                QVariant::fromValue(reinterpret_cast<quintptr>(impl_.self)));
    detail::install_accessibility();
  }

 protected:
  // Refusing the focus move makes Qt pass Tab and Shift+Tab on to keyPressEvent, where they become
  // ordinary keystrokes.
  bool focusNextPrevChild(bool) override { return false; }

  void paintEvent(QPaintEvent*) override {
    {
      // The inner scope ends the painter before the backdrop is kept and the observers run.
      QPainter p(this);
      p.fillRect(rect(), impl_.self->dark() ? Qt::black : Qt::white);
      impl_.frame(p);
    }
    impl_.keep_backdrop();
    // Iterates over a copy, here and in the other handlers, so an observer may add or remove
    // observers without invalidating the loop.
    for (auto& fn : std::vector(impl_.painted_obs)) fn(*impl_.self);
  }

  void keyPressEvent(QKeyEvent* e) override {
    auto name = key_name(e->key(), e->text());
    if (!name) return;
    KeyDownEvent ev;
    ev.keystroke.key = *name;
    ev.keystroke.modifiers = modifiers_of(e->modifiers());
    // key_name gives "tab" for Backtab too; the shift flag is what tells the two apart.
    if (e->key() == Qt::Key_Backtab) ev.keystroke.modifiers.shift = true;
    ev.is_repeat = e->isAutoRepeat();
    // Printable by code point: a character outside the Basic Multilingual Plane
    // arrives as two surrogate units, neither printable alone.
    QString t = e->text();
    QList<uint> points = t.toUcs4();
    // all_of is true of an empty list, hence the separate test for a key that typed nothing.
    bool printable = !points.isEmpty() && std::all_of(points.begin(), points.end(),
                                                      [](uint c) { return QChar::isPrint(c); });
    // With Control held the keystroke carries no text, so a shortcut is not also typed.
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
    // Each press is compared with the one before it, not with the first of the series. With an
    // interval of 400 ms, presses on one spot at 1000, 1300 and 1600 count 1, 2 and 3; one at 2100
    // starts again at 1.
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

  // Qt sends this in place of the second press of a double click; without it that press would be
  // neither counted nor dispatched.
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
    // Devices that report pixels are taken at their word. Otherwise a wheel notch, 120 units of
    // angle, scrolls 48 pixels: half a notch (60) gives 24.
    QPointF delta = pixels.isNull() ? QPointF(e->angleDelta()) / 120.0 * 48.0 : QPointF(pixels);
    // The sign is turned: a notch towards the user arrives as -120 and is dispatched as +48.
    impl_.self->dispatch_scroll_wheel(
        {{static_cast<float>(p.x()), static_cast<float>(p.y())},
         {static_cast<float>(-delta.x()), static_cast<float>(-delta.y())}});
  }

  void inputMethodEvent(QInputMethodEvent* e) override {
    detail::deliver_input_method_event(impl_, e);
  }

  QVariant inputMethodQuery(Qt::InputMethodQuery q) const override {
    if (auto answer = detail::query_input_method(impl_, q)) return *answer;
    return QWidget::inputMethodQuery(q);
  }

  void resizeEvent(QResizeEvent*) override {
    impl_.dirty = true;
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
    // Maximising, minimising or restoring is reported to the bounds observers, as a move or resize
    // is.
    if (e->type() == QEvent::WindowStateChange)
      for (auto& fn : std::vector(impl_.bounds_obs)) fn(*impl_.self);
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange) {
      impl_.dirty = true;
      for (auto& fn : std::vector(impl_.appearance_obs)) fn(*impl_.self);
    }
    QWidget::changeEvent(e);
  }
  // The window closes unless a close_requested handler is set and answers false.
  void closeEvent(QCloseEvent* e) override {
    if (impl_.close_requested && !impl_.close_requested(*impl_.self))
      e->ignore();
    else
      e->accept();
  }

 private:
  Window::Impl& impl_;
  // Far enough in the past that the first press never counts as a repeat.
  std::int64_t last_down_ = -100000;
  Point last_pos_;
  int count_ = 0;
};

}  // namespace

namespace detail {

std::unique_ptr<QWidget> make_canvas(Window::Impl& impl) {
  return std::make_unique<Canvas>(impl);
}

}  // namespace detail
}  // namespace corvane::ui
