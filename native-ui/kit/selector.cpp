/*
 * Builds the theme and language selectors' elements and holds the small open-or-closed logic
 * behind them. The elements keep no selector state: clicks, keys and accessibility calls go
 * through a weak host reference, and the host is expected to change its state and build the
 * elements again. The one thing written back is the trigger's laid-out bounds, stored at prepaint
 * in a cell shared through SelectorFocus, so the same SelectorFocus must be passed on each build.
 */
#include "native-ui/kit/selector.hpp"

#include "native-ui/kit/palette.hpp"
#include "native-ui/kit/widgets.hpp"
#include "native-ui/resources/resources.hpp"

namespace corvane::selector {

std::string_view kind_name(SelectorKind kind) {
  return kind == SelectorKind::Theme ? "Theme" : "Language";
}

std::string_view trigger_id(SelectorKind kind) {
  return kind == SelectorKind::Theme ? "theme-selector" : "language-selector";
}

// Both bounds cells exist from the start but hold an empty optional until the first layout, so a
// reader must check for a value. The tab indexes 70 and 73 are repeated in render_selector and
// must match there.
SelectorFocus SelectorFocus::create() {
  SelectorFocus f;
  f.theme_bounds = std::make_shared<std::optional<TriggerBounds>>();
  f.language_bounds = std::make_shared<std::optional<TriggerBounds>>();
  f.theme = ui::FocusHandle::create();
  f.theme.tab_stop(true).tab_index(70);
  f.language = ui::FocusHandle::create();
  f.language.tab_stop(true).tab_index(73);
  f.menu = ui::FocusHandle::create();
  return f;
}

// With Theme open, toggle(Theme, 1) closes it and leaves highlighted alone, while toggle(Language,
// 2) switches straight to Language with row 2 highlighted. At most one list is open, since open
// holds a single kind.
bool SelectorState::toggle(SelectorKind kind, std::size_t current_value) {
  if (open == kind) {
    open.reset();
    return false;
  }
  highlighted = current_value;
  open = kind;
  return true;
}

bool selector_dark(model::ThemePreference theme, bool system_dark) {
  switch (theme) {
    case model::ThemePreference::Light:
      return false;
    case model::ThemePreference::Dark:
      return true;
    case model::ThemePreference::System:
      return system_dark;
  }
  // Reached only by a value outside the three enumerators, which then follows the system.
  return system_dark;
}

ui::Element render_selector(SelectorKind kind, std::string label,
                            const std::vector<SelectorOption>& options, bool dark, bool expanded,
                            const SelectorFocus& focus, SelectorHost& host) {
  auto ref = host.selector_host_ref();
  std::string shown;
  // The first selected option wins; with none selected, or no options, the trigger shows an empty
  // text.
  for (const auto& o : options) {
    if (o.selected) {
      shown = o.label;
      break;
    }
  }
  bool theme = kind == SelectorKind::Theme;
  std::string id(trigger_id(kind));
  ui::Element el = native_ui::button_base(id, shown, native_ui::ButtonStyle::Secondary, false,
                                          theme ? 70 : 73, dark);
  // The callback holds its own share of the cell, because it runs after this function's focus
  // reference may have gone.
  auto cell = focus.bounds(kind);
  el.on_prepaint([cell, expanded, ref, kind](ui::Bounds b, ui::Bounds view, ui::Window& w) {
    const TriggerBounds now{b, view};
    // An empty cell compares unequal to any bounds, so the first layout counts as moved. Once the
    // bounds settle, moved is false and the refresh below stops repeating.
    const bool moved = *cell != now;
    *cell = now;
    // The bounds are stored even while closed, so the list has a position to open at.
    if (!expanded) return;
    // The list is seen only while its trigger is: one the page took away (scrolled, pushed down,
    // cut by a shorter window) closes it, so the keys never act on a list no one sees.
    if (!ui::seen_whole(b, view)) {
      if (SelectorHost* h = ref.get()) h->selector_left_view(kind, w);
      return;
    }
    // The open list is placed from these bounds when the window renders: a trigger that moved, or
    // whose view changed (the page scrolled, the window was resized), renders again so the list
    // goes with it.
    if (moved) w.refresh();
  });
  el.track_focus(focus.trigger(kind));
  // button_base named the button after the shown choice; here the name becomes the selector's own
  // label and the choice becomes its value. label is moved out, so it can't be used below.
  el.accessibility([&](ui::Accessibility& a) {
    a.role = ui::Role::ComboBox;
    a.label = std::move(label);
    a.value = shown;
    a.expanded = expanded;
    a.on_click = [ref, kind](ui::Window& w) {
      if (SelectorHost* h = ref.get()) h->toggle_selector(kind, w);
    };
  });
  el.style([](ui::Style& s) {
    s.justify = ui::Justify::SpaceBetween;
    s.min_width = ui::px(128);
  });
  el.child(ui::div()
               .id(id + "-chevron")
               .style([](ui::Style& s) {
                 s.text.family = std::string(resources::kIconFontFamily);
                 s.text.weight = 400;
                 s.text.size = ui::px(14);
               })
               .child("\xEF\x88\xB2"));  // U+F232
  el.on_click([ref, kind](const ui::ClickEvent&, ui::Window& w) {
    if (SelectorHost* h = ref.get()) h->toggle_selector(kind, w);
  });
  el.on_key_down([ref, kind](ui::KeyDownEvent& e, ui::Window& w) {
    if (SelectorHost* h = ref.get()) h->selector_trigger_key(kind, e, w);
  });
  return el;
}

ui::Element selector_option(SelectorKind kind, std::size_t index, const SelectorOption& option,
                            bool highlighted, bool dark, SelectorHost& host) {
  auto ref = host.selector_host_ref();
  ui::Element el = ui::div();
  el.id("selector-" + std::string(kind_name(kind)) + "-" + std::to_string(index))
      .role(ui::Role::ListBoxOption)
      .label(option.label);
  el.accessibility([&](ui::Accessibility& a) {
    // Reports the row the keys are on, not the option in force; option.selected affects only the
    // text colour.
    a.selected = highlighted;
    a.on_click = [ref, kind, index](ui::Window& w) {
      if (SelectorHost* h = ref.get()) h->choose_selector_option(kind, index, w);
    };
  });
  ui::Color overlay = native_ui::color(dark, "surfaceOverlay");
  el.style([&](ui::Style& s) {
    s.padding.left = s.padding.right = ui::rem(0.5f);
    s.height = ui::px(kOptionHeight);
    s.display = ui::Display::Flex;
    s.align_items = ui::Align::Center;
    s.radius = ui::Corners::all(ui::rem(0.375f));
    s.text.size = ui::px(12);
    s.text.weight = 500;
    // In the light look the link colour is the plain text colour; the
    // selected and highlighted rows take the darker tint so they stand out.
    s.text.color = highlighted || option.selected
                       ? (dark ? native_ui::link_color(dark) : native_ui::color(dark, "tintText"))
                       : native_ui::color(dark, "text");
    if (highlighted) {
      s.background = overlay;
      s.border_widths = ui::Edges<float>::all(1);
      s.border_color = native_ui::focus_color(dark);
    }
  });
  el.hover([overlay](ui::Style& s) {
    s.background = overlay;
    s.cursor = ui::Cursor::PointingHand;
  });
  el.on_click([ref, kind, index](const ui::ClickEvent&, ui::Window& w) {
    if (SelectorHost* h = ref.get()) h->choose_selector_option(kind, index, w);
  });
  el.child(option.label);
  return el;
}

}  // namespace corvane::selector
