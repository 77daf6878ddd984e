// The window's render: page choice, the app header, the main scroll container
// and the wide stage's bookkeeping.
#include <algorithm>
#include <cmath>

#include "native-ui/kit/actions.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/look.hpp"
#include "native-ui/screens/native_ui.hpp"
#include "native-ui/screens/stage.hpp"

namespace corvane::native_ui {

using ui::Style;

namespace {

// An unknown name gives an empty string, so the button using it is drawn without an icon instead
// of failing.
std::string icon(std::string_view name) {
  const auto& icons = resources::navigation_icons();
  auto it = icons.find(name);
  return it == icons.end() ? std::string() : it->second;
}

// Both limits must hold: 1040 by 700 is wide, but 1600 by 699 is not.
bool wide_viewport(ui::Size size) {
  return size.width >= 1040.0f && size.height >= 700.0f;
}

// Every element given a label is exposed to assistive technology: a plain
// text as a label, anything larger as a group.
void expose_labels(ui::Element& e) {
  auto& a = e.mutable_accessibility();
  // A role set on purpose, such as the popup's ListBox, is kept. An element with no children
  // counts as plain text and becomes a Label.
  if (a.role == ui::Role::None && !a.label.empty()) {
    bool text_only = true;
    for (const auto& c : e.get_children())
      text_only = text_only && c.kind() == ui::Element::Kind::Text;
    a.role = text_only ? ui::Role::Label : ui::Role::Group;
  }
  // Goes on through every child, labelled or not, so this has to run once the tree is complete;
  // anything added later would be missed.
  for (auto& c : e.mutable_children()) expose_labels(c);
}

}  // namespace

std::string ui_font_family(model::Language language) {
  return std::string(language == resources::kVietnamese ? kVietnameseFontFamily : kUiFontFamily);
}

std::string navigation_icon(std::string_view name) {
  return icon(name);
}

// A left press starts moving the window, and the second press of a double click is handed to the
// title bar action instead. Other buttons do nothing.
ui::Element NativeUi::drag_area(std::string id) {
  ui::Element el = ui::div().id(std::move(id));
  el.on_mouse_down([](const ui::MouseDownEvent& e, ui::Window& w) {
    if (e.button != ui::MouseButton::Left) return;
    if (e.click_count == 2)
      w.titlebar_double_click();
    else
      w.move_on_drag(e.position);
  });
  return el;
}

ui::Element NativeUi::render_header() {
  bool dark = this->dark();
  ui::Element header = look::row(0.5f * look::kRem);
  header.id("app-header").label("Corvane Molvend");
  header.style([](Style& s) {
    s.width = ui::full();
    s.height = ui::px(44);
    // Growing and shrinking are off so that the header keeps its 44 px and the page below takes up
    // any change in window height.
    s.grow = 0;
    s.shrink = 0;
    s.padding.left = s.padding.right = ui::rem(0.75f);
  });
  // Only a transparent title bar outside fullscreen needs the header's content to start 66 px
  // further in.
  if (chrome_ == titlebar::WindowChrome::Transparent &&
      window_.mode() != ui::WindowMode::Fullscreen)
    header.child(ui::div().id("titlebar-spacer").style([](Style& s) {
      s.width = ui::px(66);
      s.grow = 0;
      s.shrink = 0;
    }));
  ui::Color dim = c("textDim");
  auto square = [dim](Style& s) {
    s.width = s.height = ui::px(28);
    s.padding = ui::Edges<ui::Length>::all(ui::px(0));
    s.grow = 0;
    s.shrink = 0;
    s.text.color = dim;
  };
  if (page_ == Page::Account) {
    ui::Element back = local_button("back-to-overview", "\u2039", ButtonStyle::Link, false, 1, dark,
                                    [](NativeUi& v) { v.navigate(Page::Overview); });
    back.label(t("native.backToOverview"));
    back.style(square).style([](Style& s) { s.text.size = ui::px(22); });
    header.child(std::move(back));
  }
  ui::Element drag = drag_area("window-drag-area");
  drag.style([](Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Row;
    s.align_items = ui::Align::Center;
    s.gap_x = ui::rem(0.5f);
    // Takes all the width the buttons leave. The buttons are its siblings, not its children, so
    // pressing one does not start a window move.
    s.grow = 1;
    s.shrink = 1;
    s.height = ui::full();
  });
  if (page_ == Page::Overview)
    drag.child(ui::div()
                   .style([](Style& s) {
                     s.text.family = "Bebas Neue";
                     s.text.size = ui::px(17);
                     s.text.white_space = ui::WhiteSpace::NoWrap;
                   })
                   .child("CORVANE MOLVEND"));
  header.child(std::move(drag));
  if (page_ == Page::Overview) {
    ui::Element settings = local_button("open-settings", icon("account"), ButtonStyle::Link, false,
                                        4, dark, [](NativeUi& v) { v.navigate(Page::Account); });
    settings.label(t("native.accountSettings"));
    settings.style(square).style([](Style& s) {
      s.text.family = std::string(resources::kIconFontFamily);
      s.text.weight = 400;
      s.text.size = ui::px(20);
    });
    header.child(std::move(settings));
  }
  return header;
}

// Besides building the tree this updates state: the session clock, the fields' theme, a pending
// focus request and the stage's identity. The order matters, because the introduction returns
// early and leaves everything after it untouched.
ui::Element NativeUi::render(ui::Window& window) {
  scale_factor_ = window.scale_factor();
  sync_session_clock();
  bool dark = this->dark();
  // The fields hold their own theme flag, so it is passed on at every render, before the
  // introduction can return. All four must exist before the first render.
  for (auto* f :
       {email_field_.get(), code_field_.get(), browser_code_field_.get(), feedback_field_.get()})
    f->set_dark(dark);

  if (introduction_pending_ || model_.preferences.onboarding.is(model::LoadKind::Loading)) {
    ui::Element intro = render_introduction();
    expose_labels(intro);
    return intro;
  }

  // The request waits until the account page is the one shown, then is cleared so that later
  // renders do not pull the focus back.
  if (feedback_focus_requested_ && page_ == Page::Account) {
    window.focus(feedback_field_->focus_handle());
    feedback_anchor_.scroll_to();
    notify_next_frame();
    feedback_focus_requested_ = false;
  }

  ui::Size viewport = window.size();
  bool is_signed_in = signed_in(model_.account);
  bool wide = wide_viewport(viewport) && page_ == Page::Overview && is_signed_in;

  // Empty whenever the stage is not shown, so leaving the wide layout and coming back counts as a
  // new identity even for the same user, and may refresh the stage again.
  std::optional<std::string> id;
  bool newly_unavailable = false;
  bool unavailable = model_.workouts.is(model::LoadKind::Unavailable);
  if (wide) {
    // Relies on signed_in being true only for an account that has a user.
    id = model_.account.user->id;
    // True only on the render where the workouts become unavailable. While they stay so, the
    // remembered flag keeps each further render from sending another refresh.
    newly_unavailable = unavailable && !workouts_unavailable_seen_;
    workouts_unavailable_seen_ = unavailable;
  } else {
    workouts_unavailable_seen_ = false;
  }
  // The new identity is stored before refreshing, so the next render finds no change. The two
  // branches exclude each other, so one render sends at most one refresh.
  if (id != stage_identity_) {
    stage_identity_ = id;
    if (stage_identity_ && stage_wants_refresh()) send_stage_refresh();
  } else if (newly_unavailable) {
    send_stage_refresh();
  }
  // Outside the stage the width is cleared, so the clock does not keep a size worked out for the
  // wide layout.
  clock_->set_digit_width(
      wide ? std::optional<float>(stage::clock_digit_width(viewport.width, viewport.height))
           : std::nullopt);

  ui::Element root = ui::div();
  root.id("corvane-native-ui").label("Corvane Molvend").key_context("CorvaneNativeUi");
  root.on_action(std::string(kFocusNext),
                 ui::guard(lifetime_.ref(), [](NativeUi& v, ui::Window&) { v.focus_next(); }));
  root.on_action(std::string(kFocusPrevious),
                 ui::guard(lifetime_.ref(), [](NativeUi& v, ui::Window&) { v.focus_previous(); }));
  root.style([&](Style& s) {
    s.width = s.height = ui::full();
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.background = c("background");
    s.text.color = c("text");
    s.text.family = ui_font_family(language());
    s.text.size = ui::px(13);
  });

  if (wide) {
    // The glow is stronger during an active session. With an opaque tint in the dark theme the
    // first corner starts at 0.16 alpha and the opposite one at 0.16 * 0.45 = 0.072, both fading
    // to nothing.
    float a = model_.active_session ? (dark ? 0.16f : 0.10f) : (dark ? 0.06f : 0.04f);
    ui::Color tint = c("tint"), second = c("tintSecondary");
    auto layer = [](ui::LinearGradient g) {
      return ui::div().style([g = std::move(g)](Style& s) {
        s.position = ui::Position::Absolute;
        s.inset = ui::Edges<ui::Length>::all(ui::px(0));
        s.gradient = g;
      });
    };
    // Added first so that the header and the stage paint over it, and positioned absolutely so
    // that it takes no room in the column.
    root.child(
        ui::div()
            .id("stage-glow")
            .style([](Style& s) {
              s.position = ui::Position::Absolute;
              s.inset = ui::Edges<ui::Length>::all(ui::px(0));
            })
            .child(layer({135, {{0, tint.with_alpha(tint.a * a)}, {0.58f, tint.with_alpha(0)}}}))
            .child(layer(
                {315,
                 {{0, second.with_alpha(second.a * a * 0.45f)}, {0.42f, second.with_alpha(0)}}})));
  }
  root.child(render_header());

  if (wide) {
    root.child(render_stage(viewport.width, viewport.height));
  } else {
    float side = viewport.width < 680.0f ? 16 : 32;
    std::string label = page_ == Page::Account ? t("desktop.navAccount")
                        : is_signed_in         ? t("native.overview")
                                               : t("desktop.signInTitle");
    ui::Element column = look::column();
    // A 480 px window gets a 480 px column; a 900 px one gets 520 px, centred.
    float column_width = std::min(viewport.width, 520.0f);
    column.style([side, column_width](Style& s) {
      // A definite width: the layout does not clamp a percentage width by max_width.
      s.width = ui::px(column_width);
      s.max_width = ui::px(520);
      s.align_self = ui::Align::Center;
      s.padding.top = ui::rem(1);
      s.padding.bottom = ui::rem(1.5f);
      s.padding.left = s.padding.right = ui::px(side);
    });
    if (model_.notice)
      column.child(ui::div()
                       .id("global-notice")
                       .label(*model_.notice)
                       .style([&](Style& s) {
                         s.text.size = ui::px(11);
                         s.text.line_height = ui::px(16);
                         s.text.color = c("textDim");
                         s.margin.bottom = ui::rem(0.75f);
                       })
                       .child(*model_.notice));
    if (page_ == Page::Account) {
      column.child(render_account());
    } else if (is_signed_in) {
      column.child(render_home());
    } else {
      ui::Element setup = look::column(0.75f * look::kRem);
      setup.id("account-setup");
      setup.child(render_sign_in());
      const auto& a = model_.account;
      // With no way to sign in on offer and nothing in progress, the page would leave the user
      // stuck, so it adds a button to check the connection.
      if (!a.email_code_enabled && !a.google_enabled && !a.riot_enabled && !a.apple_enabled &&
          !a.busy)
        setup.child(host_button("setup-check-connection", t("native.check"), host_,
                                model::HostAction::CheckConnection{}, ButtonStyle::Secondary,
                                model_.connection == model::ConnectionStatus::Checking, 78, dark));
      column.child(std::move(setup));
    }
    ui::Element main = ui::div();
    // The same scroll handle that open_selector_for uses to bring a trigger into view.
    main.id("main-scroll").label(std::move(label)).track_scroll(scroll_);
    main.style([](Style& s) {
      s.display = ui::Display::Flex;
      s.direction = ui::FlexDirection::Column;
      s.grow = 1;
      s.shrink = 1;
      // A zero basis and minimum height let this area be shorter than its content, which then
      // scrolls instead of pushing the layout past the window.
      s.basis = ui::px(0);
      s.min_height = ui::px(0);
      s.overflow_y = ui::Overflow::Scroll;
    });
    main.child(std::move(column));
    root.child(std::move(main));
  }
  // Added after the page and outside its scroll container, so the list lies over the rows below
  // the trigger.
  if (selector_.open) root.child(render_selector_popup());
  // Runs last so that the header, the page and the open list are all covered.
  expose_labels(root);
  return root;
}

}  // namespace corvane::native_ui
