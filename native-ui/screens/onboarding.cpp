// The introduction and the sign-in form.
#include <algorithm>

#include "native-ui/kit/actions.hpp"
#include "native-ui/kit/palette.hpp"
#include "native-ui/model/presentation.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/look.hpp"
#include "native-ui/screens/native_ui.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::native_ui {

using model::AccountStatus;
using ui::Style;

// Draws one of two states. Until introduction_pending_ is set there is only a loading notice;
// after that it builds the scrolling introduction, whose Continue button goes to
// complete_introduction. Nothing here changes state, so saving and failure show up only when the
// view renders again with a new model_ or deferred_page_.
ui::Element NativeUi::render_introduction() {
  bool dark = this->dark();
  // Colours and family are worked out once and captured by value, because both the loading notice
  // and the scrolling root set them for the text below them.
  ui::Color bg = c("background"), ink = c("text");
  std::string family = ui_font_family(language());
  if (!introduction_pending_) {
    return ui::div()
        .style([=](Style& s) {
          s.width = s.height = ui::full();
          s.padding = ui::Edges<ui::Length>::all(ui::rem(1.5f));
          s.background = bg;
          s.text.color = ink;
          s.text.family = family;
          s.text.size = ui::px(13);
        })
        .child(notice("opening-introduction", t("native.onboardingLoading"), false, dark));
  }
  ui::Element scroll = look::column();
  scroll.id("introduction-scroll").key_context("CorvaneNativeUi").track_scroll(scroll_);
  // Both focus actions go through ui::guard with this view's lifetime, so an action arriving after
  // the view has ended does nothing instead of reaching a dead object.
  scroll.on_action(std::string(kFocusNext),
                   ui::guard(lifetime_.ref(), [](NativeUi& v, ui::Window&) { v.focus_next(); }));
  scroll.on_action(
      std::string(kFocusPrevious),
      ui::guard(lifetime_.ref(), [](NativeUi& v, ui::Window&) { v.focus_previous(); }));
  scroll.style([=](Style& s) {
    s.width = s.height = ui::full();
    s.align_items = ui::Align::Center;
    s.overflow_y = ui::Overflow::Scroll;
    s.background = bg;
    s.text.color = ink;
    s.text.family = family;
    s.text.size = ui::px(13);
  });
  // shrink = 0 keeps the strip at 36 px when the content is taller than the window; a flex column
  // would otherwise be free to squeeze it.
  scroll.child(drag_area("introduction-drag-area").style([](Style& s) {
    s.width = ui::full();
    s.height = ui::px(36);
    s.shrink = 0;
  }));

  ui::Element column = look::column(1.25f * look::kRem);
  column.id("introduction").role(ui::Role::Main).label(t("native.onboardingWelcome"));
  // The column follows a narrow window and stops at 480 px: a 360 px window gives 360, a 1000 px
  // one gives 480. The width is read at render time, so a resize needs another render to take
  // effect.
  float column_width = std::min(window_.size().width, 480.0f);
  column.style([column_width](Style& s) {
    s.width = ui::px(column_width);
    s.max_width = ui::px(480);
    s.shrink = 0;
    s.padding.left = s.padding.right = s.padding.bottom = ui::rem(1.25f);
    s.padding.top = ui::px(44);
  });
  column.child(ui::div()
                   .style([](Style& s) {
                     s.text.family = "Bebas Neue";
                     s.text.size = ui::px(20);
                   })
                   .child("CORVANE MOLVEND"));
  ui::Color link = link_color(dark);
  ui::Element brand = ui::div().id("introduction-brand-mark").style([&](Style& s) {
    s.width = s.height = ui::px(52);
    s.radius = ui::Corners::all(ui::rem(0.75f));
    s.background = c("backgroundDim");
    s.display = ui::Display::Flex;
    s.align_items = ui::Align::Center;
    s.justify = ui::Justify::Center;
    s.text.family = std::string(resources::kIconFontFamily);
    s.text.size = ui::px(28);
    s.text.weight = 400;
    s.text.color = link;
  });
  // The glyph only draws in the icon family set on the mark above. navigation_icon returns an
  // empty string for a name the icon set lacks, which leaves a blank 52 px square.
  brand.child(navigation_icon("now"));
  ui::Element heading =
      look::text_block(t("native.onboardingTrackingTitle"), 24, 600, std::nullopt, 30);
  heading.id("introduction-heading").role(ui::Role::Heading);
  heading.accessibility([&](ui::Accessibility& a) {
    a.label = t("native.onboardingTrackingTitle");
    a.heading_level = 1;
  });
  // The same string serves as the group's accessible label and as the visible text, so the two
  // cannot drift apart; the phone note below does likewise.
  std::string body = t("native.onboardingTrackingBody");
  column.child(look::column(0.75f * look::kRem)
                   .style([](Style& s) { s.margin.top = ui::rem(0.75f); })
                   .child(std::move(brand))
                   .child(std::move(heading))
                   .child(ui::div()
                              .id("introduction-description")
                              .role(ui::Role::Group)
                              .label(body)
                              .child(quiet(body, dark))));
  std::string note = t("native.onboardingPhoneNote");
  column.child(ui::div()
                   .id("introduction-phone-note")
                   .role(ui::Role::Note)
                   .label(note)
                   .style([&](Style& s) {
                     s.padding = ui::Edges<ui::Length>::all(ui::rem(0.75f));
                     look::border(s, c("separator"));
                     s.radius = ui::Corners::all(ui::rem(0.5f));
                     s.background = c("backgroundDim");
                   })
                   .child(quiet(note, dark)));
  // automatic may be empty, so it is tested before its kind is read. This notice and the save
  // failure below are independent, and both can show at once.
  if (model_.automatic && model_.automatic->kind == model::AutomaticKind::StorageError)
    column.child(notice("introduction-tracking-error", t("native.storageAttention"), true, dark));
  if (model_.preferences.onboarding.is(model::LoadKind::Failed))
    column.child(notice("introduction-save-error", t("native.onboardingSaveFailed"), true, dark));
  // deferred_page_ holds a value while Continue is saving. During that time the button is disabled
  // and its text changes, which stops a second press; show_page may still change where the
  // introduction ends.
  bool saving = deferred_page_.has_value();
  column.child(local_button("introduction-continue",
                            t(saving ? "native.savingGameCorrection" : "native.onboardingStart"),
                            ButtonStyle::Primary, saving, 1, dark,
                            [](NativeUi& v) { v.complete_introduction(); })
                   .style([](Style& s) { s.height = ui::px(44); }));
  scroll.child(std::move(column));
  return scroll;
}

// Builds the form from the account model and the current text of the three fields. The conditions
// worked out first decide which sections appear and which buttons are enabled; presses then go to
// submit_email, submit_otp, submit_recovery or cancel_sign_in, while provider buttons carry a host
// action. CodeSent and BrowserPending are the two waiting states that add a code entry.
ui::Element NativeUi::render_sign_in() {
  bool dark = this->dark();
  const auto& a = model_.account;
  const std::string& email_text = email_field_->text();
  bool send_allowed = presentation::can_send_email_otp(a, email_text);
  const std::string& code = code_field_->text();
  // The size is in bytes, and each byte must be an ASCII digit. "12345" fails on length, "12a456"
  // fails in the loop, and "123 456" fails because the space makes it seven bytes.
  bool digits = code.size() == 6;
  for (char ch : code) digits = digits && ch >= '0' && ch <= '9';
  // Verifying also depends on send_allowed, so editing the email into something that cannot be
  // sent to disables Verify even with six good digits.
  bool verify_allowed = send_allowed && digits && a.status == AccountStatus::CodeSent;
  // A pending browser sign-in may leave the account busy, so BrowserPending lets the code be
  // redeemed regardless of that flag. The code must be valid in either case.
  bool redeem_allowed = presentation::valid_recovery_code(browser_code_field_->text()) &&
                        (a.status == AccountStatus::BrowserPending || !a.busy);
  bool any_provider = a.riot_enabled || a.google_enabled || a.apple_enabled;
  // CodeSent keeps the section open even if email codes are switched off meanwhile, so a code
  // already sent can still be entered.
  bool email_section = a.status == AccountStatus::CodeSent || a.email_code_enabled;
  // The form's heading is level 2 on the Account page or for a signed-in user, and level 1
  // otherwise.
  int level = page_ == Page::Account ? 2 : signed_in(a) ? 2 : 1;

  ui::Element form = group_surface(dark);
  form.id("sign-in-form").role(ui::Role::Group).label(t("desktop.signInTitle"));
  form.style([](Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.max_width = ui::px(420);
    s.gap_y = ui::rem(0.75f);
  });
  ui::Element heading = look::text_block(t("desktop.signInTitle"), 17, 600, std::nullopt, 22);
  heading.id("sign-in-heading").role(ui::Role::Heading);
  heading.accessibility([&](ui::Accessibility& acc) {
    acc.label = t("desktop.signInTitle");
    acc.heading_level = level;
  });
  form.child(look::column(0.25f * look::kRem)
                 .child(std::move(heading))
                 .child(look::text_block(t("native.signInBrief"), 12, 400, c("textDim"), 18)));
  if (a.notice)
    form.child(
        look::column(0.75f * look::kRem).child(notice("sign-in-message", *a.notice, false, dark)));
  if (any_provider) {
    ui::Element providers = look::column(0.5f * look::kRem);
    using model::SignInProvider;
    // Tab indexes 60 to 62 are fixed per provider, so leaving one out keeps the order of the
    // others and all of them stay ahead of the buttons from 65 on.
    if (a.riot_enabled)
      providers.child(auth_provider_button(
          "riot-sign-in", t("auth.signIn.continueWithRiot"), ProviderLook::Riot, dark, host_,
          model::HostAction::SignInWithProvider{SignInProvider::Riot}, a.busy, 60, dark));
    if (a.google_enabled)
      providers.child(auth_provider_button(
          "google-sign-in", t("native.continueGoogle"), ProviderLook::Google, dark, host_,
          model::HostAction::SignInWithProvider{SignInProvider::Google}, a.busy, 61, dark));
    if (a.apple_enabled)
      providers.child(auth_provider_button(
          "apple-sign-in", t("native.continueApple"), ProviderLook::Apple, dark, host_,
          model::HostAction::SignInWithProvider{SignInProvider::Apple}, a.busy, 62, dark));
    form.child(std::move(providers));
  }
  ui::Color rule = c("border");
  // Makes a new element on every call, since the divider needs two separate lines. Each grows
  // equally, which centres the text between them.
  auto line = [rule] {
    return ui::div().style([rule](Style& s) {
      s.grow = 1;
      s.height = ui::px(1);
      s.background = rule;
    });
  };
  if (any_provider && email_section)
    form.child(look::row(0.75f * look::kRem)
                   .child(line())
                   .child(look::text_block(t("native.orUseEmail"), 0.75f * look::kRem, 400,
                                           c("textDim"), 18))
                   .child(line()));
  if (email_section) {
    ui::Element block = look::column(0.75f * look::kRem);
    // Aligning to the end sets the arrow button level with the input itself rather than with the
    // label above it.
    ui::Element entry = look::row(0.5f * look::kRem, ui::Align::End);
    entry.child(look::column()
                    .style(look::fill_row)
                    .child(field_label(t("native.email"), dark))
                    .child(email_field_->render(window_)));
    // Once a code is sent the arrow goes away and the Resend button below takes over; both call
    // submit_email.
    if (a.status != AccountStatus::CodeSent) {
      ui::Element send = local_button("send-code", "\u2192", ButtonStyle::Primary, !send_allowed,
                                      65, dark, [](NativeUi& v) { v.submit_email(); });
      // The button was created with an arrow as its label, so the translated words replace it as
      // the accessible name.
      send.label(t("desktop.sendCode"));
      send.style([](Style& s) {
        s.width = s.height = ui::px(42);
        s.padding = ui::Edges<ui::Length>::all(ui::px(0));
        s.shrink = 0;
        s.text.size = ui::px(20);
        s.text.family = std::string(kVietnameseFontFamily);
      });
      entry.child(std::move(send));
    }
    block.child(std::move(entry));
    if (a.status == AccountStatus::CodeSent) {
      // Trimmed for display only; the field keeps what was typed, and the send check above
      // received the untrimmed text.
      std::string shown_email(common::unicode::trim(email_text));
      block.child(quiet(t("desktop.codeSentTo", {{"email", shown_email}}), dark));
      block.child(look::column()
                      .child(field_label(t("native.sixDigitCode"), dark))
                      .child(code_field_->render(window_)));
      block.child(
          look::row(0.75f * look::kRem)
              .child(local_button("verify-code", t("desktop.verifyCode"), ButtonStyle::Primary,
                                  !verify_allowed, 66, dark, [](NativeUi& v) { v.submit_otp(); }))
              .child(local_button("resend-code", t("desktop.resendCode"), ButtonStyle::Link,
                                  !send_allowed, 67, dark, [](NativeUi& v) { v.submit_email(); })));
    }
    form.child(std::move(block));
  }
  if (a.status == AccountStatus::BrowserPending) {
    form.child(
        look::column(1.25f * look::kRem)
            .child(look::column()
                       .child(field_label(t("native.browserCode"), dark))
                       .child(quiet(t("native.browserCodeBody"), dark)))
            .child(look::column(0.5f * look::kRem).child(browser_code_field_->render(window_)))
            .child(look::row().child(local_button("redeem-browser-code", t("native.recoverySubmit"),
                                                  ButtonStyle::Primary, !redeem_allowed, 68, dark,
                                                  [](NativeUi& v) { v.submit_recovery(); }))));
  }
  // Cancel is offered in both waiting states and is never disabled, so a busy account does not
  // trap the user here.
  if (a.status == AccountStatus::CodeSent || a.status == AccountStatus::BrowserPending) {
    ui::Element cancel =
        local_button("cancel-sign-in", t("desktop.cancelSignIn"), ButtonStyle::Link, false, 69,
                     dark, [](NativeUi& v) { v.cancel_sign_in(); });
    // Elements are rebuilt on each render, so the focus handle lives in the view to let focus on
    // Cancel outlast one.
    cancel.track_focus(cancel_focus_);
    form.child(look::row(0.75f * look::kRem).child(std::move(cancel)));
  }
  // Held back while the account is busy, even if no sign-in method is enabled at that moment.
  if (!a.busy && !any_provider && !a.email_code_enabled)
    form.child(notice("sign-in-unavailable", t("desktop.signInUnavailable"), false, dark));
  if (any_provider) form.child(quiet(t("desktop.browserSignInNote"), dark));
  return form;
}

}  // namespace corvane::native_ui
