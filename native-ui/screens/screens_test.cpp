// The root view driven through the headless window: page choice, key scripts,
// enablement rules and what reaches the host.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <set>

#include "native-ui/resources/fonts.hpp"
#include "native-ui/screens/opener.hpp"
#include "native-ui/screens/test_fixture.hpp"
#include "platform/ui/app.hpp"
#include "tests/support/own_process.hpp"

namespace corvane::native_ui {
namespace {

using namespace std::chrono_literals;
using model::HostAction;
using testing::Screen;

std::vector<std::string> tab_walk(ui::Headless& d, std::size_t steps) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < steps; ++i) {
    d.press("tab");
    ids.push_back(d.focused_id().value_or("?"));
  }
  return ids;
}

TEST(RootView, WideStageFromExactlyTheThreshold) {
  struct Case {
    float w, h;
    bool wide;
  } cases[] = {{1040, 700, true}, {1039, 700, false}, {1040, 699, false}, {1440, 900, true}};
  for (const auto& c : cases) {
    Screen s(testing::signed_in_model(), c.w, c.h);
    auto d = s.driver();
    EXPECT_EQ(d.find("stage") != nullptr, c.wide) << c.w << "x" << c.h;
    EXPECT_EQ(d.find("main-scroll") != nullptr, !c.wide) << c.w << "x" << c.h;
    EXPECT_EQ(s.host->count<HostAction::RefreshStage>(), c.wide ? 1u : 0u);
  }
  // Never on the account page or signed out.
  Screen out(testing::signed_out_model(), 1440, 900);
  EXPECT_EQ(out.driver().find("stage"), nullptr);
  EXPECT_NE(out.driver().find("sign-in-form"), nullptr);
}

TEST(RootView, StageRefreshFollowsTheRule) {
  model::AppModel m = testing::signed_in_model();
  m.workouts = model::LoadState<model::WorkoutHistory>::loading("Loading…");
  Screen s(m, 1440, 900);
  auto d = s.driver();
  d.frame();
  EXPECT_EQ(s.host->count<HostAction::RefreshStage>(), 1u);
  s.window->refresh();
  d.frame();
  EXPECT_EQ(s.host->count<HostAction::RefreshStage>(), 1u);
  // Not settled: allowed again after five whole seconds.
  s.time.advance(4900ms);
  EXPECT_FALSE(s.view->stage_wants_refresh());
  s.time.advance(100ms);
  EXPECT_TRUE(s.view->stage_wants_refresh());
  // Workouts turning unavailable send one refresh, not one per render.
  m.workouts = model::LoadState<model::WorkoutHistory>::unavailable("Offline");
  s.view->replace_model(m);
  d.frame();
  s.window->refresh();
  d.frame();
  EXPECT_EQ(s.host->count<HostAction::RefreshStage>(), 2u);
  // Shrinking to the compact layout and growing back with the same account
  // consults the rule again.
  s.window->resize({800, 600});
  d.frame();
  s.window->resize({1440, 900});
  d.frame();
  EXPECT_EQ(s.host->count<HostAction::RefreshStage>(), 2u);
}

TEST(RootView, IdenticalModelCausesNoRender) {
  Screen s(testing::signed_in_model());
  auto d = s.driver();
  d.frame();
  s.view->replace_model(testing::signed_in_model());
  EXPECT_FALSE(s.window->needs_render());
  model::AppModel m = testing::signed_in_model();
  m.notice = "Tracking resumed.";
  s.view->replace_model(m);
  EXPECT_TRUE(s.window->needs_render());
  EXPECT_NE(d.find("global-notice"), nullptr);
}

TEST(SignIn, EmailWithEnterSendsTheTrimmedAddress) {
  Screen s(testing::signed_out_model());
  auto d = s.driver();
  ASSERT_TRUE(d.click("email-field"));
  d.type("ana@example.com ");
  EXPECT_FALSE(d.node("send-code")->disabled);
  d.press("enter");
  ASSERT_EQ(s.host->actions.size(), 1u);
  EXPECT_EQ(s.host->actions[0], HostAction(HostAction::SendEmailCode{"ana@example.com"}));
}

TEST(SignIn, AddressChecksDecideTheArrowButton) {
  struct Case {
    const char* text;
    bool allowed;
  } cases[] = {{"@example.com", false},     {"ana@example", false},
               {"ana@.example.com", false}, {"ana@example.com.", false},
               {"ana@example.com@x", true}, {"  ana@example.com\t", true}};
  for (const auto& c : cases) {
    Screen s(testing::signed_out_model());
    s.view->email_field().set_text(c.text);
    auto d = s.driver();
    EXPECT_EQ(!d.node("send-code")->disabled, c.allowed) << c.text;
  }
}

TEST(SignIn, CodeSentVerifiesSixDigitsAndCancelKeepsTheAddress) {
  model::AppModel m = testing::signed_out_model();
  m.account.status = model::AccountStatus::CodeSent;
  m.account.email = "ana@example.com";
  Screen s(m, 600, 1000);
  auto d = s.driver();
  EXPECT_EQ(d.find("send-code"), nullptr);
  for (const char* bad : {"12345", "12a456", " 12345"}) {
    s.view->code_field().set_text(bad);
    EXPECT_TRUE(d.node("verify-code")->disabled) << bad;
  }
  s.view->code_field().set_text("123456");
  EXPECT_FALSE(d.node("verify-code")->disabled);
  EXPECT_TRUE(d.click("verify-code"));
  ASSERT_EQ(s.host->actions.size(), 1u);
  EXPECT_EQ(s.host->actions[0],
            HostAction(HostAction::VerifyEmailCode{"ana@example.com", "123456"}));
  EXPECT_EQ(s.view->code_field().text(), "");
  s.view->code_field().set_text("654321");
  EXPECT_TRUE(d.click("cancel-sign-in"));
  EXPECT_EQ(s.view->code_field().text(), "");
  EXPECT_EQ(s.view->email_field().text(), "ana@example.com");
  EXPECT_TRUE(s.host->actions.back().is<HostAction::CancelSignIn>());
}

TEST(SignIn, BrowserCodeWorksWhileBusy) {
  model::AppModel m = testing::signed_out_model();
  m.account.status = model::AccountStatus::BrowserPending;
  m.account.busy = true;
  Screen s(m, 600, 1000);
  auto d = s.driver();
  EXPECT_TRUE(d.node("riot-sign-in")->disabled);
  s.view->browser_code_field().set_text("  abcdefghijklmnopqrstuvwxyz012345 ");
  EXPECT_FALSE(d.node("redeem-browser-code")->disabled);
  EXPECT_TRUE(d.click("redeem-browser-code"));
  EXPECT_EQ(s.host->actions.back(),
            HostAction(HostAction::RedeemBrowserCode{"abcdefghijklmnopqrstuvwxyz012345"}));
  s.view->browser_code_field().set_text("abcdefghijklmnop-rstuvwxyz012345");
  EXPECT_TRUE(d.node("redeem-browser-code")->disabled);
}

TEST(SignIn, TabWalksTheFormInOrder) {
  Screen s(testing::signed_out_model());
  s.view->email_field().set_text("ana@example.com");
  auto d = s.driver();
  EXPECT_EQ(tab_walk(d, 7), (std::vector<std::string>{
                                "open-settings", "riot-sign-in", "google-sign-in", "apple-sign-in",
                                "email-field", "send-code", "open-settings"}));
  d.press("shift-tab");
  EXPECT_EQ(d.focused_id(), "send-code");
  d.press("enter");
  EXPECT_EQ(s.host->actions.back(), HostAction(HostAction::SendEmailCode{"ana@example.com"}));
}

TEST(Home, TabOrderAndActions) {
  model::AppModel m = testing::full_stage_model();
  Screen s(m);
  auto d = s.driver();
  EXPECT_EQ(tab_walk(d, 3),
            (std::vector<std::string>{"open-settings", "stop-session", "home-game-recognition"}));
  d.press("enter");
  EXPECT_EQ(s.view->page(), Page::Account);
  d.frame();
  EXPECT_EQ(d.focused_id(), std::string(input::element_id(input::TextFieldKind::Feedback)));
}

// Each screen's stops in tab-index order, equal indices in element order, wrapping around.
TEST(TabOrder, EveryScreenWalksItsStops) {
  struct Case {
    const char* name;
    model::AppModel model;
    Page page;
    ui::Size size;
    std::vector<std::string> walk;
  };
  model::AppModel intro = testing::signed_in_model();
  intro.preferences.onboarding = model::LoadState<bool>::ready(false);

  model::AppModel code = testing::signed_out_model();
  code.account.status = model::AccountStatus::CodeSent;
  code.account.email = "ana@example.com";

  model::AppModel account = testing::signed_in_model();
  account.heart_rate.devices = {{"a", "Strap A"}, {"b", "Strap B"}};
  account.heart_rate.connected = model::HeartRateDevice{"a", "Strap A"};
  account.walking_pad.devices = {{"p", "Pad P"}, {"q", std::nullopt}, {"r", "Pad R"}};
  account.walking_pad.connected = model::WalkingPadDevice{"p", "Pad P"};
  account.preferences.open_at_login_available = true;

  model::AppModel stage = testing::full_stage_model();
  stage.workouts = model::LoadState<model::WorkoutHistory>::failed("Workouts could not load.");
  stage.leaderboard = model::LoadState<model::Leaderboard>::failed("Standings could not load.");
  stage.sessions = model::LoadState<std::vector<model::GameSession>>::failed("No sessions.");

  const std::string feedback(input::element_id(input::TextFieldKind::Feedback));
  const std::string otp(input::element_id(input::TextFieldKind::OneTimeCode));
  const Case cases[] = {
      {"introduction",
       intro,
       Page::Overview,
       {420, 500},
       {"introduction-continue", "introduction-continue"}},
      {"code sent",
       code,
       Page::Overview,
       {600, 1000},
       // The address stays a (read-only) stop while the code is pending.
       {"open-settings", "riot-sign-in", "google-sign-in", "apple-sign-in", "email-field", otp,
        "verify-code", "resend-code", "cancel-sign-in", "open-settings"}},
      {"account",
       account,
       Page::Account,
       {420, 500},
       {"back-to-overview", "sign-out", "scan-heart-rate", "disconnect-heart-rate",
        "connect-heart-rate-0", "scan-walking-pad", "theme-selector", "disconnect-walking-pad",
        "connect-walking-pad-0", "connect-walking-pad-1", "language-selector", "open-at-login",
        "check-connection", feedback, "submit-feedback", "back-to-overview"}},
      {"wide stage",
       stage,
       Page::Overview,
       {1440, 900},
       {"open-settings", "stop-session", "stage-week-retry", "stage-standings-retry",
        "stage-sessions-retry", "home-game-recognition", "open-settings"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(c.model, c.size.width, c.size.height);
    if (c.page == Page::Account) s.view->navigate(c.page);
    s.view->code_field().set_text("123456");
    s.view->feedback_field().set_text("It froze.");
    auto d = s.driver();
    d.frame();
    EXPECT_EQ(tab_walk(d, c.walk.size()), c.walk);
  }
}

// Every stop the keyboard reaches on a page that scrolls is brought into view, walking forwards
// and backwards, at a window's usual height and at a short one.
TEST(TabOrder, TheFocusedControlIsAlwaysInView) {
  model::AppModel account = testing::signed_in_model();
  account.heart_rate.devices = {{"a", "Strap A"}, {"b", "Strap B"}};
  account.heart_rate.connected = model::HeartRateDevice{"a", "Strap A"};
  account.walking_pad.devices = {{"p", "Pad P"}, {"q", "Pad Q"}};
  account.walking_pad.connected = model::WalkingPadDevice{"p", "Pad P"};
  account.preferences.open_at_login_available = true;
  model::AppModel code = testing::signed_out_model();
  code.account.status = model::AccountStatus::CodeSent;
  code.account.email = "ana@example.com";
  struct Case {
    const char* name;
    const model::AppModel& model;
    Page page;
    ui::Size size;
    std::size_t stops;
  };
  const Case cases[] = {
      {"account", account, Page::Account, {620, 870}, 14},
      {"account, short", account, Page::Account, {620, 480}, 14},
      {"sign-in code, short", code, Page::Overview, {420, 400}, 9},
  };
  for (const Case& c : cases) {
    Screen s(c.model, c.size.width, c.size.height);
    if (c.page == Page::Account) s.view->navigate(c.page);
    s.view->code_field().set_text("123456");
    s.view->feedback_field().set_text("It froze.");
    auto d = s.driver();
    d.frame();
    std::set<std::string> seen;
    for (const char* key : {"tab", "shift-tab"}) {
      for (std::size_t i = 0; i < 2 * c.stops; ++i) {
        d.press(key);
        const std::string id = d.focused_id().value_or("?");
        SCOPED_TRACE(std::string(c.name) + ", " + key + " to " + id);
        seen.insert(id);
        const auto b = d.bounds(id);
        ASSERT_TRUE(b);
        const ui::Bounds header = *d.bounds("app-header");
        const ui::Bounds view = header.contains(b->center()) ? header : *d.bounds("main-scroll");
        EXPECT_GE(b->y, view.y);
        EXPECT_LE(b->bottom(), view.bottom());
        EXPECT_GE(b->x, 0);
        EXPECT_LE(b->right(), c.size.width);
      }
    }
    EXPECT_EQ(seen.size(), c.stops) << c.name;
  }
}

TEST(Home, StatusDerivation) {
  model::AppModel m = testing::signed_in_model();
  m.automatic->store_ready = false;
  m.automatic->kind = model::AutomaticKind::Paused;
  Screen s(m);
  auto d = s.driver();
  EXPECT_NE(d.find("tracker-error"), nullptr);
  EXPECT_EQ(d.find("resume-tracking"), nullptr);
  m.automatic->store_ready = true;
  m.automatic->control_pending = true;
  s.view->replace_model(m);
  EXPECT_TRUE(d.node("resume-tracking")->disabled);
  EXPECT_EQ(d.node("automatic-status-label")->label, "Tracking is paused");
}

TEST(AccountPage, ALanguageChangeRelabelsTheFieldsAtOnce) {
  model::AppModel m = testing::signed_in_model();
  Screen s(m);
  s.view->navigate(Page::Account);
  EXPECT_EQ(s.view->feedback_field().placeholder(), "Describe what happened\u2026");
  m.preferences.language = model::Language::Portuguese;
  s.view->replace_model(m);
  EXPECT_EQ(s.view->feedback_field().placeholder(), "Descreva o que aconteceu\u2026");
  EXPECT_EQ(s.view->browser_code_field().placeholder(),
            "C\u00f3digo de recupera\u00e7\u00e3o do navegador");
}

TEST(AccountPage, FeedbackLimitCountsUtf16Units) {
  model::AppModel m = testing::signed_in_model();
  Screen s(m);
  s.view->navigate(Page::Account);
  auto d = s.driver();
  s.view->feedback_field().set_text(std::string(1998, 'a') + "\xF0\x9F\x98\x80");  // 2000 units
  EXPECT_EQ(d.node("feedback-character-count")->label, "2000 of 2000 characters");
  EXPECT_FALSE(d.node("submit-feedback")->disabled);
  // The emoji counts 2 and does not fit after 1999 units: the field keeps 1999.
  s.view->feedback_field().set_text(std::string(1999, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(d.node("feedback-character-count")->label, "1999 of 2000 characters");
  s.view->feedback_field().set_text("   ");
  EXPECT_TRUE(d.node("submit-feedback")->disabled);
  s.view->feedback_field().set_text(" It crashed ");
  d.frame();
  EXPECT_TRUE(s.window->accessibility_click("submit-feedback"));
  ASSERT_EQ(s.host->count<HostAction::SubmitFeedback>(), 1u);
  auto sent = *s.host->actions.back().get<HostAction::SubmitFeedback>();
  EXPECT_EQ(sent.message, "It crashed");
  EXPECT_TRUE(d.node("submit-feedback")->disabled);
  EXPECT_EQ(d.node("feedback-status")->label, "Sending report…");
  m.feedback = {model::FeedbackPhase::Sent{}, sent.request_id};
  s.view->replace_model(m);
  EXPECT_EQ(s.view->feedback_field().text(), "");
  EXPECT_FALSE(s.view->pending_feedback());
}

TEST(AccountPage, DeviceRowsSkipTheConnectedSensor) {
  model::AppModel m = testing::signed_in_model();
  m.heart_rate.devices = {{"a", "Strap A"}, {"b", std::nullopt}, {"c", "{{device}} {{count}}"}};
  m.heart_rate.connected = model::HeartRateDevice{"a", "Strap A"};
  m.heart_rate.phase = model::DevicePhase::Waiting;
  Screen s(m);
  s.view->navigate(Page::Account);
  auto d = s.driver();
  EXPECT_TRUE(d.node("scan-heart-rate")->disabled);
  EXPECT_EQ(d.node("connect-heart-rate-0")->label, "Connect to Heart-rate sensor");
  // A name from outside is shown as it is, never expanded as a template.
  EXPECT_EQ(d.node("connect-heart-rate-1")->label, "Connect to {{device}} {{count}}");
  EXPECT_EQ(d.find("connect-heart-rate-2"), nullptr);
  EXPECT_TRUE(d.click("connect-heart-rate-0"));
  EXPECT_EQ(s.host->actions.back(), HostAction(HostAction::ConnectHeartRate{"b"}));
}

// Connect waits for Bluetooth: disabled on both cards while they say it is off, and enabled
// again with the power, whatever else the card says. So does Scan beside a chosen device, which
// waits to be reconnected once Bluetooth is on and which a scan would drop; with none chosen, a
// scan is still offered.
TEST(AccountPage, ConnectIsOfferedOnlyWhileBluetoothIsOn) {
  struct Case {
    const char* name;
    model::DevicePhase phase;
    std::optional<model::HeartRateMessage> strap;
    std::optional<model::WalkingPadMessage> pad;
    bool enabled;
  };
  using HeartRate = model::HeartRateMessage;
  using Pad = model::WalkingPadMessage;
  const Case cases[] = {
      {"off", model::DevicePhase::Failed, HeartRate::BluetoothOff, Pad::BluetoothOff, false},
      {"on again", model::DevicePhase::Idle, std::nullopt, std::nullopt, true},
      {"a device failure", model::DevicePhase::Failed, HeartRate::ConnectFailed, Pad::ConnectFailed,
       true},
      {"an unknown device", model::DevicePhase::Failed, HeartRate::ChooseAvailable,
       Pad::ChooseAvailable, true},
  };
  for (const auto& c : cases) {
    model::AppModel m = testing::signed_in_model();
    m.heart_rate.devices = {{"a", "Strap A"}, {"b", "Strap B"}};
    m.heart_rate.connected = model::HeartRateDevice{"a", "Strap A"};
    m.heart_rate.phase = c.phase;
    m.heart_rate.message = c.strap;
    m.walking_pad.devices = {{"p", "Pad P"}};
    m.walking_pad.phase = c.phase;
    m.walking_pad.message = c.pad;
    Screen s(m);
    s.view->navigate(Page::Account);
    auto d = s.driver();
    EXPECT_EQ(d.node("connect-heart-rate-0")->disabled, !c.enabled) << c.name;
    EXPECT_EQ(d.node("connect-walking-pad-0")->disabled, !c.enabled) << c.name;
    // The device that stays chosen can always be let go.
    EXPECT_FALSE(d.node("disconnect-heart-rate")->disabled) << c.name;
    EXPECT_EQ(d.node("scan-heart-rate")->disabled, !c.enabled) << c.name;
    EXPECT_FALSE(d.node("scan-walking-pad")->disabled) << c.name;
  }
}

TEST(Selectors, WorkFromTheKeyboardAlone) {
  model::AppModel m = testing::signed_in_model();
  m.preferences.theme = model::ThemePreference::Dark;
  m.preferences.theme_revision = 4;
  Screen s(m);
  s.view->navigate(Page::Account);
  auto d = s.driver();
  d.frame();
  s.window->focus(s.window->focus_handle_for("x"));
  while (d.focused_id() != "theme-selector") d.press("tab");
  d.press("down");  // opens with Dark highlighted, wraps to System
  EXPECT_EQ(s.view->open_selector(), selector::SelectorKind::Theme);
  EXPECT_EQ(s.view->selector_highlight(), 0u);
  EXPECT_NE(d.find("preference-options"), nullptr);
  d.press("down");
  d.press("enter");  // Light
  EXPECT_FALSE(s.view->open_selector());
  EXPECT_EQ(d.focused_id(), "theme-selector");
  EXPECT_EQ(s.host->actions.back(),
            HostAction(HostAction::SetTheme{model::ThemePreference::Light, 5}));
  EXPECT_FALSE(s.view->dark());
  // An older model keeps the choice; the caught-up one ends the request.
  s.view->replace_model(m);
  EXPECT_EQ(s.view->model().preferences.theme, model::ThemePreference::Light);
  m.preferences.theme_revision = 5;
  s.view->replace_model(m);
  EXPECT_FALSE(s.view->theme_request());
  // Tab with the popup open closes it and moves past its trigger.
  d.press("enter");
  EXPECT_TRUE(s.view->open_selector());
  d.press("tab");
  EXPECT_FALSE(s.view->open_selector());
  EXPECT_EQ(d.focused_id(), "language-selector");
  d.press("space");
  d.press("end");
  d.press("enter");
  EXPECT_EQ(s.host->actions.back(),
            HostAction(HostAction::SetLanguage{model::Language::Vietnamese}));
}

// Shows the account page and, for a list to be opened by a key, walks the focus to its trigger.
void ready_to_open(Screen& s, ui::Headless& d, std::string_view trigger, std::string_view open) {
  s.view->navigate(Page::Account);
  d.frame();
  if (open == "click" || open == "press") return;
  s.window->focus(s.window->focus_handle_for("x"));
  while (d.focused_id() != trigger) d.press("tab");
}

// Opens the list by a click on the part of its trigger the page shows, by the trigger's
// accessibility press, or by a key on the trigger that has the focus.
void open_list(ui::Headless& d, std::string_view trigger, std::string_view open) {
  if (open == "click") {
    d.click_at(d.bounds(trigger)->intersect(*d.bounds("main-scroll")).center());
  } else if (open == "press") {
    d.window().accessibility_click(trigger);
    d.frame();
  } else {
    d.press(open);
  }
}

// Turns the wheel over the page's left margin, where the list never is, and draws the frame.
void wheel(ui::Headless& d, float dy) {
  const ui::Bounds page = *d.bounds("main-scroll");
  d.scroll({page.x + 4, page.center().y}, {0, dy});
}

// An element as the window last painted it, with no new frame drawn: what the person sees.
ui::Bounds painted(Screen& s, std::string_view id) {
  const ui::Element* e = s.window->find(id);
  return e ? e->frame().bounds : ui::Bounds{};
}

bool inside(ui::Bounds b, ui::Bounds area) {
  return !b.empty() && b.x >= area.x - 0.5f && b.y >= area.y - 0.5f &&
         b.right() <= area.right() + 0.5f && b.bottom() <= area.bottom() + 0.5f;
}

bool seen_whole_in_page(Screen& s, ui::Bounds b) {
  return inside(b, painted(s, "main-scroll"));
}

// The open list as last painted: 4 px under its trigger, as wide, both seen whole in the page.
::testing::AssertionResult list_seen_under(Screen& s, std::string_view trigger) {
  const ui::Element* list = s.window->find("preference-options");
  if (!list) return ::testing::AssertionFailure() << "no list is painted";
  const ui::Bounds l = list->frame().bounds, t = painted(s, trigger);
  if (!seen_whole_in_page(s, t))
    return ::testing::AssertionFailure() << "the trigger is not seen whole (y " << t.y << ")";
  if (!seen_whole_in_page(s, l) || !inside(l, list->frame().clip))
    return ::testing::AssertionFailure() << "the list is not seen whole (y " << l.y << ")";
  if (l.x != t.x || l.width != t.width || std::abs(l.y - (t.bottom() + 4)) > 0.01f)
    return ::testing::AssertionFailure()
           << "the list is not under its trigger (" << l.y << " for " << t.bottom() << ")";
  return ::testing::AssertionSuccess();
}

// The action choosing an option of a list, when that option is not the current one.
std::optional<HostAction> choice(std::string_view trigger, std::size_t option,
                                 const model::AppModel& m) {
  if (trigger == "theme-selector") {
    if (option == static_cast<std::size_t>(m.preferences.theme)) return std::nullopt;
    return HostAction::SetTheme{static_cast<model::ThemePreference>(option),
                                m.preferences.theme_revision + 1};
  }
  if (option == model::language_code(m.preferences.language)) return std::nullopt;
  return HostAction::SetLanguage{*model::language_from_code(static_cast<std::uint8_t>(option))};
}

// However a list is opened (a click, the accessibility press, or Enter, Space, Up, Down, Home or
// End on its trigger), it opens under its trigger, both brought into view first: from a trigger cut
// at the smallest window's bottom edge, from one whole at that edge with no room under it, and from
// one the page has scrolled away. The keys then move and choose in the list the person sees.
TEST(Selectors, AListOpensUnderItsTriggerBroughtIntoView) {
  model::AppModel m = testing::signed_in_model();
  m.heart_rate.devices = {{"a", "Strap A"}, {"b", "Strap B"}};
  m.walking_pad.devices = {{"p", "Pad P"}};
  m.preferences.open_at_login_available = true;
  // A long error under the selectors: a page that can scroll them away above it.
  m.connection = model::ConnectionStatus::Error;
  for (int i = 0; i < 16; ++i)
    m.connection_detail += "The server did not answer the check, and the one before it. ";
  enum class Where { CutAtTheBottom, WholeAtTheBottom, ScrolledAway };
  struct Case {
    const char* trigger;
    const char* open;  // "click", "press" or a key
    Where where;
  };
  std::vector<Case> cases;
  for (const char* trigger : {"theme-selector", "language-selector"})
    for (const char* open : {"click", "press", "enter", "space", "down", "up", "home", "end"})
      for (Where where : {Where::CutAtTheBottom, Where::WholeAtTheBottom, Where::ScrolledAway}) {
        if (where == Where::ScrolledAway && std::string_view(open) == "click") continue;
        cases.push_back({trigger, open, where});
      }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + " by " + c.open + " from " +
                 std::to_string(int(c.where)));
    Screen s(m, kMinimumWindowSize.width, kMinimumWindowSize.height);
    auto d = s.driver();
    ready_to_open(s, d, c.trigger, c.open);
    const ui::Bounds page = *d.bounds("main-scroll");
    const ui::Bounds at = *d.bounds(c.trigger);
    switch (c.where) {
      case Where::CutAtTheBottom:
        wheel(d, at.center().y - page.bottom());
        ASSERT_LT(d.bounds(c.trigger)->y, page.bottom() - 1);
        ASSERT_GT(d.bounds(c.trigger)->bottom(), page.bottom() + 1);
        break;
      case Where::WholeAtTheBottom:
        wheel(d, at.bottom() - page.bottom());
        ASSERT_NEAR(d.bounds(c.trigger)->bottom(), page.bottom(), 1);
        break;
      case Where::ScrolledAway:
        wheel(d, at.bottom() - page.y + 40);
        ASSERT_LT(d.bounds(c.trigger)->bottom(), page.y);
        break;
    }
    open_list(d, c.trigger, c.open);
    ASSERT_TRUE(s.view->open_selector());
    EXPECT_EQ(s.window->focused_element_id(), "preference-options");
    EXPECT_TRUE(list_seen_under(s, c.trigger));
    const std::size_t pick = (s.view->selector_highlight() + 1) % 3;
    d.press("down");
    EXPECT_EQ(s.view->selector_highlight(), pick);
    EXPECT_TRUE(list_seen_under(s, c.trigger));
    const std::size_t sent = s.host->actions.size();
    d.press("enter");
    EXPECT_FALSE(s.view->open_selector());
    EXPECT_EQ(s.window->focused_element_id(), c.trigger);
    const auto chosen = choice(c.trigger, pick, m);
    ASSERT_EQ(s.host->actions.size(), sent + (chosen ? 1 : 0));
    if (chosen) {
      EXPECT_EQ(s.host->actions.back(), *chosen);
    }
  }
}

// A list whose trigger the page takes out of view closes, with the focus back on the trigger and
// the page left where it went: the trigger scrolled away above or below, cut at the bottom edge,
// left below a window made shorter, or pushed down by devices found above it. The keys then act
// on the trigger, whose list opens in view again before anything is chosen (End and Enter choose
// the last option of a list the person sees).
TEST(Selectors, AListWhoseTriggerLeavesTheViewClosesOnIt) {
  model::AppModel m = testing::signed_in_model();
  m.heart_rate.devices = {{"a", "Strap A"}};
  m.walking_pad.devices = {{"p", "Pad P"}, {"q", "Pad Q"}};
  m.update_download = std::make_pair(std::string("1.4.0"), std::uint8_t{42});
  m.preferences.open_at_login_available = true;
  m.connection = model::ConnectionStatus::Error;
  for (int i = 0; i < 16; ++i)
    m.connection_detail += "The server did not answer the check, and the one before it. ";
  model::AppModel found = m;
  for (char id : std::string("bcdefgh"))
    found.heart_rate.devices.push_back({std::string(1, id), "Strap " + std::string(1, id)});
  enum class Move { Above, CutAtTheBottom, Below, Shorter, Pushed };
  struct Case {
    ui::Size size;
    const char* trigger;
    const char* open;  // "click" or a key
    Move move;
    ui::Size shorter{};
  };
  std::vector<Case> cases;
  for (const char* trigger : {"theme-selector", "language-selector"})
    for (const char* open : {"click", "enter"}) {
      for (ui::Size size : {kMinimumWindowSize, ui::Size{620, 560}})
        for (Move move : {Move::Above, Move::CutAtTheBottom, Move::Below, Move::Pushed})
          cases.push_back({size, trigger, open, move});
      cases.push_back({{620, 700}, trigger, open, Move::Shorter, {620, 560}});
      cases.push_back({{620, 640}, trigger, open, Move::Shorter, kMinimumWindowSize});
    }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + " by " + c.open + " at " +
                 std::to_string(int(c.size.width)) + "x" + std::to_string(int(c.size.height)) +
                 " moved " + std::to_string(int(c.move)));
    Screen s(m, c.size.width, c.size.height);
    auto d = s.driver();
    ready_to_open(s, d, c.trigger, c.open);
    auto trigger = [&] { return *d.bounds(c.trigger); };
    auto page = [&] { return *d.bounds("main-scroll"); };
    // Opened in view with room for the list under it: in the middle of the page, or just over
    // the list's height above its bottom edge where the page is about to lose it.
    if (c.move == Move::Shorter || c.move == Move::Pushed)
      wheel(d, trigger().bottom() - (page().bottom() - 110));
    else
      wheel(d, trigger().center().y - page().center().y);
    const float offset = s.view->scroll().offset().y;
    open_list(d, c.trigger, c.open);
    ASSERT_TRUE(s.view->open_selector());
    ASSERT_TRUE(list_seen_under(s, c.trigger));
    ASSERT_EQ(s.view->scroll().offset().y, offset);  // nothing moved: it was in view
    switch (c.move) {
      case Move::Above:
        wheel(d, trigger().bottom() - page().y + 20);
        break;
      case Move::CutAtTheBottom:
        wheel(d, trigger().center().y - page().bottom());
        break;
      case Move::Below:
        wheel(d, -10000);
        break;
      case Move::Shorter:
        s.window->resize(c.shorter);
        d.frame();
        break;
      case Move::Pushed:
        s.view->replace_model(found);
        d.frame();
        break;
    }
    // As painted: the list is gone, the focus is on the trigger and the trigger is where the page
    // took it.
    EXPECT_FALSE(s.view->open_selector());
    EXPECT_EQ(s.window->find("preference-options"), nullptr);
    EXPECT_EQ(s.window->focused_element_id(), c.trigger);
    EXPECT_FALSE(seen_whole_in_page(s, painted(s, c.trigger)));
    d.frame();
    EXPECT_FALSE(seen_whole_in_page(s, painted(s, c.trigger)));
    const std::size_t sent = s.host->actions.size();
    d.press("end");
    ASSERT_TRUE(s.view->open_selector());
    EXPECT_EQ(s.view->selector_highlight(), 2u);
    EXPECT_TRUE(list_seen_under(s, c.trigger));
    EXPECT_EQ(s.host->actions.size(), sent);
    d.press("enter");
    EXPECT_FALSE(s.view->open_selector());
    EXPECT_EQ(s.host->actions.back(), *choice(c.trigger, 2, m));
  }
}

// WCAG contrast ratio of two opaque colours.
double contrast(ui::Color a, ui::Color b) {
  auto luminance = [](ui::Color c) {
    auto lin = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST(Look, FocusAndTheSelectedOptionStandOutInBothLooks) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const auto theme = dark ? model::ThemePreference::Dark : model::ThemePreference::Light;
    // A filled button's ring against its fill, and a secondary one's against its own.
    model::AppModel intro = testing::signed_in_model();
    intro.preferences.onboarding = model::LoadState<bool>::ready(false);
    intro.preferences.theme = theme;
    Screen first(intro);
    auto d = first.driver();
    d.press("tab");
    ASSERT_EQ(d.focused_id(), "introduction-continue");
    auto filled = *d.style("introduction-continue");
    EXPECT_EQ(filled.border_widths.top, 2);
    EXPECT_GE(contrast(filled.border_color, *filled.background), 3.0);

    model::AppModel m = testing::signed_in_model();
    m.preferences.theme = theme;
    Screen s(m);
    s.view->navigate(Page::Account);
    auto a = s.driver();
    a.frame();
    s.window->focus(s.window->focus_handle_for("x"));
    while (a.focused_id() != "sign-out") a.press("tab");
    auto secondary = *a.style("sign-out");
    EXPECT_EQ(secondary.border_widths.top, 2);
    EXPECT_GE(contrast(secondary.border_color, *secondary.background), 3.0);

    // The chosen option's text and the highlighted option's edge against the list.
    while (a.focused_id() != "theme-selector") a.press("tab");
    a.press("down");  // opens on the current theme, then moves one down
    const auto list = *a.style("preference-options")->background;
    const std::size_t current = dark ? 2 : 1;
    const std::size_t highlighted = (current + 1) % 3;
    const auto chosen = *a.style("selector-Theme-" + std::to_string(current));
    const auto plain = *a.style("selector-Theme-" + std::to_string((current + 2) % 3));
    EXPECT_GE(contrast(chosen.text.color.value(), list), 3.0);
    EXPECT_NE(chosen.text.color, plain.text.color);
    EXPECT_GE(
        contrast(a.style("selector-Theme-" + std::to_string(highlighted))->border_color, list),
        3.0);
  }
}

TEST(Introduction, ContinueTwiceSendsOnceAndLandsOnTheRequestedPage) {
  model::AppModel m = testing::signed_in_model();
  m.preferences.onboarding = model::LoadState<bool>::loading("");
  Screen s(m);
  auto d = s.driver();
  EXPECT_NE(d.find("opening-introduction"), nullptr);
  m.preferences.onboarding = model::LoadState<bool>::ready(false);
  s.view->replace_model(m);
  EXPECT_TRUE(d.click("introduction-continue"));
  EXPECT_TRUE(d.click("introduction-continue"));
  EXPECT_EQ(s.host->count<HostAction::CompleteIntroduction>(), 1u);
  EXPECT_EQ(d.node("introduction-continue")->label, "Saving…");
  s.view->show_page(Page::Account);
  m.preferences.onboarding = model::LoadState<bool>::ready(true);
  s.view->replace_model(m);
  EXPECT_FALSE(s.view->introduction_pending());
  EXPECT_EQ(s.view->page(), Page::Account);
  EXPECT_NE(d.find("account-heading"), nullptr);
}

// Ctrl+, as the shell binds it: its Settings action asks the window's view for the account page.
void press_open_settings(Screen& s) {
  static NativeUi* target = nullptr;
  ui::App& a = testing::app();
  static const bool handled = [&a] {
    a.on_action("screens_test::OpenSettings", [] {
      if (target) target->show_page(Page::Account);
    });
    return true;
  }();
  (void)handled;
  // Bound at every press, the latest binding winning: other tests clear the application's keymap.
  EXPECT_TRUE(a.bind_keys({{"cmd-,", "screens_test::OpenSettings", ""}}));
  target = s.view.get();
  s.driver().press("cmd-,");
  target = nullptr;
}

TEST(Introduction, SettingsAskedForWhereTheyCannotShowAreNotKeptForLater) {
  // The onboarding flag the window opens with, then what happens, in order: k Ctrl+,, c Continue
  // clicked, and the flag from the host: l loading (saving), x failed, 0 false, 1 true.
  struct Case {
    const char* name;
    bool signed_in;
    char opening;
    std::string_view steps;
    Page page;          // where the window ends
    const char* shown;  // an element of that page
    const char* not_shown;
  } cases[] = {
      {"introduction", false, '0', "kcl1", Page::Overview, "account-setup", "account-heading"},
      {"introduction, signed in", true, '0', "kcl1", Page::Overview, "game-status",
       "account-heading"},
      {"after a failed save", false, '0', "clxkcl1", Page::Overview, "account-setup",
       "account-heading"},
      {"opening", false, 'l', "k0cl1", Page::Overview, "account-setup", "account-heading"},
      {"opening, then the pages", true, 'l', "k1", Page::Overview, "game-status",
       "account-heading"},
      // Where the key acts it still does: while Continue saves it picks where the introduction
      // ends, and on the pages it opens the settings at once.
      {"saving", false, '0', "clk1", Page::Account, "account-heading", "account-setup"},
      {"sign-in page", false, '1', "k", Page::Account, "account-heading", "account-setup"},
      {"home", true, '1', "k", Page::Account, "account-heading", "game-status"},
  };
  auto flag = [](char f) {
    switch (f) {
      case 'l':
        return model::LoadState<bool>::loading("");
      case 'x':
        return model::LoadState<bool>::failed("The introduction preference was not saved.");
      default:
        return model::LoadState<bool>::ready(f == '1');
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::AppModel m = c.signed_in ? testing::signed_in_model() : testing::signed_out_model();
    m.preferences.onboarding = flag(c.opening);
    Screen s(m);
    auto d = s.driver();
    d.frame();
    for (char step : c.steps) {
      if (step == 'k') {
        press_open_settings(s);
      } else if (step == 'c') {
        EXPECT_TRUE(d.click("introduction-continue"));
      } else {
        m.preferences.onboarding = flag(step);
        s.view->replace_model(m);
      }
      d.frame();
    }
    EXPECT_EQ(d.find("introduction"), nullptr);
    EXPECT_NE(d.find(c.shown), nullptr);
    EXPECT_EQ(d.find(c.not_shown), nullptr);
    EXPECT_EQ(s.view->page(), c.page);
    EXPECT_FALSE(s.view->deferred_page());
  }
}

TEST(Stage, StandingsBelowTheTopRowsAndRetries) {
  struct Case {
    int entries, you;
    bool separator;
  } cases[] = {{5, 5, false}, {8, 7, true}, {8, 3, false}};
  for (const auto& c : cases) {
    model::AppModel m = testing::signed_in_model();
    model::Leaderboard board;
    for (int r = 1; r <= c.entries; ++r) board.entries.push_back(testing::standing(r, r == c.you));
    m.leaderboard = model::LoadState<model::Leaderboard>::ready(board);
    Screen s(m, 1440, 900);
    auto d = s.driver();
    d.frame();
    EXPECT_EQ(s.window->find("stage-standings-separator") != nullptr, c.separator);
    const ui::Element* list = s.window->find("stage-standings-list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->get_children().size(), c.separator ? 7u : 5u) << c.you;
    if (c.separator) {
      EXPECT_EQ(list->get_children().back().get_id(), "stage-standing-p" + std::to_string(c.you));
    }
  }
  model::AppModel m = testing::signed_in_model();
  m.leaderboard = model::LoadState<model::Leaderboard>::failed("Standings could not load.");
  m.sessions = model::LoadState<std::vector<model::GameSession>>::loading("Loading sessions…");
  Screen s(m, 1440, 900);
  auto d = s.driver();
  EXPECT_EQ(d.node("stage-standings-retry")->label, "Retry: Standings");
  EXPECT_EQ(d.find("stage-sessions-retry"), nullptr);
  EXPECT_TRUE(d.click("stage-standings-retry"));
  EXPECT_EQ(s.host->actions.back(), HostAction(HostAction::RefreshStage{true}));
  m.account.status = model::AccountStatus::ServiceUnavailable;
  s.view->replace_model(m);
  EXPECT_EQ(d.find("stage-standings-retry"), nullptr);
}

TEST(Stage, ClockTicksInTheHeroWithItsDigitCells) {
  Screen s(testing::full_stage_model(), 1440, 900);
  auto d = s.driver();
  EXPECT_EQ(d.node("session-clock-value")->label, "1:02:03");
  s.time.advance(3477s);
  EXPECT_EQ(d.node("session-clock-value")->label, "2:00:00");
  EXPECT_FLOAT_EQ(*s.view->session_clock().digit_width(), 70);
  // The account page freezes it; coming back catches up at once.
  s.view->navigate(Page::Account);
  EXPECT_FALSE(s.view->session_clock().ticking());
  s.time.advance(60s);
  s.view->navigate(Page::Overview);
  EXPECT_EQ(d.node("session-clock-value")->label, "2:01:00");
}

TEST(Stage, PanelsEnterInTurnUnlessReduceMotion) {
  ui::App& a = testing::app();
  std::int64_t now = 5'000'000;
  a.set_clock([&now] { return now; });
  a.set_reduce_motion(false);
  {
    Screen s(testing::full_stage_model(), 1440, 900);
    auto d = s.driver();
    auto opacity = [&](const char* id) {
      s.window->refresh();
      d.frame();
      return s.window->find(id)->get_style().opacity;
    };
    EXPECT_FLOAT_EQ(opacity("stage-enter-hero"), 0);
    now += 100;
    EXPECT_GT(opacity("stage-enter-hero"), 0.5f);
    EXPECT_FLOAT_EQ(opacity("stage-enter-week"), 0);
    now += 300;
    for (const char* id :
         {"stage-enter-hero", "stage-enter-standings", "stage-enter-week", "stage-enter-sessions"})
      EXPECT_FLOAT_EQ(opacity(id), 1) << id;
  }
  a.set_reduce_motion(true);
  a.set_clock([] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });
  Screen s(testing::full_stage_model(), 1440, 900);
  EXPECT_EQ(s.driver().find("stage-enter-hero"), nullptr);
  EXPECT_FLOAT_EQ(s.driver().find("stage-standings")->get_style().opacity, 1);
}

TEST(Opener, TheFirstWindowRegistersTheFontsOnce) {
  // Fonts registered with the text system stay for the process's life: the test's own process has
  // none of ours yet, where other windows opened before it in this one.
  if (test::ran_in_own_process()) return;
  // The companion's own start: the bindings, no fonts of ours yet.
  ui::App& a = ui::headless_app();
  a.keymap().clear();
  install_key_bindings(a);
  const auto ours = [] {
    const auto families = ui::App::font_families();
    return std::ranges::count_if(families, [](const std::string& f) {
      return f == "Outfit" || f == "Bebas Neue" || f == "Ionicons" || f == "Be Vietnam Pro";
    });
  };
  // The text system's application fonts, by the ids it gives them.
  const auto application_fonts = [] {
    int n = 0;
    for (int id = 0; id < 64; ++id) n += !QFontDatabase::applicationFontFamilies(id).isEmpty();
    return n;
  };
  EXPECT_EQ(ours(), 0);
  EXPECT_EQ(application_fonts(), 0);

  auto host = std::make_shared<testing::LoggingHost>();
  auto first =
      open_window_with_placement(testing::signed_in_model(), host, "id", "t", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(ours(), 4);
  EXPECT_EQ(application_fonts(), static_cast<int>(embedded_fonts().size()));
  EXPECT_TRUE(QFont::substitutes("Outfit").contains("Be Vietnam Pro", Qt::CaseInsensitive));
  auto second =
      open_window_with_placement(testing::signed_out_model(), host, "id", "t", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(application_fonts(), static_cast<int>(embedded_fonts().size()));
  EXPECT_TRUE(remove_window(*first));
  EXPECT_TRUE(remove_window(*second));
}

TEST(Opener, OpensCentredWithTheMinimumSizeOrRefuses) {
  testing::app();
  auto host = std::make_shared<testing::LoggingHost>();
  auto handle =
      open_window_with_placement(testing::signed_in_model(), host, "rid.eradovaruriror.ozodizu",
                                 "Corvane Molvend", std::nullopt);
  ASSERT_TRUE(handle);
  ui::Window* w = window_of(*handle);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size(), (ui::Size{420, 500}));
  // Centred on the main display.
  const auto displays = testing::app().displays();
  const auto main = std::ranges::find_if(displays, [](const auto& d) { return d.primary; });
  ASSERT_NE(main, displays.end());
  const ui::Bounds at = w->bounds();
  const ui::Bounds& screen = main->visible_bounds;
  EXPECT_NEAR(at.x + at.width / 2, screen.x + screen.width / 2, 1);
  EXPECT_NEAR(at.y + at.height / 2, screen.y + screen.height / 2, 1);
  EXPECT_EQ(w->title(), "Corvane Molvend");
  EXPECT_EQ(*window_chrome(*handle), titlebar::WindowChrome::Standard);
  w->resize({300, 300});
  EXPECT_EQ(w->size(), (ui::Size{420, 500}));
  std::size_t before = open_window_count();
  EXPECT_TRUE(update_window(*handle, [](NativeUi& v, ui::Window&) { v.show_page(Page::Account); }));
  EXPECT_TRUE(remove_window(*handle));
  EXPECT_FALSE(window_chrome(*handle));
  EXPECT_FALSE(remove_window(*handle));
  EXPECT_EQ(open_window_count(), before - 1);

  WindowFactory refuse =
      [](ui::WindowOptions,
         ui::Window::RenderFn) -> std::expected<std::unique_ptr<ui::Window>, std::string> {
    return std::unexpected("no display");
  };
  auto refused = open_window_with_placement(testing::signed_in_model(), host, "id", "t",
                                            std::nullopt, {}, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not open Corvane Molvend: no display");
  EXPECT_EQ(open_window_count(), before - 1);
  WindowPlacement p{"", ui::WindowMode::Maximized, {10, 20, 800, 600}};
  auto o = companion_window_options("id", titlebar::WindowChrome::Transparent, p);
  EXPECT_EQ(o.mode, ui::WindowMode::Maximized);
  EXPECT_EQ(*o.bounds, (ui::Bounds{10, 20, 800, 600}));
  EXPECT_EQ(o.min_size, (ui::Size{420, 500}));
  EXPECT_EQ(o.app_id, "id");
}

}  // namespace
}  // namespace corvane::native_ui
