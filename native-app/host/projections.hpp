// How the host turns what the services, the recognition, the backend and the presentation
// lookup deliver into the UI model.
//
// Plain functions over values: they never block, do no I/O and never fail. The host's worker
// decides when each runs, under the model lock and its generation checks; every text they
// write is English and is localised per window copy (localization.hpp).
//
//   model::AppModel model = host::initial_model(true);
//   host::apply_services(model, services.snapshot().value(), control_pending);
//   host::apply_cached_presentations(model, presentations);
//   model.week = calendar::week(model, now_ms);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-core/backend/leaderboard.hpp"
#include "native-ui/model/model.hpp"
#include "session-core/records.hpp"

namespace corvane::services {
struct ServicesSnapshot;
}
namespace corvane::classification {
struct Discovery;
}

namespace corvane::host {

// ---- texts the projections write -------------------------------------------------------

inline constexpr std::string_view kLoadingPlaytime = "Loading local playtime…";
inline constexpr std::string_view kSignInForWorkouts = "Sign in to view validated workouts.";
inline constexpr std::string_view kWorkoutsRequireOnline =
    "Validated workouts require online mode.";
inline constexpr std::string_view kOpenStandings = "Open standings to load the public leaderboard.";
inline constexpr std::string_view kOfflineStandings =
    "Standings are unavailable in offline preview mode.";
inline constexpr std::string_view kCheckingGames = "Checking recognized games…";
inline constexpr std::string_view kCheckingProduction = "Checking production…";
inline constexpr std::string_view kOfflineConnection = "Offline preview · server access disabled";
inline constexpr std::string_view kOfflineNotice =
    "Vorovo Rererad is offline. Server standings, fitness history, and sign-in are unavailable.";
inline constexpr std::string_view kAccountChangedSavingRecognition =
    "Account changed. Review the app again before saving this correction.";
// The notices of invalidate_private_projection.
inline constexpr std::string_view kUpdatingAccount = "Updating account…";
inline constexpr std::string_view kCancellingSignIn = "Cancelling sign-in…";
inline constexpr std::string_view kSigningOut = "Signing out…";
// The tracking-control part of AppModel.notice.
inline constexpr std::string_view kTrackingControlPrefix = "Tracking control: ";
inline constexpr std::string_view kTrackingControlSeparator = "\n\nTracking control: ";

// ---- inputs -----------------------------------------------------------------------------

// The worker's presentation cache: process name to its display title and optional artwork
// (a PNG data URI, shared with every model copy).
struct CachedPresentation {
  std::string title;
  std::optional<model::SharedText> artwork;
};
using PresentationCache = std::map<std::string, CachedPresentation, std::less<>>;

// One application of a recognition pass, reduced to what the model shows.
struct RecognitionProjectionInput {
  model::AppIdentity identity;
  std::string reason;  // "your confirmation", "your exclusion", "pending", ...
  std::optional<std::string> evidence;
  bool reviewable = false;
  std::uint8_t category = 0;  // 0 game, 1 launcher, 2 host, 3 other, 4 unknown
};

// ---- the model --------------------------------------------------------------------------

// The model before anything is loaded. `online` false is for a host created without network.
model::AppModel initial_model(bool online);

// The services' status word as a kind: exact, case-sensitive; unknown words are Identifying.
model::AutomaticKind automatic_kind(std::string_view status);

// Sets AppModel.automatic and AppModel.active_session from a services snapshot; the history
// and storage notice are dropped (the local refresh projects them). The running session keeps
// its old clock base while its id, key, start and whole elapsed seconds are unchanged, so two
// projections within one second leave the model equal. Its artwork is cleared:
// apply_cached_presentations fills it again. Callers include native-core/services/tracking.hpp.
void apply_services(model::AppModel& model, services::ServicesSnapshot snapshot,
                    bool control_pending);

// One finished session as the history shows it; the id falls back to "<app>:<start ms>" and
// the title to the app name.
model::GameSession project_session(session_core::SessionRecord record);

// A recognition pass as the discovery panel shows it: games in pass order; reviewable apps
// the user excluded, then reviewable unknown apps; reviewable launchers, hosts and other apps
// as non-games; every other non-game dropped.
model::Discovery project_discovery(std::vector<RecognitionProjectionInput> apps,
                                   std::optional<std::string> notice);

// project_discovery over a recognition pass's result (its apps and notice). Callers include
// native-core/recognition/pass/classification.hpp.
model::Discovery project_discovery(classification::Discovery discovery);

// Carries a correction in flight and its failure over to a fresh pass: the pending identity
// always, the error only while its app is still listed. Unchanged unless `current` is Ready.
model::Discovery discovery_with_pending(const model::LoadState<model::Discovery>& current,
                                        model::Discovery fresh);

// After an account change during a correction (began != now): the pending correction of
// `identity` is dropped and replaced by an error asking to review the app again.
void reject_stale_recognition(model::AppModel& model, std::uint64_t began, std::uint64_t now,
                              const model::AppIdentity& identity);

// Fills titles and artwork from the presentation cache by exact process name. A session's
// title is replaced only while it is the app-name fallback.
void apply_cached_presentations(model::AppModel& model, const PresentationCache& cache);

// The standings as the standings panel shows them; `account_game_id` marks the user's row.
model::Leaderboard project_leaderboard(leaderboard::Board board, std::uint8_t metric,
                                       const std::optional<std::string>& account_game_id);

// English name of a lower-case region code; any other code unchanged.
std::string region_label(std::string_view code);

// Removes what belongs to the signed-in account: feedback, discovery, workouts, the pending
// e-mail, workout minutes of the week (rebuilt at now_ms) and the user's standings row mark.
void clear_owner_data(model::AppModel& model, std::uint64_t now_ms);

// The model edit of PreviewHost::invalidate_private_projection, which the host runs under its
// model lock (and skips entirely when the lock is poisoned): advances `generation` so every
// write-back begun before is dropped, clears the owner's data, and shows the account as busy
// with `notice` (kUpdatingAccount, kCancellingSignIn or kSigningOut). True when the model
// changed, so the host wakes the UI.
bool invalidate_private_projection(model::AppModel& model, std::atomic<std::uint64_t>& generation,
                                   std::string_view notice, std::uint64_t now_ms);

// Shows `message` as the single tracking-control line, last in AppModel.notice, keeping any
// other notice text before it.
void set_tracking_control_notice(model::AppModel& model, std::string_view message);
// Removes the tracking-control line from AppModel.notice.
void clear_tracking_control_notice(model::AppModel& model);

}  // namespace corvane::host
