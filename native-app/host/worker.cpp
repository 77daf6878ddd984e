// The worker loop and the handling of the user's work: tracking control, corrections, stored
// preferences, the problem report, account requests, start-up and the connection check.
#include "native-app/host/worker.hpp"

#include <algorithm>

#include "native-app/host/startup.hpp"
#include "native-core/auth/service.hpp"
#include "native-core/backend/backend.hpp"
#include "native-core/backend/http.hpp"
#include "native-core/storage/local_store.hpp"
#include "native-core/storage/sqlite.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::host {
namespace {

using A = model::HostAction;

constexpr char kStartupNeedsIdentity[] =
    "Startup changes require the explicitly selected installed identity.";
constexpr char kPreferencesUnreadable[] = "Desktop preferences could not be read.";
constexpr char kSignInAgain[] = "Sign in again before sending a report.";
constexpr char kSendingCode[] = "Sending code…";
constexpr char kProductionConnected[] = "Production connected";

constexpr char kOnboardingKey[] = "native_onboarding_complete";
// The flag has three states: true is light, false is dark, and no stored flag means the system
// theme.
constexpr char kThemeKey[] = "native_theme_light";
// The language is spread over two flags, and English is stored as neither being set. A further
// language needs a flag here, a statement below and a branch in startup_steps.
constexpr char kPortugueseKey[] = "native_language_pt";
constexpr char kVietnameseKey[] = "native_language_vi";
// The order must match the `flags` array in store_language, which is walked with the same index.
constexpr const char* kLanguageStatements[] = {
    "INSERT INTO settings(key, value) VALUES ('native_language_pt', ?1) ON CONFLICT(key) DO "
    "UPDATE SET value=excluded.value",
    "INSERT INTO settings(key, value) VALUES ('native_language_vi', ?1) ON CONFLICT(key) DO "
    "UPDATE SET value=excluded.value",
};

// A closed lane may still hold commands, so it counts as finished only when it is empty too.
bool drained(const runtime::Receiver<Command>& lane) {
  return lane.is_closed() && lane.size() == 0;
}

// Trimmed, ASCII letters lower-cased.
std::string normalized_email(std::string_view email) {
  std::string out(common::unicode::trim(email));
  // Only A to Z change. Bytes of other characters pass through, so UTF-8 text stays intact.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<classification::Category> category_of(model::CorrectionChoice choice) {
  switch (choice) {
    case model::CorrectionChoice::Game:
      return classification::Category::Game;
    case model::CorrectionChoice::NotGame:
      return classification::Category::Other;
    // Undo has no category; the empty result is passed to correct_game as the choice to take back.
    case model::CorrectionChoice::Undo:
      break;
  }
  return std::nullopt;
}

}  // namespace

// `login_item` may be null, and the startup methods check for that before they use it.
Worker::Worker(std::shared_ptr<Core> c, runtime::Receiver<Command> main_lane,
               runtime::Receiver<Command> control_lane, std::shared_ptr<runtime::Notify> doorbell,
               LaneSender own_sender, std::shared_ptr<startup::Controller> login_item,
               runtime::WatchSender<bool> active)
    : core(std::move(c)),
      commands(std::move(main_lane)),
      control(std::move(control_lane)),
      bell(std::move(doorbell)),
      command_sender(std::move(own_sender)),
      startup(std::move(login_item)),
      session_active(std::move(active)) {}

Worker::~Worker() = default;

runtime::Task<void> run_worker(std::shared_ptr<Worker> worker) {
  for (;;) {
    // The control lane is tried before every command, so a command from the main lane is taken
    // only when no control command waits.
    std::optional<Command> next = worker->control.try_recv();
    if (!next) {
      // A closed and empty control lane ends the worker even if the main lane still holds
      // commands.
      if (drained(worker->control)) break;
      next = worker->commands.try_recv();
      if (!next) {
        if (drained(worker->commands)) break;
        // One bell serves both lanes, so after a ring the loop starts over and tries control first
        // again.
        co_await worker->bell->notified();
        continue;
      }
    }
    // The next command is taken only when this one is finished, so handlers do not overlap. A
    // handler that awaits something long delays everything queued behind it.
    const bool go_on = co_await worker->serve(std::move(*next));
    if (!go_on) break;
  }
}

// Returns false only for Shutdown, which ends the loop in run_worker; commands still queued then
// are not served.
runtime::Task<bool> Worker::serve(Command command) {
  if (auto* action = std::get_if<Command::Action>(&command.value)) {
    co_await handle(std::move(action->action), action->generation);
  } else if (std::holds_alternative<Command::ReadAccount>(command.value)) {
    read_account();
  } else if (auto* slow = std::get_if<Command::RestorationTimedOut>(&command.value)) {
    restoration_failed(slow->message, slow->generation);
  } else if (auto* result = std::get_if<Command::AccountResult>(&command.value)) {
    apply_interruption_result(std::move(*result));
  } else if (std::holds_alternative<Command::Startup>(command.value)) {
    co_await startup_steps();
  } else if (std::holds_alternative<Command::StartSettled>(command.value)) {
    // The exchange makes the word count once. If startup_steps has already registered the item, or
    // the word is repeated, the flag is false and nothing happens.
    if (std::exchange(login_item_held, false)) first_run_login_item();
  } else if (std::holds_alternative<Command::Resume>(command.value)) {
    co_await resume();
  } else if (std::holds_alternative<Command::RefreshLocal>(command.value)) {
    co_await refresh_local_for_generation(core->generation.load());
  } else if (auto* step = std::get_if<Command::StageWorkouts>(&command.value)) {
    co_await stage_workouts(step->sequence);
  } else if (std::holds_alternative<Command::Shutdown>(command.value)) {
    abort_artwork(core->artwork_task);
    core->services.shutdown();
    co_return false;
  } else if (auto* batch = std::get_if<Command::ArtworkBatch>(&command.value)) {
    merge_artwork(std::move(*batch));
  }
  co_return true;
}

runtime::Task<void> Worker::handle(model::HostAction action, std::uint64_t generation) {
  // These actions only fetch what a window shows, so they are dropped while none is visible, not
  // kept for later. The user's changes below run regardless of visibility.
  const bool needs_window = action.is<A::Refresh>() || action.is<A::RefreshStage>() ||
                            action.is<A::RefreshLeaderboard>() ||
                            action.is<A::LoadMoreWorkouts>() || action.is<A::CheckConnection>();
  if (needs_window && !visible()) co_return;

  if (action.is<A::Refresh>()) {
    history_wanted = true;
    // Uses the generation of this moment rather than the action's, since a refresh is meant for
    // whoever is current now.
    co_await refresh_local_for_generation(core->generation.load());
    if (core->online) co_await refresh_workouts(std::nullopt, false);
  } else if (const auto* stage = action.get<A::RefreshStage>()) {
    co_await refresh_stage(stage->force);
  } else if (const auto* board = action.get<A::RefreshLeaderboard>()) {
    co_await refresh_leaderboard(board->metric);
  } else if (const auto* more = action.get<A::LoadMoreWorkouts>()) {
    co_await refresh_workouts(more->cursor, true);
  } else if (const auto* stop = action.get<A::StopSession>()) {
    finish_tracking_control(core->services.stop_session(stop->session_id));
  } else if (action.is<A::ResumeTracking>()) {
    finish_tracking_control(core->services.resume_automatic_tracking());
  } else if (const auto* correction = action.get<A::CorrectRecognition>()) {
    co_await correct(*correction, generation);
  } else if (const auto* login = action.get<A::SetOpenAtLogin>()) {
    set_open_at_login(login->enabled);
  } else if (const auto* theme = action.get<A::SetTheme>()) {
    store_theme(*theme);
  } else if (const auto* language = action.get<A::SetLanguage>()) {
    store_language(language->language);
  } else if (action.is<A::CompleteIntroduction>()) {
    complete_introduction();
  } else if (const auto* report = action.get<A::SubmitFeedback>()) {
    co_await submit_feedback(*report, generation);
  } else if (action.is<A::CheckConnection>()) {
    co_await refresh_connection();
  } else {
    // Everything not matched above is treated as an account request and ends in
    // finish_account_operation. A new action of another kind needs its own branch before this one.
    co_await account_action(std::move(action), generation);
  }
}

void Worker::finish_tracking_control(
    std::expected<services::ServicesSnapshot, std::string> result) {
  // Shared ending of stopping a session and resuming tracking. Failure leaves the shown services
  // as they were and puts the error in the automatic panel, if there is one, and in the notice.
  if (!result) {
    update([&](model::AppModel& m) {
      if (m.automatic) {
        m.automatic->control_pending = false;
        m.automatic->detail = result.error();
      }
      set_tracking_control_notice(m, result.error());
    });
  } else {
    update([&](model::AppModel& m) {
      apply_services(m, *result, false);
      apply_cached_presentations(m, presentations);
      clear_tracking_control_notice(m);
    });
  }
  // Cleared on both paths and only after the model holds the outcome, so whoever sees the flag
  // drop can start the next control on settled state.
  core->tracking_control_busy.store(false, std::memory_order_release);
}

runtime::Task<void> Worker::correct(model::HostAction::CorrectRecognition correction,
                                    std::uint64_t generation) {
  const model::AppIdentity app = correction.app;
  // Reads the generation when it is called, so the model update gets the old and the present
  // value, whichever check failed.
  const auto reject_stale = [&] {
    const std::uint64_t now = core->generation.load();
    update([&](model::AppModel& m) { reject_stale_recognition(m, generation, now, app); });
  };
  if (core->generation.load() != generation) {
    reject_stale();
    co_return;
  }
  session_core::ProcessIdentity process{app.key, app.started, app.pid};
  const auto category = category_of(correction.choice);
  const auto corrected = co_await core->services.correct_game(std::move(process), category);
  // The account may have changed while the correction was awaited; its result must then not touch
  // the new generation's model.
  if (core->generation.load() != generation) {
    reject_stale();
    co_return;
  }
  if (!corrected) {
    update_if_generation(generation, [&](model::AppModel& m) {
      model::Discovery* discovery = m.discovery.value();
      if (!discovery) return;
      // Clears the pending mark only if it is still for this app, as the user may have started
      // correcting another one meanwhile. The error names its app for the same reason.
      if (discovery->pending == app) discovery->pending.reset();
      discovery->error = model::RecognitionError{app, corrected.error()};
    });
    co_return;
  }
  const bool applied = update_if_generation(generation, [](model::AppModel& m) {
    model::Discovery* discovery = m.discovery.value();
    if (!discovery) return;
    discovery->pending.reset();
    discovery->error.reset();
  });
  // When the generation moved before the update, nothing was applied and the refresh is skipped as
  // well.
  if (applied) co_await refresh_local_for_generation(generation);
}

void Worker::set_open_at_login(bool enabled) {
  update([](model::AppModel& m) { m.preferences.open_at_login_saving = true; });
  // This error stands when there is no controller, so the switch then fails with a notice.
  std::expected<startup::Preferences, std::string> result =
      std::unexpected(std::string(kStartupNeedsIdentity));
  if (startup) result = startup->set_open_at_login(enabled);
  update([&](model::AppModel& m) {
    // Cleared on success and failure alike, or the switch would stay in its saving state. On
    // failure the shown value is left as it was and only the notice changes.
    m.preferences.open_at_login_saving = false;
    if (result) {
      m.preferences.open_at_login = result->enabled;
    } else {
      m.notice = result.error();
    }
  });
}

void Worker::store_theme(model::HostAction::SetTheme theme) {
  std::expected<void, std::string> stored;
  if (auto store = core->services.store(); !store) {
    stored = std::unexpected(store.error());
  } else if (theme.theme == model::ThemePreference::System) {
    // The system theme is stored by removing the flag, which startup_steps reads back as no value.
    stored = (*store)->remove_flag(kThemeKey);
  } else {
    stored = (*store)->set_flag(kThemeKey, theme.theme == model::ThemePreference::Light);
  }
  update([&](model::AppModel& m) {
    model::Preferences& p = m.preferences;
    if (stored) {
      p.theme_revision = std::max(p.theme_revision, theme.revision);
      p.theme = theme.theme;
      // The system choice does not say whether the desktop is dark, so `dark` keeps its value
      // then.
      if (theme.theme != model::ThemePreference::System) {
        p.dark = theme.theme == model::ThemePreference::Dark;
      }
    } else if (theme.revision >= p.theme_revision) {
      // A failure speaks up only if no newer revision is recorded: with theme_revision at 5, a
      // failed revision 4 stays silent, while a failed 5 or 6 shows its error.
      p.theme_revision = theme.revision;
      m.notice = stored.error();
    }
  });
}

void Worker::store_language(model::Language language) {
  std::expected<void, std::string> stored;
  if (auto store = core->services.store(); !store) {
    stored = std::unexpected(store.error());
  } else {
    // Both flags are written each time, so the former language is cleared: Portuguese stores 1 and
    // 0, Vietnamese 0 and 1, English 0 and 0.
    const bool flags[] = {language == model::Language::Portuguese,
                          language == model::Language::Vietnamese};
    stored = (*store)->write([&](sqlite::Connection& db) -> local_store::Step<void> {
      for (std::size_t i = 0; i < 2; ++i) {
        auto statement = sqlite::Statement::prepare(db, kLanguageStatements[i]);
        // Each step runs only if the one before it worked, and the first failure leaves the loop
        // with step_failed.
        if (!statement || !statement->bind(1, std::int64_t{flags[i] ? 1 : 0}) ||
            !statement->run()) {
          return local_store::step_failed();
        }
      }
      return {};
    });
  }
  update([&](model::AppModel& m) {
    if (stored) {
      m.preferences.language = language;
    } else {
      m.notice = stored.error();
    }
  });
}

void Worker::complete_introduction() {
  std::expected<void, std::string> stored;
  if (auto store = core->services.store(); !store) {
    stored = std::unexpected(store.error());
  } else {
    stored = (*store)->set_flag(kOnboardingKey, true);
  }
  // A failed write shows as a failed load state carrying the error, not as a finished
  // introduction.
  update([&](model::AppModel& m) {
    m.preferences.onboarding = stored ? model::LoadState<bool>::ready(true)
                                      : model::LoadState<bool>::failed(stored.error());
  });
}

runtime::Task<void> Worker::submit_feedback(model::HostAction::SubmitFeedback report,
                                            std::uint64_t generation) {
  std::optional<std::string> user;
  // The user is taken under the model lock and only if the report is still the one being sent and
  // its signed-in account is idle. The guard ends with this block, so the lock is not held while
  // the report is sent.
  if (auto guard = core->model.lock(); guard && core->generation.load() == generation) {
    const model::AppModel& m = **guard;
    if (m.feedback.request_id == report.request_id && m.feedback.phase.is_sending() &&
        m.account.status == model::AccountStatus::Authenticated && !m.account.busy &&
        m.account.user) {
      user = m.account.user->id;
    }
  }
  // Stands as the outcome when no user qualified above; nothing is sent then.
  std::expected<void, std::string> sent = std::unexpected(std::string(kSignInAgain));
  if (user) sent = co_await core->services.send_feedback(*user, report.message);
  update_if_generation(generation, [&](model::AppModel& m) {
    // Checked again after the wait: another report may have taken this one's place, and its phase
    // must not be overwritten.
    if (m.feedback.request_id != report.request_id || !m.feedback.phase.is_sending()) return;
    if (sent) {
      m.feedback.phase = model::FeedbackPhase::Sent{};
    } else {
      m.feedback.phase = model::FeedbackPhase::Failed{sent.error()};
    }
  });
  // The account is read again whatever the outcome, stale reports included.
  read_account();
}

runtime::Task<void> Worker::account_action(model::HostAction action, std::uint64_t generation) {
  Outcome outcome;
  // An update that changes nothing, used only for its result: whether the action's generation is
  // still the current one.
  const bool current = update_if_generation(generation, [](model::AppModel&) {});
  if (current && !core->online) {
    update_if_generation(generation, [](model::AppModel& m) {
      m.account.busy = false;
      m.account.status = model::AccountStatus::ServiceUnavailable;
      m.account.notice = std::string(kOfflineNotice);
    });
  } else if (current) {
    std::optional<std::string> email;
    std::optional<auth::SnapshotResult> result;
    std::optional<auth::Action> request;
    // The two email steps produce a result directly. The other actions only fill in `request`,
    // which is submitted further down once the network is there.
    if (const auto* send = action.get<A::SendEmailCode>()) {
      // The normalized address is kept beyond the call because apply_account_result receives it
      // together with the result.
      email = normalized_email(send->email);
      update_if_generation(generation, [](model::AppModel& m) {
        m.account.busy = true;
        m.account.notice = kSendingCode;
      });
      result = co_await core->services.send_email_otp(*email);
    } else if (const auto* verify = action.get<A::VerifyEmailCode>()) {
      result = co_await core->services.verify_email_otp(verify->email, verify->code);
    } else if (const auto* provider = action.get<A::SignInWithProvider>()) {
      request =
          auth::Action::StartBrowserSignIn{static_cast<auth::SignInProvider>(provider->provider)};
    } else if (const auto* code = action.get<A::RedeemBrowserCode>()) {
      request = auth::Action::ManualCode{code->code};
    } else if (action.is<A::ReconnectAccount>()) {
      request = auth::Action(auth::Action::Refresh{});
    }
    if (request) {
      // A network that can't be brought up becomes the result, so it is handled like any other
      // failed account request.
      const auto network = core->services.ensure_network();
      if (!network) {
        result = std::unexpected(network.error());
      } else {
        result = co_await core->services.auth().submit(std::move(*request));
      }
    }
    // An action that matched none of the branches has no result, and the default outcome is passed
    // on.
    if (result) outcome = apply_account_result(std::move(*result), email, generation);
  }
  // Runs on every path, also when stale or offline, so that an operation that was begun is also
  // ended.
  finish_account_operation(generation, std::move(outcome));
}

runtime::Task<void> Worker::startup_steps() {
  if (auto store = core->services.store(); !store) {
    update([](model::AppModel& m) {
      m.preferences.onboarding = model::LoadState<bool>::ready(false);
    });
  } else {
    const auto onboarded = (*store)->flag(kOnboardingKey);
    // An unreadable flag and a missing one both count as an introduction not yet completed.
    const bool done = onboarded && onboarded->value_or(false);
    update([&](model::AppModel& m) {
      m.preferences.onboarding = model::LoadState<bool>::ready(done);
    });
    const auto light = (*store)->flag(kThemeKey);
    const auto portuguese = (*store)->flag(kPortugueseKey);
    const auto vietnamese = (*store)->flag(kVietnameseKey);
    // Theme and language are applied only if all three flags could be read. Otherwise the model
    // keeps what it has and shows one notice.
    if (light && portuguese && vietnamese) {
      update([&](model::AppModel& m) {
        model::Preferences& p = m.preferences;
        // A flag without a value selects the system theme and leaves `dark` alone; true gives
        // light with `dark` false, and false gives dark with `dark` true.
        if (!*light) {
          p.theme = model::ThemePreference::System;
        } else {
          p.theme = **light ? model::ThemePreference::Light : model::ThemePreference::Dark;
          p.dark = !**light;
        }
        // Portuguese is looked at first, so it wins if both flags are set.
        p.language = portuguese->value_or(false)   ? model::Language::Portuguese
                     : vietnamese->value_or(false) ? model::Language::Vietnamese
                                                   : model::Language::English;
      });
    } else {
      update([](model::AppModel& m) { m.notice = kPreferencesUnreadable; });
    }
  }
  // Local data and the account are read before the hold is awaited, so they don't depend on the
  // first frame.
  co_await refresh_local_for_generation(core->generation.load());
  read_account();
  // The login item waits for the start's first frame, as the backend does: the first run writes
  // the desktop's autostart entry, which that frame does not need (only preferences show it).
  // Only a start that runs registers it, and the shell says so once its tray is there: a hold
  // that ends at its limit, or with the shell gone, without that word leaves the login item for
  // the word (Command::StartSettled).
  std::optional<runtime::WatchReceiver<bool>> said;
  // start_settles() resets start_hold, so the receiver must be taken before that call to learn
  // afterwards how the hold ended.
  if (start_hold) said.emplace(start_hold->released);
  co_await start_settles();
  // Without a hold `said` is empty and the item is registered at once.
  if (said && !said->borrow()) {
    login_item_held = true;
  } else {
    first_run_login_item();
  }
  co_await refresh_connection();
}

void Worker::first_run_login_item() {
  if (!startup) return;
  // Switches the login item on only in the first run; in later ones the user's choice stands and
  // the current state is just read.
  const auto initialized = startup->initialize_default(true);
  std::expected<startup::Preferences, std::string> preferences =
      initialized
          ? startup->preferences()
          : std::expected<startup::Preferences, std::string>(std::unexpected(initialized.error()));
  update([&](model::AppModel& m) {
    // Set even when an error follows, so the user can still try the switch.
    m.preferences.open_at_login_available = true;
    if (preferences) {
      m.preferences.open_at_login = preferences->enabled;
    } else {
      m.notice = preferences.error();
    }
  });
}

// Does nothing while hidden. Otherwise local data comes first, as the connection check at the end
// may have to wait for the network.
runtime::Task<void> Worker::resume() {
  if (!visible()) co_return;
  co_await refresh_local_for_generation(core->generation.load());
  read_account();
  co_await refresh_connection();
}

runtime::Task<void> Worker::start_settles() {
  // Safe to call from several places: the first call to finish drops the hold, and later ones
  // return at once. That is why both startup_steps and refresh_connection can call it.
  if (!start_hold) co_return;
  auto released = runtime::until_released(*start_hold);
  co_await std::move(released);
  // Reset only after the wait, which works on the hold itself.
  start_hold.reset();
}

runtime::Task<void> Worker::refresh_connection() {
  // Shown before the hold is awaited, so a held start reads as checking until the hold ends.
  update([](model::AppModel& m) {
    m.connection = model::ConnectionStatus::Checking;
    m.connection_detail = std::string(kCheckingProduction);
  });
  co_await start_settles();
  // Only a placeholder, as both branches below replace it.
  std::expected<backend::AppConfig, std::string> config = std::unexpected(std::string());
  const auto network = core->services.ensure_network();
  if (!network) {
    config = std::unexpected(network.error());
  } else {
    config = co_await backend::fetch_config(core->services.api());
  }
  if (!config) {
    update([&](model::AppModel& m) {
      m.connection = model::ConnectionStatus::Error;
      m.connection_detail = config.error();
      // Without a configuration it is unknown which sign-in methods the server offers, so each of
      // them is switched off.
      m.account.email_code_enabled = false;
      m.account.google_enabled = false;
      m.account.riot_enabled = false;
      m.account.apple_enabled = false;
    });
    co_return;
  }
  const services::ServicesOptions options = core->services.options();
  const auto& desktop = config->desktop_auth;
  // Only version 1 of the desktop settings is understood. With another version, or none, the
  // connection still shows as connected but no sign-in method is enabled.
  const bool current = desktop && desktop->version == 1;
  // Browser sign-in also needs the network and callback options of this host; the email code does
  // not.
  const bool browser = current && options.network && options.browser_callback;
  update([&](model::AppModel& m) {
    m.connection = model::ConnectionStatus::Connected;
    m.connection_detail = kProductionConnected;
    // `current` and `browser` must come first in these conditions: they are true only when
    // `desktop` holds a value, and the tests after them read through it.
    m.account.email_code_enabled = current && config->email_otp_enabled && desktop->email_otp;
    m.account.google_enabled = browser && desktop->google;
    m.account.riot_enabled = browser && desktop->riot && config->riot_oauth_sign_in_enabled;
    m.account.apple_enabled = browser && desktop->apple;
  });
}

void Worker::merge_artwork(Command::ArtworkBatch batch) {
  // A batch must match both counters. One that was started before a newer artwork run or before a
  // change of generation is dropped whole.
  if (batch.artwork_generation != artwork_generation ||
      batch.generation != core->generation.load()) {
    return;
  }
  update([&](model::AppModel& m) {
    // Replaces the image of a known key and leaves images outside this batch in place.
    for (auto& [key, image] : batch.images) m.artwork.insert_or_assign(key, image);
  });
}

}  // namespace corvane::host
