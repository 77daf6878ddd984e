// The classification handle: one recognition pass at a time over the running applications,
// the published discovery (which application is a game, and why) per account scope, the
// launcher-library refresh and the user's corrections.
//
//   auto handle = classification::ClassificationHandle::create(data_dir / "recognition.sqlite");
//   auto changes = handle.changes();                       // signalled after every publish
//   auto done = co_await classification::scan_kind(handle, auth, classification::kFullPass);
//   auto discovery = handle.latest(auth);                  // for the current account scope
//   auto fixed = co_await classification::correct_game(handle, auth, process, Category::Game,
//                                                      lifecycle);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-core/auth/account_state.hpp"
#include "native-core/recognition/pass/discovery.hpp"
#include "platform/common/clock.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "session-core/records.hpp"

namespace corvane::auth {
class AuthHandle;
}
namespace corvane::application_metadata {
struct Sources;
}
namespace corvane::launcher_libraries {
class Libraries;
}

namespace corvane::classification {

inline constexpr std::string_view kDiscoveryUnavailable = "Application discovery unavailable.";

class ClassificationHandle {
 public:
  struct Options {
    // This machine's processes, workspace and signatures when null.
    std::shared_ptr<const application_metadata::Sources> sources;
    // Wall time for decisions, cooldowns and pauses; the system clock when null.
    std::shared_ptr<const common::Clock> clock;
    // Where the launcher libraries are looked for; $HOME when empty.
    std::filesystem::path home;
  };

  // Loads the saved decisions and the pauses beside `database`; never fails (a load failure
  // is kept as the cache's storage error and retried by every later operation).
  static ClassificationHandle create(std::filesystem::path database, Options options = {});

  ClassificationHandle clone() const { return *this; }

  // Replaces the published discovery and its scope, then signals the change feed.
  std::expected<void, std::string> publish(Discovery discovery,
                                           auth::ClassificationScope scope) const;
  // The published discovery when it belongs to `scope`.
  std::expected<std::optional<Discovery>, std::string> latest_for_scope(
      const auth::ClassificationScope& scope) const;
  // The discovery of the account service's current scope; the empty discovery when none.
  std::expected<Discovery, std::string> latest(const auth::AuthHandle& auth) const;
  // Signalled after every publish.
  runtime::WatchReceiver<Changed> changes() const;
  // The launcher-library index as of its last change, for readers that must not wait for a
  // pass (session titles, presentations); null before the first refresh.
  std::shared_ptr<const launcher_libraries::Libraries> libraries() const;

  struct Shared;
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  explicit ClassificationHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

using ScanResult = std::expected<std::pair<Discovery, auth::ClassificationScope>, std::string>;

// One recognition pass (kind kFullPass or kForegroundPass). Passes never overlap.
runtime::Task<ScanResult> scan_kind(ClassificationHandle handle, auth::AuthHandle auth,
                                    std::uint8_t kind);

// The display title of a running process (see app_presentation::title_for_process), with the
// launcher titles of the handle's published library index.
std::optional<std::pair<std::string, session_core::TitleSource>> title_for_process(
    const ClassificationHandle& handle, const session_core::ProcessIdentity& process);

// Rescans the launcher libraries on the blocking pool.
runtime::Task<void> refresh_libraries(ClassificationHandle handle);

// Holds the services' lifecycle lock while a correction is stored: a guard, or why mutations
// are refused now ("Native service mutations are unavailable.", "The companion is shutting
// down.").
using LifecycleGuard = std::shared_ptr<void>;
using HoldLifecycle = std::function<std::expected<LifecycleGuard, std::string>()>;

// The user's game / not-a-game choice (Category::Game or Category::Other), or none to undo.
runtime::Task<std::expected<void, std::string>> correct_game(ClassificationHandle handle,
                                                             auth::AuthHandle auth,
                                                             session_core::ProcessIdentity process,
                                                             std::optional<Category> category,
                                                             HoldLifecycle hold_lifecycle);

}  // namespace corvane::classification
