/*
 * Renders kit widgets in a headless window and checks the actions they send, their looks and what
 * they report to accessibility. Tests that need input put the widget in OneWidget, whose build
 * callback captures the test's locals by reference: a test changes a local, calls refresh and
 * drives the widget again. Dispatched actions collect in RecordingHost and selector callbacks in
 * Recorder, so results are read from those lists. Tests of static structure or resting style build
 * the element directly and inspect it without a window.
 */
#include "native-ui/kit/widgets.hpp"

#include <gtest/gtest.h>

#include "native-ui/kit/actions.hpp"
#include "native-ui/kit/init.hpp"
#include "native-ui/kit/palette.hpp"
#include "native-ui/kit/selector.hpp"
#include "platform/ui/headless.hpp"

namespace corvane::native_ui {
namespace {

struct RecordingHost final : model::Host {
  std::vector<model::HostAction> actions;
  void dispatch(model::HostAction action) override { actions.push_back(std::move(action)); }
};

// A window around one element, with the application's bindings.
struct OneWidget {
  // The window's render callback keeps its own copy of build and runs it for each render. Whatever
  // build captured by reference must therefore outlive the OneWidget.
  explicit OneWidget(std::function<ui::Element()> build)
      : app(ui::headless_app()),
        window(options(),
               [build](ui::Window&) {
                 return ui::div()
                     .style([](ui::Style& s) {
                       s.display = ui::Display::Flex;
                       s.direction = ui::FlexDirection::Column;
                       // Start alignment keeps the widget at its own width instead of stretching
                       // it across the column.
                       s.align_items = ui::Align::Start;
                       s.padding = ui::Edges<ui::Length>::all(ui::px(8));
                     })
                     .key_context("CorvaneNativeUi")
                     .on_action(std::string(kFocusNext), [](ui::Window& w) { w.focus_next(); })
                     .child(build());
               }),
        h(window) {
    // The app is held by reference and may already carry bindings, so the keymap is emptied before
    // the application's own are installed.
    app.keymap().clear();
    install_key_bindings(app);
  }
  static ui::WindowOptions options() {
    ui::WindowOptions o;
    o.bounds = ui::Bounds{0, 0, 320, 200};
    return o;
  }
  // Members initialise in declaration order: h is built from window, so it has to stay below it.
  ui::App& app;
  ui::Window window;
  ui::Headless h;
};

TEST(HostButton, EnabledDispatchesOnEachTriggerDisabledNever) {
  auto host = std::make_shared<RecordingHost>();
  model::HostAction action = model::HostAction::SetLanguage{model::Language::Vietnamese};
  // Captured by reference below, so a later change reaches the button at the next render.
  bool disabled = false;
  OneWidget w([&] {
    return host_button("go", "Go", host, action, ButtonStyle::Primary, disabled, 4, false);
  });
  w.h.click("go");
  // Tab only moves focus to the button so that enter and space reach it; it sends nothing itself.
  w.h.press("tab");
  w.h.press("enter");
  w.h.press("space");
  EXPECT_TRUE(w.window.accessibility_click("go"));
  // Click, enter, space and the accessibility click give one action each, hence four. The tab adds
  // none.
  ASSERT_EQ(host->actions.size(), 4u);
  for (const auto& a : host->actions) EXPECT_EQ(a, action);

  disabled = true;
  // Refreshing rebuilds the button with the new flag. The blur then drops the focus left from the
  // first half, so that focused_id below shows whether tab skips a disabled button.
  w.window.refresh();
  w.window.blur();
  w.h.click("go");
  w.h.press("tab");
  w.h.press("enter");
  EXPECT_FALSE(w.window.accessibility_click("go"));
  // Still the four from the enabled half.
  EXPECT_EQ(host->actions.size(), 4u);
  EXPECT_FALSE(w.h.focused_id());
  auto node = w.h.node("go");
  EXPECT_TRUE(node->disabled);
  EXPECT_EQ(node->role, ui::Role::Button);
  // Hovering must not change a disabled button: its opacity stays at 0.5 and it sets no cursor.
  w.h.hover("go");
  auto st = w.h.style("go");
  EXPECT_FLOAT_EQ(st->opacity, 0.5f);
  EXPECT_EQ(st->background, color(false, "tint"));
  EXPECT_FALSE(st->cursor);
}

TEST(ButtonBase, LooksPerStyleAndState) {
  OneWidget w([] { return button_base("b", "Label", ButtonStyle::Primary, false, 0, true); });
  // Copied by value, so base keeps the resting look while the hover and press below change the
  // live style.
  auto base = *w.h.style("b");
  EXPECT_EQ(base.height, ui::px(32));
  EXPECT_EQ(base.text.color, color(true, "onTintInk"));
  w.h.hover("b");
  auto hover = *w.h.style("b");
  EXPECT_FLOAT_EQ(hover.opacity, 0.88f);
  EXPECT_EQ(hover.background, color(true, "tint"));
  EXPECT_EQ(hover.cursor, ui::Cursor::PointingHand);
  // The button is held down while its style is read: the opacity goes from 0.88 on hover to 0.76
  // when pressed. The release below ends that state before focus is tested.
  w.h.mouse_down(w.h.bounds("b")->center());
  EXPECT_FLOAT_EQ(w.h.style("b")->opacity, 0.76f);
  w.h.mouse_up(w.h.bounds("b")->center());
  // Clearing focus first makes the tab bring it back from the keyboard, which draws the border 2
  // wide.
  w.window.blur();
  w.h.press("tab");
  EXPECT_EQ(w.h.style("b")->border_widths.top, 2);
  // The ring must show against the cyan fill, so it is the label's ink.
  EXPECT_EQ(w.h.style("b")->border_color, color(true, "onTintInk"));
  // Fails if the palette ever gives ink and fill the same colour, which the check above would not
  // notice.
  EXPECT_NE(w.h.style("b")->border_color, color(true, "tint"));

  struct Case {
    ButtonStyle style;
    // Empty means the text colour comes from link_color instead of a palette name.
    std::optional<resources::PaletteName> text;
    resources::PaletteName bg;
  };
  for (const Case& c :
       {Case{ButtonStyle::Secondary, resources::PaletteName("text"), "backgroundDim"},
        Case{ButtonStyle::Link, std::nullopt, "transparent"}}) {
    ui::Element e = button_base("x", "x", c.style, false, 0, false);
    EXPECT_EQ(e.get_style().background, color(false, c.bg));
    EXPECT_EQ(e.get_style().text.color, c.text ? color(false, *c.text) : link_color(false));
  }
}

TEST(Widgets, NoticeLabelsAndIds) {
  ui::Element info = notice("n", "Hello", false, false);
  EXPECT_EQ(info.get_accessibility().role, ui::Role::Status);
  EXPECT_EQ(info.get_accessibility().live, ui::Live::Polite);
  // Child 0 is the box around the mark, whose first child holds the glyph; child 1 is the message.
  EXPECT_EQ(info.get_children()[0].get_children()[0].text(), "i");
  EXPECT_EQ(info.get_children()[0].get_style().text.color, color(false, "textDim"));
  EXPECT_EQ(info.get_children()[1].get_style().text.color, color(false, "textDim"));
  ui::Element err = notice("n", "Bad", true, false);
  EXPECT_EQ(err.get_accessibility().role, ui::Role::Alert);
  EXPECT_EQ(err.get_accessibility().live, ui::Live::Assertive);
  EXPECT_EQ(err.get_children()[0].get_children()[0].text(), "!");
  EXPECT_EQ(err.get_children()[0].get_style().text.color, color(false, "error"));
  // An error colours only its mark and keeps the message in normal text, while an information
  // notice dims both.
  EXPECT_EQ(err.get_children()[1].get_style().text.color, color(false, "text"));

  // The id is a fixed prefix followed by the label text.
  EXPECT_EQ(field_label("Email", false).get_id(), "field-label-Email");
  EXPECT_EQ(section_heading("Devices").get_id(), "section-heading-Devices");
  EXPECT_EQ(section_heading("Devices").get_accessibility().heading_level, 2);
  EXPECT_EQ(status_dot("success", true).get_style().background, color(true, "success"));
  // A colour the theme lacks does not compile.
  static_assert(!resources::PaletteName::exists("no-such-colour"));
}

TEST(Widgets, EditMenuTranslatesItsSixItems) {
  Menu m = edit_menu(model::Language::English);
  EXPECT_EQ(m.title, "Edit");
  // Six items and the separator at index 2 make seven entries. ASSERT stops the test here, before
  // the indexing below could run past a shorter list.
  ASSERT_EQ(m.items.size(), 7u);
  EXPECT_TRUE(m.items[2].separator);
  EXPECT_EQ(input::action_name(*m.items[0].action), "corvane_text_input::InputUndo");
  EXPECT_FALSE(m.items[2].action);
  EXPECT_EQ(m.items[6].role, EditRole::SelectAll);
  EXPECT_EQ(m.items[3].title, "Cut");
}

TEST(ProviderButton, LooksPerProviderAndDisabled) {
  auto host = std::make_shared<RecordingHost>();
  // One action serves all three looks, because the look is a separate argument.
  model::HostAction action = model::HostAction::SignInWithProvider{model::SignInProvider::Riot};
  struct Case {
    ProviderLook look;
    float size;
    int weight;
  };
  for (const Case& c : {Case{ProviderLook::Riot, 15, 600}, Case{ProviderLook::Google, 14, 500},
                        Case{ProviderLook::Apple, 15, 500}}) {
    ui::Element e =
        auth_provider_button("p", "Sign in", c.look, false, host, action, false, 5, false);
    EXPECT_EQ(e.get_style().text.size, ui::px(c.size));
    EXPECT_EQ(e.get_style().text.weight, c.weight);
    // Child ids are built from the button's own id, so "p" gives "p-icon" and "p-spacer".
    EXPECT_EQ(e.get_children()[0].get_id(), "p-icon");
    EXPECT_EQ(e.get_children()[2].get_id(), "p-spacer");
  }
  EXPECT_EQ(auth_provider_button("p", "x", ProviderLook::Riot, false, host, action, false, 0, true)
                .get_style()
                .background,
            color(true, "riotRed"));
  // The Apple logo follows the provider appearance.
  auto logo_of = [&](bool provider_dark) {
    // Only provider_dark varies; the theme argument stays false, so a different logo can come from
    // nothing else.
    auto e = auth_provider_button("p", "x", ProviderLook::Apple, provider_dark, host, action, false,
                                  0, false);
    return std::get<std::shared_ptr<const ui::SvgImage>>(
               *e.get_children()[0].get_children()[0].image())
        ->document;
  };
  EXPECT_NE(logo_of(true), logo_of(false));

  bool disabled = true;
  OneWidget w([&] {
    return auth_provider_button("riot", "Riot", ProviderLook::Riot, false, host, action, disabled,
                                5, false);
  });
  w.h.click("riot");
  w.h.press("tab");
  w.h.press("enter");
  w.h.hover("riot");
  // Neither the click nor tab and enter got through while disabled.
  EXPECT_TRUE(host->actions.empty());
  EXPECT_FLOAT_EQ(w.h.style("riot")->opacity, 0.62f);
  EXPECT_FALSE(w.h.style("riot")->cursor);
  disabled = false;
  w.window.refresh();
  w.h.click("riot");
  // No tab comes before this enter, so focus must already be on the button. With the click that
  // makes two actions.
  w.h.press("enter");
  EXPECT_EQ(host->actions.size(), 2u);
  EXPECT_FALSE(w.window.accessibility_click("riot"));
}

TEST(Avatar, LabelsAndInitials) {
  // Surrounding blanks are trimmed before the first letter is taken and put in upper case.
  EXPECT_EQ(initial("  anna "), "A");
  EXPECT_EQ(initial(""), "?");
  // A name of blanks only counts as empty and gets the same question mark.
  EXPECT_EQ(initial(" \t "), "?");
  // Upper-casing can lengthen the text: one sharp s becomes two letters, so an initial is not
  // always one character.
  EXPECT_EQ(initial("\u00dfe"), "SS");
  // The accented letter takes two bytes in UTF-8, so taking the first byte alone would break it.
  EXPECT_EQ(initial("\u00e9mile"), "\u00c9");

  EXPECT_EQ(avatar("1", "Mira", std::nullopt, nullptr, model::Language::English, false)
                .get_accessibility()
                .label,
            "Mira");
  // Without an image the label is the name, joined to the rank by a middle dot when there is one.
  EXPECT_EQ(avatar("1", "Mira", "Gold II", nullptr, model::Language::English, false)
                .get_accessibility()
                .label,
            "Mira \u00b7 Gold II");
  // One pixel by one, so four bytes: red, green, blue and alpha.
  auto img = std::make_shared<ui::RgbaImage>(ui::RgbaImage{1, 1, {1, 2, 3, 255}});
  ui::Element with = avatar("1", "Mira", "Gold", img, model::Language::English, false);
  EXPECT_EQ(with.get_id(), "avatar-1");
  // With an image the label describes the portrait and leaves the rank "Gold" out.
  EXPECT_EQ(with.get_accessibility().label, "Mira companion portrait");
  // The image is the sole child, so no initial is drawn beside it.
  ASSERT_EQ(with.get_children().size(), 1u);
  EXPECT_EQ(with.get_children()[0].kind(), ui::Element::Kind::Image);
}

// Logs each selector callback as text. Only toggle_selector also changes state; the others leave
// open and highlighted as they were.
struct Recorder final : selector::SelectorHost {
  selector::SelectorState state;
  std::vector<std::string> calls;
  void toggle_selector(selector::SelectorKind k, ui::Window&) override {
    calls.push_back("toggle " + std::string(selector::kind_name(k)));
    // The index is the row to highlight on opening. Theme passes 2 and the other kind 1, so the
    // highlight shows which selector opened last.
    state.toggle(k, k == selector::SelectorKind::Theme ? 2 : 1);
  }
  void selector_trigger_key(selector::SelectorKind k, ui::KeyDownEvent& e, ui::Window&) override {
    calls.push_back("key " + e.keystroke.key);
  }
  void choose_selector_option(selector::SelectorKind k, std::size_t i, ui::Window&) override {
    calls.push_back("choose " + std::to_string(i));
  }
  void selector_left_view(selector::SelectorKind k, ui::Window&) override {
    calls.push_back("left " + std::string(selector::kind_name(k)));
  }
};

TEST(Selector, TriggerRowsAndToggle) {
  using selector::SelectorKind;
  Recorder rec;
  auto focus = selector::SelectorFocus::create();
  // No option is chosen here, so the language trigger reports an empty value; the list below has
  // its second option chosen and gives "Português".
  std::vector<selector::SelectorOption> none = {
      {"English", false}, {"Português", false}, {"Tiếng Việt", false}};
  std::vector<selector::SelectorOption> pt = {
      {"English", false}, {"Português", true}, {"Tiếng Việt", false}};
  OneWidget w([&] {
    // Both option rows are drawn regardless of which selector is open, so they can be clicked and
    // inspected at any point.
    return ui::div()
        .child(selector::render_selector(SelectorKind::Language, "Language", none, false, false,
                                         focus, rec))
        .child(selector::render_selector(SelectorKind::Theme, "Theme", pt, false, true, focus, rec))
        .child(
            selector::selector_option(SelectorKind::Theme, 0, {"System", false}, true, false, rec))
        .child(
            selector::selector_option(SelectorKind::Theme, 1, {"Light", true}, false, false, rec));
  });
  auto lang = w.h.node("language-selector");
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->role, ui::Role::ComboBox);
  EXPECT_EQ(lang->value, "");
  EXPECT_EQ(lang->expanded, false);
  EXPECT_EQ(w.h.node("theme-selector")->value, "Português");
  EXPECT_TRUE(w.h.find("theme-selector-chevron"));
  // Tab order follows 70 then 73, not the drawing order.
  w.h.press("tab");
  EXPECT_EQ(w.h.focused_id(), "theme-selector");
  w.h.press("tab");
  EXPECT_EQ(w.h.focused_id(), "language-selector");
  // The focused trigger passes the key on to the host instead of handling it alone.
  w.h.press("down");
  EXPECT_EQ(rec.calls.back(), "key down");
  // Nothing in this test sets the bounds, so the rendered trigger must have stored them.
  EXPECT_TRUE(focus.language_bounds->has_value());

  w.h.click("theme-selector");
  EXPECT_EQ(rec.state.open, SelectorKind::Theme);
  EXPECT_EQ(rec.state.highlighted, 2u);
  // Zero is an index Recorder never passes to toggle, so a close that wrote the highlight again
  // would show up as 2.
  rec.state.highlighted = 0;
  w.h.click("theme-selector");  // closes, highlight untouched
  EXPECT_FALSE(rec.state.open);
  EXPECT_EQ(rec.state.highlighted, 0u);
  w.h.click("theme-selector");
  w.h.click("language-selector");  // switches straight to the other one
  EXPECT_EQ(rec.state.open, SelectorKind::Language);
  EXPECT_EQ(rec.state.highlighted, 1u);

  // The row id is made of kind and index, and that index is what reaches choose_selector_option.
  w.h.click("selector-Theme-1");
  EXPECT_EQ(rec.calls.back(), "choose 1");
  auto highlighted = *w.h.style("selector-Theme-0");
  EXPECT_EQ(highlighted.text.color, color(false, "tintText"));
  EXPECT_EQ(highlighted.background, color(false, "surfaceOverlay"));
  EXPECT_EQ(highlighted.border_color, focus_color(false));
  // This row is chosen but not highlighted: it gets the tinted text without the overlay
  // background.
  auto chosen = w.h.find("selector-Theme-1")->get_style();
  EXPECT_EQ(chosen.text.color, color(false, "tintText"));
  EXPECT_NE(chosen.text.color, color(false, "text"));
  EXPECT_FALSE(chosen.background);
  // Row 0 is highlighted but not chosen, so the accessibility selected flag follows the highlight
  // here.
  EXPECT_EQ(w.h.node("selector-Theme-0")->selected, true);
}

}  // namespace
}  // namespace corvane::native_ui
