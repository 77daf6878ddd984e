// The host's messages, shared by its public face and its tasks: the worker's commands, the
// model-changed signal, and the account epoch that owns a device's session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "native-core/auth/account_state.hpp"
#include "native-ui/model/host.hpp"
#include "native-ui/model/model.hpp"
#include "platform/common/lock.hpp"

namespace corvane::host {

// The model-changed channel's message: take a new copy.
struct ModelChanged {};

// The worker's message. Action, Startup, StartSettled, Resume, RefreshLocal, StageWorkouts and
// ArtworkBatch travel on the main lane (24 places); ReadAccount, RestorationTimedOut, AccountResult
// and Shutdown on the control lane (2 places), which the worker always serves first.
struct Command {
  struct Action {
    model::HostAction action;
    std::uint64_t generation = 0;
  };
  struct ReadAccount {};
  struct RestorationTimedOut {
    std::string message;
    std::uint64_t generation = 0;
  };
  struct AccountResult {
    std::expected<auth::AccountSnapshot, std::string> result;
    std::uint64_t generation = 0;
  };
  struct Startup {};
  // The shell has said the start runs (PreviewHost::start_settled).
  struct StartSettled {};
  struct Resume {};
  struct RefreshLocal {};
  struct StageWorkouts {
    std::uint64_t sequence = 0;
  };
  struct Shutdown {};
  struct ArtworkBatch {
    std::vector<std::pair<model::ArtworkKey, model::SharedBytes>> images;
    std::uint64_t artwork_generation = 0;
    std::uint64_t generation = 0;
  };

  using Variant =
      std::variant<Action, ReadAccount, RestorationTimedOut, AccountResult, Startup, StartSettled,
                   Resume, RefreshLocal, StageWorkouts, Shutdown, ArtworkBatch>;

  template <class C>
  requires std::is_constructible_v<Variant, C&&> Command(C&& command)
      : value(std::forward<C>(command)) {}

  Variant value;
};

// The account epoch that owns a device's session; none until a device action binds it.
using DeviceOwner = common::PoisonableMutex<std::optional<std::uint64_t>>;

}  // namespace corvane::host
