#pragma once
// The heart-rate strap's driver task: scans for the Heart Rate service, connects to the chosen
// strap, reads its measurements and retries a lost link.

#include <memory>

#include "native-core/devices/heart_rate/state.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::ble {
class Central;
}

namespace corvane::heart_rate::platform {

// Serves the handle's requests until it shuts down or goes away.
runtime::Task<void> run(runtime::WatchReceiver<Request> requests, std::shared_ptr<Shared> shared,
                        std::shared_ptr<ble::Central> central);

}  // namespace corvane::heart_rate::platform
