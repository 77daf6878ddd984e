#pragma once
// Inside the account service: the gate and the rest of the state every handle copy shares. Only
// the service's own sources include this.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "native-core/auth/account_state.hpp"
#include "native-core/auth/browser_sign_in.hpp"
#include "native-core/auth/job_queue.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::auth {

// The account as the front decides on it, behind one mutex: the published snapshot, the
// account epoch, whether a job is in progress and whether the service has ended.
struct Gate {
  AccountSnapshot snapshot{AccountStatus::Restoring, std::nullopt, std::nullopt, std::nullopt};
  std::uint64_t epoch = 0;
  bool busy = true;
  bool closed = false;
};

// What every copy of an AuthHandle shares, and the actor reaches through its own copy.
struct HandleState {
  runtime::Runtime* runtime = nullptr;
  common::PoisonableMutex<Gate> gate;
  std::unique_ptr<runtime::WatchSender<Changed>> changes;
  std::unique_ptr<runtime::WatchSender<std::uint64_t>> epochs;
  std::optional<JobSender> jobs;
  std::shared_ptr<browser::BrowserSession> browser;
  std::mutex actor_mutex;
  std::optional<runtime::TaskHandle> actor;
  bool callback_supported = true;
  std::shared_ptr<const common::Clock> clock;
  std::string api_origin;
};

}  // namespace corvane::auth
