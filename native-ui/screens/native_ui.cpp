/*
 * Keeps the window's view state in step with the application model, and turns user input into
 * requests to the host. New data enters through replace_model, which first reconciles pending work
 * with the incoming model, then stores it and updates the fields, artwork and session clock before
 * asking for a redraw. User actions run the other way: they check the current model, record what
 * they wait for, and dispatch; a later model settles a deferred introduction page or a problem
 * report. State that the clock depends on, such as the page and visibility, must be set before
 * sync_session_clock is called. Callbacks are tied to lifetime_, which the destructor ends.
 */
#include "native-ui/screens/native_ui.hpp"

#include <cmath>

#include "native-ui/kit/actions.hpp"
#include "native-ui/kit/palette.hpp"
#include "native-ui/model/presentation.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/look.hpp"
#include "platform/common/unicode.hpp"
#include "platform/ui/app.hpp"

namespace corvane::native_ui {

using model::AccountStatus;
using model::LoadKind;
using selector::SelectorKind;
using ui::Style;

// Shared by all views in the process, so two reports cannot carry the same id even if a view is
// rebuilt. The first report gets 1, the next 2.
std::atomic<std::uint64_t> NEXT_FEEDBACK_REQUEST_ID{1};

// Being offline or facing an unavailable service still counts as signed in as long as a user is
// known, so a lost connection does not throw the person back to the sign-in page.
bool signed_in(const model::AccountModel& account) {
  if (!account.user) return false;
  return account.status == AccountStatus::Authenticated ||
         account.status == AccountStatus::ErrorOrOffline ||
         account.status == AccountStatus::ServiceUnavailable;
}

bool dark_look(model::ThemePreference theme, bool system_dark) {
  return selector::selector_dark(theme, system_dark);
}

namespace {

std::optional<std::string> identity(const model::AppModel& m) {
  if (!m.account.user) return std::nullopt;
  return m.account.user->id;
}

bool onboarding_loading(const model::AppModel& m) {
  return m.preferences.onboarding.is(LoadKind::Loading);
}

// False for both values when the flag has no value, so "not ready with true" does not mean "ready
// with false". Callers have to ask for the exact state they need.
bool onboarding_ready(const model::AppModel& m, bool value) {
  const bool* v = m.preferences.onboarding.value();
  return v && *v == value;
}

std::string trimmed(std::string_view text) {
  return std::string(common::unicode::trim(text));
}

ui::Appearance appearance_for(model::ThemePreference theme) {
  switch (theme) {
    case model::ThemePreference::Light:
      return ui::Appearance::Light;
    case model::ThemePreference::Dark:
      return ui::Appearance::Dark;
    case model::ThemePreference::System:
      break;
  }
  return ui::Appearance::System;
}

}  // namespace

// The system look is read before dark() is first called, because dark() combines it with the theme
// preference and the fields are constructed with the result.
NativeUi::NativeUi(model::AppModel model, std::shared_ptr<model::Host> host, ui::Window& window,
                   ViewServices services)
    : model_(std::move(model)),
      host_(std::move(host)),
      window_(window),
      services_(std::move(services)) {
  apply_appearance();
  system_dark_ = window_.system_dark();
  bool dark = this->dark();
  using input::TextField;
  using input::TextFieldKind;
  email_field_ = std::make_unique<TextField>("you@example.com", TextFieldKind::Email, dark);
  code_field_ = std::make_unique<TextField>("000000", TextFieldKind::OneTimeCode, dark);
  browser_code_field_ =
      std::make_unique<TextField>(t("native.browserCode"), TextFieldKind::RecoveryCode, dark);
  feedback_field_ = std::make_unique<TextField>(t("native.reportProblemPlaceholder"),
                                                TextFieldKind::Feedback, dark);
  if (model_.account.email) email_field_->set_text(*model_.account.email);
  // A null old model marks the first fill: labels and states are set, and nothing is cleared as an
  // account change.
  update_fields(nullptr);
  // The fields follow the controls around them in the form's tab order.
  email_field_->focus_handle().tab_index(64);
  code_field_->focus_handle().tab_index(65);
  browser_code_field_->focus_handle().tab_index(67);

  scroll_ = ui::ScrollHandle();
  // Both anchors are built from scroll_, so the handle is put in place first.
  feedback_anchor_ = {scroll_, "report-problem"};
  cancel_anchor_ = {scroll_, "cancel-sign-in"};
  cancel_focus_ = ui::FocusHandle::create();
  cancel_focus_.tab_stop(true).tab_index(69);

  // Binds each callback to lifetime_ instead of a bare pointer, since the fields, the window and
  // the clock hold on to these functions.
  auto guard = [this](auto fn) { return ui::guard(lifetime_.ref(), std::move(fn)); };
  email_field_->on_submit(guard([](NativeUi& v, const std::string& text) {
    std::string email = trimmed(text);
    if (presentation::can_send_email_otp(v.model_.account, email))
      v.host_->dispatch(model::HostAction::SendEmailCode{email});
  }));
  code_field_->on_submit(guard([](NativeUi& v, const std::string& text) {
    // The code is erased just when it was accepted for sending; a refused one stays in the field
    // to be corrected.
    if (v.dispatch_otp(trimmed(v.email_field_->text()), text)) v.code_field_->clear();
  }));
  browser_code_field_->on_submit(
      guard([](NativeUi& v, const std::string& text) { v.dispatch_recovery(text); }));
  for (auto* field :
       {email_field_.get(), code_field_.get(), browser_code_field_.get(), feedback_field_.get()}) {
    field->on_changed(guard([](NativeUi& v) { v.notify(); }));
    field->on_notify(guard([](NativeUi& v) { v.notify(); }));
  }
  window_.on_focus_changed(guard([](NativeUi& v, ui::Window&) { v.on_focus_changed(); }));
  window_.on_appearance_changed(guard([](NativeUi& v, ui::Window&) { v.on_appearance_changed(); }));
  window_.on_active_changed(guard([](NativeUi& v, ui::Window&) { v.on_active_changed(); }));
  window_.on_visibility_changed(guard([](NativeUi& v, ui::Window&) { v.on_visibility_changed(); }));

  if (services_.artwork) artwork_ = services_.artwork(model_, nullptr);
  clock_ = std::make_unique<clock::SessionClock>(services_.timebase,
                                                 guard([](NativeUi& v) { v.notify(); }));
  selector_focus_ = selector::SelectorFocus::create();
  // True here just when the flag has already loaded as false. If it is still loading,
  // replace_model raises this once the answer arrives.
  introduction_pending_ = onboarding_ready(model_, false);
  theme_revision_seen_ = model_.preferences.theme_revision;
  window_visible_ = window_.visible();
}

NativeUi::~NativeUi() {
  // Runs before the members are destroyed, so the guarded callbacks are cut off while the fields
  // and clock they touch still exist.
  lifetime_.end();
}

// ---- small helpers -------------------------------------------------------

std::string NativeUi::t(std::string_view key) const {
  return tr(language(), key);
}

std::string NativeUi::t(
    std::string_view key,
    std::initializer_list<std::pair<std::string_view, std::string_view>> params) const {
  resources::Translation r = resources::translate(language(), key, params);
  // An untranslated key shows up on screen in brackets, such as "[native.email]", instead of
  // leaving a blank.
  if (r.kind == resources::Translation::Kind::Missing) return "[" + std::string(key) + "]";
  return r.text;
}

ui::Color NativeUi::c(resources::PaletteName name) const {
  return color(dark(), name);
}

bool NativeUi::dark() const {
  return dark_look(model_.preferences.theme, system_dark_);
}

void NativeUi::notify() {
  window_.refresh();
}

void NativeUi::notify_next_frame() {
  // Posts the redraw to the application's queue instead of asking for it at once. The guard covers
  // the view being destroyed before the task runs; with no current application nothing is posted.
  if (ui::App* app = ui::App::current())
    app->post(ui::guard(lifetime_.ref(), [](NativeUi& v) { v.notify(); }));
}

// The clock runs just while its text can be on screen: window visible, overview page open,
// introduction finished and its flag not loading, user signed in. Whatever changes one of these
// has to call sync_session_clock afterwards.
bool NativeUi::clock_active() const {
  return window_visible_ && page_ == Page::Overview && !introduction_pending_ &&
         !onboarding_loading(model_) && signed_in(model_.account);
}

void NativeUi::sync_session_clock() {
  clock_->sync(model_.active_session, clock_active());
}

void NativeUi::apply_appearance() {
  window_.set_appearance(appearance_for(model_.preferences.theme));
}

void NativeUi::update_fields(const model::AppModel* old) {
  const auto& a = model_.account;
  bool account_changed = old && old->account != a;
  // A model without an email leaves the typed address alone; one with an email replaces the
  // field's text.
  if (a.email) email_field_->set_text(*a.email);
  email_field_->set_disabled(a.busy);
  // Once a code has been sent the address is locked, so the code is checked against the address it
  // went to.
  email_field_->set_read_only(a.status == AccountStatus::CodeSent);
  email_field_->set_accessible_label(t("native.email"));
  code_field_->set_disabled(a.busy);
  code_field_->set_accessible_label(t("native.sixDigitCode"));
  // Any difference in the account, even just its busy flag, discards a half-typed code.
  if (account_changed) code_field_->clear();
  // Stays usable while the browser sign-in is pending, although the account is busy then;
  // dispatch_recovery makes the same exception.
  browser_code_field_->set_disabled(a.busy && a.status != AccountStatus::BrowserPending);
  browser_code_field_->set_accessible_label(t("native.browserCode"));
  browser_code_field_->set_placeholder(t("native.browserCode"));
  if (account_changed) browser_code_field_->clear();
  feedback_field_->set_accessible_label(t("native.reportProblemMessage"));
  feedback_field_->set_placeholder(t("native.reportProblemPlaceholder"));
}

// ---- model replacement and navigation ------------------------------------

void NativeUi::replace_model(model::AppModel next) {
  // Remembered so that the equality test below can tell whether this call changed the introduction
  // state even though the models match.
  bool pending_on_entry = introduction_pending_;
  std::optional<Page> deferred_on_entry = deferred_page_;
  // An alias of model_, not a copy: it is valid for comparisons just until model_ is moved from
  // further down.
  const model::AppModel& old = model_;

  // Account change.
  auto old_id = identity(old), new_id = identity(next);
  bool flipped = signed_in(old.account) != signed_in(next.account);
  bool settle_feedback = true;
  // With the same user on both sides, just a change of signed-in state resets the page. With
  // different users the selector closes and the report draft is dropped, but going straight from
  // one signed-in user to another keeps the current page.
  if (old_id || new_id) {
    if (old_id == new_id) {
      if (flipped) {
        close_selector();
        page_ = Page::Overview;
        scroll_.scroll_to_top();
      }
    } else {
      close_selector();
      if (flipped) {
        page_ = Page::Overview;
        scroll_.scroll_to_top();
      }
      feedback_field_->clear();
      pending_feedback_.reset();
      feedback_focus_requested_ = false;
      // The report waiting for an answer belonged to the previous user and has just been dropped,
      // so the incoming feedback state is not applied to it.
      settle_feedback = false;
    }
  }
  // Problem-report settlement.
  if (settle_feedback && pending_feedback_ &&
      next.feedback.request_id == pending_feedback_->second) {
    const auto& phase = next.feedback.phase;
    if (phase.is_sent()) {
      // Cleared just if the text is still what was sent. Anything typed while the report was on
      // its way is kept.
      if (feedback_field_->text() == pending_feedback_->first) feedback_field_->clear();
      pending_feedback_.reset();
    } else if (phase.failure()) {
      // The text stays in the field so it can be sent again; dropping the pending entry is what
      // lets submit_feedback run once more.
      pending_feedback_.reset();
    }
  }
  // Onboarding.
  if (onboarding_loading(old) && onboarding_ready(next, false) && !introduction_pending_)
    introduction_pending_ = true;
  // Finishes what complete_introduction began. If the save failed the wait is dropped and the
  // introduction stays up, so Continue can be pressed again; if the flag came back true the
  // deferred page opens from its top.
  if (deferred_page_) {
    if (next.preferences.onboarding.is(LoadKind::Failed)) {
      deferred_page_.reset();
    } else if (onboarding_ready(next, true)) {
      introduction_pending_ = false;
      page_ = *deferred_page_;
      deferred_page_.reset();
      scroll_.scroll_to_top();
    }
  }
  theme_revision_seen_ = std::max(theme_revision_seen_, next.preferences.theme_revision);
  // A theme picked here holds until the model catches up with it. With a request at revision 5, a
  // model at revision 4 gets the requested theme written over its own, while one at 5 or later
  // wins and ends the request. This edits next, so it has to come before the comparison with old.
  if (theme_request_ && next.preferences.theme_revision < theme_request_->revision) {
    next.preferences.theme = theme_request_->theme;
    next.preferences.dark = theme_request_->dark;
  } else {
    theme_request_.reset();
  }

  // An equal model normally costs no redraw. The exception is a change in the introduction state
  // above, which the models do not contain.
  if (next == old) {
    if (introduction_pending_ == pending_on_entry && deferred_page_ == deferred_on_entry) return;
    sync_session_clock();
    notify();
    return;
  }
  // The old model is kept for the comparisons that follow, which limit the appearance and artwork
  // work to what really changed.
  model::AppModel previous = std::move(model_);
  model_ = std::move(next);
  if (previous.preferences.theme != model_.preferences.theme) apply_appearance();
  update_fields(&previous);
  // Artwork is looked up again just when the artwork, the active session or the session list
  // differs. The current result is handed in along with the new model.
  if (services_.artwork &&
      !(previous.artwork == model_.artwork && previous.active_session == model_.active_session &&
        previous.sessions == model_.sessions))
    artwork_ = services_.artwork(model_, artwork_);
  sync_session_clock();
  notify();
}

void NativeUi::navigate(Page page) {
  // An open selector closes even when the page stays the same; the scroll position is reset just
  // on a real change.
  close_selector();
  if (page == page_) return;
  page_ = page;
  // Comes after page_ is set, because clock_active reads it: leaving the overview stops the clock
  // and returning restarts it.
  sync_session_clock();
  scroll_.scroll_to_top();
  notify();
}

void NativeUi::show_page(Page page) {
  if (deferred_page_) {
    // Continue was pressed and the flag is being saved: the last page asked for is where the
    // introduction ends.
    deferred_page_ = page;
  } else if (introduction_pending_ || onboarding_loading(model_)) {
    // The introduction covers the pages and this changes nothing on it, so nothing is kept for
    // later: Continue ends where it would have without the request.
    return;
  }
  navigate(page);
}

void NativeUi::complete_introduction() {
  // A second press while the flag is being saved does nothing, so just one save request goes out.
  if (deferred_page_) return;
  // The flag is already stored, so there is nothing to wait for. navigate() returns early here
  // because the page is unchanged, which is why the scroll reset is done separately.
  if (onboarding_ready(model_, true)) {
    introduction_pending_ = false;
    scroll_.scroll_to_top();
    navigate(page_);
  } else {
    // Recorded before the dispatch, so an answer handled during that call would already find the
    // page to open.
    deferred_page_ = page_;
    host_->dispatch(model::HostAction::CompleteIntroduction{});
  }
  notify();
}

void NativeUi::open_problem_report() {
  navigate(Page::Account);
  feedback_focus_requested_ = true;
  // navigate() asks for no redraw if the account page is already open, so the focus request needs
  // its own.
  notify();
}

void NativeUi::reveal_feedback() {
  feedback_anchor_.scroll_to();
  notify_next_frame();
  notify();
}

bool NativeUi::stage_wants_refresh() const {
  // The checks run from strongest to weakest: a different user or no earlier refresh asks at once,
  // and data 300 seconds old is always stale. Below that, settled data is left alone and unsettled
  // data is asked for again. Whole seconds are compared, so 4.9 s counts as 4 and is too early,
  // while 5 s passes.
  if (stage_identity_ != refreshed_identity_) return true;
  if (!last_stage_refresh_) return true;
  auto e = std::chrono::duration_cast<std::chrono::seconds>(services_.timebase.now() -
                                                            *last_stage_refresh_)
               .count();
  if (e >= 300) return true;
  bool settled =
      model_.workouts.settled() && model_.leaderboard.settled() && model_.sessions.settled();
  if (settled) return false;
  return e > 4;
}

void NativeUi::send_stage_refresh() {
  // Time and user are noted before the request, so the next check counts from this attempt whether
  // or not it succeeds.
  last_stage_refresh_ = services_.timebase.now();
  refreshed_identity_ = stage_identity_;
  host_->dispatch(model::HostAction::RefreshStage{false});
}

// ---- observers and focus -------------------------------------------------

void NativeUi::on_active_changed() {
  if (!window_.active()) {
    // A popup does not stay open over an inactive window; focus returns to its trigger.
    close_popup_to_trigger();
    return;
  }
  if (stage_identity_ && stage_wants_refresh()) send_stage_refresh();
}

void NativeUi::on_appearance_changed() {
  bool now_dark = window_.system_dark();
  if (now_dark == system_dark_) return;
  system_dark_ = now_dark;
  if (model_.preferences.theme == model::ThemePreference::System) {
    // The stored model is adjusted directly, since the system look changed without a new model
    // arriving. A waiting request for the system theme is updated as well, or replace_model would
    // later write the old look back.
    model_.preferences.dark = now_dark;
    if (theme_request_ && theme_request_->theme == model::ThemePreference::System)
      theme_request_->dark = now_dark;
    notify();
  }
}

void NativeUi::on_visibility_changed() {
  window_visible_ = window_.visible();
  sync_session_clock();
  if (!window_visible_) close_selector();
}

void NativeUi::on_focus_changed() {
  bool feedback = window_.is_focused(feedback_field_->focus_handle());
  bool cancel = window_.is_focused(cancel_focus_);
  // Compares with the previous state so that scrolling happens just when focus arrives. Repeated
  // notices while the field keeps focus do not pull the page back after the user has scrolled
  // away.
  bool feedback_gained = feedback && !feedback_focused_;
  bool cancel_gained = cancel && !cancel_focused_;
  feedback_focused_ = feedback;
  cancel_focused_ = cancel;
  if (feedback_gained) reveal_feedback();
  if (cancel_gained) {
    cancel_anchor_.scroll_to();
    notify();
  }
}

// The focus actions close an open popup first, leaving focus on its trigger
// so the move starts from there.
void NativeUi::focus_next() {
  close_popup_to_trigger();
  window_.focus_next();
}

void NativeUi::focus_previous() {
  close_popup_to_trigger();
  window_.focus_previous();
}

void NativeUi::close_popup_to_trigger() {
  // The kind is copied out first because the trigger is looked up after the selector has closed.
  if (auto kind = selector_.open) {
    close_selector();
    window_.focus(selector_focus_.trigger(*kind));
    notify();
  }
}

// ---- sign-in handlers ----------------------------------------------------

void NativeUi::submit_email() {
  std::string email = trimmed(email_field_->text());
  if (presentation::can_send_email_otp(model_.account, email))
    host_->dispatch(model::HostAction::SendEmailCode{email});
}

void NativeUi::submit_otp() {
  // The email is trimmed but the code is passed on as typed, so "12345 " with a trailing space is
  // refused.
  if (dispatch_otp(trimmed(email_field_->text()), code_field_->text())) code_field_->clear();
}

namespace {
bool six_digits(std::string_view code) {
  // Counts bytes and accepts ASCII digits alone, so digits from other scripts fail.
  if (code.size() != 6) return false;
  for (char ch : code)
    if (ch < '0' || ch > '9') return false;
  return true;
}
}  // namespace

bool NativeUi::dispatch_otp(std::string email, std::string code) {
  // Verification needs a code to have been sent; in other account states even a well-formed code
  // is refused. The result tells callers whether they may clear the field.
  if (!presentation::can_send_email_otp(model_.account, email) ||
      model_.account.status != AccountStatus::CodeSent || !six_digits(code))
    return false;
  host_->dispatch(model::HostAction::VerifyEmailCode{std::move(email), std::move(code)});
  return true;
}

void NativeUi::submit_recovery() {
  dispatch_recovery(browser_code_field_->text());
}

bool NativeUi::dispatch_recovery(std::string_view code) {
  // An own copy, so clearing the field afterwards cannot affect the code being sent. Both the
  // button and the field's submit come through here, so the clearing is done in one place.
  std::string clean = trimmed(code);
  const auto& a = model_.account;
  if (!presentation::valid_recovery_code(clean) ||
      (a.busy && a.status != AccountStatus::BrowserPending))
    return false;
  host_->dispatch(model::HostAction::RedeemBrowserCode{std::move(clean)});
  browser_code_field_->clear();
  return true;
}

void NativeUi::cancel_sign_in() {
  // Both codes are discarded, while the typed email stays for another try.
  code_field_->clear();
  browser_code_field_->clear();
  host_->dispatch(model::HostAction::CancelSignIn{});
}

void NativeUi::submit_feedback() {
  const auto& a = model_.account;
  // One report at a time: it is refused while an earlier one awaits its answer, whether this view
  // or the model knows of it.
  if (a.status != AccountStatus::Authenticated || a.busy || pending_feedback_ ||
      model_.feedback.phase.is_sending())
    return;
  std::string message = trimmed(feedback_field_->text());
  // Measured after trimming and in UTF-16 units, so an emoji outside the basic plane counts as two
  // and 1000 of them fill the limit.
  if (message.empty() || input::utf16_length(message) > 2000) return;
  std::uint64_t id = NEXT_FEEDBACK_REQUEST_ID.fetch_add(1);
  // Keeps the untrimmed text, since replace_model compares it with the field to see whether it was
  // edited after sending. The host gets the trimmed message.
  pending_feedback_ = std::make_pair(feedback_field_->text(), id);
  host_->dispatch(model::HostAction::SubmitFeedback{id, std::move(message)});
  notify();
}

// ---- buttons -------------------------------------------------------------

ui::Element NativeUi::local_button(std::string id, std::string label, ButtonStyle style,
                                   bool disabled, int tab_index, bool dark,
                                   std::function<void(NativeUi&)> action) {
  ui::Element el = button_base(std::move(id), std::move(label), style, disabled, tab_index, dark);
  // A disabled button is returned with no handlers attached, so mouse, keyboard and assistive
  // tools all find nothing to run.
  if (disabled) return el;
  // One guarded function serves the click, the activate action and the accessibility click, so all
  // three behave alike.
  auto run = ui::guard(lifetime_.ref(), [action = std::move(action)](NativeUi& v) { action(v); });
  el.on_click([run](const ui::ClickEvent&, ui::Window&) { run(); });
  el.on_action(std::string(kActivate), [run](ui::Window&) { run(); });
  el.accessibility([&](ui::Accessibility& a) { a.on_click = [run](ui::Window&) { run(); }; });
  return el;
}

}  // namespace corvane::native_ui
