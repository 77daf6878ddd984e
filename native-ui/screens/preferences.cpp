// The preferences group and the behaviour of the theme and language selectors.
#include <algorithm>

#include "native-ui/kit/actions.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/look.hpp"
#include "native-ui/screens/native_ui.hpp"

namespace corvane::native_ui {

using selector::SelectorKind;
using ui::Style;

namespace {

// selector_current turns the stored theme into an index and choose_selector_option casts the index
// back, so entry i must name the ThemePreference whose value is i. Reordering these keys alone
// would make a row apply a different theme from the one it shows.
constexpr std::string_view kThemeKeys[] = {"native.system", "desktop.light", "desktop.dark"};
// Indexed like the theme keys: choose_selector_option passes the row number to language_from_code,
// so row i must name the language whose code is i.
constexpr std::string_view kLanguageKeys[] = {
    "settings.languageEnglish", "settings.languagePortuguese", "settings.languageVietnamese"};

std::string_view row_label_key(SelectorKind kind) {
  return kind == SelectorKind::Theme ? "desktop.theme" : "settings.languageSectionTitle";
}

// The open list: its gap under the trigger, and its padding and border around the three rows.
constexpr float kListGap = 4, kListPadding = 4, kListBorder = 1;
// Three rows plus 2 * (4 + 1) = 10 px of padding and border. open_selector_for asks the page for
// this much room, so it must match what render_selector_popup draws. A fourth row would also mean
// changing the wrap and End in selector_menu_key, the loop in selector_options and the clamp in
// choose_selector_option.
constexpr float kListHeight = 3 * selector::kOptionHeight + 2 * (kListPadding + kListBorder);

}  // namespace

std::size_t NativeUi::selector_current(SelectorKind kind) const {
  return kind == SelectorKind::Theme ? static_cast<std::size_t>(model_.preferences.theme)
                                     : static_cast<std::size_t>(model_.preferences.language);
}

// The flag marks the stored choice, not the row the keyboard is on; that one is
// selector_.highlighted, which the popup passes to each row separately.
std::vector<selector::SelectorOption> NativeUi::selector_options(SelectorKind kind) const {
  std::vector<selector::SelectorOption> out;
  std::size_t current = selector_current(kind);
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view key = kind == SelectorKind::Theme ? kThemeKeys[i] : kLanguageKeys[i];
    out.push_back({t(key), i == current});
  }
  return out;
}

// Clears the open state and nothing else: moving the focus and calling notify() are left to the
// caller, since some callers must leave the focus alone. The old highlight stays behind and is
// overwritten at the next opening.
void NativeUi::close_selector() {
  selector_.open.reset();
}

// There is one open slot for both selectors, so opening one replaces the other's list. Callers
// must call notify() afterwards for the list to be drawn.
void NativeUi::open_selector_for(SelectorKind kind) {
  selector_.highlighted = selector_current(kind);
  selector_.open = kind;
  // The page first brings the trigger into view with room for the list under it, so the list the
  // focus goes into opens where it is seen, however the trigger was cut or scrolled away.
  scroll_.scroll_to_element(std::string(selector::trigger_id(kind)), kListGap + kListHeight);
  // The list is not in the tree yet at this point. The next render ties it to this same focus
  // handle with track_focus, and keys then reach selector_menu_key.
  window_.focus(selector_focus_.menu);
}

void NativeUi::selector_left_view(SelectorKind kind, ui::Window&) {
  // An empty optional differs from every kind, so this one test covers both a closed list and the
  // other selector's list being open.
  if (selector_.open != kind) return;
  close_selector();
  // The focus the list had goes back to its trigger, and the page stays where it was taken.
  if (window_.is_focused(selector_focus_.menu))
    window_.focus_in_place(selector_focus_.trigger(kind));
  notify();
}

void NativeUi::toggle_selector(SelectorKind kind, ui::Window&) {
  if (selector_.open == kind)
    close_selector();
  else
    open_selector_for(kind);
  notify();
}

// Keys pressed while the trigger itself has the focus. Keys not named here, and Escape with no
// list open, are left unhandled for others to receive.
void NativeUi::selector_trigger_key(SelectorKind kind, ui::KeyDownEvent& event, ui::Window&) {
  const std::string& key = event.keystroke.key;
  auto handled = [&] {
    event.stop_propagation();
    event.prevent_default();
    notify();
  };
  if (key == "up" || key == "down" || key == "home" || key == "end") {
    // The key that opens the list also moves in it: with row 0 stored, Down opens at row 0 and
    // selector_menu_key then moves the highlight to row 1. End opens it and goes straight to row
    // 2.
    if (selector_.open != kind) open_selector_for(kind);
    selector_menu_key(event);
    handled();
  } else if (key == "enter" || key == "space") {
    // Enter and Space on the trigger only toggle the list, as a click does; choosing a row with
    // them happens in selector_menu_key.
    if (selector_.open != kind)
      open_selector_for(kind);
    else
      close_selector();
    handled();
  } else if (key == "escape" && selector_.open) {
    close_selector();
    window_.focus(selector_focus_.trigger(kind));
    handled();
  }
}

// Keys for the open list, whether they come from the list itself or are passed on by
// selector_trigger_key. A key that is used is stopped at the end; any other returns early and
// travels on.
void NativeUi::selector_menu_key(ui::KeyDownEvent& event) {
  if (!selector_.open) return;
  // A copy, because close_selector empties the optional and the kind is still needed afterwards to
  // find the trigger.
  SelectorKind kind = *selector_.open;
  const std::string& key = event.keystroke.key;
  std::size_t& h = selector_.highlighted;
  if (key == "up") {
    // Adding 2 modulo 3 is one step back without taking an unsigned value below zero: 0 goes to 2,
    // 2 to 1 and 1 to 0.
    h = (h + 2) % 3;
  } else if (key == "down") {
    h = (h + 1) % 3;
  } else if (key == "home") {
    h = 0;
  } else if (key == "end") {
    h = 2;
  } else if (key == "enter" || key == "space") {
    // This also closes the list and returns the focus to the trigger, so nothing more is needed
    // here.
    choose_selector_option(kind, h, window_);
  } else if (key == "escape" || key == "tab") {
    close_selector();
    // The focus must be back on the trigger before Tab moves it, so that the step is counted from
    // the trigger's place in the tab order and not from the list's. Neither key applies the
    // highlighted row.
    window_.focus(selector_focus_.trigger(kind));
    if (key == "tab") {
      if (event.keystroke.modifiers.shift)
        window_.focus_previous();
      else
        window_.focus_next();
    }
  } else {
    return;
  }
  event.stop_propagation();
  event.prevent_default();
  notify();
}

// A language is only sent to the host, and the stored one is not touched here. A theme is applied
// to the window and the model at once and then sent with a revision number. Choosing the current
// value sends nothing but still closes the list.
void NativeUi::choose_selector_option(SelectorKind kind, std::size_t index, ui::Window&) {
  // Clamped so that the conversions below only see rows 0 to 2; an index of 5 is taken as 2. The
  // result of language_from_code is dereferenced unchecked and relies on this.
  std::size_t choice = std::min<std::size_t>(index, 2);
  auto& prefs = model_.preferences;
  if (kind == SelectorKind::Language) {
    if (choice != model::language_code(prefs.language))
      host_->dispatch(model::HostAction::SetLanguage{
          *model::language_from_code(static_cast<std::uint8_t>(choice))});
  } else if (choice != static_cast<std::size_t>(prefs.theme)) {
    // The new revision must be above both the last one this view has recorded and the one in the
    // model. With 5 seen here and 3 in the model the next is 6; with 9 in the model it is 10.
    std::uint64_t base = std::max(theme_revision_seen_, prefs.theme_revision);
    // At the largest value, adding one would wrap to 0 and look older than everything before it,
    // so the theme is then left as it is.
    if (base != std::numeric_limits<std::uint64_t>::max()) {
      std::uint64_t revision = base + 1;
      // Recorded before the dispatch, so a second change made right after this one gets a higher
      // number still.
      theme_revision_seen_ = revision;
      auto theme = static_cast<model::ThemePreference>(choice);
      window_.set_appearance(theme == model::ThemePreference::Light  ? ui::Appearance::Light
                             : theme == model::ThemePreference::Dark ? ui::Appearance::Dark
                                                                     : ui::Appearance::System);
      bool dark = theme == model::ThemePreference::Dark;
      if (theme == model::ThemePreference::System) {
        // System has no fixed answer to light or dark, so the window is asked, after its
        // appearance has been handed back to the system above.
        system_dark_ = window_.system_dark();
        dark = system_dark_;
      }
      theme_request_ = ThemeRequest{revision, theme, dark};
      // The model is updated without waiting for the host, so the next render already marks the
      // new row as current.
      prefs.theme = theme;
      prefs.dark = dark;
      host_->dispatch(model::HostAction::SetTheme{theme, revision});
      notify();
    }
  }
  close_selector();
  window_.focus(selector_focus_.trigger(kind));
  notify();
}

// Drawn as a child of the root and not of its row, so its place has to come from the bounds
// recorded for the trigger.
ui::Element NativeUi::render_selector_popup() {
  if (!selector_.open) return ui::div();
  SelectorKind kind = *selector_.open;
  bool dark = this->dark();
  // The trigger copy serves this layout, while the mouse handler below keeps the cell and reads it
  // again at the press, when the trigger may have moved.
  auto cell = selector_focus_.bounds(kind);
  std::optional<selector::TriggerBounds> trigger = *cell;
  ui::Element popup = ui::div();
  popup.id("preference-options").role(ui::Role::ListBox).label(t(row_label_key(kind)));
  popup.track_focus(selector_focus_.menu);
  popup.style([&](Style& s) {
    s.position = ui::Position::Absolute;
    if (trigger) {
      // Under the trigger, where opening made room for it, or over it where the page ends too
      // soon to, so the list the focus goes into is seen whole. It is seen only in the page, as
      // the trigger is; a trigger the page takes away closes it (selector_left_view).
      s.inset.left = ui::px(trigger->bounds.x);
      s.anchor = ui::Anchor{trigger->bounds, kListGap, trigger->view};
      s.width = ui::px(trigger->bounds.width);
    } else {
      // With no bounds recorded for the trigger the list still appears, at the left edge and 4 px
      // down, with no width set.
      s.inset.left = ui::px(0);
      s.inset.top = ui::px(4);
    }
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.padding = ui::Edges<ui::Length>::all(ui::px(kListPadding));
    look::border(s, c("border"), kListBorder);
    s.radius = ui::Corners::all(ui::rem(0.5f));
    s.background = c("backgroundDim");
  });
  auto options = selector_options(kind);
  for (std::size_t i = 0; i < options.size(); ++i)
    popup.child(
        selector::selector_option(kind, i, options[i], i == selector_.highlighted, dark, *this));
  // A press comes before its click. Closing the list for a press on the trigger would let the
  // click find it closed and open it again.
  popup.on_mouse_down_out(
      ui::guard(lifetime_.ref(), [cell](NativeUi& v, const ui::MouseDownEvent& e, ui::Window&) {
        // The trigger's own click toggles the list; only the part of it the page shows is it.
        if (*cell && (*cell)->bounds.intersect((*cell)->view).contains(e.position)) return;
        if (!v.selector_.open) return;
        v.close_selector();
        v.notify();
      }));
  popup.on_key_down(ui::guard(lifetime_.ref(), [](NativeUi& v, ui::KeyDownEvent& e, ui::Window&) {
    v.selector_menu_key(e);
  }));
  return popup;
}

ui::Element NativeUi::render_preferences() {
  bool dark = this->dark();
  const auto& prefs = model_.preferences;
  ui::Element group = group_surface(dark);
  group.id("preferences").label(t("native.preferences"));
  group.style([](Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
  });
  if (model_.update_download) {
    const auto& [version, raw] = *model_.update_download;
    // Capped so that the text and the bar agree and the fill never outgrows its track: a raw value
    // of 130 shows as 100%.
    int percent = std::min<int>(raw, 100);
    std::string label = t("native.updateDownloading", {{"version", version}});
    std::string percent_text = std::to_string(percent) + "%";
    ui::Color track = c("border"), fill = c("tint");
    ui::Element bar = ui::div();
    bar.id("update-download-progress").label(label);
    bar.accessibility([&](ui::Accessibility& a) { a.value = percent_text; });
    bar.style([=](Style& s) {
      s.width = ui::full();
      s.height = ui::px(4);
      s.radius = ui::Corners::all(ui::px(9999));
      // Clips the square-ended fill to the rounded ends of the track.
      s.overflow_x = s.overflow_y = ui::Overflow::Hidden;
      s.background = track;
    });
    bar.child(ui::div().style([=](Style& s) {
      s.height = ui::full();
      s.width = ui::percent(static_cast<float>(percent));
      s.background = fill;
    }));
    group.child(look::column(0.5f * look::kRem)
                    .id("update-download")
                    .child(look::row()
                               .style([](Style& s) {
                                 s.justify = ui::Justify::SpaceBetween;
                                 s.text.size = ui::px(12);
                               })
                               .child(ui::text(label))
                               .child(look::text_block(percent_text, 12, 400, c("textDim"))))
                    .child(std::move(bar)));
    group.child(setting_rule(dark));
  }
  for (SelectorKind kind : {SelectorKind::Theme, SelectorKind::Language}) {
    if (kind == SelectorKind::Language) group.child(setting_rule(dark));
    group.child(setting_row(
        t(row_label_key(kind)),
        selector::render_selector(kind, t(row_label_key(kind)), selector_options(kind), dark,
                                  selector_.open == kind, selector_focus_, *this)));
  }
  if (prefs.open_at_login_available) {
    group.child(setting_rule(dark));
    bool on = prefs.open_at_login, saving = prefs.open_at_login_saving;
    std::string label = t("desktop.openAtLogin");
    // In the light theme the track gets the same colour on or off, so the side the knob sits on
    // tells the state.
    ui::Color track_color = !dark ? c("textDim") : on ? c("tint") : c("border");
    ui::Color knob = c("background");
    ui::Element track = ui::div();
    track.id("open-at-login").role(ui::Role::Switch).label(label);
    track.accessibility([&](ui::Accessibility& a) {
      a.checked = on;
      a.disabled = saving;
    });
    // While a change is being saved the switch leaves the tab order and cannot take the focus.
    track.focusable(saving ? -1 : 77, !saving);
    track.style([=](Style& s) {
      look::fixed(s);
      s.width = ui::px(44);
      s.height = ui::px(26);
      // The padding leaves 38 by 20 px inside the 44 by 26 track: the 20 px knob fills the height
      // and has 18 px to travel.
      s.padding = ui::Edges<ui::Length>::all(ui::px(3));
      s.radius = ui::Corners::all(ui::px(9999));
      s.background = track_color;
      s.display = ui::Display::Flex;
      s.direction = ui::FlexDirection::Row;
      s.justify = on ? ui::Justify::End : ui::Justify::Start;
      if (saving) s.opacity = 0.72f;
    });
    track.child(ui::div().style([=](Style& s) {
      s.width = s.height = ui::px(20);
      s.radius = ui::Corners::all(ui::px(9999));
      s.background = knob;
    }));
    // No handler is attached while saving, so a second change cannot be sent before the first is
    // settled.
    if (!saving) {
      // The value is fixed when the switch is drawn: two clicks before the next render both send
      // the same value and do not flip it twice. Mouse, keyboard and assistive technology all
      // share this one function.
      auto send = [host = host_, on] { host->dispatch(model::HostAction::SetOpenAtLogin{!on}); };
      track.on_click([send](const ui::ClickEvent&, ui::Window&) { send(); });
      track.on_action(std::string(kActivate), [send](ui::Window&) { send(); });
      track.accessibility(
          [&](ui::Accessibility& a) { a.on_click = [send](ui::Window&) { send(); }; });
      track = toggle(std::move(track), dark);
    }
    group.child(setting_row(label, std::move(track)));
    if (saving) {
      std::string note = t("desktop.savingPreference");
      group.child(
          look::text_block(note, 11, 400, c("textDim")).id("open-at-login-note").label(note));
    }
  }
  group.child(setting_rule(dark));
  auto connection = model_.connection;
  using model::ConnectionStatus;
  using resources::PaletteName;
  // Checking and every state other than Connected and Error share the dim dot; the text beside it
  // tells them apart.
  PaletteName dot = connection == ConnectionStatus::Connected ? PaletteName("success")
                    : connection == ConnectionStatus::Error   ? PaletteName("error")
                                                              : PaletteName("textDim");
  // The account's status is consulted only when the connection is not Connected, Checking or
  // Error, to tell offline from unknown.
  std::string_view key = connection == ConnectionStatus::Connected  ? "native.connectionConnected"
                         : connection == ConnectionStatus::Checking ? "native.connectionChecking"
                         : connection == ConnectionStatus::Error    ? "native.connectionError"
                         : model_.account.status == model::AccountStatus::ServiceUnavailable
                             ? "native.connectionOffline"
                             : "native.connectionUnknown";
  ui::Element check = host_button("check-connection", "\xEF\x94\x98", host_,  // U+F518
                                  model::HostAction::CheckConnection{}, ButtonStyle::Link,
                                  connection == ConnectionStatus::Checking, 78, dark);
  // The button's text is a private-use icon character, which has no readable name, so the label
  // supplies one.
  check.label(t("native.check"));
  ui::Color dim = c("textDim");
  check.style([dim](Style& s) {
    s.width = s.height = ui::px(28);
    s.padding = ui::Edges<ui::Length>::all(ui::px(0));
    s.text.family = std::string(resources::kIconFontFamily);
    s.text.size = ui::px(18);
    s.text.color = dim;
  });
  group.child(
      setting_row(t("desktop.connection"), look::row(0.5f * look::kRem)
                                               .id("connection-status")
                                               .child(status_dot(dot, dark))
                                               .child(look::text_block(t(key), 12, 400, dim))
                                               .child(std::move(check))));
  if (connection == ConnectionStatus::Error)
    group.child(notice("connection-error", model_.connection_detail, true, dark));
  if (resources::namespace_uses_english_fallback(language(), {"desktop.", "native."}))
    group.child(quiet(t("native.englishFallback"), dark));
  return group;
}

}  // namespace corvane::native_ui
