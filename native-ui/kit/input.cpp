/*
 * Implements a single-line text field: filtering and capping input, cursor and selection movement,
 * undo, mouse selection, input-method composition and painting. Offsets are bytes into the UTF-8
 * text and are converted to UTF-16 units at the input handler's boundary. Typing, pasting,
 * deleting and composing meet in replace_bytes, which filters the new text, records history and
 * resets selection and composition; its callers then notify the window and the listeners.
 * Rendering creates an element whose prepaint shapes and scrolls the line and whose paint stores
 * layout, bounds and scroll back in the field. Mouse hits and input-method queries read that
 * stored geometry, so they need an earlier paint.
 */
#include "native-ui/kit/input.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "native-ui/kit/palette.hpp"
#include "platform/common/unicode.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/paint.hpp"

namespace corvane::input {
namespace {

// Decodes the code point at i and advances i; malformed bytes give -1.
UChar32 next_cp(std::string_view s, std::size_t& i) {
  // U8_NEXT works on a signed 32-bit index, so the offset is copied in and back out. It moves past
  // malformed bytes as well, which is why loops built on this function always end.
  int32_t at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

std::size_t scalar_count(std::string_view s) {
  return common::unicode::scalar_count(s);
}

// Decides which code points a kind accepts. The two masked kinds accept only ASCII, and other code
// depends on it: one byte is then one scalar and one asterisk, so byte offsets into the text also
// fit the masked display. Accepting wider characters there would break painting and
// text_for_range.
bool keeps(TextFieldKind kind, UChar32 c) {
  switch (kind) {
    case TextFieldKind::Email:
      return !common::unicode::is_white_space(static_cast<char32_t>(c)) &&
             !common::unicode::is_control(static_cast<char32_t>(c));
    case TextFieldKind::OneTimeCode:
      return c >= '0' && c <= '9';
    case TextFieldKind::RecoveryCode:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    case TextFieldKind::Feedback:
      return !common::unicode::is_control(static_cast<char32_t>(c));
  }
  return false;
}

// The unit depends on the kind: bounded_replacement counts UTF-16 units for Feedback and Unicode
// scalars for the others.
std::size_t cap_of(TextFieldKind kind) {
  switch (kind) {
    case TextFieldKind::Email:
      return 256;
    case TextFieldKind::OneTimeCode:
      return 6;
    case TextFieldKind::RecoveryCode:
      return 32;
    case TextFieldKind::Feedback:
      return 2000;
  }
  return 0;
}

void append_cp(std::string& out, UChar32 c) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// Start offsets of the extended grapheme clusters, plus the text's length.
std::vector<std::size_t> graphemes_of(std::string_view text) {
  std::vector<std::size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) {
    // Over a UTF-8 UText the iterator reports byte offsets, so its positions can be used directly
    // to slice the string.
    ubrk_setUText(bi, ut, &status);
    for (int32_t p = ubrk_first(bi); p != UBRK_DONE; p = ubrk_next(bi))
      out.push_back(static_cast<std::size_t>(p));
  }
  if (bi) ubrk_close(bi);
  if (ut) utext_close(ut);
  // These two lines guarantee that the result starts with 0 and ends with the text's length even
  // if ICU fails; the whole text then counts as one cluster. Empty text gives just {0}, so callers
  // may rely on at least one entry.
  if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

}  // namespace

std::string_view default_label(TextFieldKind kind) {
  switch (kind) {
    case TextFieldKind::Email:
      return "Email";
    case TextFieldKind::OneTimeCode:
      return "One-time code";
    case TextFieldKind::RecoveryCode:
      return "Recovery code";
    case TextFieldKind::Feedback:
      return "Message to the Corvane Molvend team";
  }
  return "";
}

std::string_view element_id(TextFieldKind kind) {
  switch (kind) {
    case TextFieldKind::Email:
      return "email-field";
    case TextFieldKind::OneTimeCode:
      return "otp-field";
    case TextFieldKind::RecoveryCode:
      return "recovery-code-field";
    case TextFieldKind::Feedback:
      return "feedback-field";
  }
  return "";
}

bool is_masked(TextFieldKind kind) {
  return kind == TextFieldKind::OneTimeCode || kind == TextFieldKind::RecoveryCode;
}

int tab_index(TextFieldKind kind) {
  return kind == TextFieldKind::Feedback ? 80 : 0;
}

std::string clean_insert(TextFieldKind kind, std::string_view inserted) {
  std::string out;
  out.reserve(inserted.size());
  for (std::size_t i = 0; i < inserted.size();) {
    UChar32 c = next_cp(inserted, i);
    // A malformed sequence decodes to a negative value and is dropped here, so the result is valid
    // UTF-8 and later loops over it need no error handling.
    if (c >= 0 && keeps(kind, c)) append_cp(out, c);
  }
  return out;
}

std::size_t utf16_length(std::string_view text) {
  return common::unicode::utf16_length(text);
}

// Replaces start..end with as much of the cleaned insertion as the cap leaves room for; existing
// text is never cut to make space. For a one-time code "1234" with 1..2 replaced by "56789", "1"
// and "34" stay, the budget is 6 - 1 - 2 = 3, and the result is "156734" with inserted {1, 4}.
Replacement bounded_replacement(TextFieldKind kind, std::string_view text, std::size_t start,
                                std::size_t end, std::string_view inserted) {
  // Out-of-range offsets are pulled into the text, and an end before start becomes an empty range
  // at start. The offsets must already lie on code point boundaries, as the text is sliced at
  // them.
  start = std::min(start, text.size());
  end = std::clamp(end, start, text.size());
  std::string cleaned = clean_insert(kind, inserted);
  std::string_view before = text.substr(0, start), after = text.substr(end);
  std::size_t taken = 0;
  if (kind == TextFieldKind::Feedback) {
    // Signed arithmetic matters: if the surrounding text already exceeded the cap, an unsigned
    // budget would wrap to a huge number instead of admitting nothing.
    std::int64_t budget = static_cast<std::int64_t>(cap_of(kind)) -
                          static_cast<std::int64_t>(utf16_length(before)) -
                          static_cast<std::int64_t>(utf16_length(after));
    std::int64_t used = 0;
    for (std::size_t i = 0; i < cleaned.size();) {
      std::size_t at = i;
      UChar32 c = next_cp(cleaned, i);
      // Code points above 0xFFFF take two UTF-16 units. With one unit left, an emoji makes used 2,
      // exceeds the budget and is left out whole rather than split.
      used += c > 0xFFFF ? 2 : 1;
      if (used > budget) {
        i = at;
        break;
      }
      taken = i;
    }
  } else {
    std::int64_t budget = static_cast<std::int64_t>(cap_of(kind)) -
                          static_cast<std::int64_t>(scalar_count(before)) -
                          static_cast<std::int64_t>(scalar_count(after));
    std::int64_t count = 0;
    for (std::size_t i = 0; i < cleaned.size() && count < budget;) {
      next_cp(cleaned, i);
      ++count;
      taken = i;
    }
  }
  Replacement r;
  r.text.reserve(before.size() + taken + after.size());
  r.text.append(before).append(cleaned, 0, taken).append(after);
  r.inserted = {start, start + taken};
  return r;
}

// One letter, digit or underscore makes the whole cluster part of a word, so "e" followed by a
// combining accent still counts.
bool grapheme_is_word(std::string_view grapheme) {
  for (std::size_t i = 0; i < grapheme.size();) {
    UChar32 c = next_cp(grapheme, i);
    if (c < 0) continue;
    auto u = static_cast<char32_t>(c);
    if (c == '_' || common::unicode::is_alphabetic(u) || common::unicode::is_numeric(u))
      return true;
  }
  return false;
}

// ---- the field -----------------------------------------------------------

TextField::TextField(std::string placeholder, TextFieldKind kind, bool dark)
    : kind_(kind),
      text_(std::make_shared<const std::string>()),
      placeholder_(std::make_shared<const std::string>(std::move(placeholder))),
      accessible_label_(std::make_shared<const std::string>(default_label(kind))),
      focus_(ui::FocusHandle::create()),
      dark_(dark) {
  focus_.tab_stop(true).tab_index(tab_index(kind));
}

TextField::~TextField() = default;

void TextField::notify() {
  ui::assert_ui_thread("TextField::notify");
  if (ui::Window* window = window_.get()) window->refresh();
  if (notify_fn_) notify_fn_();
}

// Iterates over a copy, so a callback can add listeners to changed_ without invalidating the loop.
void TextField::emit_changed() {
  for (auto& fn : std::vector(changed_)) fn();
}

// Replaces the content from program code. The value passes the same filter and cap as typed text,
// but the history is wiped, so undo cannot bring back what was there before. Listeners hear of it
// only if the text differs; a mere cursor, selection or composition change just repaints.
void TextField::set_text(std::string_view value) {
  Replacement r = bounded_replacement(kind_, "", 0, 0, value);
  bool changed = r.text != *text_;
  std::size_t end = r.text.size();
  // Has to be worked out before the assignments below overwrite the old selection and composition.
  bool moved =
      !(selected_.start == end && selected_.end == end) || reversed_ || marked_.has_value();
  text_ = std::make_shared<const std::string>(std::move(r.text));
  selected_ = {end, end};
  reversed_ = false;
  marked_.reset();
  clear_history();
  if (changed) {
    scroll_offset_ = 0;
    notify();
    emit_changed();
  } else if (moved) {
    notify();
  }
}

void TextField::clear() {
  text_ = std::make_shared<const std::string>();
  reversed_ = false;
  marked_.reset();
  scroll_offset_ = 0;
  selected_ = {0, 0};
  clear_history();
  notify();
  emit_changed();
}

void TextField::set_disabled(bool flag) {
  if (flag == disabled_) return;
  disabled_ = flag;
  // A disabled field also leaves the tab order, whereas set_read_only keeps it reachable by
  // keyboard.
  focus_.tab_stop(!flag);
  notify();
}

void TextField::set_read_only(bool flag) {
  if (flag == read_only_) return;
  read_only_ = flag;
  notify();
}

void TextField::set_dark(bool flag) {
  if (flag == dark_) return;
  dark_ = flag;
  notify();
}

void TextField::set_placeholder(std::string placeholder) {
  if (placeholder == *placeholder_) return;
  placeholder_ = std::make_shared<const std::string>(std::move(placeholder));
  notify();
}

void TextField::set_accessible_label(std::string label) {
  if (label == *accessible_label_) return;
  accessible_label_ = std::make_shared<const std::string>(std::move(label));
  notify();
}

// Cheap to take, because it shares the text pointer. The string behind text_ is const and each
// edit installs a new one, so stored snapshots keep their content.
EditSnapshot TextField::snapshot() const {
  return {text_, selected_, reversed_};
}

// The common path for edits. It changes state but tells nobody, so the caller must call notify and
// emit_changed afterwards. The returned range covers what was really inserted, which may be
// shorter than the argument after filtering and capping.
ByteRange TextField::replace_bytes(std::size_t start, std::size_t end, std::string_view inserted,
                                   EditKind kind) {
  Replacement r = bounded_replacement(kind_, *text_, start, end, inserted);
  bool changed = r.text != *text_;
  std::size_t cursor = r.inserted.end;
  // Masked fields keep no history, so earlier codes do not linger in undo_.
  bool history = changed && !is_masked(kind_);
  if (history) {
    // Joins an edit to the previous undo step when both have the same kind and nothing moved in
    // between. Typing "a" then "b" at the end: after "a", last_edit_ holds cursor {1, 1} and
    // Insert; "b" arrives with the same selection and kind, so no snapshot is added and one undo
    // removes both. Edits of kind Other always start a step.
    bool merge = last_edit_ && kind != EditKind::Other && kind == last_edit_->kind &&
                 selected_ == last_edit_->selection && reversed_ == last_edit_->reversed;
    if (!merge) {
      // At the limit the oldest step is dropped, so undo reaches back less far but the memory used
      // stays bounded.
      if (undo_.size() >= kHistoryLimit) undo_.pop_front();
      undo_.push_back(snapshot());
    }
    // A new edit makes the undone states unreachable, even when it merges into the previous step.
    redo_.clear();
  }
  text_ = std::make_shared<const std::string>(std::move(r.text));
  selected_ = {cursor, cursor};
  reversed_ = false;
  marked_.reset();
  if (history) last_edit_ = LastEdit{{cursor, cursor}, kind, false};
  return r.inserted;
}

// One asterisk stands for each scalar, so the masked form shows the length but not the content.
std::string TextField::display_text() const {
  if (!is_masked(kind_)) return *text_;
  return std::string(scalar_count(*text_), '*');
}

void TextField::copy() {
  if (is_masked(kind_) || selected_.empty()) return;
  if (auto* app = ui::App::current())
    app->clipboard().write_text(text_->substr(selected_.start, selected_.end - selected_.start));
}

void TextField::clear_history() {
  undo_.clear();
  redo_.clear();
  last_edit_.reset();
}

ui::Utf16Range TextField::range_to_utf16(ByteRange range) const {
  auto units = [&](std::size_t byte) {
    return static_cast<std::uint32_t>(
        utf16_length(std::string_view(*text_).substr(0, std::min(byte, text_->size()))));
  };
  return {units(range.start), units(range.end)};
}

// Accepts the ends in either order. A target inside a surrogate pair falls back to the start of
// that code point, and one past the end gives the text's length. In "é😀", where é takes two bytes,
// unit 2 lies in the middle of the emoji: the count is 1, 1 + 2 exceeds 2, and byte 2 is returned.
ByteRange TextField::range_from_utf16(ui::Utf16Range range) const {
  std::uint32_t a = std::min(range.start, range.end), b = std::max(range.start, range.end);
  auto bytes = [&](std::uint32_t target) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text_->size()) {
      std::size_t at = i;
      UChar32 c = next_cp(*text_, i);
      std::size_t w = c > 0xFFFF ? 2 : 1;
      if (count + w > target) return at;
      count += w;
    }
    return text_->size();
  };
  return {bytes(a), bytes(b)};
}

std::vector<std::size_t> TextField::grapheme_starts() const {
  return graphemes_of(*text_);
}

// Steps by grapheme cluster, so one key press never stops inside a combined character. In "ab"
// from offset 2, the starts are 0, 1, 2 and the result is 1; offset 0 stays at 0. The last entry
// is skipped because it is the text's length, not the start of a cluster.
std::size_t TextField::previous_boundary(std::size_t offset) const {
  auto g = grapheme_starts();
  std::size_t best = 0;
  for (std::size_t i = 0; i + 1 < g.size(); ++i)
    if (g[i] < offset) best = g[i];
  return best;
}

std::size_t TextField::next_boundary(std::size_t offset) const {
  auto g = grapheme_starts();
  for (std::size_t p : g)
    if (p > offset) return p;
  return text_->size();
}

// Walks back from the end, ignoring clusters at or after offset, skips non-word clusters, then
// runs to the start of the word it meets. From offset 9 in "one two  " it passes two spaces and
// returns 4. Without a word before offset it returns 0.
std::size_t TextField::previous_word_start(std::size_t offset) const {
  auto g = grapheme_starts();
  std::string_view t = *text_;
  std::optional<std::size_t> result;
  bool in_word = false;
  for (std::size_t i = g.size() - 1; i-- > 0;) {
    std::size_t s = g[i], e = g[i + 1];
    if (s >= offset) continue;
    bool word = grapheme_is_word(t.substr(s, e - s));
    if (!in_word) {
      if (word) {
        in_word = true;
        result = s;
      }
    } else {
      if (!word) break;
      result = s;
    }
  }
  return result.value_or(0);
}

// Mirror of previous_word_start: from offset 0 in "  one two" it skips the spaces and returns 5,
// the end of "one". If no word follows, it returns the text's length.
std::size_t TextField::next_word_end(std::size_t offset) const {
  auto g = grapheme_starts();
  std::string_view t = *text_;
  std::optional<std::size_t> result;
  bool in_word = false;
  for (std::size_t i = 0; i + 1 < g.size(); ++i) {
    std::size_t s = g[i], e = g[i + 1];
    if (e <= offset) continue;
    bool word = grapheme_is_word(t.substr(s, e - s));
    if (!in_word) {
      if (word) {
        in_word = true;
        result = e;
      }
    } else {
      if (!word) break;
      result = e;
    }
  }
  return result.value_or(text_->size());
}

void TextField::move_to(std::size_t offset) {
  offset = std::min(offset, text_->size());
  selected_ = {offset, offset};
  reversed_ = false;
  // Forgetting the last edit ends the current undo step, so typing after a cursor move is undone
  // separately.
  last_edit_.reset();
  notify();
}

// Moves the free end of the selection and keeps the other as anchor; reversed_ means the free end
// is start. From {2, 5} not reversed, going to 0 gives {2, 0}, which is swapped to {0, 2} with
// reversed_ set. This keeps start <= end, which the slicing elsewhere needs.
void TextField::select_to(std::size_t offset) {
  offset = std::min(offset, text_->size());
  last_edit_.reset();
  if (reversed_)
    selected_.start = offset;
  else
    selected_.end = offset;
  if (selected_.end < selected_.start) {
    std::swap(selected_.start, selected_.end);
    reversed_ = !reversed_;
  }
  notify();
}

void TextField::collapse(std::size_t at) {
  move_to(at);
}

// With a selection, an arrow key only drops it and lands on the given side: for {2, 5}, left goes
// to 2 and right to 5, without a further step.
void TextField::collapse_or_move(std::size_t selected_side, std::size_t to) {
  if (!selected_.empty())
    collapse(selected_side);
  else
    move_to(to);
}

// ---- actions -------------------------------------------------------------

void TextField::left() {
  collapse_or_move(selected_.start, previous_boundary(cursor_offset()));
}

void TextField::right() {
  collapse_or_move(selected_.end, next_boundary(cursor_offset()));
}

void TextField::home() {
  move_to(0);
}
void TextField::end() {
  move_to(text_->size());
}

void TextField::word_left() {
  collapse_or_move(selected_.start, previous_word_start(cursor_offset()));
}

void TextField::word_right() {
  collapse_or_move(selected_.end, next_word_end(cursor_offset()));
}

void TextField::select_left() {
  select_to(previous_boundary(cursor_offset()));
}
void TextField::select_right() {
  select_to(next_boundary(cursor_offset()));
}
void TextField::select_home() {
  select_to(0);
}
void TextField::select_end() {
  select_to(text_->size());
}
void TextField::select_word_left() {
  select_to(previous_word_start(cursor_offset()));
}
void TextField::select_word_right() {
  select_to(next_word_end(cursor_offset()));
}

void TextField::select_all() {
  // Resets the anchor to 0 and clears reversed_, so that select_to extends forward over the whole
  // text.
  move_to(0);
  select_to(text_->size());
}

// A selection takes precedence over the range the caller computed, so each delete key first
// removes what is selected.
void TextField::erase(ByteRange when_unselected, EditKind kind) {
  if (!editable()) return;
  ByteRange r = selected_.empty() ? when_unselected : selected_;
  replace_bytes(r.start, r.end, "", kind);
  notify();
  emit_changed();
}

void TextField::backspace() {
  // Having a kind of its own lets a run of backspaces merge into one undo step, while the word
  // deletions below use Other and are undone one at a time.
  erase({previous_boundary(cursor_offset()), cursor_offset()}, EditKind::Backspace);
}

void TextField::delete_forward() {
  erase({cursor_offset(), next_boundary(cursor_offset())}, EditKind::Delete);
}

void TextField::delete_word_backward() {
  erase({previous_word_start(cursor_offset()), cursor_offset()}, EditKind::Other);
}

void TextField::delete_word_forward() {
  erase({cursor_offset(), next_word_end(cursor_offset())}, EditKind::Other);
}

void TextField::cut() {
  if (!editable() || is_masked(kind_) || selected_.empty()) return;
  // Must come before replace_bytes, which collapses the selection that copy reads.
  copy();
  ByteRange r = marked_ ? *marked_ : selected_;
  replace_bytes(r.start, r.end, "", marked_ ? EditKind::Composition : EditKind::Other);
  notify();
  emit_changed();
}

void TextField::paste() {
  if (!editable()) return;
  auto* app = ui::App::current();
  if (!app) return;
  auto clip = app->clipboard().read_text();
  if (!clip) return;
  // Newlines become spaces before filtering; otherwise they would be dropped as control characters
  // and "a\nb" pasted into a Feedback field would join into "ab".
  std::replace(clip->begin(), clip->end(), '\n', ' ');
  ByteRange r = marked_ ? *marked_ : selected_;
  replace_bytes(r.start, r.end, *clip, EditKind::Other);
  notify();
  emit_changed();
}

void TextField::restore(const EditSnapshot& s) {
  text_ = s.text;
  selected_ = s.selected_range;
  reversed_ = s.selection_reversed;
  // Snapshots do not record composition or scroll, so both are reset; the next prepaint scrolls
  // the cursor back into view.
  marked_.reset();
  scroll_offset_ = 0;
  last_edit_.reset();
  notify();
  emit_changed();
}

void TextField::undo() {
  if (!editable() || is_masked(kind_) || undo_.empty()) return;
  EditSnapshot s = undo_.back();
  undo_.pop_back();
  // The current state is saved before restore overwrites it. Undo and redo each move one entry
  // between the stacks, so neither needs its own check against kHistoryLimit.
  redo_.push_back(snapshot());
  restore(s);
}

void TextField::redo() {
  if (!editable() || is_masked(kind_) || redo_.empty()) return;
  EditSnapshot s = redo_.back();
  redo_.pop_back();
  undo_.push_back(snapshot());
  restore(s);
}

void TextField::submit() {
  if (!editable()) return;
  // Callbacks get a copy, so if one clears the field the next still receives the submitted text.
  std::string copy = *text_;
  for (auto& fn : std::vector(submit_)) fn(copy);
}

bool TextField::run_action(std::string_view name) {
  auto action = text_action_named(name);
  if (!action) return false;
  run(*action);
  return true;
}

// ---- mouse and accessibility ---------------------------------------------

std::size_t TextField::index_for_position(ui::Point p) const {
  if (text_->empty() || !last_bounds_ || !last_layout_) return 0;
  if (p.y < last_bounds_->y) return 0;
  if (p.y > last_bounds_->bottom()) return text_->size();
  return std::min(text_->size(),
                  last_layout_->closest_index_for_x(p.x - last_bounds_->x + scroll_offset_));
}

void TextField::on_mouse_down(ui::Point p, bool shift, ui::Window& window) {
  // Only disabled_ blocks the mouse, so text in a read-only field can still be selected.
  if (disabled_) return;
  is_selecting_ = true;
  window.focus(focus_);
  std::size_t offset = index_for_position(p);
  last_edit_.reset();
  if (shift) {
    select_to(offset);
  } else {
    selected_ = {offset, offset};
    reversed_ = false;
  }
  notify();
}

void TextField::on_mouse_move(ui::Point p) {
  if (!is_selecting_) return;
  select_to(index_for_position(p));
  notify();
}

void TextField::on_mouse_up() {
  is_selecting_ = false;
}

// Used by accessibility clients. Unlike set_text it respects editable() and goes through
// replace_bytes, so in an unmasked field the user can undo it.
void TextField::set_value(std::string_view value) {
  if (!editable()) return;
  replace_bytes(0, text_->size(), value, EditKind::Other);
  notify();
  emit_changed();
}

// ---- input method --------------------------------------------------------

class TextField::Input final : public ui::InputHandler {
 public:
  // The window keeps the handler past the field's frame; it answers nothing once the field is gone.
  explicit Input(ui::WeakRef<TextField> field) : field_(std::move(field)) {}

  std::optional<std::pair<std::string, ui::Utf16Range>> text_for_range(
      ui::Utf16Range range) override {
    TextField* f = field_.get();
    if (!f) return std::nullopt;
    ByteRange b = f->range_from_utf16(range);
    // A masked field hands out its asterisks, never the code.
    std::string source = is_masked(f->kind_) ? f->display_text() : *f->text_;
    // The byte range was computed on the real text but slices the asterisks; this fits because
    // masked text is ASCII. The range sent back is the one actually used, after clamping and
    // rounding.
    return std::pair{source.substr(b.start, b.end - b.start), f->range_to_utf16(b)};
  }
  std::optional<std::pair<ui::Utf16Range, bool>> selected_range() override {
    TextField* f = field_.get();
    if (!f) return std::nullopt;
    return std::pair{f->range_to_utf16(f->selected_), f->reversed_};
  }
  std::optional<ui::Utf16Range> marked_range() override {
    TextField* f = field_.get();
    if (!f || !f->marked_) return std::nullopt;
    return f->range_to_utf16(*f->marked_);
  }
  std::uint32_t text_length() override {
    TextField* f = field_.get();
    return f ? static_cast<std::uint32_t>(utf16_length(*f->text_)) : 0;
  }
  void unmark_text() override {
    TextField* f = field_.get();
    if (!f || !f->marked_) return;
    f->marked_.reset();
    f->last_edit_.reset();
    f->notify();
  }
  void replace_text(std::optional<ui::Utf16Range> range, std::string_view text) override {
    if (TextField* f = field_.get()) f->insert_from_input(range, text);
  }
  // Handles a composition in progress: the new text replaces an explicit range, else the current
  // composition, else the selection, and is then marked itself. Since selected counts UTF-16 units
  // from the start of the inserted text, it is converted against that piece alone.
  void replace_and_mark_text(std::optional<ui::Utf16Range> range, std::string_view text,
                             std::optional<ui::Utf16Range> selected) override {
    TextField* f = field_.get();
    if (!f || !f->editable()) return;
    ByteRange r = range ? f->range_from_utf16(*range) : f->marked_ ? *f->marked_ : f->selected_;
    ByteRange inserted = f->replace_bytes(r.start, r.end, text, EditKind::Composition);
    ByteRange sel{inserted.end, inserted.end};
    if (selected) {
      std::string_view piece =
          std::string_view(*f->text_).substr(inserted.start, inserted.end - inserted.start);
      auto to_byte = [&](std::uint32_t units) {
        std::size_t count = 0, i = 0;
        while (i < piece.size()) {
          std::size_t at = i;
          UChar32 c = next_cp(piece, i);
          std::size_t w = c > 0xFFFF ? 2 : 1;
          if (count + w > units) return inserted.start + at;
          count += w;
        }
        // Reached when the requested position lies past the piece, for example because the cap cut
        // the insertion short.
        return inserted.end;
      };
      std::uint32_t a = std::min(selected->start, selected->end),
                    b = std::max(selected->start, selected->end);
      sel = {to_byte(a), to_byte(b)};
    }
    // Set after replace_bytes, which has put the cursor at the end and cleared marked_.
    f->selected_ = sel;
    f->reversed_ = false;
    f->marked_ = inserted.empty() ? std::nullopt : std::optional<ByteRange>(inserted);
    // Records the selection chosen here instead of the one replace_bytes assumed, so the next
    // composition update still matches and merges. Composing "n" and then "ni" is thus one undo
    // step.
    if (!is_masked(f->kind_)) f->last_edit_ = LastEdit{sel, EditKind::Composition, false};
    f->notify();
    f->emit_changed();
  }
  void set_selected_range(ui::Utf16Range range) override {
    TextField* f = field_.get();
    if (!f) return;
    f->last_edit_.reset();
    f->selected_ = f->range_from_utf16(range);
    f->reversed_ = false;
    f->notify();
  }
  // Answers in the same coordinates as last_bounds_, shifted left by the scroll, so the result
  // follows the text as it was last painted.
  std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range) override {
    TextField* f = field_.get();
    if (!f || !f->last_layout_ || !f->last_bounds_) return std::nullopt;
    ByteRange b = f->range_from_utf16(range);
    float x0 = f->last_layout_->x_for_index(b.start), x1 = f->last_layout_->x_for_index(b.end);
    float left = f->last_bounds_->x - f->scroll_offset_;
    return ui::Bounds{left + x0, f->last_bounds_->y, x1 - x0, f->last_bounds_->height};
  }
  std::optional<std::uint32_t> character_index_for_point(ui::Point p) override {
    TextField* f = field_.get();
    if (!f || !f->last_layout_ || !f->last_bounds_) return std::nullopt;
    float x = p.x - f->last_bounds_->x + f->scroll_offset_;
    float y = p.y - f->last_bounds_->y;
    // Unlike index_for_position, a point outside the line gives no answer rather than the nearest
    // end.
    if (y < 0 || y >= f->last_bounds_->height) return std::nullopt;
    auto hit = f->last_layout_->index_for_x(x);
    if (!hit) return std::nullopt;
    return f->range_to_utf16({*hit, *hit}).start;
  }
  bool accepts_text_input() override {
    TextField* f = field_.get();
    return f && f->editable();
  }
  ui::InputPurpose purpose() override {
    TextField* f = field_.get();
    return f && is_masked(f->kind_) ? ui::InputPurpose::Password : ui::InputPurpose::Normal;
  }
  void paste(std::string_view text) override {
    if (TextField* f = field_.get()) f->insert_from_input(std::nullopt, text);
  }

 private:
  ui::WeakRef<TextField> field_;
};

void TextField::insert_from_input(std::optional<ui::Utf16Range> range, std::string_view text) {
  if (!editable()) return;
  ByteRange r = range ? range_from_utf16(*range) : marked_ ? *marked_ : selected_;
  // Chosen before replace_bytes clears marked_. Committing a composition keeps its kind and so
  // joins its undo step; plain typing at a cursor is Insert and may merge; replacing a selection
  // is Other and stands alone.
  EditKind kind = marked_                        ? EditKind::Composition
                  : (r.empty() && !text.empty()) ? EditKind::Insert
                                                 : EditKind::Other;
  replace_bytes(r.start, r.end, text, kind);
  notify();
  emit_changed();
}

// ---- rendering -----------------------------------------------------------

class TextField::Element final : public ui::CustomElement {
 public:
  explicit Element(ui::WeakRef<TextField> field) : field_(std::move(field)) {}

  void request_layout(ui::Style& style, ui::Window&) override {
    style.width = ui::full();
    style.height = ui::px(22);
  }

  void prepaint(ui::Bounds bounds, const ui::TextStyle& inherited, ui::Window& window) override {
    TextField* field = field_.get();
    if (!field) return;
    TextField& f_ = *field;
    ui::ResolvedText t = ui::resolve_text(inherited);
    bool empty = f_.text_->empty();
    std::string shown = empty ? *f_.placeholder_ : f_.display_text();
    ui::Color colour = empty ? native_ui::color(f_.dark_, "textDim") : t.color;
    std::vector<ui::TextRun> runs;
    // Splits the line so that only the composed part carries the flag. The lengths must add up to
    // the shown text: "abcdef" with marked {2, 4} gives runs of 2, 2 and 2. The placeholder always
    // takes the single-run branch.
    if (f_.marked_ && !empty) {
      runs.push_back({f_.marked_->start, t.font, colour, false});
      runs.push_back({f_.marked_->end - f_.marked_->start, t.font, colour, true});
      runs.push_back({shown.size() - f_.marked_->end, t.font, colour, false});
    } else {
      runs.push_back({shown.size(), t.font, colour, false});
    }
    line_ = ui::ShapedLine::shape(shown, runs);
    float offset = 0;
    std::size_t cursor = f_.cursor_offset();
    float cursor_x = empty ? 0 : line_.x_for_index(cursor);
    // Scrolls only as far as needed to show the cursor, whose width of 1.5 is part of the sums.
    // With a line of 300, a field of 100, scroll 0 and the cursor at 250, the maximum is 201.5;
    // 251.5 exceeds 100, so the offset becomes 151.5. The initial clamp also pulls the text back
    // after it gets shorter.
    if (!empty && bounds.width > 0) {
      float max_scroll = std::max(0.0f, line_.width() + 1.5f - bounds.width);
      offset = std::clamp(f_.scroll_offset_, 0.0f, max_scroll);
      if (cursor_x < offset)
        offset = cursor_x;
      else if (cursor_x + 1.5f > offset + bounds.width)
        offset = std::min(cursor_x + 1.5f - bounds.width, max_scroll);
    }
    scroll_ = offset;
    ui::Color focus = native_ui::focus_color(f_.dark_);
    cursor_rect_.reset();
    selection_rect_.reset();
    if (f_.selected_.empty()) {
      cursor_rect_ = ui::Bounds{bounds.x + cursor_x - offset, bounds.y, 1.5f, bounds.height};
    } else {
      float x0 = empty ? 0 : line_.x_for_index(f_.selected_.start);
      float x1 = empty ? 0 : line_.x_for_index(f_.selected_.end);
      selection_rect_ = ui::Bounds{bounds.x + x0 - offset, bounds.y, x1 - x0, bounds.height};
    }
    focus_ = focus;
    (void)window;
  }

  void paint(ui::Bounds bounds, ui::PaintContext& paint, ui::Window& window) override {
    TextField* field = field_.get();
    if (!field) return;
    TextField& f_ = *field;
    // Created once and reused by later paints; it holds only a weak reference, so the field does
    // not keep itself alive through it.
    if (!f_.input_) f_.input_ = std::make_shared<Input>(f_.lifetime_.ref());
    window.handle_input(f_.focus_, f_.input_);
    paint.push_clip(bounds);
    // Drawn before the text so that the highlight lies beneath it.
    if (selection_rect_) paint.fill(*selection_rect_, focus_.scale_alpha(0.2f));
    line_.paint(paint, {bounds.x - scroll_, bounds.y}, bounds.height);
    if (cursor_rect_ && window.is_focused(f_.focus_)) paint.fill(*cursor_rect_, focus_);
    paint.pop_clip();
    // Published together, so that hit tests combine a layout, bounds and scroll from the same
    // frame.
    f_.last_layout_ = line_;
    f_.last_bounds_ = bounds;
    f_.scroll_offset_ = scroll_;
  }

 private:
  ui::WeakRef<TextField> field_;
  ui::ShapedLine line_;
  float scroll_ = 0;
  std::optional<ui::Bounds> cursor_rect_, selection_rect_;
  ui::Color focus_;
};

ui::Element TextField::render(ui::Window& window) {
  ui::assert_ui_thread("TextField::render");
  // notify refreshes through this reference, so until the first render a change reaches only
  // notify_fn_.
  window_ = window.weak_ref();
  bool focused = window.is_focused(focus_);
  bool dark = dark_;
  ui::Element root = ui::div();
  root.id(std::string(element_id(kind_)));
  root.accessibility([&](ui::Accessibility& a) {
    a.role = is_masked(kind_) ? ui::Role::PasswordInput : ui::Role::TextInput;
    a.label = *accessible_label_;
    a.placeholder = *placeholder_;
    // Accessibility clients also get asterisks for masked kinds, matching what is painted.
    a.value = is_masked(kind_) ? display_text() : *text_;
    a.disabled = disabled_;
    a.read_only = read_only_;
    if (editable())
      a.on_set_value =
          lifetime_.bind([](TextField& f, std::string_view v, ui::Window&) { f.set_value(v); });
  });
  root.key_context(std::string(kKeyContext));
  root.track_focus(focus_);
  const auto& names = action_names();  // in enum order
  // The index is cast straight to TextAction, so the name list and the enum must change together
  // or keys would run the wrong action.
  for (std::size_t i = 0; i < names.size(); ++i)
    root.on_action(std::string(names[i]),
                   lifetime_.bind([action = static_cast<TextAction>(i)](TextField& f, ui::Window&) {
                     f.run(action);
                   }));
  root.on_mouse_down(lifetime_.bind([](TextField& f, const ui::MouseDownEvent& e, ui::Window& w) {
    if (e.button == ui::MouseButton::Left) f.on_mouse_down(e.position, e.modifiers.shift, w);
  }));
  auto mouse_up = lifetime_.bind([](TextField& f, const ui::MouseUpEvent& e, ui::Window&) {
    if (e.button == ui::MouseButton::Left) f.on_mouse_up();
  });
  root.on_mouse_up(mouse_up);
  // The release is also handled outside the field; otherwise a drag ending elsewhere would leave
  // is_selecting_ set and later moves would keep selecting.
  root.on_mouse_up_out(mouse_up);
  root.on_mouse_move(lifetime_.bind(
      [](TextField& f, const ui::MouseMoveEvent& e, ui::Window&) { f.on_mouse_move(e.position); }));
  bool disabled = disabled_;
  root.style([&](ui::Style& s) {
    s.cursor = ui::Cursor::IBeam;
    s.width = ui::full();
    s.height = ui::px(42);
    s.padding.left = ui::rem(0.75f);
    s.padding.right = ui::rem(0.75f);
    s.display = ui::Display::Flex;
    s.align_items = ui::Align::Center;
    s.border_widths = ui::Edges<float>::all(1);
    s.radius = ui::Corners::all(ui::rem(0.5f));
    s.border_color = focused ? native_ui::focus_color(dark) : native_ui::color(dark, "border");
    s.background = native_ui::color(dark, "background");
    s.text.color = native_ui::color(dark, "text");
    s.text.size = ui::px(13);
    s.text.line_height = ui::px(22);
    s.opacity = disabled ? 0.5f : 1.0f;
  });
  root.child(ui::custom(std::make_shared<Element>(lifetime_.ref())));
  return root;
}

}  // namespace corvane::input
