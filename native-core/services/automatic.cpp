/*
 * Decides which recognised game to time, whether tracking should follow the focus to another one,
 * and which status to show, from plain values the caller hands in. choose() and observe() pass
 * over games the user stopped, and snapshot() reports Paused when the recognised games are all
 * among them. Usable history comes first: without it choose() picks nothing, snapshot() answers
 * StorageError and observe() drops its candidate.
 */
#include "native-core/services/automatic.hpp"

#include <algorithm>
#include <cstdio>

#include "native-core/storage/local_store.hpp"

namespace corvane::services {

std::string_view to_text(Status status) {
  switch (status) {
    case Status::Tracking:
      return "tracking";
    case Status::Paused:
      return "paused";
    case Status::StorageError:
      return "storage_error";
    case Status::Identifying:
      return "identifying";
    case Status::Waiting:
      return "waiting";
    case Status::GameNotIdentified:
      return "game_not_identified";
    case Status::IdentificationPaused:
      return "identification_paused";
    case Status::ServiceUnavailable:
      return "service_unavailable";
    case Status::SignInRequired:
      return "sign_in_required";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "identifying";
}

}  // namespace corvane::services

namespace corvane::automatic {

using services::Status;

std::expected<void, std::string> Automatic::load(local_store::LocalStore& store) {
  return store.read([](sqlite::Connection&) -> local_store::Step<void> { return {}; });
}

bool Automatic::is_stopped(const ProcessIdentity& identity) const {
  return std::find(stopped.begin(), stopped.end(), identity) != stopped.end();
}

std::optional<ProcessIdentity> Automatic::choose(std::optional<std::uint32_t> foreground) const {
  if (!history_available || load_error) return std::nullopt;
  std::vector<const ProcessIdentity*> candidates;
  for (const ProcessIdentity& game : recognised) {
    if (!is_stopped(game)) candidates.push_back(&game);
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return *candidates.front();
  // A foreground pid that belongs to no candidate, such as a stopped game or another program,
  // falls through to the latest launched.
  if (foreground) {
    for (const ProcessIdentity* game : candidates) {
      if (game->pid == *foreground) return *game;
    }
  }
  // With (start 100, pid 7), (start 100, pid 9) and (start 90, pid 12) the result is pid 9: start
  // time decides before pid.
  const ProcessIdentity* latest = candidates.front();
  for (const ProcessIdentity* game : candidates) {
    if (game->start_time > latest->start_time ||
        (game->start_time == latest->start_time && game->pid > latest->pid)) {
      latest = game;
    }
  }
  return *latest;
}

View Automatic::snapshot(bool running, bool storage_problem) const {
  View view;
  view.history_available = history_available;
  view.automatic = running && auto_started;
  const auto& problem_detail = load_error ? load_error : detail;
  // Checked before `running`, so a session that cannot be saved shows the storage error rather
  // than Tracking.
  if (storage_problem || !history_available || load_error) {
    view.status = Status::StorageError;
    view.detail = problem_detail;
    return view;
  }
  if (running) {
    view.status = Status::Tracking;
    view.detail = problem_detail;
    return view;
  }
  // std::all_of is true for an empty list, so nothing recognised must be ruled out first.
  const bool all_stopped =
      !recognised.empty() && !stopped.empty() &&
      std::all_of(recognised.begin(), recognised.end(),
                  [&](const ProcessIdentity& game) { return is_stopped(game); });
  view.status = all_stopped ? Status::Paused : status;
  view.detail = detail;
  return view;
}

// The first sighting only notes the time. Seen first at 100 s, a game gives false at 219 s and
// true at 220 s; any observation without it in between clears the candidate and the 120 s start
// over.
bool FocusFollow::observe(const Automatic& automatic, const std::optional<ProcessIdentity>& running,
                          std::optional<std::uint32_t> foreground, Duration now) {
  const ProcessIdentity* found = nullptr;
  if (running && automatic.auto_started && automatic.history_available &&
      !automatic.recognised.empty() && foreground) {
    for (const ProcessIdentity& game : automatic.recognised) {
      if (game.pid == *foreground && !(game == *running) && !automatic.is_stopped(game)) {
        found = &game;
        break;
      }
    }
  }
  if (!found) {
    candidate.reset();
    return false;
  }
  if (candidate && *candidate == *found) {
    if (now.saturating_sub(since) < kFocusFollowAfter) return false;
    candidate.reset();
    return true;
  }
  candidate = *found;
  since = now;
  return false;
}

// The day is dropped: 90'060 leaves 3'660 s of its day, hence hour 1 and minute 1, "01:01".
std::string paused_detail(std::uint64_t paused_until) {
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02u:%02u",
                static_cast<unsigned>((paused_until % 86'400) / 3600),
                static_cast<unsigned>((paused_until % 3600) / 60));
  return std::string("New games can be identified again after ") + clock +
         " UTC. Recognized games keep tracking.";
}

}  // namespace corvane::automatic
