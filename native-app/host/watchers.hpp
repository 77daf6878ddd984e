// The host's background tasks besides the worker: the two device watchers, the services watcher,
// the restoration observer and the step-bridge driver. Only the host's sources include this.
#pragma once

#include <filesystem>
#include <memory>

#include "native-app/host/core.hpp"
#include "native-core/services/native_services.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::heart_rate {
class HeartRate;
struct Snapshot;
}  // namespace corvane::heart_rate
namespace corvane::walking_pad {
class WalkingPad;
struct Snapshot;
}  // namespace corvane::walking_pad

namespace corvane::host {

model::HeartRateModel project_heart_rate(const heart_rate::Snapshot& snapshot);
model::WalkingPadModel project_walking_pad(const walking_pad::Snapshot& snapshot);

// Disconnects the device when the account epoch moves away from its owner; wakes the UI on
// every device tick. Ends when the device is gone. Holds the device only weakly.
runtime::Task<void> watch_heart_rate(std::weak_ptr<heart_rate::HeartRate> device,
                                     std::shared_ptr<DeviceOwner> owner,
                                     std::shared_ptr<Core> core);
runtime::Task<void> watch_walking_pad(std::weak_ptr<walking_pad::WalkingPad> device,
                                      std::shared_ptr<DeviceOwner> owner,
                                      std::shared_ptr<Core> core);

// While a window is visible: a services change asks for an account re-read and a local refresh;
// while a session is on screen, a local refresh 60 s after the last wake.
runtime::Task<void> services_watcher(runtime::WatchReceiver<bool> visibility,
                                     runtime::WatchReceiver<bool> session_active,
                                     runtime::WatchReceiver<services::Signal> changes,
                                     LaneSender main, LaneSender control);

// Watches the account service's start-up restore (every 250 ms, at most 120 times) and asks the
// worker to re-read the account once it settled, or reports that it takes too long.
void spawn_restoration_observer(std::shared_ptr<Core> core, LaneSender control);

// Publishes the owning account's walking-pad steps into the addon directory.
runtime::Task<void> run_step_bridge(std::filesystem::path addon_dir,
                                    std::weak_ptr<walking_pad::WalkingPad> pad,
                                    std::shared_ptr<DeviceOwner> owner,
                                    services::NativeServices services,
                                    std::shared_ptr<const common::Clock> clock);

}  // namespace corvane::host
