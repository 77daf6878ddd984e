// Starting the account service: the state every handle shares, the job queue, and the actor task
// that serves it.
#include "native-core/auth/actor.hpp"
#include "native-core/auth/gate.hpp"
#include "native-core/auth/io.hpp"
#include "native-core/auth/job_queue.hpp"
#include "native-core/auth/service.hpp"
#include "native-core/backend/hosts.hpp"

namespace corvane::auth {

namespace rt = corvane::runtime;

// Gathers the callback flag and the restore hold into AuthOptions and leaves its other members at
// their defaults. with_io does the actual starting; the only other thing made here is the NativeIo
// built from the two io arguments.
AuthHandle AuthHandle::new_with_browser(rt::Runtime& runtime, std::uint8_t vault_variant,
                                        bool io_enabled, bool callback_supported,
                                        std::shared_ptr<browser::BrowserSession> browser,
                                        std::optional<rt::Hold> restore_hold) {
  AuthOptions options;
  options.callback_supported = callback_supported;
  options.restore_hold = std::move(restore_hold);
  return with_io(runtime, std::make_shared<NativeIo>(io_enabled, vault_variant), std::move(browser),
                 std::move(options));
}

// Fills the shared state before the actor is spawned, so the actor finds the queue, senders, clock
// and origin in place whenever its task begins.
AuthHandle AuthHandle::with_io(rt::Runtime& runtime, std::shared_ptr<AuthIo> io,
                               std::shared_ptr<browser::BrowserSession> browser,
                               AuthOptions options) {
  auto shared = std::make_shared<HandleState>();
  // Only the address is kept, so the runtime has to outlive each use of this pointer.
  shared->runtime = &runtime;
  // The sending half stays in the shared state, while the receiving half is moved into Actor::run
  // below.
  auto [jobs, receiver] = job_queue(kQueueCapacity);
  shared->jobs.emplace(std::move(jobs));
  auto [epochs, epoch_rx] = rt::watch<std::uint64_t>(0);
  shared->epochs = std::make_unique<rt::WatchSender<std::uint64_t>>(std::move(epochs));
  auto [changes, change_rx] = rt::watch<Changed>(Changed{});
  shared->changes = std::make_unique<rt::WatchSender<Changed>>(std::move(changes));
  shared->browser = std::move(browser);
  shared->callback_supported = options.callback_supported;
  shared->clock = options.clock ? std::move(options.clock) : common::shared_system_clock();
  // An empty origin selects the built-in API host.
  shared->api_origin =
      options.api_origin.empty() ? std::string(hosts::kApiOrigin) : std::move(options.api_origin);

  AuthHandle handle(shared);
  auto actor =
      std::make_shared<Actor>(handle.clone(), std::move(io), std::move(options.restore_hold));
  rt::TaskHandle task = runtime.spawn(Actor::run(std::move(actor), std::move(receiver)));
  {
    // The task handle exists only after spawn, so this member is filled last, under its mutex.
    std::lock_guard lock(shared->actor_mutex);
    shared->actor = task;
  }
  // Restoring is not admitted: the gate starts busy, so nothing can be admitted before it.
  Job restore{std::nullopt, Action::Restore{}, 0};
  (void)shared->jobs->try_send(std::move(restore));
  return handle;
}

}  // namespace corvane::auth
