/*
 * Exercises the text field on two levels. Bare TextField objects check the editing model by direct
 * calls, while FieldWindow puts a field in a headless window so that keys, typing, composition,
 * mouse and accessibility requests arrive through the real bindings. The headless application,
 * with its keymap and clipboard, is shared by the tests, so each one sets up what it reads. The
 * last tests destroy the field and its window in either order.
 */
#include "native-ui/kit/input.hpp"

#include <gtest/gtest.h>

#include <QWidget>

#include "native-ui/kit/init.hpp"
#include "platform/ui/headless.hpp"

namespace corvane::input {
namespace {

using ui::Headless;

// One field in a window, with the application's key bindings.
struct FieldWindow {
  // The window's callback captures this and draws the field, so field is declared before window:
  // it is built first and destroyed after it.
  explicit FieldWindow(TextFieldKind kind, std::string placeholder = "placeholder")
      : app(ui::headless_app()),
        field(std::move(placeholder), kind, false),
        window(
            options(),
            [this](ui::Window& w) {
              return ui::div()
                  .style([](ui::Style& s) {
                    s.display = ui::Display::Flex;
                    s.direction = ui::FlexDirection::Column;
                    s.padding = ui::Edges<ui::Length>::all(ui::px(10));
                  })
                  .child(field.render(w))
                  .child(ui::div().id("after").style([](ui::Style& s) { s.height = ui::px(40); }));
            }),
        h(window) {
    // The application outlives this fixture, so bindings left by an earlier one are cleared before
    // they are installed again.
    app.keymap().clear();
    native_ui::install_key_bindings(app);
    field.on_changed([this] { ++changed; });
    field.on_submit([this](const std::string& t) { submitted.push_back(t); });
    // The first frame puts the field into the tree before it gets the focus; the second draws it
    // focused, so a test can type at once.
    h.frame();
    window.focus(field.focus_handle());
    h.frame();
  }
  static ui::WindowOptions options() {
    ui::WindowOptions o;
    // With 10 pixels of padding on both sides the field has at most 280 pixels of width, which the
    // scrolling test overflows with 80 letters.
    o.bounds = ui::Bounds{0, 0, 300, 120};
    return o;
  }
  void set_clipboard(const std::string& t) { ui::headless_app().clipboard().write_text(t); }

  ui::App& app;
  TextField field;
  ui::Window window;
  Headless h;
  int changed = 0;
  std::vector<std::string> submitted;
};

TEST(TextFieldFilter, KindsKeepTheirCharactersUpToTheirCaps) {
  struct Case {
    TextFieldKind kind;
    std::string before, inserted, after;
  };
  // 290 letters plus the 12 characters of "@example.com" make 302, over the e-mail cap of 256. The
  // cut simply drops the tail, here the whole domain.
  std::string long_address = std::string(290, 'a') + "@example.com";
  // The feedback cap of 2000 counts UTF-16 units, and the emoji takes two. After 1999 letters it
  // would reach 2001, so it is dropped whole instead of being split; after 1998 letters the "b"
  // still fits and the emoji doesn't.
  for (const Case& c : {
           Case{TextFieldKind::OneTimeCode, "", "12a3", "123"},
           Case{TextFieldKind::OneTimeCode, "", "0123456789", "012345"},
           Case{TextFieldKind::OneTimeCode, "123456", "7", "123456"},
           Case{TextFieldKind::Email, "", " me @exa mple.com\t", "me@example.com"},
           Case{TextFieldKind::Email, "", long_address, long_address.substr(0, 256)},
           Case{TextFieldKind::RecoveryCode, "", "Ab-C 1_", "AbC1"},
           Case{TextFieldKind::Feedback, "", "one\ttwo\nthree", "onetwothree"},
           Case{TextFieldKind::Feedback, std::string(1999, 'x'), "a", std::string(1999, 'x') + "a"},
           Case{TextFieldKind::Feedback, std::string(1999, 'x'), "\U0001F600",
                std::string(1999, 'x')},
           Case{TextFieldKind::Feedback, std::string(1998, 'x'), "b\U0001F600",
                std::string(1998, 'x') + "b"},
           Case{TextFieldKind::Feedback, std::string(2000, 'x'), "c", std::string(2000, 'x')},
       }) {
    Replacement r =
        bounded_replacement(c.kind, c.before, c.before.size(), c.before.size(), c.inserted);
    EXPECT_EQ(r.text, c.after) << c.inserted.substr(0, 20);
    // The reported range covers just what was kept: "12a3" gives 3, and a digit refused by a full
    // code gives 0.
    EXPECT_EQ(r.inserted.end - r.inserted.start, c.after.size() - c.before.size());
  }
  // Replacing a selection frees its units first.
  std::string full(2000, 'x');
  // Removing two letters leaves 1998 units, so the two-unit emoji lands exactly on the cap of
  // 2000.
  EXPECT_EQ(bounded_replacement(TextFieldKind::Feedback, full, 0, 2, "\U0001F600").text,
            "\U0001F600" + std::string(1998, 'x'));
}

TEST(TextFieldFilter, TypedAndPastedThroughTheWindow) {
  FieldWindow otp(TextFieldKind::OneTimeCode);
  otp.h.type("12a3");
  EXPECT_EQ(otp.field.text(), "123");
  otp.field.clear();
  otp.set_clipboard("0123456789");
  otp.h.press("cmd-v");
  EXPECT_EQ(otp.field.text(), "012345");
  otp.h.type("7");
  EXPECT_EQ(otp.field.text(), "012345");

  FieldWindow feedback(TextFieldKind::Feedback);
  feedback.field.set_text(std::string(1999, 'x'));
  feedback.h.type("a");
  // The expected length is in UTF-16 units, the measure the cap uses, not in bytes.
  EXPECT_EQ(utf16_length(feedback.field.text()), 2000u);
  feedback.field.set_text(std::string(1999, 'x'));
  feedback.h.type("\U0001F600");
  EXPECT_EQ(feedback.field.text(), std::string(1999, 'x'));
}

TEST(TextFieldHistory, TypingRunsMergeAndCursorMovesSplitThem) {
  FieldWindow f(TextFieldKind::Email);
  f.h.type("abc");
  // Three letters typed in a row share one undo step, so a single undo empties the field.
  EXPECT_EQ(f.field.undo_depth(), 1u);
  f.h.press("cmd-z");
  EXPECT_EQ(f.field.text(), "");

  FieldWindow g(TextFieldKind::Email);
  g.h.type("ab");
  g.h.press("left");
  g.h.press("right");
  g.h.type("c");
  EXPECT_EQ(g.field.text(), "abc");
  // Left and right bring the cursor back to where it was, yet the run is broken: "ab" is one step
  // and "c" a second.
  EXPECT_EQ(g.field.undo_depth(), 2u);
  g.h.press("cmd-z");
  EXPECT_EQ(g.field.text(), "ab");
  g.h.press("cmd-shift-z");
  EXPECT_EQ(g.field.text(), "abc");
  // Each paste is its own step.
  g.set_clipboard("x");
  // The redo has brought the depth back to 2, so two pastes make 4. Pasting works with ctrl-v here
  // and with cmd-v elsewhere.
  g.h.press("ctrl-v");
  g.h.press("ctrl-v");
  EXPECT_EQ(g.field.undo_depth(), 4u);
}

TEST(TextFieldHistory, KeepsTheLastHundredAndRefusesInMaskedFields) {
  TextField f("", TextFieldKind::Feedback, false);
  // EditKind::Other keeps these edits from merging. The 101 edits exceed the limit of 100, so the
  // oldest snapshot, the empty text, is dropped and 100 undos stop at "0".
  for (int i = 0; i < 101; ++i)
    f.replace_bytes(0, f.text().size(), std::to_string(i), EditKind::Other);
  EXPECT_EQ(f.undo_depth(), 100u);
  for (int i = 0; i < 100; ++i) f.undo();
  EXPECT_EQ(f.text(), "0");
  EXPECT_EQ(f.redo_depth(), 100u);

  TextField otp("", TextFieldKind::OneTimeCode, false);
  int changed = 0;
  otp.on_changed([&] { ++changed; });
  // replace_bytes raises no change event itself, so the count stays 0 although the text is now
  // "12". A masked field records no history, which leaves undo nothing to restore.
  otp.replace_bytes(0, 0, "12", EditKind::Insert);
  otp.undo();
  EXPECT_EQ(otp.text(), "12");
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(otp.undo_depth(), 0u);
}

TEST(TextFieldEvents, SetTextClearAndBackspaceAtStart) {
  TextField f("", TextFieldKind::Email, false);
  int changed = 0;
  f.on_changed([&] { ++changed; });
  f.set_text("a@b.c");
  EXPECT_EQ(changed, 1);
  f.move_to(0);
  // Changes the text without an event, so that the next set_text is given the text the field
  // already holds.
  f.replace_bytes(0, 0, "x", EditKind::Insert);
  f.set_text("xa@b.c");
  EXPECT_EQ(changed, 1);  // same text: no event, cursor to the end, history gone
  EXPECT_EQ(f.selected_range(), (ByteRange{6, 6}));
  EXPECT_EQ(f.undo_depth(), 0u);
  f.clear();
  f.clear();
  // Both clears report a change, even the second, which finds the field empty; so does the
  // backspace below.
  EXPECT_EQ(changed, 3);
  f.backspace();
  EXPECT_EQ(changed, 4);
  EXPECT_EQ(f.text(), "");
}

TEST(TextFieldText, Utf16ConversionsAndWordBoundaries) {
  TextField f("", TextFieldKind::Feedback, false);
  f.set_text("ab\U0001F600cd");  // UTF-16: a b hi lo c d
  // The emoji fills bytes 2 to 6 and units 2 to 4. A range given backwards is put in order, an
  // offset inside the pair falls back to the emoji's start, and 99 is held to the end, byte 8.
  EXPECT_EQ(f.range_from_utf16({5, 2}), (ByteRange{2, 7}));
  EXPECT_EQ(f.range_from_utf16({3, 3}), (ByteRange{2, 2}));  // inside the pair
  EXPECT_EQ(f.range_from_utf16({4, 99}), (ByteRange{6, 8}));
  EXPECT_EQ(f.range_to_utf16({2, 6}), (ui::Utf16Range{2, 4}));

  f.set_text("foo bar  ");
  // From the end, the two trailing spaces are skipped before the start of "bar" is found at 4.
  EXPECT_EQ(f.previous_word_start(f.text().size()), 4u);
  f.set_text("  foo.bar");
  // Leading spaces are skipped, then the word ends at the full stop: 2 + 3 = 5.
  EXPECT_EQ(f.next_word_end(0), 5u);
  f.set_text(" .. ");
  // With no word characters to stop at, the search runs on to the start or the end of the text.
  EXPECT_EQ(f.previous_word_start(4), 0u);
  EXPECT_EQ(f.next_word_end(0), 4u);
  f.set_text("a_b c");
  f.move_to(0);
  f.word_right();
  // The underscore counts as part of a word, so the cursor passes "a_b" in one go.
  EXPECT_EQ(f.cursor_offset(), 3u);
}

TEST(TextFieldActions, SelectionDirectionCollapseAndGraphemes) {
  TextField f("", TextFieldKind::Feedback, false);
  f.set_text("abcdef");
  f.move_to(4);
  f.select_left();
  f.select_left();  // reversed: 2..4
  EXPECT_TRUE(f.selection_reversed());
  f.select_right();
  f.select_right();
  f.select_right();  // crosses the anchor: 4..5, forwards
  EXPECT_EQ(f.selected_range(), (ByteRange{4, 5}));
  EXPECT_FALSE(f.selection_reversed());
  f.left();
  // With a selection, left only collapses it to its start, 4; it doesn't go on to 3.
  EXPECT_EQ(f.selected_range(), (ByteRange{4, 4}));
  f.select_all();
  f.right();
  EXPECT_EQ(f.selected_range(), (ByteRange{6, 6}));

  // Three emoji of 4 bytes joined by two 3-byte joiners: 18 bytes that form one grapheme. The
  // cursor and backspace must treat them as one character.
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  f.set_text("x" + family);
  f.left();
  EXPECT_EQ(f.cursor_offset(), 1u);
  f.right();
  f.backspace();
  EXPECT_EQ(f.text(), "x");
}

TEST(TextFieldActions, DisabledAndReadOnlyRefuseEditsButNotMovement) {
  FieldWindow f(TextFieldKind::Email);
  f.field.set_text("abc@d.e");
  f.field.set_disabled(true);
  // Taken after set_text, which raised an event of its own.
  int before = f.changed;
  f.h.press("cmd-a");
  EXPECT_EQ(f.field.selected_range(), (ByteRange{0, 7}));
  f.h.press("backspace");
  f.h.press("cmd-x");
  f.h.press("cmd-v");
  f.h.press("enter");
  f.h.type("z");
  EXPECT_EQ(f.field.text(), "abc@d.e");
  EXPECT_EQ(f.changed, before);
  EXPECT_TRUE(f.submitted.empty());

  f.field.set_disabled(false);
  f.field.set_read_only(true);
  // Emptied first, so the text read back below can only have come from the field's copy.
  f.set_clipboard("");
  f.h.press("cmd-a");
  f.h.press("cmd-c");
  EXPECT_EQ(ui::headless_app().clipboard().read_text(), "abc@d.e");
  f.h.press("cmd-x");
  f.h.press("enter");
  EXPECT_EQ(f.field.text(), "abc@d.e");
  EXPECT_TRUE(f.submitted.empty());
  f.field.set_read_only(false);
  f.h.press("enter");
  EXPECT_EQ(f.submitted, (std::vector<std::string>{"abc@d.e"}));
}

TEST(TextFieldActions, PasteJoinsLinesPerKind) {
  FieldWindow email(TextFieldKind::Email);
  email.set_clipboard("me@\nexample.com");
  email.h.press("cmd-v");
  EXPECT_EQ(email.field.text(), "me@example.com");
  FieldWindow feedback(TextFieldKind::Feedback);
  feedback.set_clipboard("line one\nline two");
  feedback.h.press("cmd-v");
  // The line break becomes a space when pasted, whereas clean_insert alone would drop it and run
  // the words together.
  EXPECT_EQ(feedback.field.text(), "line one line two");
}

TEST(TextFieldMasking, CodesStayOutOfClipboardAndInputMethod) {
  FieldWindow f(TextFieldKind::RecoveryCode);
  f.h.type("AbC1");
  auto node = f.h.node("recovery-code-field");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->role, ui::Role::PasswordInput);
  // One asterisk stands for each of the four characters, so the length of the code still shows.
  EXPECT_EQ(node->value, "****");
  // A marker that would be overwritten if copy or cut let the code out. Cut must leave the text
  // alone too.
  f.set_clipboard("before");
  f.h.press("cmd-a");
  f.h.press("cmd-c");
  f.h.press("cmd-x");
  EXPECT_EQ(ui::headless_app().clipboard().read_text(), "before");
  EXPECT_EQ(f.field.text(), "AbC1");
  QWidget* w = f.window.widget();
  EXPECT_TRUE(w->inputMethodQuery(Qt::ImSurroundingText).toString().isEmpty());
  EXPECT_TRUE(w->inputMethodQuery(Qt::ImHints).toInt() & Qt::ImhSensitiveData);
  auto* handler = f.window.input_handler();
  ASSERT_NE(handler, nullptr);
  // The window's input handler answers with the mask as well, so the input method doesn't receive
  // the code itself.
  EXPECT_EQ(handler->text_for_range({0, 4})->first, "****");
}

TEST(TextFieldRendering, CompositionIsOneUndoStepAndMouseSelects) {
  FieldWindow f(TextFieldKind::Feedback);
  f.h.type("a");
  f.h.compose("ni", 2);
  // The "a" takes byte 0, so the two composed letters are marked as 1 to 3.
  EXPECT_EQ(f.field.marked_range(), (ByteRange{1, 3}));
  f.h.compose("nih", 3);
  f.h.commit("你好");
  EXPECT_EQ(f.field.text(), "a你好");
  EXPECT_FALSE(f.field.marked_range());
  // Both composition updates and the commit undo together, but the "a" typed before them remains a
  // separate step.
  f.h.press("cmd-z");
  EXPECT_EQ(f.field.text(), "a");

  // A drag from the start to far right selects everything; releasing outside ends it.
  auto b = f.field.last_bounds();
  ASSERT_TRUE(b);
  f.field.set_text("hello world");
  // Draws the new text before the mouse events, whose positions refer to the line on screen.
  f.h.frame();
  f.h.mouse_down({b->x + 1, b->y + 5});
  f.h.mouse_move({b->right() - 2, b->y + 5}, true);
  EXPECT_EQ(f.field.selected_range(), (ByteRange{0, 11}));
  // The release is 50 pixels beyond the field's right edge, and must still end the drag so that
  // the later move leaves the selection alone.
  f.h.mouse_up({b->right() + 50, 110});
  EXPECT_FALSE(f.field.is_selecting());
  f.h.mouse_move({b->x + 1, b->y + 5});
  EXPECT_EQ(f.field.selected_range(), (ByteRange{0, 11}));
  // A click below the line puts the cursor at the end.
  f.field.move_to(0);
  f.h.frame();
  // Called directly because the point lies outside the field. Its x is near the start of the line,
  // but a point below the line goes to the end.
  f.field.on_mouse_down({b->x + 5, b->bottom() + 20}, false, f.window);
  EXPECT_EQ(f.field.cursor_offset(), 11u);
}

TEST(TextFieldRendering, ScrollsToKeepTheCursorVisible) {
  FieldWindow f(TextFieldKind::Feedback);
  f.h.type(std::string(80, 'w'));
  auto b = *f.field.last_bounds();
  float offset = f.field.scroll_offset();
  EXPECT_GT(offset, 0);
  f.h.press("home");
  EXPECT_EQ(f.field.scroll_offset(), 0);
  f.h.press("end");
  // Going home and back must give the same offset as typing did, since it depends on the cursor
  // and not on the path taken.
  EXPECT_FLOAT_EQ(f.field.scroll_offset(), offset);
  // As the text shrinks the offset must shrink too, or the field would keep showing empty space
  // past the end.
  for (int i = 0; i < 40; ++i) f.h.press("backspace");
  EXPECT_LT(f.field.scroll_offset(), offset);
  EXPECT_GE(f.field.scroll_offset(), 0);
  (void)b;
}

TEST(TextFieldRendering, AccessibilityAndDisabledLook) {
  FieldWindow f(TextFieldKind::Email, "you@example.com");
  auto n = f.h.node("email-field");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->role, ui::Role::TextInput);
  EXPECT_EQ(n->label, "Email");
  EXPECT_EQ(n->placeholder, "you@example.com");
  EXPECT_TRUE(n->offers_set_value);
  EXPECT_TRUE(f.window.accessibility_set_value("email-field", "a b@c.d"));
  // A value set through accessibility passes the same filter as typing, so the space is dropped.
  EXPECT_EQ(f.field.text(), "ab@c.d");
  f.field.set_disabled(true);
  // Fetched again, since the node read earlier describes the field before it was disabled.
  n = f.h.node("email-field");
  EXPECT_TRUE(n->disabled);
  EXPECT_FALSE(n->offers_set_value);
  EXPECT_FLOAT_EQ(f.h.style("email-field")->opacity, 0.5f);
  EXPECT_FALSE(f.field.focus_handle().is_tab_stop());
  EXPECT_FALSE(f.window.widget()->inputMethodQuery(Qt::ImEnabled).toBool());
}

TEST(TextFieldLifetime, TreeAndInputHandlerOutlivingTheFieldDoNothing) {
  auto& app = ui::headless_app();
  app.keymap().clear();
  native_ui::install_key_bindings(app);
  auto field = std::make_unique<TextField>("", TextFieldKind::Feedback, false);
  ui::WindowOptions o;
  o.bounds = ui::Bounds{0, 0, 300, 80};
  // Draws an empty element once the field is gone, so a later frame doesn't touch a null pointer.
  ui::Window window(o, [&](ui::Window& w) { return field ? field->render(w) : ui::div(); });
  Headless h(window);
  h.frame();
  window.focus(field->focus_handle());
  h.frame();
  h.type("hi");
  ui::InputHandler* input = window.input_handler();
  ASSERT_TRUE(input);
  // Copied while the field exists; the click after its destruction needs a position inside the old
  // tree.
  auto field_bounds = *h.bounds("feedback-field");
  field.reset();
  // The last painted tree and the window's input handler still refer to the field.
  EXPECT_FALSE(input->accepts_text_input());
  EXPECT_EQ(input->text_length(), 0u);
  input->replace_text(std::nullopt, "x");
  // The old tree still holds the listener, so the action counts as handled although nothing is
  // left for it to act on.
  EXPECT_TRUE(window.dispatch_action(kInputSelectAll));
  EXPECT_TRUE(window.accessibility_set_value("feedback-field", "y"));
  window.dispatch_mouse_down({field_bounds.center(), ui::MouseButton::Left, 1, {}});
  h.frame();
  EXPECT_FALSE(h.find("feedback-field"));
}

TEST(TextFieldLifetime, FieldOutlivingItsWindow) {
  ui::headless_app();
  TextField field("", TextFieldKind::Email, false);
  {
    ui::WindowOptions o;
    o.bounds = ui::Bounds{0, 0, 300, 80};
    // Here the field outlives the window that drew it. It holds that window by a weak reference,
    // so the set_text after this block must work with no window left to redraw.
    ui::Window window(o, [&](ui::Window& w) { return field.render(w); });
    Headless(window).frame();
  }
  field.set_text("a@b.c");
  EXPECT_EQ(field.text(), "a@b.c");
}

}  // namespace
}  // namespace corvane::input
