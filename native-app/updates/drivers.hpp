#pragma once
// What drives the updater: the daily check, the idle-install poll, the update requests that
// reach the UI thread, the policy change, the install job with its gate, the fan-out of every
// event to the displays, and the start-up confirmation.
//
// The rest of the companion is reached through three small interfaces the shell implements:
//   InstallGate     the tracking hub and host flags, and the hand-off under their locks
//   ShellRequests   the shell channel (automatic install request, quit after a hand-off)
//   UpdateDisplays  the tray, menu bar, host model and window, on the UI thread
//
//   runtime.spawn(updates::daily_update_task(updater, launch.after_update_rollback));
//   runtime.spawn(updates::idle_install_poll(updater, gate, shell));
//   // UI thread, for ShellEvent::CheckForUpdates / AutomaticInstall / SetUpdatePolicy:
//   updates::request_update(runtime, updater, gate, shell, /*automatic=*/false);
//   updates::change_policy(runtime, updater, UpdatePolicy::AskFirst);

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "native-app/updates/updater.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::updates {

class InstallGate {
 public:
  virtual ~InstallGate() = default;
  // The services are update-idle: not quitting or asleep, no tracked game, no storage error,
  // the account service idle.
  virtual bool update_idle() const = 0;
  // The host has a tracking control request or an account request in flight.
  virtual bool host_busy() const = 0;
  // Runs `install` under the services' tracking lock and the account lock, refusing with their
  // sentences while they are busy; on success tracking ends and the services shut down.
  virtual std::expected<void, std::string> handoff_update(
      const std::function<std::expected<void, std::string>()>& install) = 0;
};

class ShellRequests {
 public:
  virtual ~ShellRequests() = default;
  // Try-sends ShellEvent::AutomaticInstall (dropped when the channel is full).
  virtual void request_automatic_install() = 0;
  // Force-sends ShellEvent::Quit.
  virtual void quit() = 0;
};

class UpdateDisplays {
 public:
  virtual ~UpdateDisplays() = default;
  // UI thread: tray, menu bar, host model (with the notice when announced) and window.
  virtual void show_update(const UpdateEvent& event, UpdatePolicy policy) = 0;
};

// The daily task: waits a day first after a rollback, then checks once a day.
runtime::Task<void> daily_update_task(Handle handle, bool after_rollback);
// Every 5 s: once tracking has been idle for more than 4 s with an automatic install pending,
// asks the shell for it.
runtime::Task<void> idle_install_poll(Handle handle, std::shared_ptr<InstallGate> gate,
                                      std::shared_ptr<ShellRequests> shell);

// The install job: prepares the staged archive and hands it off through the gate. True when
// the hand-off happened (the caller quits).
bool run_install_job(const InstallAttempt& attempt, InstallGate& gate);
// The install task: the job on the blocking pool, then the quit.
runtime::Task<void> install_task(InstallAttempt attempt, std::shared_ptr<InstallGate> gate,
                                 std::shared_ptr<ShellRequests> shell);
// ShellEvent::CheckForUpdates (automatic false) or ShellEvent::AutomaticInstall (true), from the
// UI thread. Everything that needs the updater's lock runs on the runtime, so the UI thread never
// waits for an install in progress.
runtime::Task<void> handle_update_request(Handle handle, std::shared_ptr<InstallGate> gate,
                                          std::shared_ptr<ShellRequests> shell, bool automatic);
void request_update(runtime::Runtime& runtime, const Handle& handle,
                    std::shared_ptr<InstallGate> gate, std::shared_ptr<ShellRequests> shell,
                    bool automatic);
// ShellEvent::SetUpdatePolicy.
void change_policy(runtime::Runtime& runtime, const Handle& handle, UpdatePolicy policy);

// The fan-out: every event (the current one first) to the displays, until the updater is gone
// (pass Handle::downgrade(), so this task does not keep it alive).
// `post` hands a call to the UI thread.
runtime::Task<void> fan_out(std::weak_ptr<Inner> updater,
                            runtime::WatchReceiver<UpdateEvent> events,
                            std::function<void(std::function<void()>)> post,
                            std::shared_ptr<UpdateDisplays> displays);

// The start-up confirmation on the blocking pool; a failure is one line on standard error.
runtime::Task<void> confirm_startup_job(std::filesystem::path data_dir,
                                        update_bundle::InstallSettings settings);

}  // namespace corvane::updates
