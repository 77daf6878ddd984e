// Automatic tracking: which recognised game to time, when the user has stopped one, when the
// focus has stayed long enough on another game to switch, and the status word shown for it.
// Plain values; the tracking state calls them under its mutex with the times it was given.
//
//   automatic::Automatic a;                        // "identifying", nothing recognised
//   a.recognised = {game_a, game_b};
//   auto pick = a.choose(foreground_pid);          // the foreground one, else the newest
//   auto view = a.snapshot(running, storage_problem);   // status word, detail, flags
//   automatic::FocusFollow focus;
//   bool now_switch = focus.observe(a, running_identity, foreground_pid, now_since_base);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/auth/account_state.hpp"
#include "session-core/engine.hpp"
#include "session-core/records.hpp"

namespace corvane::local_store {
class LocalStore;
}

namespace corvane::services {

// The tracking status shown to the user; its text form crosses to the host.
enum class Status : std::uint8_t {
  Tracking,
  Paused,
  StorageError,
  Identifying,
  Waiting,
  GameNotIdentified,
  IdentificationPaused,
  ServiceUnavailable,
  SignInRequired,
};

// "tracking", "paused", "storage_error", "identifying", "waiting", "game_not_identified",
// "identification_paused", "service_unavailable", "sign_in_required".
std::string_view to_text(Status status);

}  // namespace corvane::services

namespace corvane::automatic {

using session_core::Duration;
using session_core::ProcessIdentity;

// How long another recognised game must hold the focus before tracking follows it.
inline constexpr Duration kFocusFollowAfter = Duration::seconds(120);

// The status part of a snapshot.
struct View {
  std::optional<std::string> detail;
  services::Status status = services::Status::Identifying;
  bool history_available = false;
  bool automatic = false;  // a session runs and auto_start began it

  friend bool operator==(const View&, const View&) = default;
};

struct Automatic {
  std::vector<ProcessIdentity> recognised;  // games of the last recognition result, in order
  std::vector<ProcessIdentity> stopped;     // stopped by the user while that process lives
  std::optional<std::string> load_error;
  std::optional<std::string> detail;
  std::optional<auth::ClassificationScope> scope;
  services::Status status = services::Status::Identifying;
  bool history_available = false;
  bool auto_started = false;

  // Probes the store with a read that does nothing: whether local history can be used.
  static std::expected<void, std::string> load(local_store::LocalStore& store);

  bool is_stopped(const ProcessIdentity& identity) const;
  // The game to start: the only candidate, else the foreground one, else the latest launched
  // (ties: the greater pid). None without usable history.
  std::optional<ProcessIdentity> choose(std::optional<std::uint32_t> foreground_pid) const;
  View snapshot(bool running, bool storage_problem) const;
};

struct FocusFollow {
  std::optional<ProcessIdentity> candidate;
  Duration since;

  // True when tracking should switch to the recognised game in the foreground, which has
  // then held the focus for kFocusFollowAfter without interruption. `running` is the running
  // session's identity, if one runs.
  bool observe(const Automatic& automatic, const std::optional<ProcessIdentity>& running,
               std::optional<std::uint32_t> foreground_pid, Duration now);
};

// "New games can be identified again after HH:MM UTC. Recognized games keep tracking."
std::string paused_detail(std::uint64_t paused_until_unix_secs);

}  // namespace corvane::automatic
