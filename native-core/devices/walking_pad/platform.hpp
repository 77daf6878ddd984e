#pragma once
// The walking pad's driver task: lists pads by name or vendor service, connects through the
// Treadmill Data characteristic or the vendor protocol, counts steps and retries a lost link.

#include <memory>
#include <optional>
#include <string_view>

#include "native-core/devices/walking_pad/state.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::ble {
class Central;
}

namespace corvane::walking_pad::platform {

// Whether an advertiser counts as a walking pad: it offers the vendor service, or its name
// says so ("KS-…", "…WalkingPad…", "…KingSmith…", in any letter case).
bool compatible(const std::optional<std::string>& name, bool vendor_service);

// Serves the handle's requests until it shuts down or goes away.
runtime::Task<void> run(runtime::WatchReceiver<Request> requests, std::shared_ptr<Shared> shared,
                        std::shared_ptr<ble::Central> central);

}  // namespace corvane::walking_pad::platform
