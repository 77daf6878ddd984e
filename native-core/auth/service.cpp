/*
 * Admits account work, hands it to the actor through a queue, and publishes what comes back. The
 * gate holds the snapshot, the epoch and the busy and closed flags, and is locked only for short
 * steps, never across a wait. Account actions go through admit, which normally raises the epoch
 * and marks the gate busy until a result for that epoch is published. Fitness, feedback, sharing
 * and classification requests skip admit: they run under the current epoch and carry their own
 * reply channel. Shutdown and a begun update close the gate for good and abort the actor.
 */
#include "native-core/auth/service.hpp"

#include <limits>

#include "native-core/auth/account_input.hpp"
#include "native-core/auth/gate.hpp"

namespace corvane::auth {

namespace rt = corvane::runtime;
namespace json = corvane::common::json;

namespace {

// The sentences the front answers with.
namespace text {
constexpr std::string_view kStateUnavailable = "Native account state is unavailable.";
constexpr std::string_view kServiceUnavailable = "Native account service is unavailable.";
constexpr std::string_view kScopeUnavailable = "Account state is unavailable.";
constexpr std::string_view kPending = "Another account request is pending. Cancel it or wait.";
constexpr std::string_view kBusyRetry = "Account service is busy. Retry later.";
constexpr std::string_view kBusy = "Account service is busy.";
constexpr std::string_view kInstallWaits =
    "Installation will wait until the account operation finishes.";
constexpr std::string_view kCallbackUnsupported =
    "Browser sign-in is unavailable because this native artifact cannot receive the registered "
    "companion callback.";
}  // namespace text

}  // namespace

// --- Interruptions and the hand-off ---

rt::Task<SnapshotResult> AuthInterruption::finish() {
  // An empty result means the sender went away without answering, for example because the actor
  // was aborted; that becomes a sentence instead of an endless wait.
  std::optional<SnapshotResult> reply = co_await reply_.recv();
  if (!reply) co_return std::unexpected(std::string(text::kServiceUnavailable));
  co_return std::move(*reply);
}

Handoff update_handoff(std::function<std::expected<void, std::string>()> install,
                       std::function<void()> quit_tracking) {
  return [install = std::move(install),
          quit_tracking = std::move(quit_tracking)]() -> std::expected<void, std::string> {
    // Order matters: if the installer hand-off fails, its error is returned and tracking goes on.
    // An empty quit function is allowed and skipped.
    auto begun = install();
    if (!begun) return begun;
    if (quit_tracking) quit_tracking();
    return {};
  };
}

// --- Reading ---

SnapshotResult AuthHandle::snapshot() const {
  // Copied under the gate and adjusted after it is released, so the replaced message below reaches
  // this caller only and never the shared state.
  AccountSnapshot snapshot;
  {
    auto gate = shared_->gate.lock();
    if (!gate) return std::unexpected(std::string(text::kStateUnavailable));
    snapshot = (*gate)->snapshot;
  }
  // Without a registered callback address the page cannot return by itself: point the user
  // to the typed code.
  if (snapshot.status == AccountStatus::OauthPending && shared_->browser &&
      !shared_->browser->callback_registered()) {
    snapshot.message = std::string(browser::kAutomaticReturnUnavailable);
  }
  return snapshot;
}

std::uint64_t AuthHandle::epoch() const {
  auto gate = shared_->gate.lock();
  // Epochs count up one at a time, so this value matches no epoch held by a job in practice, and
  // work compared against it counts as outdated.
  if (!gate) return std::numeric_limits<std::uint64_t>::max();
  return (*gate)->epoch;
}

std::expected<ClassificationScope, std::string> AuthHandle::classification_scope() const {
  auto gate = shared_->gate.lock();
  if (!gate) return std::unexpected(std::string(text::kScopeUnavailable));
  if ((*gate)->closed) return std::unexpected(std::string(text::kServiceUnavailable));
  // Snapshot and epoch are read under one lock, so the scope cannot pair one account with another
  // account's epoch.
  return ClassificationScope::of((*gate)->snapshot, (*gate)->epoch);
}

namespace {

// States in which no sign-in step is under way. A pending browser sign-in is not among them, so it
// holds back an update even when the gate is not busy.
bool settled(AccountStatus status) {
  return status == AccountStatus::Error || status == AccountStatus::Offline ||
         status == AccountStatus::SignedOut || status == AccountStatus::Authenticated;
}

// The only actions admitted while another is busy; they also reset the snapshot to signed out at
// once.
bool interruption(const Action& action) {
  return action.is<Action::SignOut>() || action.is<Action::CancelSignIn>();
}

// The three steps that complete a pending browser sign-in keep the epoch.
bool completes_browser_sign_in(const Action& action) {
  return action.is<Action::Callback>() || action.is<Action::BrowserComplete>() ||
         action.is<Action::ManualCode>();
}

}  // namespace

bool AuthHandle::update_idle() const {
  auto gate = shared_->gate.lock();
  // An unusable gate counts as not idle, so an update waits rather than starts on an unknown
  // state.
  if (!gate) return false;
  const Gate& g = **gate;
  return !g.closed && !g.busy && settled(g.snapshot.status);
}

bool AuthHandle::browser_is_current(std::uint64_t attempt) const {
  auto gate = shared_->gate.lock();
  if (!gate) return false;
  const Gate& g = **gate;
  // An attempt is identified by the epoch it began under, so any later raise of the epoch makes
  // the browser's report outdated.
  return !g.closed && attempt == g.epoch && g.snapshot.status == AccountStatus::OauthPending;
}

std::expected<void, std::string> AuthHandle::browser_auth_supported() const {
  if (shared_->callback_supported) return {};
  return std::unexpected(std::string(text::kCallbackUnsupported));
}

rt::WatchReceiver<std::uint64_t> AuthHandle::epochs() const {
  return shared_->epochs->subscribe();
}

rt::WatchReceiver<Changed> AuthHandle::changes() const {
  return shared_->changes->subscribe();
}

// --- Admission ---

std::expected<std::uint64_t, std::string> AuthHandle::admit(const Action& action) const {
  // These carry facts out of the locked block, so the change signal and the browser cancel happen
  // after the gate is released.
  bool raised = false;
  bool was_pending = false;
  std::uint64_t previous = 0;
  std::uint64_t epoch = 0;
  {
    auto gate = shared_->gate.lock();
    if (!gate) return std::unexpected(std::string(text::kStateUnavailable));
    Gate& g = **gate;
    if (g.closed) return std::unexpected(std::string(text::kServiceUnavailable));
    // Checked before anything is changed, so a refused action leaves the epoch and the running
    // work alone.
    if (g.busy && !interruption(action)) return std::unexpected(std::string(text::kPending));
    // Raising the epoch outdates everything queued or running under the old one. For example,
    // signing out during a browser sign-in at epoch 4 sets previous to 4 and the epoch to 5, then
    // cancels browser attempt 4. A typed code keeps epoch 4, since it completes that same attempt.
    if (!completes_browser_sign_in(action)) {
      was_pending = g.snapshot.status == AccountStatus::OauthPending;
      previous = g.epoch;
      g.epoch += 1;
      // Sent while the gate is held, so subscribers receive epochs in the order they were raised.
      shared_->epochs->send(g.epoch);
      raised = true;
    }
    // The account looks signed out from here on, before the actor has run the job.
    if (interruption(action)) g.snapshot = AccountSnapshot::signed_out();
    // Stays set until publish is called with this epoch, or until shutdown.
    g.busy = true;
    epoch = g.epoch;
  }
  if (raised) shared_->changes->send(Changed{});
  if (was_pending && shared_->browser) shared_->browser->cancel(previous);
  return epoch;
}

// Coroutine bodies take the shared state by value, so that a handle going away while one of
// them waits cannot leave it dangling.
struct AuthHandle::Ops {
  // Admits first and then waits for room in the queue, unlike ask, which gives up at once when the
  // queue is full. An empty reply, like a failed send, is reported as the service being
  // unavailable.
  static rt::Task<SnapshotResult> submit(AuthHandle self, Action action) {
    auto admitted = self.admit(action);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    auto [tx, rx] = rt::oneshot<SnapshotResult>();
    Job job{std::move(tx), std::move(action), *admitted};
    const bool sent = co_await self.shared_->jobs->send(std::move(job));
    if (!sent) co_return std::unexpected(std::string(text::kServiceUnavailable));
    std::optional<SnapshotResult> reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string(text::kServiceUnavailable));
    co_return std::move(*reply);
  }

  // Queues `request` for the actor in account epoch `epoch` and waits for the reply it carries:
  // `busy` when the queue is full, `dropped` when the reply never comes.
  template <class R, class Request>
  static rt::Task<R> ask(AuthHandle self, Request request, std::uint64_t epoch,
                         rt::OneshotReceiver<R> rx, std::string busy, std::string dropped) {
    // The job's own reply slot stays empty because the request carries the sender. When the actor
    // drops the request, the sender goes with it and the receiver below ends empty.
    Job job{std::nullopt, std::move(request), epoch};
    if (self.shared_->jobs->try_send(std::move(job)) != rt::SendResult::sent) {
      co_return std::unexpected(std::move(busy));
    }
    std::optional<R> reply = co_await rx.recv();
    if (!reply) co_return R(std::unexpect, std::move(dropped));
    co_return std::move(*reply);
  }

  static rt::Task<FitnessResult> fitness(AuthHandle self, std::optional<std::uint64_t> cursor) {
    // No cursor is valid and an explicit zero is not; it is refused before the account is looked
    // at.
    if (cursor && *cursor == 0) co_return std::unexpected(std::string("Invalid workout cursor."));
    auto scope = self.classification_scope();
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    if (!scope->authenticated) {
      co_return std::unexpected(std::string("Sign in to see your synced fitness data."));
    }
    auto [tx, rx] = rt::oneshot<FitnessResult>();
    Action::Fitness request{cursor, std::move(tx)};
    auto asked = ask(self, std::move(request), scope->epoch, std::move(rx),
                     std::string(text::kBusyRetry), "Account changed. Refresh your data.");
    co_return co_await std::move(asked);
  }

  static rt::Task<DoneResult> send_feedback(AuthHandle self, std::string account_id,
                                            std::string message) {
    auto scope = self.classification_scope();
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    // The message belongs to the account it was written under. If the user has switched since, it
    // is refused rather than sent in another account's name.
    if (!scope->authenticated || scope->user != account_id) {
      co_return std::unexpected(std::string("Sign in to send feedback."));
    }
    // Normalized before queueing, so unacceptable text costs neither a queue place nor a request.
    auto normalized = normalize_feedback(message);
    if (!normalized) co_return std::unexpected(std::move(normalized.error()));
    auto [tx, rx] = rt::oneshot<DoneResult>();
    Action::Feedback request{std::move(*normalized), std::move(tx)};
    auto asked = ask(self, std::move(request), scope->epoch, std::move(rx),
                     std::string(text::kBusyRetry), "Feedback submission canceled.");
    co_return co_await std::move(asked);
  }

  static rt::Task<BytesResult> upload_sessions(AuthHandle self, ClassificationScope expected,
                                               json::Value body) {
    auto scope = self.classification_scope();
    // The caller's scope must equal the current one, so sessions gathered under an earlier account
    // or epoch are not uploaded under this one.
    if (!scope || !scope->authenticated || !scope->eq(expected)) {
      co_return std::unexpected(std::string("Sign in to share game sessions."));
    }
    auto [tx, rx] = rt::oneshot<BytesResult>();
    Action::UploadSessions request{std::move(body), std::move(tx)};
    auto asked = ask(self, std::move(request), scope->epoch, std::move(rx),
                     std::string(text::kBusy), "Session sharing canceled.");
    co_return co_await std::move(asked);
  }

  static rt::Task<BytesResult> catalog_classification(AuthHandle self, ClassificationScope expected,
                                                      json::Value metadata,
                                                      std::optional<std::uint32_t> steam_app_id,
                                                      bool background, bool lookup) {
    auto scope = self.classification_scope();
    if (!scope || !scope->authenticated || !scope->eq(expected)) {
      co_return std::unexpected(std::string("Sign in to share catalog recognition."));
    }
    json::Object request;
    request.push_back(json::Member{"metadata", std::move(metadata)});
    // The member is always present, as null when there is no id, so the evidence request keeps one
    // shape.
    request.push_back(json::Member{
        "steamAppId", steam_app_id ? json::Value(*steam_app_id) : json::Value(nullptr)});
    auto [tx, rx] = rt::oneshot<BytesResult>();
    // The last field allows the fallback route only when no Steam id is known. With id 570 the
    // request carries "steamAppId": 570 and an abstention is final; without one the actor may ask
    // further.
    Action::Classify classify{json::Value(std::move(request)), std::move(tx), background, lookup,
                              !steam_app_id.has_value()};
    auto asked = ask(self, std::move(classify), scope->epoch, std::move(rx),
                     std::string(text::kBusy), "Classification canceled.");
    co_return co_await std::move(asked);
  }

  static rt::Task<void> send_when_room(std::shared_ptr<HandleState> shared, Job job) {
    (void)co_await shared->jobs->send(std::move(job));
  }

  static void abort_actor(HandleState& shared) {
    std::optional<rt::TaskHandle> actor;
    {
      std::lock_guard lock(shared.actor_mutex);
      // Swapping the handle out under the mutex means a second call finds nothing to abort, and
      // the abort itself runs after the mutex is released.
      actor.swap(shared.actor);
    }
    if (actor) actor->abort();
  }
};

rt::Task<SnapshotResult> AuthHandle::submit(Action action) const {
  return Ops::submit(*this, std::move(action));
}

rt::Task<SnapshotResult> AuthHandle::send_email_otp(std::string email) const {
  return Ops::submit(*this, Action::SendEmailOtp{std::move(email)});
}

rt::Task<SnapshotResult> AuthHandle::verify_email_otp(std::string email, std::string code) const {
  return Ops::submit(*this, Action::VerifyEmailOtp{std::move(email), std::move(code)});
}

// Not a coroutine: the sign-out or cancel takes effect before this returns, and only the actor's
// answer is awaited later through finish.
std::expected<AuthInterruption, std::string> AuthHandle::admit_interruption(Action action) const {
  // The place comes first: a full queue refuses before the gate is touched.
  auto place = shared_->jobs->reserve();
  if (!place) return std::unexpected(std::string(text::kBusyRetry));
  // The reserved place is already held, so an admitted interruption cannot then fail on a full
  // queue and leave the gate busy with no job behind it.
  auto admitted = admit(action);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  auto [tx, rx] = rt::oneshot<SnapshotResult>();
  Job job{std::move(tx), std::move(action), *admitted};
  (void)std::move(*place).send(std::move(job));
  return AuthInterruption(std::move(rx));
}

rt::Task<FitnessResult> AuthHandle::fitness(std::optional<std::uint64_t> cursor) const {
  return Ops::fitness(*this, cursor);
}

rt::Task<DoneResult> AuthHandle::send_feedback(std::string account_id, std::string message) const {
  return Ops::send_feedback(*this, std::move(account_id), std::move(message));
}

rt::Task<BytesResult> AuthHandle::upload_sessions(ClassificationScope expected,
                                                  json::Value body) const {
  return Ops::upload_sessions(*this, std::move(expected), std::move(body));
}

rt::Task<BytesResult> AuthHandle::catalog_classification(ClassificationScope expected,
                                                         json::Value metadata,
                                                         std::optional<std::uint32_t> steam_app_id,
                                                         bool background, bool lookup) const {
  return Ops::catalog_classification(*this, std::move(expected), std::move(metadata), steam_app_id,
                                     background, lookup);
}

// --- Callbacks ---

inline constexpr std::size_t kMaxCallbackBytes = 2048;

void AuthHandle::callback(std::string url) const {
  // Oversized addresses are dropped silently, as are those arriving when no browser sign-in is
  // pending; there is no caller to answer.
  if (url.size() > kMaxCallbackBytes) return;
  std::uint64_t epoch = 0;
  {
    auto gate = shared_->gate.lock();
    if (!gate) return;
    const Gate& g = **gate;
    if (g.closed || g.snapshot.status != AccountStatus::OauthPending) return;
    epoch = g.epoch;
  }
  // Runs under the epoch of the pending sign-in, so a cancel that comes before the actor reaches
  // it makes it outdated. The send does not wait, and a full queue drops the callback.
  Job job{std::nullopt, Action::Callback{std::move(url)}, epoch};
  (void)shared_->jobs->try_send(std::move(job));
}

void AuthHandle::browser_complete(std::uint64_t attempt, browser::BrowserResult result) const {
  // Only the callback kind has its address length checked; other results pass on to the attempt
  // check.
  if (result.kind == browser::BrowserResult::Kind::Callback &&
      result.url.size() > kMaxCallbackBytes) {
    return;
  }
  if (!browser_is_current(attempt)) return;
  Job job{std::nullopt, Action::BrowserComplete{std::move(result)}, attempt};
  // This function cannot wait, so a spawned task does. A full queue delays the browser's report
  // instead of losing it, and the job keeps the attempt as its epoch.
  shared_->runtime->spawn(Ops::send_when_room(shared_, std::move(job)));
}

// --- Publication ---

bool AuthHandle::publish(std::uint64_t epoch, AccountSnapshot snapshot) const {
  bool changed = false;
  {
    auto gate = shared_->gate.lock();
    if (!gate) return false;
    Gate& g = **gate;
    // A result from an outdated epoch changes nothing, not even busy, which by now belongs to the
    // newer action.
    if (g.epoch != epoch) return false;
    // Compared before the move below. An equal snapshot still ends the busy state, but subscribers
    // are not woken for it.
    changed = !same_account_snapshot(g.snapshot, snapshot);
    g.snapshot = std::move(snapshot);
    g.busy = false;
  }
  if (changed) shared_->changes->send(Changed{});
  return true;
}

// Shows an intermediate state while work goes on: like publish, but busy stays set, so other
// actions remain refused until the final result.
void AuthHandle::stage(std::uint64_t epoch, AccountSnapshot snapshot) const {
  bool changed = false;
  {
    auto gate = shared_->gate.lock();
    if (!gate) return;
    Gate& g = **gate;
    if (g.epoch != epoch) return;
    changed = !same_account_snapshot(g.snapshot, snapshot);
    g.snapshot = std::move(snapshot);
  }
  if (changed) shared_->changes->send(Changed{});
}

// --- Ending ---

void AuthHandle::shutdown() const {
  bool was_pending = false;
  std::uint64_t previous = 0;
  {
    auto gate = shared_->gate.lock();
    // Even with an unusable gate the actor is still aborted below; only the state change is
    // skipped.
    if (gate) {
      Gate& g = **gate;
      // A second shutdown, or one after a begun update, ends here, so the epoch is raised once.
      if (g.closed) return;
      was_pending = g.snapshot.status == AccountStatus::OauthPending;
      previous = g.epoch;
      // Outdates whatever the actor may still publish before the abort takes hold.
      g.epoch += 1;
      g.busy = false;
      g.closed = true;
      shared_->epochs->send(g.epoch);
      shared_->changes->send(Changed{});
    }
  }
  if (was_pending && shared_->browser) shared_->browser->cancel(previous);
  Ops::abort_actor(*shared_);
}

std::expected<void, std::string> AuthHandle::handoff_update(const Handoff& handoff) const {
  {
    auto gate = shared_->gate.lock();
    if (!gate) return std::unexpected(std::string(text::kStateUnavailable));
    Gate& g = **gate;
    // Tested under the same lock that covers the hand-off, so the answer cannot change in between,
    // as it could after a separate update_idle call.
    if (g.closed || g.busy || !settled(g.snapshot.status)) {
      return std::unexpected(std::string(text::kInstallWaits));
    }
    // Still holding the gate: nothing can be admitted while the installer takes over.
    auto begun = handoff ? handoff() : std::expected<void, std::string>{};
    // If the installer could not begin, the gate stays open and the epoch unchanged, so the
    // account service carries on as before.
    if (!begun) return begun;
    g.closed = true;
    g.epoch += 1;
    shared_->epochs->send(g.epoch);
  }
  shared_->changes->send(Changed{});
  Ops::abort_actor(*shared_);
  return {};
}

}  // namespace corvane::auth
