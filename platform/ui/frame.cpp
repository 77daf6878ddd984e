// The frame pipeline: render the tree when it is dirty, resolve each
// element's style and keys, lay out, place, update hover, pre-paint and paint.

#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "platform/ui/app.hpp"
#include "platform/ui/layout.hpp"
#include "platform/ui/paint_tree.hpp"
#include "platform/ui/to_qt.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {
namespace detail {

// Starts from the parent's resolved style and replaces only the fields that own sets, so an unset
// field inherits. With a parent of size 14 and an own style that sets just the weight, the result
// keeps size 14 and takes the new weight.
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

// Fills path from e down to the deepest element under p. Children are tried before e's own bounds,
// last sibling first, so a later sibling wins an overlap and a child that sticks out of its parent
// can still be hit within its own clip. An undisplayed element rules out its whole subtree. When
// nothing is hit, path is left as it came in.
bool hit_path(const Element& e, Point p, std::vector<const Element*>& path) {
  if (e.frame().effective.display == Display::None) return false;
  path.push_back(&e);
  const auto& kids = e.get_children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it)
    if (hit_path(*it, p, path)) return true;
  if (e.frame().bounds.contains(p) && e.frame().clip.contains(p)) return true;
  path.pop_back();
  return false;
}

// Finds the first match in pre-order and leaves the chain from e to it in path. Unlike hit_path,
// it also goes into elements that are not displayed.
bool path_to(const Element& e, const std::function<bool(const Element&)>& pred,
             std::vector<const Element*>& path) {
  path.push_back(&e);
  if (pred(e)) return true;
  for (const auto& c : e.get_children())
    if (path_to(c, pred, path)) return true;
  path.pop_back();
  return false;
}

void visit(const Element& e, const std::function<void(const Element&)>& fn) {
  fn(e);
  for (const auto& c : e.get_children()) visit(c, fn);
}

}  // namespace detail

using detail::hit_path;
using detail::merge_text;
using detail::visit;

// ---- frame ---------------------------------------------------------------

namespace {

std::size_t count_elements(const Element& e) {
  std::size_t n = 1;
  for (const auto& c : e.get_children()) n += count_elements(c);
  return n;
}

}  // namespace

void Window::Impl::prepare_tree() {
  // Frames are kept from one frame to the next, so their strings and styles
  // reuse what they hold; every element of the tree gets its own.
  std::size_t n = count_elements(*root);
  // Elements keep pointers to these entries, so the store is sized for the whole tree before
  // prepare hands out the first one. It grows but does not shrink, and next_frame relies on the
  // count matching the elements that prepare walks.
  if (layout_frames.size() < n) layout_frames.resize(n);
  next_frame = 0;
  prepare(*root, "", 0, TextStyle{});
}

void Window::Impl::prepare(Element& e, const std::string& parent_key, std::size_t index,
                           const TextStyle& inherited) {
  Element::Frame& fr = layout_frames[next_frame++];
  e.attach_frame(&fr);
  // The entry may have served a different element in the frame before, so its old geometry must
  // go.
  fr.local = {};
  fr.bounds = {};
  fr.clip = Element::Frame{}.clip;
  fr.content = {};
  // Keys are paths: a root without an id is "/0", its child with the id "save" is "/0/#save", and
  // that child's third child without an id is "/0/#save/2". An id keeps the key stable when the
  // element changes place among its siblings.
  fr.key.assign(parent_key);
  fr.key += '/';
  if (e.get_id().empty()) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    fr.key.append(digits, end);
  } else {
    fr.key += '#';
    fr.key += e.get_id();
  }
  fr.focus = e.focus_handle();
  // The tree is rebuilt by each render, so the handle lives in the window's map and is found again
  // under the id, or the key where there is no id. That lets focus outlast a render.
  if (!fr.focus.valid() && e.implicit_tab_index()) {
    auto& h = implicit_focus[e.get_id().empty() ? fr.key : e.get_id()];
    if (!h.valid()) h = FocusHandle::create();
    h.tab_index(*e.implicit_tab_index()).tab_stop(e.implicit_tab_stop());
    fr.focus = h;
  }
  // The overlays below change this copy and not the element's own style, so preparing the same
  // tree again starts clean. They run in the order hover, pressed, focus, and a later one wins
  // where two set the same field.
  fr.effective = e.get_style();
  bool scrolls =
      fr.effective.overflow_x == Overflow::Scroll || fr.effective.overflow_y == Overflow::Scroll;
  // Stored by key, so the element with this key in the next tree gets the same scroll handle.
  if (scrolls && !e.scroll_handle()) e.track_scroll(implicit_scroll[fr.key]);
  fr.hovered = !hovered.empty() && hovered.count(fr.key) > 0;
  if (e.hover_overlay() && fr.hovered) e.hover_overlay()(fr.effective);
  if (e.active_overlay() && !pressed.empty() && pressed.count(fr.key))
    e.active_overlay()(fr.effective);
  if (e.focus_visible_overlay() && focus_visible && fr.focus.valid() && fr.focus == focused)
    e.focus_visible_overlay()(fr.effective);
  // Runs before the text styles are merged, so text settings made here also reach the children.
  if (e.custom()) e.custom()->request_layout(fr.effective, *self);
  fr.text = merge_text(inherited, fr.effective.text);
  auto& kids = e.mutable_children();
  for (std::size_t i = 0; i < kids.size(); ++i) prepare(kids[i], fr.key, i, fr.text);
}

// Tests the mouse against the bounds of the last layout, so the tree must be placed first. The
// whole path counts as hovered, the ancestors included, and the new set changes the look only when
// prepare runs again.
void Window::Impl::update_hover() {
  std::unordered_set<std::string> now;
  std::optional<Cursor> cur;
  if (root && mouse_inside) {
    std::vector<const Element*> path;
    if (hit_path(*root, mouse, path)) {
      for (const Element* e : path) {
        now.insert(e->frame().key);
        // The path runs from the root inwards, so the innermost element that sets a cursor
        // decides.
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

void Window::Impl::lay_out() {
  prepare_tree();
  detail::layout_tree(*root, self->size(), *self);
  detail::place_tree_in(*root, *self);
  // Once the element the focus went to is laid out (it may be new in this tree).
  if (std::exchange(reveal_focus, false)) detail::reveal_focused(*root, *self);
}

void Window::Impl::render_if_dirty() {
  if (!dirty && root) return;
  // Both flags are cleared before rendering, so a refresh asked for during the render is kept and
  // not wiped.
  dirty = false;
  animation_running = false;
  root = render(*self);
}

void Window::Impl::frame(QPainter& painter) {
  // A pre-paint that asks to render again, having found the layout moves what is rendered (a
  // pop-up whose opener moved, or left the view), has the tree rendered and laid out again before
  // anything is painted, so the frame shows, and the next key acts on, the tree as it settled. A
  // few passes at most; what is left waits for the next frame.
  for (int pass = 0; pass < 3 && (pass == 0 || dirty); ++pass) {
    render_if_dirty();
    lay_out();
    auto before = hovered;
    update_hover();
    // The hover overlays are applied in prepare, so a changed hover set needs a second layout for
    // its look to show in this frame.
    if (before != hovered) lay_out();
    visit(*root, [&](const Element& e) {
      if (e.listeners() && e.listeners()->prepaint) {
        // The copy keeps the callback alive while it runs, even if it changes the element's
        // listeners.
        auto fn = e.listeners()->prepaint;
        fn(e.frame().bounds, e.frame().clip, *self);
      }
      if (e.custom()) e.custom()->prepaint(e.frame().bounds, e.frame().text, *self);
    });
  }
  // A handler lasts for one frame: one that is not registered again through handle_input during
  // painting is gone afterwards.
  input.reset();
  input_focus = {};
  detail::paint_tree(*root, painter, *self);
  ++frames;
  if (animation_running && widget) {
    // One shot per frame, about 60 a second. The widget is the timer's context, so destroying it
    // cancels the callback, which would otherwise use a dead window.
    QTimer::singleShot(16, widget.get(), [this] {
      dirty = true;
      request_paint();
    });
  }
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

void Window::draw_frame() {
  assert_ui_thread("Window::draw_frame");
  Size sz = size();
  // Fractions round up and each side is at least one pixel: 100.2 gives 101 and 0 gives 1. A
  // zero-sized image would be null and could not be painted on.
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

// The pointer, like those found below it, is good only until the next render replaces the tree.
const Element* Window::root() const {
  return impl_->root ? &*impl_->root : nullptr;
}

const Element* Window::find(std::string_view id) const {
  return impl_->root ? impl_->root->find(id) : nullptr;
}

}  // namespace corvane::ui
