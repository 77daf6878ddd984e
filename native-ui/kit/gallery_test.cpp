// Every widget in one window, in the light and the dark look. Renders
// gallery/gallery-light.png and gallery/gallery-dark.png in the test's working
// directory (build/native-ui) for a person to look at, and drives the gallery
// from the keyboard.
#include <gtest/gtest.h>

#include <filesystem>

#include "native-ui/kit/actions.hpp"
#include "native-ui/kit/init.hpp"
#include "native-ui/kit/input.hpp"
#include "native-ui/kit/palette.hpp"
#include "native-ui/kit/selector.hpp"
#include "native-ui/kit/widgets.hpp"
#include "platform/ui/headless.hpp"

namespace corvane::native_ui {
namespace {

// Keeps what the buttons dispatch, in order, so that a test can compare it with the expected
// actions.
struct RecordingHost final : model::Host {
  std::vector<model::HostAction> actions;
  void dispatch(model::HostAction action) override { actions.push_back(std::move(action)); }
};

// Ignores every selector callback. What the gallery shows of its selectors is fixed in render and
// does not change with input.
struct NoSelector final : selector::SelectorHost {
  void toggle_selector(selector::SelectorKind, ui::Window&) override {}
  void selector_trigger_key(selector::SelectorKind, ui::KeyDownEvent&, ui::Window&) override {}
  void choose_selector_option(selector::SelectorKind, std::size_t, ui::Window&) override {}
  void selector_left_view(selector::SelectorKind, ui::Window&) override {}
};

// A 16 x 16 opaque gradient, filled row by row as RGBA. The largest channel value from a
// coordinate is 15 * 16 = 240, which fits a byte.
std::shared_ptr<const ui::RgbaImage> portrait() {
  auto img = std::make_shared<ui::RgbaImage>();
  img->width = img->height = 16;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      img->pixels.insert(img->pixels.end(), {static_cast<std::uint8_t>(x * 16),
                                             static_cast<std::uint8_t>(y * 16), 180, 255});
  return img;
}

// Holds one window with every widget and what is needed to drive it. The text fields, focus and
// hosts are members because render builds a new element tree on each call, while typed text and
// focus must outlast it.
class Gallery {
 public:
  // The window's render function and the submit callback both capture this, so a Gallery has to
  // stay where it was constructed.
  explicit Gallery(bool dark)
      : app_(ui::headless_app()),
        dark_(dark),
        host_(std::make_shared<RecordingHost>()),
        email_("you@example.com", input::TextFieldKind::Email, dark),
        code_("000000", input::TextFieldKind::OneTimeCode, dark),
        recovery_("Browser code", input::TextFieldKind::RecoveryCode, dark),
        feedback_("Tell us what happened", input::TextFieldKind::Feedback, dark),
        focus_(selector::SelectorFocus::create()),
        window_(options(), [this](ui::Window& w) { return render(w); }),
        h_(window_) {
    // Emptied before init binds the keys, so that only init's bindings are in the keymap, however
    // many galleries use the app.
    app_.keymap().clear();
    init(app_);
    // Submitted text goes into submitted_ and not to the host, which lets a test tell the two
    // apart.
    email_.on_submit([this](const std::string& t) { submitted_.push_back(t); });
    // Fewer characters than the "000000" of the field, so the picture shows a partly filled code.
    code_.set_text("123");
  }

  static ui::WindowOptions options() {
    ui::WindowOptions o;
    // The height of 1180 is also the limit the render test checks widgets against. Raise both
    // together when the gallery grows.
    o.bounds = ui::Bounds{0, 0, 520, 1180};
    return o;
  }

  // Describes the whole window from dark_ and the members. The order of the children is the order
  // on screen, while tab order follows the index given to each control.
  ui::Element render(ui::Window& w) {
    bool d = dark_;
    auto column = [](ui::Style& s) {
      s.display = ui::Display::Flex;
      s.direction = ui::FlexDirection::Column;
      s.gap_y = ui::rem(0.5f);
    };
    auto row = [](ui::Style& s) {
      s.display = ui::Display::Flex;
      s.direction = ui::FlexDirection::Row;
      s.align_items = ui::Align::Center;
      s.gap_x = ui::rem(0.5f);
      s.wrap = ui::FlexWrap::Wrap;
    };
    using model::HostAction;
    // The flag marks the current choice: with d false, Light is selected and Dark is not, so
    // exactly one theme is marked.
    std::vector<selector::SelectorOption> themes = {{"System", false}, {"Light", !d}, {"Dark", d}};
    std::vector<selector::SelectorOption> languages = {
        {"English", true}, {"Português", false}, {"Tiếng Việt", false}};

    // Tab index 60 places the switch after the provider buttons, which use 10 to 12.
    ui::Element toggle_track =
        ui::div().id("toggle").focusable(60).role(ui::Role::Switch).label("Open at login");
    toggle_track.style([&](ui::Style& s) {
      s.width = ui::px(36);
      s.height = ui::px(20);
      // Far more than half the height of 20, which gives fully round ends.
      s.radius = ui::Corners::all(ui::px(9999));
      s.background = d ? color(d, "tint") : color(d, "textDim");
    });

    // Built ahead of the main tree and moved into it near the end. The three Theme options are
    // added as children of their own, so they are drawn without a toggle, which NoSelector would
    // ignore.
    ui::Element group = group_surface(d);
    group.style(column);
    group.child(setting_row("Open at login", toggle(std::move(toggle_track), d)))
        .child(setting_rule(d))
        .child(
            setting_row("Theme", selector::render_selector(selector::SelectorKind::Theme, "Theme",
                                                           themes, d, true, focus_, selectors_)))
        .child(ui::div().style(column).children({
            selector::selector_option(selector::SelectorKind::Theme, 0, themes[0], true, d,
                                      selectors_),
            selector::selector_option(selector::SelectorKind::Theme, 1, themes[1], false, d,
                                      selectors_),
            selector::selector_option(selector::SelectorKind::Theme, 2, themes[2], false, d,
                                      selectors_),
        }))
        .child(setting_row("Language",
                           selector::render_selector(selector::SelectorKind::Language, "Language",
                                                     languages, d, false, focus_, selectors_)));

    // The focus actions are handled on the root, so they work from whichever control inside it has
    // the focus.
    return ui::div()
        .id("gallery")
        .key_context("CorvaneNativeUi")
        .on_action(std::string(kFocusNext), [](ui::Window& w) { w.focus_next(); })
        .on_action(std::string(kFocusPrevious), [](ui::Window& w) { w.focus_previous(); })
        .style([&](ui::Style& s) {
          // The same column layout the group uses; padding, colours and font are then set on top
          // of it.
          column(s);
          s.padding = ui::Edges<ui::Length>::all(ui::rem(1.25f));
          s.background = color(d, "background");
          s.text.color = color(d, "text");
          s.text.family = "Outfit";
        })
        .child(ui::div()
                   .style([](ui::Style& s) {
                     // Replaces, for this title alone, the Outfit family set on the root.
                     s.text.family = "Bebas Neue";
                     s.text.size = ui::px(20);
                   })
                   .child("CORVANE MOLVEND"))
        .child(section_heading("Sign in"))
        .child(field_label("Email", d))
        .child(email_.render(w))
        .child(field_label("Code", d))
        .child(code_.render(w))
        .child(recovery_.render(w))
        .child(ui::div().style(row).children({
            host_button("primary", "Send code", host_, HostAction::SendEmailCode{"a@b.c"},
                        ButtonStyle::Primary, false, 1, d),
            host_button("secondary", "Cancel", host_, HostAction::CancelSignIn{},
                        ButtonStyle::Secondary, false, 2, d),
            host_button("link", "Sign out", host_, HostAction::SignOut{}, ButtonStyle::Link, false,
                        3, d),
            host_button("disabled", "Disabled", host_, HostAction::SignOut{}, ButtonStyle::Primary,
                        true, 4, d),
        }))
        .child(auth_provider_button(
            "riot-sign-in", "Continue with Riot", ProviderLook::Riot, d, host_,
            HostAction::SignInWithProvider{model::SignInProvider::Riot}, false, 10, d))
        .child(auth_provider_button(
            "google-sign-in", "Continue with Google", ProviderLook::Google, d, host_,
            HostAction::SignInWithProvider{model::SignInProvider::Google}, false, 11, d))
        .child(auth_provider_button(
            "apple-sign-in", "Continue with Apple", ProviderLook::Apple, d, host_,
            HostAction::SignInWithProvider{model::SignInProvider::Apple}, false, 12, d))
        .child(ui::div().style(row).children({
            avatar("user", "Mira", std::nullopt, nullptr, model::Language::English, d),
            avatar("companion", "Pengu", std::string("Gold II"), portrait(),
                   model::Language::English, d),
            status_dot("success", d),
            status_dot("warning", d),
            status_dot("error", d),
            ui::div()
                .style([](ui::Style& s) {
                  s.text.family = "Ionicons";
                  s.text.size = ui::px(20);
                })
                .child("\xEF\x93\xB6 \xEF\x92\xAA \xEF\x94\x98"),
        }))
        .child(notice("info-notice", "Tracking starts when a game is in front.", false, d))
        .child(notice("error-notice", "Could not reach production.", true, d))
        .child(quiet("We time your games in the background, even when this window is closed.", d))
        .child(std::move(group))
        .child(field_label("Report a problem", d))
        .child(feedback_.render(w));
  }

  // A reference: the app is not owned here and outlives each gallery.
  ui::App& app_;
  bool dark_;
  std::shared_ptr<RecordingHost> host_;
  input::TextField email_, code_, recovery_, feedback_;
  selector::SelectorFocus focus_;
  NoSelector selectors_;
  // Declared after everything render reads, so those members exist before the window can draw and
  // are destroyed only after it.
  ui::Window window_;
  // Constructed from window_ and therefore declared below it.
  ui::Headless h_;
  // Constructed after the window, which works because render never reads it and the submit
  // callback runs only on later input.
  std::vector<std::string> submitted_;
};

// Checks that each look renders to a file and that a sample of widgets has a place inside the
// window. Whether the picture looks right is left to a person.
TEST(Gallery, RendersEveryWidgetLightAndDark) {
  std::filesystem::create_directories("gallery");
  for (bool dark : {false, true}) {
    // A new gallery for each look, since the fields receive dark at construction.
    Gallery g(dark);
    g.h_.press("tab");  // show a focus ring on the e-mail field
    g.h_.type("mira@example.com");
    // Puts the pointer over one button, so the hover look is in the picture too.
    g.h_.hover("secondary");
    auto path = std::string("gallery/gallery-") + (dark ? "dark" : "light") + ".png";
    ASSERT_TRUE(g.h_.render_png(path)) << path;
    // A rough check that something was drawn: a picture of one flat colour would normally compress
    // to much less.
    EXPECT_GT(std::filesystem::file_size(path), 10000u);
    for (const char* id : {"email-field", "otp-field", "recovery-code-field", "feedback-field",
                           "primary", "riot-sign-in-icon", "avatar-companion", "theme-selector",
                           "selector-Theme-2", "language-selector"}) {
      // No bounds means that no element with this id was laid out, so the check has to stop before
      // b is read.
      auto b = g.h_.bounds(id);
      ASSERT_TRUE(b) << id;
      EXPECT_GT(b->width, 0) << id;
      // A widget pushed below the window's edge would be cut from the picture without any other
      // failure.
      EXPECT_LE(b->bottom(), 1180) << id;
    }
  }
}

TEST(Gallery, TabWalksTheWidgetsInTabIndexOrder) {
  Gallery g(false);
  std::vector<std::string> order;
  // There are 13 stops, so the 14th press shows the wrap from the last back to the first. The
  // disabled button is skipped although it has index 4, and the Theme options are not stops
  // either.
  for (int i = 0; i < 14; ++i) {
    g.h_.press("tab");
    // "?" stands for no focus, so a lost focus shows up at its position in the list.
    order.push_back(g.h_.focused_id().value_or("?"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "email-field", "otp-field", "recovery-code-field", "primary", "secondary",
                       "link", "riot-sign-in", "google-sign-in", "apple-sign-in", "toggle",
                       "theme-selector", "language-selector", "feedback-field", "email-field"}));
  // From the first stop, going backwards wraps to the last.
  g.h_.press("shift-tab");
  EXPECT_EQ(g.h_.focused_id(), "feedback-field");
}

TEST(Gallery, EnterSubmitsAFieldAndActivatesAButton) {
  Gallery g(false);
  g.h_.press("tab");
  g.h_.type("mira@example.com");
  g.h_.press("enter");
  EXPECT_EQ(g.submitted_, (std::vector<std::string>{"mira@example.com"}));
  // Enter in a text field submits its text and dispatches nothing to the host.
  EXPECT_TRUE(g.host_->actions.empty());
  // A space typed in the field is text, not a button press.
  g.h_.press("tab");
  g.h_.press("tab");
  g.h_.press("tab");
  // Three tabs lead from the e-mail field past the code and recovery fields to the first button.
  EXPECT_EQ(g.h_.focused_id(), "primary");
  g.h_.press("enter");
  g.h_.press("space");
  // Enter and space each activate the focused button once.
  ASSERT_EQ(g.host_->actions.size(), 2u);
  EXPECT_EQ(g.host_->actions[0], model::HostAction(model::HostAction::SendEmailCode{"a@b.c"}));
  // Still the one entry from before: Enter on the button did not submit the field again.
  EXPECT_EQ(g.submitted_.size(), 1u);
}

}  // namespace
}  // namespace corvane::native_ui
