// The tasks start-up spawns on the hub. Only the hub's own sources include this.
#pragma once

#include "native-core/services/native_services.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::services {

// Spawns tasks 1 to 6 in order: tracking ticks, discovery observer, account-scope follower,
// library refresh, `catalog`, foreground-and-recognition loop.
void spawn_supervisors(const NativeServices& hub, runtime::WatchReceiver<bool> supervision,
                       runtime::Task<void> catalog);
// Shares finished sessions after each upload trigger or 300 s, 5 s later.
runtime::Task<void> network_loop(NativeServices hub, runtime::WatchReceiver<Signal> trigger);

}  // namespace corvane::services
