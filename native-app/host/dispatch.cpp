// PreviewHost::dispatch: every click or key action of every window, on the UI thread. Device
// actions and the two interruptions are handled here; the rest gets a short pre-check under the
// model lock and goes to the worker, and a refused queue undoes the pre-check.
#include <cstddef>
#include <type_traits>

#include "native-app/host/core.hpp"
#include "native-app/host/preview_host.hpp"
#include "native-app/host/projections.hpp"
#include "native-core/auth/service.hpp"
#include "native-core/devices/heart_rate/heart_rate.hpp"
#include "native-core/devices/walking_pad/walking_pad.hpp"
#include "native-core/services/native_services.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::host {
namespace {

using A = model::HostAction;

// Shown in the tracking card's detail when a second control arrives while the first still holds
// the busy flag.
constexpr char kControlInFlight[] = "A tracking control is already being applied.";
constexpr char kControlNotQueued[] =
    "The tracking control was not queued. Wait for the native host and retry.";
constexpr char kCorrectionNotQueued[] =
    "The recognition change was not queued. Wait for the native host and retry.";
constexpr char kThemeNotQueued[] =
    "The theme request was not queued. Retry when the native host is available.";
constexpr char kReportOffline[] = "Sending reports is unavailable in the offline preview.";
constexpr char kReportSignIn[] = "Sign in before sending a report.";
constexpr char kReportLength[] = "Enter a message between 1 and 2000 characters.";
constexpr char kReportNotQueued[] = "The report was not queued. Please try again.";
constexpr char kReportAccountChanged[] =
    "The account changed before the report finished. Please try again.";
constexpr char kIntroductionNotQueued[] = "The introduction preference was not queued.";
constexpr char kAccountNotQueued[] =
    "The account request was not queued. Wait for the current operation and retry.";
// Counted in UTF-16 code units of the trimmed text, so a character outside the basic plane uses up
// two of them.
constexpr std::size_t kMaxReportUnits = 2000;

// Declared without a body, so asking for a tag in anything but a std::variant does not compile.
template <class T, class V>
struct TagOf;
// Counts the alternatives that stand before T: if T is the third type, index goes to 1, then 2,
// and stays there once found is set. A type that is not in the variant would get the number of
// alternatives, which is no valid tag.
template <class T, class... Ts>
struct TagOf<T, std::variant<Ts...>> {
  static constexpr std::uint8_t value = [] {
    std::uint8_t index = 0;
    bool found = false;
    ((found = found || std::is_same_v<T, Ts>, index += found ? 0 : 1), ...);
    return index;
  }();
};
// A compile-time constant, so it can serve as a case label and in the range checks below.
template <class T>
constexpr std::uint8_t kTag = TagOf<T, A::Variant>::value;

// The two range checks below depend on the order of the variant's alternatives. Moving one of
// these types stops the build here instead of silently sending actions down the wrong path.
static_assert(kTag<A::Refresh> == 0 && kTag<A::StopSession> == 4 && kTag<A::SendEmailCode> == 12 &&
              kTag<A::SignOut> == 18 && kTag<A::ScanHeartRate> == 20);

// Everything from ScanHeartRate (20) to the end counts as a device action, so a new alternative
// added last becomes one too.
bool is_device_action(std::uint8_t tag) {
  return tag >= kTag<A::ScanHeartRate>;
}
// Both ends are included: 12 to 18 are account actions, while 19 is neither an account nor a
// device action.
bool is_account_action(std::uint8_t tag) {
  return tag >= kTag<A::SendEmailCode> && tag <= kTag<A::SignOut>;
}

// Picks the phase a new report starts in; the caller holds the model lock. The checks run from
// connection to account to text, so an offline user sees the offline message even when the text is
// too long.
model::FeedbackPhase decide_report(const model::AppModel& m, bool online, std::string_view text) {
  if (!online) return model::FeedbackPhase::Failed{kReportOffline};
  if (m.account.status != model::AccountStatus::Authenticated) {
    return model::FeedbackPhase::Failed{kReportSignIn};
  }
  if (!m.account.user || m.account.busy) return model::FeedbackPhase::Failed{kReportSignIn};
  const std::string_view trimmed = common::unicode::trim(text);
  // Only the check uses the trimmed text; the action goes to the worker as it came. Text of blanks
  // alone fails, 2000 units pass and 2001 fail.
  if (trimmed.empty() || common::unicode::utf16_length(trimmed) > kMaxReportUnits) {
    return model::FeedbackPhase::Failed{kReportLength};
  }
  return model::FeedbackPhase::Sending{};
}

// The sender is taken by value, so the task keeps its own copy while it waits for room on the
// two-place lane. A closed lane leaves nobody to tell, so the answer is dropped.
runtime::Task<void> read_account_later(LaneSender control) {
  Command sent_command = Command::ReadAccount{};
  const bool sent = co_await control.send(std::move(sent_command));
  (void)sent;
}

// Runs on the runtime, so the UI thread never waits for the interruption to finish.
runtime::Task<void> finish_interruption(auth::AuthInterruption interruption,
                                        std::uint64_t generation, std::shared_ptr<Core> core,
                                        LaneSender control) {
  auto result = co_await interruption.finish();
  std::uint64_t expected = generation;
  // Clears the mark only if it is still this interruption's own. With generation 5 and a newer
  // mark of 6, the exchange fails and the 6 stays. It comes before the send, so the mark is
  // already gone when the worker receives the result.
  core->pending_interruption.compare_exchange_strong(expected, 0);
  Command answer = Command::AccountResult{std::move(result), generation};
  const bool sent = co_await control.send(std::move(answer));
  (void)sent;
}

}  // namespace

// The tag is read before the action is moved into a helper. Device actions return early; account
// actions first release the devices, since a device session belongs to one account epoch.
void PreviewHost::dispatch(model::HostAction action) {
  if (shutting_down_.load()) return;
  const std::uint8_t tag = action.tag();
  if (is_device_action(tag)) {
    device_action(action);
    return;
  }
  if (is_account_action(tag)) release_devices();

  switch (tag) {
    case kTag<A::StopSession>:
    case kTag<A::ResumeTracking>:
      dispatch_tracking_control(std::move(action));
      return;
    case kTag<A::CorrectRecognition>:
      dispatch_correction(std::move(action));
      return;
    case kTag<A::SubmitFeedback>:
      dispatch_feedback(std::move(action));
      return;
    case kTag<A::SendEmailCode>:
    case kTag<A::SignInWithProvider>:
      dispatch_sign_in(std::move(action));
      return;
    case kTag<A::VerifyEmailCode>:
    case kTag<A::RedeemBrowserCode>:
    case kTag<A::ReconnectAccount>:
      dispatch_account_update(std::move(action));
      return;
    case kTag<A::CancelSignIn>:
      dispatch_interruption(false);
      return;
    case kTag<A::SignOut>:
      dispatch_interruption(true);
      return;
    case kTag<A::CompleteIntroduction>:
      // Shows the loading state before queuing, so the worker's later answer cannot be overwritten
      // by it.
      core_->write([](model::AppModel& m) {
        m.preferences.onboarding = model::LoadState<bool>::loading("");
      });
      if (!enqueue(Command::Action{std::move(action), core_->generation.load()})) {
        core_->write([](model::AppModel& m) {
          m.preferences.onboarding = model::LoadState<bool>::failed(kIntroductionNotQueued);
        });
      }
      return;
    case kTag<A::SetTheme>: {
      // Copied because enqueue takes the action, and the refusal path still needs the revision.
      const A::SetTheme theme = *action.get<A::SetTheme>();
      if (enqueue(Command::Action{std::move(action), core_->generation.load()})) return;
      core_->write([&](model::AppModel& m) {
        // A refusal for an older request must not disturb a newer theme: revision 3 against a
        // model at 4 is dropped, while 4 against 4 still shows the notice.
        if (theme.revision < m.preferences.theme_revision) return;
        m.preferences.theme_revision = theme.revision;
        m.notice = kThemeNotQueued;
      });
      return;
    }
    default:
      enqueue(Command::Action{std::move(action), core_->generation.load()});
      return;
  }
}

// The busy flag admits one control at a time. After a successful enqueue it stays set on return,
// and a local refresh reads it to keep showing the control as pending.
void PreviewHost::dispatch_tracking_control(model::HostAction action) {
  bool idle = false;
  if (!core_->tracking_control_busy.compare_exchange_strong(idle, true)) {
    core_->write([](model::AppModel& m) {
      if (m.automatic) m.automatic->detail = kControlInFlight;
    });
    return;
  }
  core_->write([](model::AppModel& m) {
    clear_tracking_control_notice(m);
    if (!m.automatic) return;
    m.automatic->control_pending = true;
    m.automatic->detail.reset();
  });
  if (enqueue(Command::Action{std::move(action), core_->generation.load()})) return;
  core_->write([](model::AppModel& m) {
    if (m.automatic) {
      m.automatic->control_pending = false;
      m.automatic->detail = kControlNotQueued;
    }
    set_tracking_control_notice(m, kControlNotQueued);
  });
  // Without this reset every later control would be turned away as already in flight.
  core_->tracking_control_busy.store(false);
}

void PreviewHost::dispatch_correction(model::HostAction action) {
  // Copied before the action is moved, because the undo below compares against it.
  const model::AppIdentity app = action.get<A::CorrectRecognition>()->app;
  bool admitted = false;
  if (auto guard = core_->model.lock()) {
    model::Discovery* discovery = (**guard).discovery.value();
    // One correction at a time: while another is pending, or no discovery is loaded, the click is
    // dropped without a message.
    if (discovery && !discovery->pending) {
      discovery->error.reset();
      discovery->pending = app;
      admitted = true;
    }
  }
  if (!admitted) return;
  // The edit above did not go through write, which would have woken the UI itself.
  core_->wake();
  if (enqueue(Command::Action{std::move(action), core_->generation.load()})) return;
  core_->write([&](model::AppModel& m) {
    model::Discovery* discovery = m.discovery.value();
    if (!discovery) return;
    // Clears the pending mark only if it still names this application; the error is recorded
    // either way.
    if (discovery->pending == app) discovery->pending.reset();
    discovery->error = model::RecognitionError{app, kCorrectionNotQueued};
  });
}

void PreviewHost::dispatch_feedback(model::HostAction action) {
  const A::SubmitFeedback& report = *action.get<A::SubmitFeedback>();
  const std::uint64_t request_id = report.request_id;
  std::uint64_t generation = 0;
  bool sending = false;
  {
    auto guard = core_->model.lock();
    if (!guard) return;
    model::AppModel& m = **guard;
    // Read under the model lock, which dispatch_sign_in also holds while raising the number, so
    // the account just checked and this generation belong together.
    generation = core_->generation.load();
    if (m.feedback.phase.is_sending()) return;
    // A finished report gives way only to a higher id: after a failure with id 7, a repeated 7
    // changes nothing and 8 is judged afresh.
    if (m.feedback.phase.is_idle() || m.feedback.request_id < request_id) {
      model::FeedbackPhase phase = decide_report(m, core_->online, report.message);
      sending = phase.is_sending();
      m.feedback = model::FeedbackState{std::move(phase), request_id};
    }
    core_->wake();
  }
  if (!sending) return;
  if (enqueue(Command::Action{std::move(action), generation})) return;
  // Undone only under the same generation and for the same request, so a newer account's or
  // report's state is left alone.
  core_->write_if(generation, [&](model::AppModel& m) {
    if (m.feedback.phase.is_sending() && m.feedback.request_id == request_id) {
      m.feedback.phase = model::FeedbackPhase::Failed{kReportNotQueued};
    }
  });
}

void PreviewHost::dispatch_sign_in(model::HostAction action) {
  std::uint64_t generation = 0;
  {
    auto guard = core_->model.lock();
    if (guard) {
      model::AppModel& m = **guard;
      // Writes tied to the old generation are skipped from here on, so a report still sending
      // would never leave that phase unless it is ended now.
      if (m.feedback.phase.is_sending()) {
        m.feedback.phase = model::FeedbackPhase::Failed{kReportAccountChanged};
        core_->wake();
      }
      // Raised under the lock that write_if holds while comparing, so no write of the old
      // generation can slip in between. fetch_add returns the old value: from 4 both the counter
      // and this variable become 5.
      generation = core_->generation.fetch_add(1) + 1;
    } else {
      generation = core_->generation.load();
    }
  }
  // Marked before queuing, so the worker cannot pick up the command while the mark is missing.
  core_->pending_interruption.store(generation, std::memory_order_release);
  if (enqueue(Command::Action{std::move(action), generation})) return;
  release_mark(generation);
}

void PreviewHost::dispatch_account_update(model::HostAction action) {
  // Comes first, so the generation read next is the one in force after the private data is
  // withdrawn.
  invalidate_private_projection(kUpdatingAccount);
  const std::uint64_t generation = core_->generation.load();
  core_->pending_interruption.store(generation, std::memory_order_release);
  if (enqueue(Command::Action{std::move(action), generation})) return;
  core_->write([this](model::AppModel& m) {
    m.account.busy = false;
    m.account.status = core_->online ? model::AccountStatus::ErrorOrOffline
                                     : model::AccountStatus::ServiceUnavailable;
    m.account.notice = kAccountNotQueued;
  });
  release_mark(generation);
}

// Takes back the mark of a request that was not queued. A mark of another generation belongs to a
// later request and stays. Afterwards the worker is asked to read the account again.
void PreviewHost::release_mark(std::uint64_t generation) {
  if (core_->pending_interruption.load() != generation) return;
  core_->pending_interruption.store(0, std::memory_order_release);
  core_->runtime->spawn(read_account_later(*control_));
}

// Asks the services first: if they refuse, the projection and the generation stay untouched, and
// only the busy flag and the notice change.
void PreviewHost::dispatch_interruption(bool sign_out) {
  auto admitted =
      sign_out ? core_->services.interrupt_sign_out() : core_->services.interrupt_sign_in();
  if (!admitted) {
    core_->write([&](model::AppModel& m) {
      m.account.busy = false;
      m.account.notice = admitted.error();
    });
    return;
  }
  invalidate_private_projection(sign_out ? kSigningOut : kCancellingSignIn);
  const std::uint64_t generation = core_->generation.load();
  // Must be stored before the task is spawned, because that task clears it and could finish first.
  core_->pending_interruption.store(generation, std::memory_order_release);
  core_->runtime->spawn(finish_interruption(std::move(*admitted), generation, core_, *control_));
}

}  // namespace corvane::host
