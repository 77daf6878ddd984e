/*
 * Decides when the updater checks, downloads and installs, and carries its status to the displays.
 * The Handle operations read and change one shared State under its lock and release it before
 * awaiting a check or download. An install passes through handle_update_request, begin_install,
 * install_task and run_install_job. The archive is prepared without the lock, so the job tests the
 * attempt against the current state again before handing it off.
 */
#include "native-app/updates/drivers.hpp"

#include <sys/stat.h>

#include "native-app/updates/install.hpp"
#include "platform/common/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/settled.hpp"

namespace corvane::updates {
namespace rt = corvane::runtime;
using namespace std::chrono_literals;

// --- Handle operations of the drivers ---

rt::Task<void> Handle::run_scheduled() const {
  const UpdatePolicy policy = this->policy();
  if (policy == UpdatePolicy::AskFirst) {
    co_await check(false);
  } else if (policy == UpdatePolicy::Automatic) {
    const bool stopped = co_await check(false);
    // The policy is read again because it may have changed while the check was suspended; after a
    // switch to AskFirst the release is left undownloaded.
    if (!stopped && this->policy() == UpdatePolicy::Automatic) co_await download(false);
  }
}

rt::Task<void> Handle::user_action(bool not_idle, bool host_busy) const {
  Status status;
  std::optional<std::uint64_t> expiry;
  {
    auto guard = inner_->state.lock();
    if (!guard) co_return;
    const State& s = **guard;
    status = s.status;
    if (s.status.staged() && s.staged) expiry = s.staged->expires_at_ms;
    if (s.status.kind == Status::Kind::Available && s.available) {
      expiry = s.available->manifest.expires_at_ms;
    }
  }
  // An expired release is not acted on; a new check runs instead. At exactly expires_at_ms it
  // already counts as expired, as in begin_install.
  if (expiry && inner_->now_ms() >= *expiry) {
    co_await check(true);
    co_return;
  }
  switch (status.kind) {
    case Status::Kind::Restarting:
    case Status::Kind::Checking:
    case Status::Kind::Downloading:
      co_return;
    case Status::Kind::Available:
      co_await download(true);
      co_return;
    case Status::Kind::Downloaded:
    case Status::Kind::Deferred: {
      if (not_idle || host_busy) {
        publish(Status::deferred(status.text), 1);
        co_return;
      }
      auto guard = inner_->state.lock();
      if (!guard) co_return;
      State& s = **guard;
      struct stat st {};
      // The lock was released after the snapshot, so the staged entry must still carry the same
      // version. lstat does not follow links, so a symbolic link here counts as missing.
      const bool present = s.staged && s.staged->version == status.text &&
                           ::lstat(s.staged->path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      s.status = present ? Status::downloaded(status.text)
                         : Status::failed("The staged update is no longer available.");
      inner_->send_status(s, 1);
      co_return;
    }
    case Status::Kind::Unavailable:
    case Status::Kind::Idle:
    case Status::Kind::UpToDate:
    case Status::Kind::Failed:
      co_await check(true);
      co_return;
  }
}

rt::Task<void> Handle::set_policy(UpdatePolicy policy) const {
  {
    auto guard = inner_->state.lock();
    if (guard) {
      State& s = **guard;
      // An attempt keeps the generation it began with and run_install_job refuses one that no
      // longer matches, so an install still being prepared does not survive a policy change.
      inner_->take_generation();
      if (auto saved = save_policy(inner_->data_dir, policy); !saved) {
        // A policy that could not be saved becomes Never in memory, which makes begin_install
        // refuse every attempt until a later change is saved.
        s.policy = UpdatePolicy::Never;
        s.status = Status::failed(saved.error());
        inner_->send_status(s, 1);
        co_return;
      }
      s.policy = policy;
      if (s.status.kind == Status::Kind::Checking || s.status.kind == Status::Kind::Downloading) {
        // The status falls back from the interrupted work to the furthest result still held: a
        // staged archive, then an available release, then idle.
        if (s.staged) {
          s.status = Status::downloaded(s.staged->version);
        } else if (s.available) {
          s.status = Status::available(s.available->manifest.version);
        } else {
          s.status = Status::idle();
        }
      }
      if (policy == UpdatePolicy::Never) {
        // Never forgets a release that was only found but keeps a staged archive, which
        // begin_install refuses for as long as this policy lasts.
        s.available.reset();
        if (!s.staged) s.status = Status::idle();
        if (auto swept = sweep_staging(inner_->data_dir, {StagingSweepKind::PartialsOnly, {}});
            !swept) {
          s.status = Status::failed(swept.error());
        }
      }
      inner_->send_status(s, 1);
    }
  }
  if (policy == UpdatePolicy::AskFirst || policy == UpdatePolicy::Automatic) {
    co_await run_scheduled();
  }
}

std::optional<InstallAttempt> Handle::begin_install(bool automatic) const {
  auto guard = inner_->state.lock();
  if (!guard) return std::nullopt;
  const State& s = **guard;
  if (s.policy == UpdatePolicy::Never || (automatic && s.policy != UpdatePolicy::Automatic) ||
      !s.status.staged() || !s.staged || inner_->now_ms() >= s.staged->expires_at_ms) {
    return std::nullopt;
  }
  // The flag is claimed last so that a refusal above never leaves it set. A caller that finds it
  // already set gets no attempt.
  if (inner_->installing.exchange(true)) return std::nullopt;
  return InstallAttempt(*s.staged, *this, inner_->generation.load(std::memory_order_acquire),
                        automatic);
}

void Handle::defer_automatic_install() const {
  auto guard = inner_->state.lock();
  if (!guard) return;
  State& s = **guard;
  if (s.policy != UpdatePolicy::Automatic || s.status.kind != Status::Kind::Downloaded ||
      !s.staged) {
    return;
  }
  s.status = Status::deferred(s.staged->version);
  inner_->send_status(s, 0);
}

bool Handle::automatic_install_pending() const {
  return policy() == UpdatePolicy::Automatic && !inner_->installing.load() && status().staged();
}

// --- Tasks ---

rt::Task<void> daily_update_task(Handle handle, bool after_rollback) {
  if (after_rollback) co_await rt::sleep(86'400s);
  for (;;) {
    co_await handle.run_scheduled();
    co_await rt::sleep(86'400s);
  }
}

rt::Task<void> idle_install_poll(Handle handle, std::shared_ptr<InstallGate> gate,
                                 std::shared_ptr<ShellRequests> shell) {
  // With nothing staged there is nothing to install: wait for the updater's next status (every
  // status is published, a staged one included) instead of waking every 5 s.
  auto events = handle.subscribe();
  std::optional<rt::Instant> idle_since;
  for (;;) {
    if (!handle.status().staged()) {
      idle_since.reset();
      const bool open = co_await events.changed();
      if (!open) co_return;
      continue;
    }
    co_await rt::sleep(5s);
    const bool ready =
        gate->update_idle() && !gate->host_busy() && handle.automatic_install_pending();
    if (!ready) {
      idle_since.reset();
      continue;
    }
    const rt::Instant now = rt::now();
    if (!idle_since) idle_since = now;
    // The first ready poll only sets idle_since, giving 0 s; the next, 5 s later, gives 5 > 4 and
    // asks the shell. An unready poll restarts the count. idle_since survives the request, so it
    // repeats at each poll while everything stays ready.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *idle_since).count() > 4) {
      shell->request_automatic_install();
    }
  }
}

bool run_install_job(const InstallAttempt& attempt, InstallGate& gate) {
  const Handle& handle = attempt.handle();
  Inner& inner = handle.inner();
  // Whether a failure is reported or postponed depends on the gate at this moment, not on the
  // cause: while the services are active or the host is busy, the attempt is deferred and the text
  // goes unused.
  auto finish_failed = [&](const std::string& text) {
    if (!gate.update_idle() || gate.host_busy()) {
      attempt.defer();
    } else {
      attempt.fail(text);
    }
    return false;
  };

  auto prepared = update_install::prepare(attempt.staged(), inner.config.install);
  if (!prepared) return finish_failed(prepared.error());

  std::optional<std::string> failure;
  {
    auto guard = inner.state.lock();
    if (!guard) {
      failure = "Updater state is unavailable.";
    } else if (!(*guard)->staged) {
      failure = "The staged update is no longer available.";
    } else {
      State& s = **guard;
      // The policy, expiry and staged entry may all have changed during preparation. The lock now
      // stays held through the hand-off, so set_policy cannot slip in between this test and the
      // install.
      const bool authorized =
          inner.generation.load(std::memory_order_acquire) == attempt.generation() &&
          s.policy != UpdatePolicy::Never &&
          (!attempt.automatic() || s.policy == UpdatePolicy::Automatic) && s.status.staged() &&
          *s.staged == attempt.staged() && inner.now_ms() < s.staged->expires_at_ms;
      if (!authorized) {
        failure = "The staged update is no longer authorized.";
      } else if (gate.host_busy()) {
        failure = "Installation will wait for the tracking request to finish.";
      } else {
        // std::function needs a copyable callable, so the prepared update sits behind a shared
        // pointer. Running the callable moves it out, so the gate may run it at most once.
        auto shared = std::make_shared<update_install::PreparedUpdate>(std::move(*prepared));
        const bool autostart = attempt.automatic();
        auto handed = gate.handoff_update([shared, autostart]() {
          return update_install::handoff(std::move(*shared), autostart);
        });
        if (!handed) {
          failure = handed.error();
        } else {
          s.status = Status::restarting(attempt.staged().version);
          s.staged.reset();
          s.available.reset();
          inner.send_status(s, 1);
        }
      }
    }
  }
  if (failure) return finish_failed(*failure);
  return true;
}

namespace {

// Shared ownership keeps the attempt and the gate alive for as long as the blocking pool holds the
// job, and lets the callable be copied.
struct InstallJob {
  std::shared_ptr<InstallAttempt> attempt;
  std::shared_ptr<InstallGate> gate;
  bool operator()() const { return run_install_job(*attempt, *gate); }
};

}  // namespace

rt::Task<void> install_task(InstallAttempt attempt, std::shared_ptr<InstallGate> gate,
                            std::shared_ptr<ShellRequests> shell) {
  InstallJob work{std::make_shared<InstallAttempt>(std::move(attempt)), std::move(gate)};
  auto job = rt::blocking(std::move(work));
  auto handed_off = co_await rt::settled(std::move(job));
  if (handed_off.value_or(false)) shell->quit();
}

rt::Task<void> handle_update_request(Handle handle, std::shared_ptr<InstallGate> gate,
                                     std::shared_ptr<ShellRequests> shell, bool automatic) {
  const bool idle = gate->update_idle();
  const bool busy = gate->host_busy();
  const bool ready = handle.status().staged() && handle.policy() != UpdatePolicy::Never && idle;
  if (automatic && (!idle || busy)) {
    handle.defer_automatic_install();
    co_return;
  }
  if (!busy && ready) {
    // begin_install can still refuse, for instance when the staged release has expired. A manual
    // request then falls through to user_action, which starts a new check; an automatic one simply
    // ends.
    if (auto attempt = handle.begin_install(automatic)) {
      co_await install_task(std::move(*attempt), std::move(gate), std::move(shell));
      co_return;
    }
  }
  if (!automatic) co_await handle.user_action(!idle, busy);
}

void request_update(rt::Runtime& runtime, const Handle& handle, std::shared_ptr<InstallGate> gate,
                    std::shared_ptr<ShellRequests> shell, bool automatic) {
  runtime.spawn(handle_update_request(handle, std::move(gate), std::move(shell), automatic));
}

void change_policy(rt::Runtime& runtime, const Handle& handle, UpdatePolicy policy) {
  runtime.spawn(handle.set_policy(policy));
}

rt::Task<void> fan_out(std::weak_ptr<Inner> updater, rt::WatchReceiver<UpdateEvent> events,
                       std::function<void(std::function<void()>)> post,
                       std::shared_ptr<UpdateDisplays> displays) {
  for (;;) {
    const UpdateEvent event = events.borrow_and_update();
    UpdatePolicy policy = UpdatePolicy::Never;
    // The strong reference lasts only for this statement, so the wait below does not keep the
    // updater alive. Once the updater is gone, the displays are given Never.
    if (auto inner = updater.lock()) policy = inner->published_policy_now();
    post([displays, event, policy] { displays->show_update(event, policy); });
    const bool changed = co_await events.changed();
    if (!changed) break;
  }
}

rt::Task<void> confirm_startup_job(std::filesystem::path data_dir,
                                   update_bundle::InstallSettings settings) {
  // The job captures its own copies of both arguments, so it does not depend on this coroutine's
  // frame.
  auto job = rt::blocking(
      [data_dir, settings] { return update_install::confirm_startup(data_dir, settings); });
  auto confirmed = co_await std::move(job);
  if (!confirmed) log::line("The previous application was retained for update recovery.");
}

}  // namespace corvane::updates
