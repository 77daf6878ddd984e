/*
 * Builds styled elements in one common pattern: look up the colours, set id, role and label, apply
 * the resting style, then add interaction looks and listeners if the control is enabled. Style
 * callbacks that run later capture colours by value, since the builder's locals are gone by then.
 * Host actions go through dispatcher(), which lets several listeners share one stored action. Text
 * used both as accessibility label and as visible child is copied first and moved last, so that
 * order matters. The file also supplies translated text with a visible fallback and the Edit
 * menu's contents.
 */
#include "native-ui/kit/widgets.hpp"

#include "native-ui/kit/actions.hpp"
#include "native-ui/kit/input.hpp"
#include "native-ui/kit/palette.hpp"
#include "native-ui/resources/resources.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::native_ui {

using ui::Style;

namespace {

// Takes the translation by value so its text can be moved out. A missing "native.menuEdit" comes
// back as "[native.menuEdit]", which keeps the gap visible on screen instead of leaving a blank
// label.
std::string bracket_missing(resources::Translation t, std::string_view key) {
  if (t.kind == resources::Translation::Kind::Missing) return "[" + std::string(key) + "]";
  return std::move(t.text);
}

}  // namespace

std::string tr(model::Language language, std::string_view key) {
  return bracket_missing(resources::translate(language, key), key);
}

std::string tr(std::uint8_t code, std::string_view key) {
  return bracket_missing(resources::translate(code, key), key);
}

namespace {

// Sets width and colour together, for the 1 px resting border as well as the 2 px focus ring that
// replaces it.
void all_borders(Style& s, float width, ui::Color c) {
  s.border_widths = ui::Edges<float>::all(width);
  s.border_color = c;
}

// Hands a copy of the action to the host; the element keeps its own.
std::function<void()> dispatcher(std::shared_ptr<model::Host> host, model::HostAction action) {
  // The action sits behind a shared pointer, so copying the returned function into several
  // listeners copies a pointer and not the action. The function also keeps the host alive; with a
  // null host, calling it does nothing.
  auto shared = std::make_shared<const model::HostAction>(std::move(action));
  return [host = std::move(host), shared] {
    if (host) host->dispatch(*shared);
  };
}

}  // namespace

// Gives the look, focusability and accessibility of a button but no click listener; callers such
// as host_button add their own. The label becomes a child here, so a caller's further children
// follow it.
ui::Element button_base(std::string id, std::string label, ButtonStyle style, bool disabled,
                        int tab_index, bool dark) {
  ui::Color text, bg, border, hover_bg, active_bg;
  float hover_opacity = 1.0f;
  switch (style) {
    case ButtonStyle::Primary:
      text = color(dark, "onTintInk");
      // The fill stays the same when hovered or pressed, so the change shows through opacity
      // alone: 1.0 at rest, 0.88 hovered, 0.76 pressed.
      bg = border = hover_bg = active_bg = color(dark, "tint");
      hover_opacity = 0.88f;
      break;
    case ButtonStyle::Secondary:
      text = color(dark, "text");
      bg = color(dark, "backgroundDim");
      border = color(dark, "border");
      hover_bg = active_bg = color(dark, "surfaceOverlay");
      break;
    case ButtonStyle::Link:
      text = link_color(dark);
      // The border is transparent but still 1 px wide, so a link button takes the same space as
      // the other styles.
      bg = border = color(dark, "transparent");
      hover_bg = color(dark, "backgroundDim");
      active_bg = color(dark, "surfaceOverlay");
      break;
  }
  ui::Element el = ui::div();
  el.id(std::move(id)).role(ui::Role::Button).label(label);
  el.accessibility([&](ui::Accessibility& a) { a.disabled = disabled; });
  el.focusable(disabled ? -1 : tab_index);
  el.style([&](Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Row;
    s.align_items = ui::Align::Center;
    s.justify = ui::Justify::Center;
    s.height = ui::px(32);
    s.padding.left = s.padding.right = ui::rem(0.75f);
    s.radius = ui::Corners::all(ui::rem(0.5f));
    all_borders(s, 1, border);
    s.background = bg;
    s.text.color = text;
    s.text.size = ui::px(13);
    s.text.weight = 500;
    s.text.white_space = ui::WhiteSpace::NoWrap;
    s.opacity = disabled ? 0.5f : 1.0f;
  });
  if (!disabled) {
    // A filled button's ring takes the ink of its label: the link colour is
    // the fill itself in the dark look and would leave the ring invisible.
    ui::Color focus = style == ButtonStyle::Primary ? color(dark, "onTintInk") : link_color(dark);
    el.hover([=](Style& s) {
      s.background = hover_bg;
      s.cursor = ui::Cursor::PointingHand;
      // Only Primary sets a hover opacity other than 1; the other styles show hover by their
      // background and leave opacity untouched.
      if (hover_opacity != 1.0f) s.opacity = hover_opacity;
    });
    el.active([=](Style& s) {
      s.background = active_bg;
      s.opacity = 0.76f;
    });
    el.focus_visible([=](Style& s) { all_borders(s, 2, focus); });
  }
  el.child(std::move(label));
  return el;
}

ui::Element host_button(std::string id, std::string label, std::shared_ptr<model::Host> host,
                        model::HostAction action, ButtonStyle style, bool disabled, int tab_index,
                        bool dark) {
  ui::Element el = button_base(std::move(id), std::move(label), style, disabled, tab_index, dark);
  // Returning before the dispatcher is built drops the host and action, so a disabled button holds
  // on to neither.
  if (disabled) return el;
  auto send = dispatcher(std::move(host), std::move(action));
  // The three listeners are separate ways to trigger the same button, and each holds a copy of
  // send that points to the one shared action.
  el.on_click([send](const ui::ClickEvent&, ui::Window&) { send(); });
  el.on_action(std::string(kActivate), [send](ui::Window&) { send(); });
  el.accessibility([&](ui::Accessibility& a) { a.on_click = [send](ui::Window&) { send(); }; });
  return el;
}

ui::Element field_label(std::string label, bool dark) {
  ui::Element el = ui::div();
  // The id follows the text: "Email" gives "field-label-Email". Both uses here need the label
  // intact, so it is moved only into the child at the end.
  el.id("field-label-" + label).role(ui::Role::Label).label(label);
  el.style([&](Style& s) {
    s.margin.top = ui::rem(0.75f);
    s.margin.bottom = ui::rem(0.5f);
    s.text.size = ui::px(12);
    s.text.line_height = ui::px(18);
    s.text.weight = 600;
    s.text.color = color(dark, "text");
  });
  el.child(std::move(label));
  return el;
}

ui::Element setting_row(std::string title, ui::Element control) {
  return ui::div()
      .style([](Style& s) {
        s.min_height = ui::px(44);
        s.padding.top = s.padding.bottom = ui::rem(0.5f);
        s.display = ui::Display::Flex;
        s.direction = ui::FlexDirection::Row;
        s.wrap = ui::FlexWrap::Wrap;
        s.align_items = ui::Align::Center;
        s.justify = ui::Justify::SpaceBetween;
        s.gap_x = s.gap_y = ui::rem(0.5f);
      })
      .child(ui::div()
                 .style([](Style& s) {
                   // The title starts from zero width and grows into what the control leaves, but
                   // never below 70 px. Under flexbox rules the control wraps to its own line when
                   // the two no longer fit: with a 300 px row and a 16 px rem, that is a control
                   // wider than 300 - 70 - 8 = 222 px.
                   s.grow = 1;
                   s.shrink = 1;
                   s.basis = ui::px(0);
                   s.min_width = ui::px(70);
                   s.text.size = ui::px(13);
                   s.text.weight = 500;
                 })
                 .child(std::move(title)))
      .child(std::move(control));
}

// Takes no dark flag because it sets no text colour of its own, unlike field_label.
ui::Element section_heading(std::string title) {
  ui::Element el = ui::div();
  el.id("section-heading-" + title).role(ui::Role::Heading).label(title);
  el.accessibility([](ui::Accessibility& a) { a.heading_level = 2; });
  el.style([](Style& s) {
    s.margin.bottom = ui::rem(0.5f);
    s.text.size = ui::px(13);
    s.text.line_height = ui::px(18);
    s.text.weight = 600;
  });
  el.child(std::move(title));
  return el;
}

ui::Element quiet(std::string text, bool dark) {
  return ui::div()
      .style([&](Style& s) {
        s.width = ui::full();
        // A zero minimum lets the block shrink inside a flex row, so long text wraps rather than
        // pushing the row wider; 720 px caps the line length.
        s.min_width = ui::px(0);
        s.max_width = ui::px(720);
        s.text.size = ui::rem(0.875f);
        s.text.line_height = ui::px(21);
        s.text.color = color(dark, "textDim");
        s.text.white_space = ui::WhiteSpace::Normal;
      })
      .child(std::move(text));
}

ui::Element notice(std::string id, std::string text, bool error, bool dark) {
  ui::Element el = ui::div();
  el.id(std::move(id)).role(error ? ui::Role::Alert : ui::Role::Status).label(text);
  // An assertive region may interrupt what a screen reader is saying, which is kept for errors; a
  // polite one waits its turn.
  el.accessibility(
      [&](ui::Accessibility& a) { a.live = error ? ui::Live::Assertive : ui::Live::Polite; });
  el.style([](Style& s) {
    s.width = ui::full();
    s.min_width = ui::px(0);
    s.max_width = ui::px(720);
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Row;
    s.gap_x = s.gap_y = ui::rem(0.5f);
    s.text.size = ui::rem(0.875f);
    s.text.line_height = ui::px(20);
  });
  // The mark neither grows nor shrinks, so long text can't squeeze it. In an error only this mark
  // takes the error colour; the message uses the normal text colour to stay readable.
  el.child(ui::div()
               .style([&](Style& s) {
                 s.grow = 0;
                 s.shrink = 0;
                 s.text.color = error ? color(dark, "error") : color(dark, "textDim");
               })
               .child(error ? "!" : "i"));
  el.child(ui::div()
               .style([&](Style& s) {
                 s.grow = 1;
                 s.shrink = 1;
                 s.basis = ui::px(0);
                 s.min_width = ui::px(0);
                 s.text.white_space = ui::WhiteSpace::Normal;
                 s.text.color = error ? color(dark, "text") : color(dark, "textDim");
               })
               .child(std::move(text)));
  return el;
}

ui::Element status_dot(resources::PaletteName palette_name, bool dark) {
  ui::Color c = color(dark, palette_name);
  return ui::div().style([&](Style& s) {
    s.width = s.height = ui::px(8);
    // A radius far larger than half of the 8 px side rounds the square into a full circle.
    s.radius = ui::Corners::all(ui::px(9999));
    s.background = c;
  });
}

ui::Element setting_rule(bool dark) {
  ui::Color c = color(dark, "separator");
  return ui::div().style([&](Style& s) {
    s.width = ui::full();
    s.height = ui::px(1);
    s.background = c;
  });
}

// Returns an empty container; the caller adds the children. The "separator" border matches the
// line drawn by setting_rule, so rules inside a group blend with its edge.
ui::Element group_surface(bool dark) {
  return ui::div().style([&](Style& s) {
    s.padding = ui::Edges<ui::Length>::all(ui::rem(0.75f));
    s.radius = ui::Corners::all(ui::rem(0.75f));
    all_borders(s, 1, color(dark, "separator"));
    s.background = color(dark, "backgroundDim");
  });
}

// Adds looks only: id, role, tab index and listeners must already be on the track or be added by
// the caller. The ring uses the text colour, not focus_color.
ui::Element toggle(ui::Element track, bool dark) {
  ui::Color ring = color(dark, "text");
  track.hover([](Style& s) { s.cursor = ui::Cursor::PointingHand; });
  track.focus_visible([ring](Style& s) { all_borders(s, 2, ring); });
  return track;
}

// ---- provider buttons and avatar -----------------------------------------

namespace {

// Each logo's image is made on first use and then kept for the life of the process, so rebuilding
// a button reuses it. The enum value is the index, so values must stay within 0 to 3. Slots are
// filled without a lock, so calls must not overlap across threads.
std::shared_ptr<const ui::SvgImage> logo(resources::ProviderLogo which) {
  static std::shared_ptr<const ui::SvgImage> cache[4];
  auto& slot = cache[static_cast<std::size_t>(which)];
  if (!slot)
    slot = std::make_shared<const ui::SvgImage>(
        ui::SvgImage{std::string(resources::auth_providers().logo_svg(which))});
  return slot;
}

}  // namespace

ui::Element auth_provider_button(std::string id, std::string label, ProviderLook look,
                                 bool provider_dark, std::shared_ptr<model::Host> host,
                                 model::HostAction action, bool disabled, int tab_index,
                                 bool dark) {
  // Two dark flags apply here. Riot colours come from the theme palette and follow dark; Google
  // and Apple colours come from the provider style table and follow provider_dark. The focus ring
  // follows dark in each case, as it is drawn in the app's own style.
  ui::Color bg, pressed, text, border;
  resources::ProviderLogo mark = resources::ProviderLogo::RiotWhite;
  if (look == ProviderLook::Riot) {
    bg = border = color(dark, "riotRed");
    pressed = color(dark, "riotRedPressed");
    text = color(dark, "onTint");
  } else {
    using Id = resources::ProviderStyleId;
    Id sid = look == ProviderLook::Google ? (provider_dark ? Id::GoogleDark : Id::GoogleLight)
                                          : (provider_dark ? Id::AppleDark : Id::AppleLight);
    const auto& st = resources::auth_providers().style(sid);
    bg = ui::Color::rgba(st.background);
    pressed = ui::Color::rgba(st.hover);
    text = ui::Color::rgba(st.text);
    border = ui::Color::rgba(st.border);
    mark = look == ProviderLook::Google ? resources::ProviderLogo::Google
           : provider_dark              ? resources::ProviderLogo::AppleBlack
                                        : resources::ProviderLogo::AppleWhite;
  }
  // Built before id is moved into the element below; afterwards id can no longer be read.
  std::string icon_id = id + "-icon", spacer_id = id + "-spacer";
  ui::Element el = ui::div();
  el.id(std::move(id)).role(ui::Role::Button).label(label);
  el.accessibility([&](ui::Accessibility& a) { a.disabled = disabled; });
  el.focusable(disabled ? -1 : tab_index);
  el.style([&](Style& s) {
    s.width = ui::full();
    s.height = ui::px(42);
    s.padding.left = s.padding.right = ui::rem(0.75f);
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Row;
    s.align_items = ui::Align::Center;
    s.justify = ui::Justify::SpaceBetween;
    s.radius = ui::Corners::all(ui::rem(0.5f));
    all_borders(s, 1, border);
    s.background = bg;
    s.text.color = text;
    s.text.weight = look == ProviderLook::Riot ? 600 : 500;
    s.text.size = ui::px(look == ProviderLook::Google ? 14 : 15);
    s.text.line_height = ui::px(20);
    s.opacity = disabled ? 0.62f : 1.0f;
  });
  if (!disabled) {
    ui::Color ring = focus_color(dark);
    el.hover([=](Style& s) {
      // One colour serves both hover and press, so pressing a hovered button doesn't change its
      // background.
      s.background = pressed;
      s.cursor = ui::Cursor::PointingHand;
    });
    el.active([=](Style& s) { s.background = pressed; });
    el.focus_visible([=](Style& s) { all_borders(s, 2, ring); });
    auto send = dispatcher(std::move(host), std::move(action));
    el.on_click([send](const ui::ClickEvent&, ui::Window&) { send(); });
    el.on_action(std::string(kActivate), [send](ui::Window&) { send(); });
  }
  // Shared by the logo box and the empty spacer; the two must keep equal widths for the label to
  // stay centred.
  auto box20 = [](Style& s) {
    s.width = s.height = ui::px(20);
    s.grow = 0;
    s.shrink = 0;
  };
  el.child(
      ui::div().id(std::move(icon_id)).style(box20).child(ui::image(logo(mark)).style([](Style& s) {
        s.width = s.height = ui::full();
        s.object_fit = ui::ObjectFit::Contain;
      })));
  el.child(ui::div()
               .style([](Style& s) {
                 s.grow = 1;
                 s.shrink = 1;
                 s.basis = ui::px(0);
                 s.min_width = ui::px(0);
                 s.text.align = ui::TextAlign::Center;
                 s.text.white_space = ui::WhiteSpace::NoWrap;
               })
               .child(std::move(label)));
  // Balances the logo: with 20 px taken on both sides, the label centred in the remaining width is
  // also centred on the whole button.
  el.child(ui::div().id(std::move(spacer_id)).style(box20));
  return el;
}

std::string initial(std::string_view name) {
  namespace unicode = common::unicode;
  std::string_view t = unicode::trim(name);
  if (t.empty()) return "?";
  // Cuts by the decoded length of the first code point, not by one byte, so a multi-byte character
  // stays whole: " élan" trims to "élan", whose two-byte "é" becomes "É".
  return unicode::to_upper(t.substr(0, unicode::decode_at(t, 0).length));
}

// The spoken label depends on what is shown. An image gets the translated portrait phrase with the
// name filled in, and detail is then ignored. Without one, name "Ana" and detail "Online" give
// "Ana · Online", and no detail gives just "Ana".
ui::Element avatar(std::string id, std::string name, std::optional<std::string> detail,
                   std::shared_ptr<const ui::RgbaImage> image, model::Language language,
                   bool dark) {
  std::string label;
  if (image) {
    resources::Translation t =
        resources::translate(language, "native.companionPortrait", {{"name", name}});
    // Repeats the bracketed fallback by hand because tr() has no way to pass the name into the
    // translation.
    label = t.kind == resources::Translation::Kind::Missing ? "[native.companionPortrait]" : t.text;
  } else if (detail) {
    label = name + " \u00b7 " + *detail;
  } else {
    label = name;
  }
  ui::Element el = ui::div();
  el.id("avatar-" + id).role(ui::Role::Image).label(std::move(label));
  el.style([&](Style& s) {
    s.width = s.height = ui::px(34);
    s.grow = 0;
    s.shrink = 0;
    s.display = ui::Display::Flex;
    s.align_items = ui::Align::Center;
    s.justify = ui::Justify::Center;
    s.radius = ui::Corners::all(ui::px(9999));
    // Clips the content to the round frame; the image also carries its own full radius.
    s.overflow_x = s.overflow_y = ui::Overflow::Hidden;
    all_borders(s, 1, color(dark, "border"));
    s.background = color(dark, "surfaceOverlay");
    s.text.weight = 600;
  });
  if (image)
    el.child(ui::image(std::move(image)).style([](Style& s) {
      s.width = s.height = ui::full();
      s.radius = ui::Corners::all(ui::px(9999));
      s.object_fit = ui::ObjectFit::Cover;
    }));
  else
    el.child(initial(name));
  return el;
}

// Titles are translated when the menu is built, so a language change needs a new menu. Each entry
// pairs a TextAction with the EditRole of the same name, and the two must be kept in step when
// entries are added.
Menu edit_menu(model::Language language) {
  Menu m;
  m.title = tr(language, "native.menuEdit");
  // Captures by reference, which is fine because it is used only while this function runs.
  auto item = [&](const char* key, input::TextAction action, EditRole role) {
    return MenuItem{false, tr(language, key), action, role};
  };
  using input::TextAction;
  m.items = {item("native.menuUndo", TextAction::Undo, EditRole::Undo),
             item("native.menuRedo", TextAction::Redo, EditRole::Redo),
             MenuItem{true, "", std::nullopt, std::nullopt},
             item("native.menuCut", TextAction::Cut, EditRole::Cut),
             item("native.menuCopy", TextAction::Copy, EditRole::Copy),
             item("native.menuPaste", TextAction::Paste, EditRole::Paste),
             item("native.menuSelectAll", TextAction::SelectAll, EditRole::SelectAll)};
  return m;
}

}  // namespace corvane::native_ui
