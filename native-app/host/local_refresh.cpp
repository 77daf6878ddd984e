// The local refresh: the services' tracking state and history, the latest recognition result,
// the week and the presentations of every application the model shows, written under the
// generation the refresh began with.
#include <set>
#include <string>
#include <vector>

#include "native-app/host/calendar.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/recognition/pass/classification.hpp"

namespace corvane::host {
namespace {

constexpr char kNoSessions[] = "No local playtime sessions yet.";
// Limits the names asked for in one refresh; what is cut off is still uncached and comes up again
// in a later one.
constexpr std::size_t kMaxLookups = 64;

// Collects into a set, so an application that appears in several lists is looked up once.
void want_apps(std::set<std::string>& wanted, const model::Discovery& discovery) {
  for (const auto& game : discovery.games) wanted.insert(game.identity.key);
  for (const auto& app : discovery.reviewable) wanted.insert(app.identity.key);
  for (const auto& app : discovery.non_games) wanted.insert(app.identity.key);
}

}  // namespace

// Names never asked for come first, then those asked before without a usable answer, so repeats
// cannot crowd out new ones. With 50 new and 20 repeated names, all 50 are kept and only 14 of the
// repeats fit under 64.
std::vector<std::string> presentation_lookups(const std::vector<std::string>& wanted,
                                              const PresentationCache& cache,
                                              const std::set<std::string, std::less<>>& uncached) {
  std::vector<std::string> names;
  std::vector<std::string> again;
  for (const auto& name : wanted) {
    if (cache.contains(name)) continue;
    (uncached.contains(name) ? again : names).push_back(name);
  }
  names.insert(names.end(), again.begin(), again.end());
  if (names.size() > kMaxLookups) names.resize(kMaxLookups);
  return names;
}

runtime::Task<void> Worker::refresh_local_for_generation(std::uint64_t generation) {
  // Read once, so the kind of snapshot taken and the parts of the model written agree.
  const bool with_history = history_wanted;
  const auto snapshot =
      with_history ? core->services.snapshot() : core->services.tracking_snapshot();
  // If no error is recorded, the edit below dereferences this value, so each path must set one or
  // the other.
  std::optional<model::Discovery> projected;
  std::optional<std::string> discovery_error;
  if (auto discovery = core->services.discovery()) {
    projected = project_discovery(std::move(*discovery));
  } else {
    discovery_error = discovery.error();
  }

  std::set<std::string> wanted;
  if (snapshot) {
    if (snapshot->active) wanted.insert(snapshot->active->app_name);
    for (const auto& record : snapshot->history) wanted.insert(record.app_name);
  }
  if (projected) want_apps(wanted, *projected);

  const bool control_pending = core->tracking_control_busy.load();
  const std::uint64_t now = now_ms();
  const bool applied = update_if_generation(generation, [&](model::AppModel& m) {
    // A failed snapshot only sets the notice; the sessions and the week keep their last contents.
    if (!snapshot) {
      m.notice = snapshot.error();
    } else {
      // The history is dropped from a copy, since the original's records are still needed for the
      // sessions below.
      services::ServicesSnapshot light = *snapshot;
      light.history.clear();
      apply_services(m, std::move(light), control_pending);
      if (with_history) {
        // A notice wins over records: the sessions then show as failed even if some history was
        // read. Without history wanted, this whole block leaves them alone.
        if (snapshot->notice) {
          m.sessions = model::LoadState<std::vector<model::GameSession>>::failed(*snapshot->notice);
        } else if (!snapshot->history.empty()) {
          std::vector<model::GameSession> sessions;
          sessions.reserve(snapshot->history.size());
          for (const auto& record : snapshot->history) sessions.push_back(project_session(record));
          m.sessions =
              model::LoadState<std::vector<model::GameSession>>::ready(std::move(sessions));
        } else {
          m.sessions = model::LoadState<std::vector<model::GameSession>>::empty(kNoSessions);
        }
        // Computed after the sessions are replaced, because it takes the model as its input.
        m.week = calendar::week(m, now);
      }
    }
    if (discovery_error) {
      m.discovery = model::LoadState<model::Discovery>::failed(*discovery_error);
    } else {
      // The projection is not moved here; the presentation pass needs it again.
      m.discovery = model::LoadState<model::Discovery>::ready(
          discovery_with_pending(m.discovery, *projected));
    }
    // Comes last, because the steps above have just put in fresh entries without the cached
    // titles.
    apply_cached_presentations(m, presentations);
  });
  // The generation has moved on or the model is unusable, so nothing further is derived from this
  // result.
  if (!applied) co_return;

  // Stays false for a refresh without history, whatever the model holds.
  bool running = false;
  if (with_history) {
    auto guard = core->model.lock();
    running = guard && (**guard).active_session.has_value();
  }
  // Reports a modification only when the value differs, so watchers are not woken by each refresh.
  session_active.send_if_modified([running](bool& value) {
    if (value == running) return false;
    value = running;
    return true;
  });

  if (!visible()) co_return;
  std::vector<std::string> names(wanted.begin(), wanted.end());
  // Pruning needs both sources. If one failed, the wanted names are incomplete and entries still
  // in use would be thrown away.
  co_await refresh_presentation_cache(generation, std::move(projected), std::move(names),
                                      snapshot.has_value() && !discovery_error);
}

runtime::Task<void> Worker::refresh_presentation_cache(std::uint64_t generation,
                                                       std::optional<model::Discovery> kept,
                                                       std::vector<std::string> wanted,
                                                       bool prune) {
  const std::set<std::string, std::less<>> wanted_set(wanted.begin(), wanted.end());
  if (prune) {
    std::erase_if(presentations,
                  [&](const auto& entry) { return !wanted_set.contains(entry.first); });
    std::erase_if(uncached, [&](const std::string& name) { return !wanted_set.contains(name); });
  }
  const std::vector<std::string> names = presentation_lookups(wanted, presentations, uncached);
  if (names.empty()) co_return;

  const auto looked_up = co_await core->services.app_presentations(names);
  // After a failed lookup the names are not marked, so they keep their place among the new ones.
  if (!looked_up) co_return;
  // Marks all asked names first, then takes out those with a distinctive answer. If A and B are
  // asked and only A is distinctive, A moves to the cache and B stays here, as would a name
  // missing from the answer.
  uncached.insert(names.begin(), names.end());
  bool changed = false;
  for (const auto& presentation : *looked_up) {
    if (!presentation.distinctive) continue;
    uncached.erase(presentation.name);
    CachedPresentation entry{presentation.title, std::nullopt};
    const auto found = presentations.find(presentation.name);
    if (found == presentations.end() || found->second.title != entry.title ||
        found->second.artwork != entry.artwork) {
      changed = true;
    }
    presentations.insert_or_assign(presentation.name, std::move(entry));
  }
  if (!changed) co_return;
  // Checked against the generation again, because the account may have changed while the lookup
  // was suspended.
  update_if_generation(generation, [&](model::AppModel& m) {
    if (kept) {
      m.discovery =
          model::LoadState<model::Discovery>::ready(discovery_with_pending(m.discovery, *kept));
    }
    apply_cached_presentations(m, presentations);
  });
}

}  // namespace corvane::host
