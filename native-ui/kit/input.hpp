// The companion's single-line text field: e-mail, one-time code, recovery
// code and feedback message, with per-kind filtering and caps, masking of the
// two code kinds, undo history, keyboard actions, mouse selection and the
// input-method protocol.
//
// Every offset is a byte offset into the UTF-8 text on a character boundary;
// the input method speaks UTF-16 and is converted at its edge. A field lives
// on the UI thread. The element tree it renders, and the input handler the
// window keeps, reach it through a weak reference: once the field is gone
// they do nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/element.hpp"
#include "platform/ui/lifetime.hpp"
#include "platform/ui/text.hpp"
#include "platform/ui/window.hpp"

namespace corvane::input {

enum class TextFieldKind : std::uint8_t {
  Email = 0,
  OneTimeCode = 1,
  RecoveryCode = 2,
  Feedback = 3
};

enum class EditKind : std::uint8_t {
  Insert = 0,
  Backspace = 1,
  Delete = 2,
  Composition = 3,
  Other = 4
};

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool empty() const { return start == end; }
  bool operator==(const ByteRange&) const = default;
};

using SharedText = std::shared_ptr<const std::string>;

struct EditSnapshot {
  SharedText text;
  ByteRange selected_range;
  bool selection_reversed = false;
};

struct LastEdit {
  ByteRange selection;
  EditKind kind = EditKind::Other;
  bool reversed = false;
};

struct Replacement {
  std::string text;
  ByteRange inserted;
};

inline constexpr std::size_t kHistoryLimit = 100;
inline constexpr std::string_view kKeyContext = "CorvaneTextInput";

// The names of the 23 field actions, "corvane_text_input::" followed by the type name.
inline constexpr std::string_view kInputLeft = "corvane_text_input::InputLeft";
inline constexpr std::string_view kInputRight = "corvane_text_input::InputRight";
inline constexpr std::string_view kInputHome = "corvane_text_input::InputHome";
inline constexpr std::string_view kInputEnd = "corvane_text_input::InputEnd";
inline constexpr std::string_view kInputWordLeft = "corvane_text_input::InputWordLeft";
inline constexpr std::string_view kInputWordRight = "corvane_text_input::InputWordRight";
inline constexpr std::string_view kInputSelectLeft = "corvane_text_input::InputSelectLeft";
inline constexpr std::string_view kInputSelectRight = "corvane_text_input::InputSelectRight";
inline constexpr std::string_view kInputSelectHome = "corvane_text_input::InputSelectHome";
inline constexpr std::string_view kInputSelectEnd = "corvane_text_input::InputSelectEnd";
inline constexpr std::string_view kInputSelectWordLeft = "corvane_text_input::InputSelectWordLeft";
inline constexpr std::string_view kInputSelectWordRight =
    "corvane_text_input::InputSelectWordRight";
inline constexpr std::string_view kInputSelectAll = "corvane_text_input::InputSelectAll";
inline constexpr std::string_view kInputBackspace = "corvane_text_input::InputBackspace";
inline constexpr std::string_view kInputDelete = "corvane_text_input::InputDelete";
inline constexpr std::string_view kInputDeleteWordBackward =
    "corvane_text_input::InputDeleteWordBackward";
inline constexpr std::string_view kInputDeleteWordForward =
    "corvane_text_input::InputDeleteWordForward";
inline constexpr std::string_view kInputCut = "corvane_text_input::InputCut";
inline constexpr std::string_view kInputCopy = "corvane_text_input::InputCopy";
inline constexpr std::string_view kInputPaste = "corvane_text_input::InputPaste";
inline constexpr std::string_view kInputUndo = "corvane_text_input::InputUndo";
inline constexpr std::string_view kInputRedo = "corvane_text_input::InputRedo";
inline constexpr std::string_view kInputSubmit = "corvane_text_input::InputSubmit";

// The field actions; inside the code an action is this enum, its name above is
// what key bindings and menus carry. In the order the field registers them.
enum class TextAction : std::uint8_t {
  Submit,
  Backspace,
  Delete,
  Left,
  Right,
  SelectLeft,
  SelectRight,
  Home,
  End,
  SelectHome,
  SelectEnd,
  SelectAll,
  Copy,
  Cut,
  Paste,
  Undo,
  Redo,
  WordLeft,
  WordRight,
  SelectWordLeft,
  SelectWordRight,
  DeleteWordBackward,
  DeleteWordForward,
};
inline constexpr std::size_t kTextActionCount = 23;

std::string_view action_name(TextAction action);
// The action of a name; none for a name that is not a field action.
std::optional<TextAction> text_action_named(std::string_view name);
// The names of the actions, in enum order.
const std::array<std::string_view, kTextActionCount>& action_names();

// Per-kind facts.
std::string_view default_label(TextFieldKind kind);
std::string_view element_id(TextFieldKind kind);
bool is_masked(TextFieldKind kind);
int tab_index(TextFieldKind kind);

// The characters of the insertion that the kind keeps, in order.
std::string clean_insert(TextFieldKind kind, std::string_view inserted);
// The text after replacing start..end with the cleaned insertion, cut to the kind's cap.
Replacement bounded_replacement(TextFieldKind kind, std::string_view text, std::size_t start,
                                std::size_t end, std::string_view inserted);
bool grapheme_is_word(std::string_view grapheme);
std::size_t utf16_length(std::string_view text);

class TextField {
 public:
  TextField(std::string placeholder, TextFieldKind kind, bool dark);
  ~TextField();
  TextField(const TextField&) = delete;
  TextField& operator=(const TextField&) = delete;

  // Owner operations.
  void set_text(std::string_view value);
  void clear();
  void set_disabled(bool flag);
  void set_read_only(bool flag);
  void set_dark(bool flag);
  void set_accessible_label(std::string label);
  // The text shown while the field is empty (it follows the window's language).
  void set_placeholder(std::string placeholder);
  const std::string& text() const { return *text_; }
  const ui::FocusHandle& focus_handle() const { return focus_; }
  // Subscriptions.
  void on_changed(std::function<void()> fn) { changed_.push_back(std::move(fn)); }
  void on_submit(std::function<void(const std::string&)> fn) { submit_.push_back(std::move(fn)); }
  // Called whenever the field asks to be drawn again (besides the window it last rendered in).
  void on_notify(std::function<void()> fn) { notify_fn_ = std::move(fn); }

  // The element tree of this frame.
  ui::Element render(ui::Window& window);
  ui::Element into_any_element(ui::Window& window) { return render(window); }

  // Editing model.
  ByteRange replace_bytes(std::size_t start, std::size_t end, std::string_view inserted,
                          EditKind kind);
  std::string display_text() const;
  void copy();
  void clear_history();
  ui::Utf16Range range_to_utf16(ByteRange range) const;
  ByteRange range_from_utf16(ui::Utf16Range range) const;
  void move_to(std::size_t offset);
  void select_to(std::size_t offset);
  std::size_t previous_boundary(std::size_t offset) const;
  std::size_t next_boundary(std::size_t offset) const;
  std::size_t previous_word_start(std::size_t offset) const;
  std::size_t next_word_end(std::size_t offset) const;
  std::size_t cursor_offset() const { return reversed_ ? selected_.start : selected_.end; }

  // The 23 actions.
  void left();
  void right();
  void home();
  void end();
  void word_left();
  void word_right();
  void select_left();
  void select_right();
  void select_home();
  void select_end();
  void select_word_left();
  void select_word_right();
  void select_all();
  void backspace();
  void delete_forward();
  void delete_word_backward();
  void delete_word_forward();
  void cut();
  void paste();
  void undo();
  void redo();
  void submit();
  void run(TextAction action);
  // Runs the action of that name; false for a name that is not a field action.
  bool run_action(std::string_view name);

  // Mouse.
  void on_mouse_down(ui::Point position, bool shift, ui::Window& window);
  void on_mouse_move(ui::Point position);
  void on_mouse_up();
  std::size_t index_for_position(ui::Point position) const;

  // Accessibility set-value action.
  void set_value(std::string_view value);

  // State, for the renderer and tests.
  TextFieldKind kind() const { return kind_; }
  ByteRange selected_range() const { return selected_; }
  bool selection_reversed() const { return reversed_; }
  std::optional<ByteRange> marked_range() const { return marked_; }
  std::size_t undo_depth() const { return undo_.size(); }
  std::size_t redo_depth() const { return redo_.size(); }
  float scroll_offset() const { return scroll_offset_; }
  bool disabled() const { return disabled_; }
  bool read_only() const { return read_only_; }
  bool dark() const { return dark_; }
  bool is_selecting() const { return is_selecting_; }
  const std::string& placeholder() const { return *placeholder_; }
  const std::string& accessible_label() const { return *accessible_label_; }
  std::optional<ui::Bounds> last_bounds() const { return last_bounds_; }

  class Input;
  class Element;

 private:
  friend class Input;
  friend class Element;

  void notify();
  void emit_changed();
  bool editable() const { return !disabled_ && !read_only_; }
  void collapse(std::size_t at);
  // Collapses a selection to `selected_side` (one of its ends), or moves the cursor to `to`.
  void collapse_or_move(std::size_t selected_side, std::size_t to);
  // Removes the selection, or `when_unselected` when nothing is selected.
  void erase(ByteRange when_unselected, EditKind kind);
  std::vector<std::size_t> grapheme_starts() const;
  void restore(const EditSnapshot& s);
  EditSnapshot snapshot() const;
  void insert_from_input(std::optional<ui::Utf16Range> range, std::string_view text);

  TextFieldKind kind_;
  SharedText text_;
  SharedText placeholder_;
  SharedText accessible_label_;
  ByteRange selected_;
  bool reversed_ = false;
  std::optional<ByteRange> marked_;
  std::deque<EditSnapshot> undo_;
  std::vector<EditSnapshot> redo_;
  std::optional<LastEdit> last_edit_;
  ui::FocusHandle focus_;
  std::optional<ui::ShapedLine> last_layout_;
  std::optional<ui::Bounds> last_bounds_;
  float scroll_offset_ = 0;
  bool dark_;
  bool disabled_ = false;
  bool read_only_ = false;
  bool is_selecting_ = false;
  ui::WeakRef<ui::Window> window_;
  std::shared_ptr<Input> input_;
  std::vector<std::function<void()>> changed_;
  std::vector<std::function<void(const std::string&)>> submit_;
  std::function<void()> notify_fn_;
  // Last, so callbacks into the field stop before anything else of it goes.
  ui::Lifetime<TextField> lifetime_{this};
};

}  // namespace corvane::input
