/*
 * Turns test calls into Qt mouse, wheel, key and input-method events and sends them straight to
 * the window's widget. Input calls draw a frame first, so the event meets a tree that is laid out
 * and has its input handler registered, and draw again afterwards, so that later reads see the
 * result. Queries draw as needed and then read from the window's current tree. Presses share one
 * running clock, which decides whether they look like separate clicks or one multi-click.
 */
#include "platform/ui/headless.hpp"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWidget>

#include "platform/ui/layout.hpp"
#include "platform/ui/paint_tree.hpp"
#include "platform/ui/to_qt.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {
namespace {

// Event time stamps: far apart for separate clicks, close for multi-clicks.
std::uint64_t g_event_time = 1000000;

// The function modifier has no counterpart here and is dropped.
Qt::KeyboardModifiers qt_modifiers(const Modifiers& m) {
  Qt::KeyboardModifiers out;
  if (m.control) out |= Qt::ControlModifier;
  if (m.alt) out |= Qt::AltModifier;
  if (m.shift) out |= Qt::ShiftModifier;
  return out;
}

// sendEvent delivers at once and does not take ownership, so callers can pass events from the
// stack and the handlers have run when it returns.
void send(QWidget* w, QEvent* e) {
  QCoreApplication::sendEvent(w, e);
}

}  // namespace

App& headless_app() {
  // Qt keeps using argc and argv for as long as the application lives, so they are static too.
  static int argc = 1;
  static char name[] = "corvane-tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: tearing the toolkit down during static destruction crashes.
  static App* app = new App(argc, argv);
  return *app;
}

// Renders only when needed, then lays out once, without the hover update, pre-paint and repeated
// passes of a full frame. The dirty flag is cleared before the render so that a request made
// during it survives.
void Headless::layout() {
  auto& impl = window_.impl();
  if (impl.dirty || !impl.root) {
    impl.dirty = false;
    impl.root = impl.render(window_);
  }
  impl.lay_out();
}

void Headless::paint() {
  auto& impl = window_.impl();
  // Painting alone needs a placed tree and an image to paint on; without either, a full frame
  // makes both. Otherwise the tree is painted as last laid out, even if the window is dirty.
  if (!impl.root || impl.backbuffer.isNull()) {
    frame();
    return;
  }
  impl.backbuffer.fill(window_.dark() ? Qt::black : Qt::white);
  QPainter painter(&impl.backbuffer);
  detail::paint_tree(*impl.root, painter, window_);
}

const QImage& Headless::picture() const {
  return window_.impl().backbuffer;
}

// Draws only when there is no tree yet or a render is due. The element belongs to the current
// tree, so don't hold the pointer across a call that may render.
const Element* Headless::find(std::string_view id) {
  if (!window_.root() || window_.needs_render()) frame();
  return window_.find(id);
}

std::optional<Bounds> Headless::bounds(std::string_view id) {
  const Element* e = find(id);
  if (!e) return std::nullopt;
  return e->frame().bounds;
}

std::optional<AccessNode> Headless::node(std::string_view id) {
  frame();
  AccessNode tree = window_.accessibility_tree();
  const AccessNode* n = tree.find(id);
  if (!n) return std::nullopt;
  // The node is copied out because the tree it points into ends with this function.
  return *n;
}

std::optional<Style> Headless::style(std::string_view id) {
  // Draws even when the window is not dirty, because hover, pressed and focus looks are resolved
  // while a frame is prepared.
  frame();
  const Element* e = window_.find(id);
  if (!e) return std::nullopt;
  return e->frame().effective;
}

std::optional<std::string> Headless::focused_id() {
  frame();
  return window_.focused_element_id();
}

// Clicks the middle of the bounds: x 10 and width 80 give 50. Whatever lies on top there receives
// the click, so true means only that the element was found.
bool Headless::click(std::string_view id, Modifiers modifiers) {
  auto b = bounds(id);
  if (!b) return false;
  click_at(b->center(), 1, modifiers);
  return true;
}

void Headless::click_at(Point p, int click_count, Modifiers modifiers) {
  frame();
  QWidget* w = window_.widget();
  QPointF pos(p.x, p.y);
  // The stamps are in milliseconds. From 1000000, a double click presses at 1100010 and 1100020,
  // and the next call's first press comes at 1200030, too late to join it.
  g_event_time += 100000;
  for (int i = 0; i < click_count; ++i) {
    g_event_time += 10;
    QMouseEvent down(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos), Qt::LeftButton,
                     Qt::LeftButton, qt_modifiers(modifiers));
    down.setTimestamp(g_event_time);
    send(w, &down);
    // Qt reports the buttons still held after the event, so a release names the left button but
    // lists none as down.
    QMouseEvent up(QEvent::MouseButtonRelease, pos, w->mapToGlobal(pos), Qt::LeftButton,
                   Qt::NoButton, qt_modifiers(modifiers));
    up.setTimestamp(g_event_time);
    send(w, &up);
  }
  frame();
}

void Headless::mouse_down(Point p, Modifiers modifiers) {
  frame();
  QWidget* w = window_.widget();
  QPointF pos(p.x, p.y);
  g_event_time += 100000;
  QMouseEvent down(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos), Qt::LeftButton,
                   Qt::LeftButton, qt_modifiers(modifiers));
  down.setTimestamp(g_event_time);
  send(w, &down);
  frame();
}

// A move is caused by no button, so the held one appears only in the button state; that is what
// makes it a drag.
void Headless::mouse_move(Point p, bool left_pressed) {
  frame();
  QWidget* w = window_.widget();
  QPointF pos(p.x, p.y);
  QMouseEvent move(QEvent::MouseMove, pos, w->mapToGlobal(pos), Qt::NoButton,
                   left_pressed ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  send(w, &move);
  frame();
}

void Headless::mouse_up(Point p) {
  frame();
  QWidget* w = window_.widget();
  QPointF pos(p.x, p.y);
  QMouseEvent up(QEvent::MouseButtonRelease, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                 Qt::NoModifier);
  up.setTimestamp(g_event_time);
  send(w, &up);
  frame();
}

std::size_t Headless::window_moves() {
  return window_.impl().moves_asked;
}

void Headless::hover(std::string_view id) {
  if (auto b = bounds(id)) mouse_move(b->center());
}

void Headless::scroll(Point p, Point delta) {
  frame();
  QWidget* w = window_.widget();
  QPointF pos(p.x, p.y);
  // Qt's wheel deltas run opposite to the scroll offset, hence the minus signs. The second value
  // is the angle, where 120 is one wheel notch, taken here as 48 pixels: a delta of 96 sends -96
  // pixels and an angle of -240.
  QWheelEvent ev(
      pos, w->mapToGlobal(pos), QPoint(static_cast<int>(-delta.x), static_cast<int>(-delta.y)),
      QPoint(static_cast<int>(-delta.x * 120 / 48), static_cast<int>(-delta.y * 120 / 48)),
      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  send(w, &ev);
  frame();
}

void Headless::press(std::string_view keystroke) {
  frame();
  auto ks = Keystroke::parse(keystroke);
  // A keystroke that does not parse sends nothing and reports nothing.
  if (!ks) return;
  const std::string& k = ks->key;
  int key = Qt::Key_unknown;
  QString text;
  static const std::vector<std::pair<std::string_view, int>> named = {
      {"enter", Qt::Key_Return},        {"tab", Qt::Key_Tab},           {"space", Qt::Key_Space},
      {"backspace", Qt::Key_Backspace}, {"delete", Qt::Key_Delete},     {"escape", Qt::Key_Escape},
      {"left", Qt::Key_Left},           {"right", Qt::Key_Right},       {"up", Qt::Key_Up},
      {"down", Qt::Key_Down},           {"home", Qt::Key_Home},         {"end", Qt::Key_End},
      {"pageup", Qt::Key_PageUp},       {"pagedown", Qt::Key_PageDown}, {"insert", Qt::Key_Insert}};
  for (const auto& [n, q] : named)
    if (k == n) key = q;
  // The parser lets through no other names that start with "f" and are longer than one character
  // than f1 to f12, so the rest is a number: "f5" gives Key_F1 + 5 - 1, which is Key_F5.
  if (k.size() > 1 && k[0] == 'f' && key == Qt::Key_unknown)
    key = Qt::Key_F1 + std::stoi(k.substr(1)) - 1;
  // Qt reports Shift+Tab as a key of its own.
  if (k == "tab" && ks->modifiers.shift) key = Qt::Key_Backtab;
  if (k == "space") text = " ";
  if (k == "enter") text = "\r";
  if (k.size() == 1) {
    char c = k[0];
    if (c >= 'a' && c <= 'z') {
      // Qt numbers the letter keys in a row, so 'c' is Key_A + 2. The parser has lower-cased the
      // letter, so Shift alone decides the case of the text.
      key = Qt::Key_A + (c - 'a');
      text = QString(QChar(ks->modifiers.shift ? c - 'a' + 'A' : c));
    } else if (c >= '0' && c <= '9') {
      key = Qt::Key_0 + (c - '0');
      text = QString(QChar(c));
    } else {
      // Qt's codes for ASCII punctuation equal the character codes.
      key = c;
      text = QString(QChar(c));
    }
  }
  // With Control held the key is a shortcut and must not carry text to type.
  if (ks->modifiers.control) text.clear();
  QKeyEvent ev(QEvent::KeyPress, key, qt_modifiers(ks->modifiers), text);
  send(window_.widget(), &ev);
  QKeyEvent rel(QEvent::KeyRelease, key, qt_modifiers(ks->modifiers), text);
  send(window_.widget(), &rel);
  frame();
}

void Headless::type(std::string_view text) {
  QString all = detail::qstring(text);
  // Goes by code point, so a character outside the 16-bit range stays one key press. "aB" sends
  // Key_A with "a", then Key_B with Shift and "B". A character beyond ASCII keeps the unknown key
  // and travels in the text alone.
  for (char32_t cp : all.toUcs4()) {
    frame();
    QString ch = QString::fromUcs4(&cp, 1);
    int key = Qt::Key_unknown;
    Qt::KeyboardModifiers mods;
    if (cp >= 'a' && cp <= 'z') key = Qt::Key_A + static_cast<int>(cp - 'a');
    if (cp >= 'A' && cp <= 'Z') {
      key = Qt::Key_A + static_cast<int>(cp - 'A');
      mods |= Qt::ShiftModifier;
    }
    if (cp >= '0' && cp <= '9') key = Qt::Key_0 + static_cast<int>(cp - '0');
    if (cp == ' ') key = Qt::Key_Space;
    if (key == Qt::Key_unknown && cp < 0x7f) key = static_cast<int>(cp);
    QKeyEvent ev(QEvent::KeyPress, key, mods, ch);
    send(window_.widget(), &ev);
  }
  frame();
}

void Headless::compose(std::string_view preedit, int cursor) {
  frame();
  QList<QInputMethodEvent::Attribute> attrs;
  // A length of 1 makes the cursor visible; 0 would hide it.
  attrs.append(QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, cursor, 1, QVariant()));
  QInputMethodEvent ev(detail::qstring(preedit), attrs);
  send(window_.widget(), &ev);
  frame();
}

void Headless::commit(std::string_view text) {
  frame();
  // The preedit is left empty, so the event ends a running composition as it commits.
  QInputMethodEvent ev;
  ev.setCommitString(detail::qstring(text));
  send(window_.widget(), &ev);
  frame();
}

}  // namespace corvane::ui
