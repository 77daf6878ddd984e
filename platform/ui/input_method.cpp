// The input-method bridge: compositions and commits from the platform's
// input method reach the focused element's InputHandler in UTF-16 ranges,
// and the platform's queries are answered from it. Secrets never reach the
// input method.

#include <QInputMethodEvent>
#include <QRectF>

#include <algorithm>

#include "platform/ui/app.hpp"
#include "platform/ui/to_qt.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {
namespace detail {

// Applies an event in the order Qt defines: first the replacement and commit, then the new preedit
// text. Without a handler that takes text the event is ignored and nothing changes.
void deliver_input_method_event(Window::Impl& impl, QInputMethodEvent* e) {
  InputHandler* h = impl.self->input_handler();
  if (!h || !h->accepts_text_input()) {
    e->ignore();
    return;
  }
  std::optional<Utf16Range> range;
  if (e->replacementLength() > 0) {
    auto sel = h->selected_range();
    // The flag beside the range tells that the selection is reversed, which puts the cursor at its
    // start. The replacement is relative to the cursor: cursor 5, start -3 and length 3 give the
    // range 2 to 5. The sum is signed because the offset may be negative.
    std::uint32_t cursor = sel ? (sel->second ? sel->first.start : sel->first.end) : 0;
    std::int64_t start = static_cast<std::int64_t>(cursor) + e->replacementStart();
    if (start < 0) start = 0;
    range = Utf16Range{static_cast<std::uint32_t>(start),
                       static_cast<std::uint32_t>(start + e->replacementLength())};
  }
  QString commit = e->commitString(), preedit = e->preeditString();
  // An event with neither commit nor preedit while text is still marked means the composition was
  // cancelled, so the handler gets an empty replacement.
  if (!commit.isEmpty() || range || (preedit.isEmpty() && h->marked_range()))
    h->replace_text(range, commit.toStdString());
  if (!preedit.isEmpty()) {
    // The cursor inside the preedit is passed as an empty range; without a cursor attribute the
    // handler gets none.
    std::optional<Utf16Range> sel;
    for (const auto& a : e->attributes())
      if (a.type == QInputMethodEvent::Cursor)
        sel = Utf16Range{static_cast<std::uint32_t>(a.start), static_cast<std::uint32_t>(a.start)};
    h->replace_and_mark_text(std::nullopt, preedit.toStdString(), sel);
  } else if (commit.isEmpty() && !range) {
    // An event without text may only move the selection. Its length can be negative, so the ends
    // are put in order: start 7 and length -3 select 4 to 7.
    for (const auto& a : e->attributes())
      if (a.type == QInputMethodEvent::Selection)
        h->set_selected_range({static_cast<std::uint32_t>(std::min(a.start, a.start + a.length)),
                               static_cast<std::uint32_t>(std::max(a.start, a.start + a.length))});
  }
  e->accept();
  impl.notify_input_method();
}

// An empty optional means that the query is not handled here, which differs from an empty answer
// such as a null string.
std::optional<QVariant> query_input_method(const Window::Impl& impl, Qt::InputMethodQuery q) {
  InputHandler* h = impl.self->input_handler();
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
      auto b = h->bounds_for_range({c, c});
      // An empty range may have no width, so the rectangle is made at least one pixel wide.
      return b ? QRectF(b->x, b->y, std::max(1.0f, b->width), b->height) : QRectF();
    }
    case Qt::ImSurroundingText: {
      // Secrets never reach the input method.
      if (!h || secret) return QString();
      // The whole text is given, counted from 0, so the cursor and anchor positions below need no
      // shift to match it.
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
      // The cursor is the moving end and the anchor the fixed one. For a selection of 2 to 6 the
      // cursor is 6 and the anchor 2; reversed, they swap.
      bool at_start = sel->second ? cursor : !cursor;
      return static_cast<int>(at_start ? sel->first.start : sel->first.end);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace detail

void Window::handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler) {
  assert_ui_thread("Window::handle_input");
  // Only the focused element may register, so a call with another handle has no effect.
  if (!is_focused(handle)) return;
  impl_->input_focus = handle;
  impl_->input = std::move(handler);
}

InputHandler* Window::input_handler() const {
  // Focus can move between two paints. The old handler is then held back at once, and there is
  // none until the newly focused element registers. The window keeps ownership of the pointer
  // returned.
  if (!impl_->input || !impl_->input_focus.valid() || !(impl_->input_focus == impl_->focused))
    return nullptr;
  return impl_->input.get();
}

}  // namespace corvane::ui
