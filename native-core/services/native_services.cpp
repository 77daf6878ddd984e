/*
 * Answers the companion's commands, snapshots and supervision steps on one shared record, so that
 * copies of the handle act on the same state. A tracking command locks the companion, checks that
 * it may run, brings the companion's account scope up to date, acts, and returns a snapshot or a
 * sentence for the user. Corrections and shutdown() share a second lock, the lifecycle, so that a
 * correction being stored ends before the quit goes on. shutdown() raises its flag before anything
 * else, and later calls wait for the outcome of the first.
 */
#include "native-core/services/native_services.hpp"

#include <utility>

#include "native-core/backend/http.hpp"
#include "native-core/services/inner.hpp"
#include "native-core/storage/local_store.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::services {

namespace rt = corvane::runtime;

namespace {

constexpr char kStaleSession[] =
    "That play session has already changed. Refresh before stopping it.";
constexpr char kHistoryUnavailable[] = "Local history is unavailable.";
constexpr char kInstallWaitsForGame[] = "Installation will wait until the tracked game ends.";
constexpr char kResolveHistory[] = "Resolve the local history error before installing an update.";
constexpr char kMutationsUnavailable[] = "Native service mutations are unavailable.";
constexpr char kAccountChanged[] = "Account changed. Refresh the game recognition list.";

// Gives a bare unexpected, which converts to whichever expected with a string error the calling
// method returns.
template <class T>
std::unexpected<std::string> refused(T text) {
  return std::unexpected(std::string(text));
}

// Wraps a value already known in a task, so that a method returning a task can refuse without
// being a coroutine itself.
template <class T>
rt::Task<T> ready(T value) {
  co_return value;
}

}  // namespace

void NativeServices::own_task(rt::TaskHandle task) const {
  auto tasks = inner_->tasks.lock();
  // Without the list shutdown() could not find the task to abort it, so it is aborted at once.
  if (!tasks) {
    task.abort();
    return;
  }
  (**tasks).push_back(std::move(task));
}

std::uint64_t NativeServices::tick_count() const {
  // Relaxed order is enough: the count stands alone, and no other data is read on the strength of
  // it.
  return inner_->ticks.load(std::memory_order_relaxed);
}

std::size_t NativeServices::task_count() const {
  auto tasks = inner_->tasks.lock();
  return tasks ? (**tasks).size() : 0;
}

std::expected<std::shared_ptr<local_store::LocalStore>, std::string> NativeServices::store() const {
  auto c = inner_->companion.lock();
  if (!c) return refused(kStateUnavailable);
  // The caller gets its own share in the store, which keeps it alive after the companion's lock is
  // released here.
  return (**c).store;
}

auth::SnapshotResult NativeServices::account() const {
  return inner_->auth.snapshot();
}

const auth::AuthHandle& NativeServices::auth() const {
  return inner_->auth;
}

ServicesOptions NativeServices::options() const {
  return inner_->options;
}

std::shared_ptr<const http::Client> NativeServices::api() const {
  return inner_->api ? inner_->api : http::api();
}

std::expected<classification::Discovery, std::string> NativeServices::discovery() const {
  return inner_->classification.latest(inner_->auth);
}

bool NativeServices::shutting_down() const {
  return inner_->shutting_down.load(std::memory_order_acquire);
}

QuitWrite NativeServices::shutdown() const {
  // The host's worker and the shell both shut the hub down as the companion quits: whichever
  // comes second waits for the first to end and learns how its write went.
  if (inner_->shutting_down.exchange(true)) return inner_->quit_outcome.get();
  inner_->auth.shutdown();
  // Waits for a correction that is being stored and keeps later ones out until this method
  // returns. A poisoned lock is still taken, through into_guard(), because the quit has to go on.
  auto life = inner_->lifecycle.lock();
  auto held = life ? std::move(*life) : std::move(life.error()).into_guard();
  QuitWrite written;
  if (auto c = inner_->companion.lock()) written = (**c).quit();
  // The list is emptied under its lock and the tasks are aborted after its release, so an abort
  // does not run with the list locked.
  std::vector<rt::TaskHandle> tasks;
  if (auto list = inner_->tasks.lock()) tasks = std::exchange(**list, {});
  for (const rt::TaskHandle& task : tasks) task.abort();
  // Set last: a second caller waiting on quit_outcome returns only after the write and the aborts
  // are done.
  inner_->quit_written.set_value(written);
  return written;
}

// --- Snapshots and feeds ---

std::expected<ServicesSnapshot, std::string> NativeServices::snapshot() const {
  auto c = inner_->companion.lock();
  if (!c) return refused(kStateUnavailable);
  return (**c).snapshot();
}

std::expected<ServicesSnapshot, std::string> NativeServices::tracking_snapshot() const {
  auto c = inner_->companion.lock();
  if (!c) return refused(kStateUnavailable);
  return (**c).tracking_snapshot();
}

rt::WatchReceiver<Signal> NativeServices::subscribe_changes() const {
  return inner_->changes->subscribe();
}

rt::WatchReceiver<auth::Changed> NativeServices::subscribe_account_changes() const {
  return inner_->auth.changes();
}

// --- Tracking commands ---

std::expected<ServicesSnapshot, std::string> NativeServices::stop_session(
    std::string_view session_id) const {
  auto c = inner_->companion.lock();
  if (!c) return refused(kStateUnavailable);
  Companion& companion = **c;
  if (auto ok = companion.ensure_running(); !ok) return std::unexpected(std::move(ok.error()));
  companion.reconcile_scope(inner_->auth);
  // The id is compared under the same lock that covers the stop, so a request made from an old
  // snapshot cannot end a session that began since. A session without an upload id matches no
  // request.
  auto active = companion.tracking_snapshot().active;
  if (!active || !active->upload_id || *active->upload_id != session_id) {
    return refused(kStaleSession);
  }
  companion.stop_by_user();
  return companion.snapshot();
}

std::expected<ServicesSnapshot, std::string> NativeServices::resume_automatic_tracking() const {
  auto c = inner_->companion.lock();
  if (!c) return refused(kStateUnavailable);
  Companion& companion = **c;
  if (companion.quitting) return refused(kShuttingDown);
  companion.reconcile_scope(inner_->auth);
  if (auto ok = companion.ensure_running(); !ok) return std::unexpected(std::move(ok.error()));
  if (!companion.automatic.history_available) return refused(kHistoryUnavailable);
  // Cleared only after the refusals above, so a refused call leaves the user's stops in place. The
  // tick that follows can start a game at once, and the snapshot returned then already shows the
  // new session.
  companion.automatic.stopped.clear();
  companion.tick();
  return companion.snapshot();
}

void NativeServices::prepare_for_sleep() const {
  if (shutting_down()) return;
  if (auto c = inner_->companion.lock()) (**c).prepare_for_sleep();
}

void NativeServices::resume_from_sleep() const {
  if (shutting_down()) return;
  auto c = inner_->companion.lock();
  if (!c) return;
  (**c).reconcile_scope(inner_->auth);
  // Programs may have come and gone during the sleep, so a successful wake asks for a new
  // recognition pass instead of relying on the last result.
  if ((**c).resume_from_sleep()) inner_->scan_request->send(Signal{});
}

std::expected<void, std::string> NativeServices::ensure_running() const {
  if (shutting_down()) return refused(kShuttingDown);
  return {};
}

std::expected<void, std::string> NativeServices::ensure_network() const {
  if (shutting_down()) return refused(kShuttingDown);
  if (!inner_->options.network) return refused(kNetworkDisabled);
  return {};
}

bool NativeServices::update_idle() const {
  auto c = inner_->companion.lock();
  // A companion that cannot be locked counts as busy. The account service is asked last, with the
  // lock still held, so no session can start under it between the two checks.
  if (!c) return false;
  const Companion& companion = **c;
  if (companion.quitting || companion.asleep || companion.running() || companion.persist_error ||
      companion.store_error) {
    return false;
  }
  return inner_->auth.update_idle();
}

std::expected<void, std::string> NativeServices::handoff_update(PreparedUpdate update) const {
  {
    // This block keeps the companion locked from the checks until the account service has accepted
    // the hand-off, so no game can start in between. Its end releases the mutex, which shutdown()
    // below locks again.
    auto c = inner_->companion.lock();
    if (!c) return refused(kStateUnavailable);
    Companion& companion = **c;
    if (auto ok = companion.ensure_running(); !ok) return std::unexpected(std::move(ok.error()));
    if (companion.running()) return refused(kInstallWaitsForGame);
    if (companion.persist_error || companion.store_error) return refused(kResolveHistory);
    auto handoff =
        auth::update_handoff(std::move(update), [&companion] { (void)companion.quit(); });
    // A hand-off that did not begin returns its error here, before shutdown(), which cannot be
    // undone.
    if (auto begun = inner_->auth.handoff_update(handoff); !begun) return begun;
  }
  shutdown();
  return {};
}

// --- Account and sign-in ---

std::expected<std::uint64_t, std::string> NativeServices::account_epoch() const {
  auto scope = inner_->auth.classification_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  return scope->epoch;
}

void NativeServices::auth_callback(std::string url) const {
  // With either option off the URL is dropped, and the caller gets no answer about it.
  if (inner_->options.network && inner_->options.browser_callback) {
    inner_->auth.callback(std::move(url));
  }
}

std::expected<auth::AuthInterruption, std::string> NativeServices::interrupt_sign_in() const {
  if (auto ok = ensure_network(); !ok) return std::unexpected(std::move(ok.error()));
  return inner_->auth.admit_interruption(auth::Action::CancelSignIn{});
}

std::expected<auth::AuthInterruption, std::string> NativeServices::interrupt_sign_out() const {
  if (auto ok = ensure_network(); !ok) return std::unexpected(std::move(ok.error()));
  return inner_->auth.admit_interruption(auth::Action::SignOut{});
}

rt::Task<auth::SnapshotResult> NativeServices::send_email_otp(std::string email) const {
  // This method is no coroutine, so the network check runs at the call itself and not when the
  // task is awaited; the same holds for the next two methods.
  if (auto ok = ensure_network(); !ok) return ready<auth::SnapshotResult>(refused(ok.error()));
  return inner_->auth.send_email_otp(std::move(email));
}

rt::Task<auth::SnapshotResult> NativeServices::verify_email_otp(std::string email,
                                                                std::string code) const {
  if (auto ok = ensure_network(); !ok) return ready<auth::SnapshotResult>(refused(ok.error()));
  return inner_->auth.verify_email_otp(std::move(email), std::move(code));
}

rt::Task<std::expected<void, std::string>> NativeServices::send_feedback(
    std::string user_id, std::string message) const {
  if (auto ok = ensure_network(); !ok) return ready(std::move(ok));
  return inner_->auth.send_feedback(std::move(user_id), std::move(message));
}

// --- Recognition ---

std::expected<bool, std::string> NativeServices::apply_latest_discovery() const {
  if (shutting_down()) return refused(kShuttingDown);
  auto c = inner_->companion.lock();
  if (!c) return refused(kStateUnavailable);
  Companion& companion = **c;
  if (auto ok = companion.ensure_running(); !ok) return std::unexpected(std::move(ok.error()));
  const auth::AuthHandle& account = inner_->auth;
  // The account can change while this runs, so its scope is read three times: before the result is
  // fetched, after it, and after the companion was reconciled. Any difference answers false and
  // applies nothing, which keeps one account's games from reaching another. False also means that
  // the scope has no result yet.
  auto scope = account.classification_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto latest = inner_->classification.latest_for_scope(*scope);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return false;
  auto again = account.classification_scope();
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again != *scope) return false;
  companion.reconcile_scope(account);
  // An empty scope in the companion compares unequal as well, so a companion without an account
  // scope takes no result.
  if (companion.automatic.scope != *scope) return false;
  auto third = account.classification_scope();
  if (!third) return std::unexpected(std::move(third.error()));
  if (*third != *scope) return false;
  companion.apply_discovery(std::move(**latest));
  // Run under the same lock, so tracking acts on the new list at once instead of at the next
  // supervision step.
  companion.tick();
  return true;
}

namespace {

// The lifecycle lock held for as long as a correction is being stored.
struct HeldLifecycle {
  // Declared before the guard and so destroyed after it: the mutex lives in this record and must
  // outlast the guard on it.
  std::shared_ptr<Inner> inner;
  common::PoisonableMutex<>::Guard guard;
};

// Stores the correction, then applies the newest result so that tracking follows it. `hub` is
// taken by value: the coroutine's frame then keeps the record alive across the wait, whatever
// happens to the caller's handle.
rt::Task<std::expected<void, std::string>> correct(NativeServices hub, ProcessIdentity process,
                                                   std::optional<classification::Category> choice) {
  auto running = hub.ensure_running();
  if (!running) co_return running;
  // The callback keeps only a weak reference, so holding it does not extend the hub's life; once
  // the record is gone it refuses as a shut-down does.
  std::weak_ptr<Inner> weak = hub.inner();
  classification::HoldLifecycle hold =
      [weak]() -> std::expected<classification::LifecycleGuard, std::string> {
    auto inner = weak.lock();
    if (!inner) return refused(kShuttingDown);
    auto guard = inner->lifecycle.lock();
    if (!guard) return refused(kMutationsUnavailable);
    // Checked after the lock is taken, because shutdown() raises the flag before it waits for this
    // lock. A correction that gets the lock after the quit therefore finds the flag set.
    if (inner->shutting_down.load(std::memory_order_acquire)) return refused(kShuttingDown);
    return std::shared_ptr<HeldLifecycle>(new HeldLifecycle{inner, std::move(*guard)});
  };
  auto task = hub.inner()->correct(hub.inner()->classification, hub.inner()->auth,
                                   std::move(process), choice, std::move(hold));
  auto corrected = co_await std::move(task);
  if (!corrected) co_return corrected;
  auto applied = hub.apply_latest_discovery();
  if (!applied) co_return refused(applied.error());
  // The correction is stored by now; false says only that no result for the current account scope
  // could be applied.
  if (!*applied) co_return refused(kAccountChanged);
  co_return std::expected<void, std::string>{};
}

}  // namespace

rt::Task<std::expected<void, std::string>> NativeServices::correct_game(
    ProcessIdentity process, std::optional<classification::Category> choice) const {
  return correct(*this, std::move(process), choice);
}

// --- Supervision steps ---

void NativeServices::tick() const {
  if (shutting_down()) return;
  // Counted before the lock, so a step that finds the companion unavailable is included.
  inner_->ticks.fetch_add(1, std::memory_order_relaxed);
  auto c = inner_->companion.lock();
  if (!c) return;
  Companion& companion = **c;
  companion.reconcile_scope(inner_->auth);
  companion.tick();
  // Saves the running session's progress at each step, which bounds what a sudden end of the
  // program can lose to the time since the last one.
  if (companion.running()) companion.persist();
}

void NativeServices::prune_local_data() const {
  auto c = inner_->companion.lock();
  if (!c) return;
  (**c).refresh_history((**c).now_ms());
}

}  // namespace corvane::services
