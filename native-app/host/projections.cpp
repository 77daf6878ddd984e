/*
 * Builds and edits the UI model from plain inputs. The starting model holds placeholder states;
 * later calls replace the automatic status and running session from a services snapshot, sort a
 * recognition pass into the discovery lists, and turn session records and standings into display
 * rows. Raw process names stand in as titles until apply_cached_presentations swaps in cached
 * ones, so it has to run after the projections it decorates. The remaining functions edit a model
 * in place when the account changes or when the tracking-control part of the notice is set or
 * cleared.
 */
#include "native-app/host/projections.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "native-app/host/calendar.hpp"
#include "native-core/recognition/pass/classification.hpp"
#include "native-core/services/tracking.hpp"

namespace corvane::host {
namespace {

using model::LoadState;

// Both reasons are matched by exact equality in project_discovery. A reason worded differently
// leaves a game unconfirmed, or sends a reviewable excluded app to the non-games.
constexpr std::string_view kConfirmedReason = "your confirmation";
constexpr std::string_view kExcludedReason = "your exclusion";
// Codes 1 and 2 have no constant because project_discovery lets them fall through to its last
// branch. The values must match the numbers that classification::Discovery categories cast to.
constexpr std::uint8_t kCategoryGame = 0;
constexpr std::uint8_t kCategoryOther = 3;
constexpr std::uint8_t kCategoryUnknown = 4;
// Values written to ReviewableApp::kind: 2 marks an app the user excluded, 3 marks each other
// reviewable app, whichever list it lands in.
constexpr std::uint8_t kReviewExcluded = 2;
constexpr std::uint8_t kReviewOther = 3;

// Converting a double outside the range of uint64_t is undefined behaviour in C++, so both ends
// are cut off before the cast: 1e30 becomes the largest uint64_t and -3 becomes 0.
std::uint64_t rounded_steps(double steps) {
  if (!(steps > 0)) return 0;  // negative, zero and NaN
  // std::round takes halves away from zero, so 2.5 gives 3 and 2.4999 gives 2. The upper limit is
  // tested on the rounded value because that is what gets cast.
  const double rounded = std::round(steps);
  // 2^64 is exactly representable; every double below it converts.
  if (rounded >= 18'446'744'073'709'551'616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// An uncached key and an entry without artwork both give nullopt, so the caller's assignment
// clears whatever artwork was there before.
std::optional<model::SharedText> cached_artwork(const PresentationCache& cache,
                                                std::string_view key) {
  const auto it = cache.find(key);
  return it == cache.end() ? std::nullopt : it->second.artwork;
}

// An uncached app keeps its name, which project_discovery set to the process name. A cached one
// takes over the entry's artwork even when that is empty.
void present_reviewable(std::vector<model::ReviewableApp>& apps, const PresentationCache& cache) {
  for (auto& app : apps) {
    const auto it = cache.find(app.identity.key);
    if (it == cache.end()) continue;
    app.name = it->second.title;
    app.artwork = it->second.artwork;
  }
}

}  // namespace

model::AppModel initial_model(bool online) {
  model::AppModel model;
  // Sessions and discovery start as loading in both modes; only workouts, standings and the
  // connection depend on `online`.
  model.sessions =
      LoadState<std::vector<model::GameSession>>::loading(std::string(kLoadingPlaytime));
  model.workouts = LoadState<model::WorkoutHistory>::unavailable(
      std::string(online ? kSignInForWorkouts : kWorkoutsRequireOnline));
  model.leaderboard = LoadState<model::Leaderboard>::unavailable(
      std::string(online ? kOpenStandings : kOfflineStandings));
  model.discovery = LoadState<model::Discovery>::loading(std::string(kCheckingGames));
  model.connection = online ? model::ConnectionStatus::Checking : model::ConnectionStatus::Offline;
  model.connection_detail = std::string(online ? kCheckingProduction : kOfflineConnection);
  // The same text goes to the account notice and to the general notice. Online, both keep their
  // defaults.
  if (!online) {
    model.account.status = model::AccountStatus::ServiceUnavailable;
    model.account.notice = std::string(kOfflineNotice);
    model.notice = std::string(kOfflineNotice);
  }
  return model;
}

model::AutomaticKind automatic_kind(std::string_view status) {
  using K = model::AutomaticKind;
  // "identifying" needs no row, since the fallback after the loop already yields that kind. The
  // array size is explicit, so a new word means raising the 9 as well.
  static constexpr std::array<std::pair<std::string_view, K>, 9> kWords = {{
      {"off", K::Off},
      {"waiting", K::Waiting},
      {"identification_paused", K::IdentificationPaused},
      {"service_unavailable", K::ServiceUnavailable},
      {"game_not_identified", K::GameNotIdentified},
      {"sign_in_required", K::SignInRequired},
      {"tracking", K::Tracking},
      {"paused", K::Paused},
      {"storage_error", K::StorageError},
  }};
  for (const auto& [word, kind] : kWords) {
    if (word == status) return kind;
  }
  return K::Identifying;
}

void apply_services(model::AppModel& model, services::ServicesSnapshot snapshot,
                    bool control_pending) {
  model.automatic =
      model::AutomaticStatus{std::move(snapshot.detail), snapshot.history_available,
                             control_pending, automatic_kind(services::to_text(snapshot.status))};
  auto& active = snapshot.active;
  // Dropping the session also drops its clock base, so a session that appears later starts from a
  // fresh observation.
  if (!active) {
    model.active_session.reset();
    return;
  }
  model::ActiveSession session;
  // The app name is copied here as the fallback title and moved into the key on the next line;
  // swapping the two lines would leave the title with a moved-from string.
  session.title = active->title ? std::move(*active->title) : active->app_name;
  session.key = std::move(active->app_name);
  session.started_label = calendar::local_datetime(active->started_at_ms);
  session.id = std::move(active->upload_id);
  session.elapsed_secs = active->elapsed_secs;
  session.started_wall_ms = active->started_at_ms;
  session.automatic = snapshot.automatic;
  // A reference into the model, so the comparison has to finish before the new session is assigned
  // at the end.
  const auto& old = model.active_session;
  // The clock base differs with each observation and would make otherwise equal models compare
  // unequal. With 10 200 ms followed by 10 900 ms, both are 10 whole seconds and the old base
  // stays; 11 100 ms is 11 and takes a new one. The title is not compared, so a late title alone
  // does not reset the clock.
  if (old && old->clock && old->id == session.id && old->key == session.key &&
      old->started_wall_ms == session.started_wall_ms &&
      old->elapsed_secs == session.elapsed_secs) {
    session.clock = old->clock;
  } else {
    // Pairs the precise elapsed time with the instant it was observed; the two belong together and
    // are replaced as one.
    session.clock = model::SessionClock{active->elapsed.to_chrono(), active->observed_at};
  }
  model.active_session = std::move(session);
}

model::GameSession project_session(session_core::SessionRecord record) {
  model::GameSession session;
  // Reads app_name for the fallback id, as the title does below, so both must come before the name
  // is moved into the key.
  session.id = record.upload_id ? std::move(*record.upload_id)
                                : record.app_name + ":" + std::to_string(record.started_at_ms);
  session.title = record.title ? std::move(*record.title) : record.app_name;
  // Only times of day appear here, and the date is that of the start: a session from 23:10 to
  // 00:40 reads as such under the first day.
  session.time_range = calendar::local_time(record.started_at_ms) + "\u2013" +
                       calendar::local_time(record.ended_at_ms);
  session.date = calendar::local_date(record.started_at_ms);
  session.key = std::move(record.app_name);
  session.duration_secs = record.elapsed_secs;
  session.started_wall_ms = record.started_at_ms;
  session.ended_wall_ms = record.ended_at_ms;
  session.end_reason = static_cast<std::uint8_t>(record.end_reason);
  return session;
}

model::Discovery project_discovery(std::vector<RecognitionProjectionInput> apps,
                                   std::optional<std::string> notice) {
  model::Discovery discovery;
  // Unknown apps wait here so that they follow all excluded ones, with pass order kept inside each
  // group.
  std::vector<model::ReviewableApp> unknown;
  for (auto& app : apps) {
    // Games are listed whether or not they are reviewable; the flag is only passed on. The
    // reviewable test below applies to non-games alone.
    if (app.category == kCategoryGame) {
      model::DiscoveredGame game;
      game.name = app.identity.key;
      game.identity = std::move(app.identity);
      game.evidence = std::move(app.evidence);
      game.confirmed = app.reason == kConfirmedReason;
      game.reviewable = app.reviewable;
      discovery.games.push_back(std::move(game));
      continue;
    }
    if (!app.reviewable) continue;
    model::ReviewableApp entry;
    entry.name = app.identity.key;
    entry.identity = std::move(app.identity);
    if (app.category == kCategoryOther && app.reason == kExcludedReason) {
      entry.kind = kReviewExcluded;
      discovery.reviewable.push_back(std::move(entry));
    } else if (app.category >= kCategoryUnknown) {
      entry.kind = kReviewOther;
      unknown.push_back(std::move(entry));
    } else {
      entry.kind = kReviewOther;
      discovery.non_games.push_back(std::move(entry));
    }
  }
  discovery.reviewable.insert(discovery.reviewable.end(), std::make_move_iterator(unknown.begin()),
                              std::make_move_iterator(unknown.end()));
  discovery.notice = std::move(notice);
  return discovery;
}

// Reduces each classified app to the plain input form and hands over to the other overload, which
// holds all the sorting rules.
model::Discovery project_discovery(classification::Discovery discovery) {
  std::vector<RecognitionProjectionInput> apps;
  apps.reserve(discovery.apps.size());
  for (auto& app : discovery.apps) {
    apps.push_back(RecognitionProjectionInput{
        model::AppIdentity{std::move(app.process.name), app.process.start_time, app.process.pid},
        std::move(app.reason), std::move(app.evidence), app.reviewable,
        static_cast<std::uint8_t>(app.category)});
  }
  return project_discovery(std::move(apps), std::move(discovery.notice));
}

model::Discovery discovery_with_pending(const LoadState<model::Discovery>& current,
                                        model::Discovery fresh) {
  const model::Discovery* old = current.value();
  if (old == nullptr) return fresh;
  fresh.pending = old->pending;
  // The error in the result comes from the old model alone; one already present in `fresh` is
  // discarded.
  fresh.error.reset();
  if (old->error) {
    const auto& identity = old->error->identity;
    // Generic because games and reviewable apps are different types that share an `identity`
    // member. The whole identity is compared, so a restarted process with a new pid no longer
    // matches and its error is dropped.
    const auto listed = [&](const auto& entries) {
      for (const auto& entry : entries) {
        if (entry.identity == identity) return true;
      }
      return false;
    };
    if (listed(fresh.games) || listed(fresh.reviewable) || listed(fresh.non_games)) {
      fresh.error = old->error;
    }
  }
  return fresh;
}

void reject_stale_recognition(model::AppModel& model, std::uint64_t began, std::uint64_t now,
                              const model::AppIdentity& identity) {
  if (began == now) return;
  model::Discovery* discovery = model.discovery.value();
  // An empty `pending` also compares unequal to `identity`, so this one test covers both no
  // correction in flight and a correction of another app.
  if (discovery == nullptr || discovery->pending != identity) return;
  discovery->pending.reset();
  discovery->error =
      model::RecognitionError{identity, std::string(kAccountChangedSavingRecognition)};
}

void apply_cached_presentations(model::AppModel& model, const PresentationCache& cache) {
  if (model.active_session) {
    // Unlike the sessions below, the running session loses its artwork when its key is not cached.
    // Its title is left alone.
    model.active_session->artwork = cached_artwork(cache, model.active_session->key);
  }
  if (auto* sessions = model.sessions.value()) {
    for (auto& session : *sessions) {
      const auto it = cache.find(session.key);
      if (it == cache.end()) continue;
      session.artwork = it->second.artwork;
      // A title equal to the key is the fallback from project_session; a title that came with the
      // record differs and is kept.
      if (session.title == session.key) session.title = it->second.title;
    }
  }
  if (auto* discovery = model.discovery.value()) {
    for (auto& game : discovery->games) {
      const auto it = cache.find(game.identity.key);
      if (it == cache.end()) continue;
      game.name = it->second.title;
      game.artwork = it->second.artwork;
    }
    present_reviewable(discovery->reviewable, cache);
    present_reviewable(discovery->non_games, cache);
  }
}

model::Leaderboard project_leaderboard(leaderboard::Board board, std::uint8_t metric,
                                       const std::optional<std::string>& account_game_id) {
  model::Leaderboard result;
  result.month_label = std::move(board.month) + " (UTC)";
  result.updated_label = "Updated " + board.last_updated;
  result.total_count = board.total_count;
  result.metric = metric;
  result.entries.reserve(board.entries.size());
  for (auto& entry : board.entries) {
    model::LeaderboardEntry row;
    // Compared before puuid is moved into the row. Without an account id no row is marked and no
    // rank message is written.
    row.is_you = account_game_id && *account_game_id == entry.puuid;
    row.puuid = std::move(entry.puuid);
    row.name = entry.tag_line.empty() ? std::move(entry.game_name)
                                      : entry.game_name + " #" + entry.tag_line;
    row.region = region_label(entry.region);
    // Builds the label from copies because tier and division are moved into their own fields just
    // after: "GOLD" with "II" gives "GOLD II", and without a division the tier stands alone.
    row.rank_label =
        entry.tft_division ? entry.tft_tier + " " + *entry.tft_division : entry.tft_tier;
    row.tier = std::move(entry.tft_tier);
    row.division = std::move(entry.tft_division);
    row.companion_species = std::move(entry.companion_species);
    row.companion_content_id = std::move(entry.companion_content_id);
    row.workout_streak = entry.workout_streak;
    row.validated_minutes = entry.validated_minutes;
    row.steps = rounded_steps(entry.total_steps);
    row.lp = entry.tft_lp;
    row.rank = entry.rank;
    row.verified = entry.verified;
    // Only the first matching row sets the message. If ranks 2 and 4 both carry the account's id,
    // both are marked but the text names #2.
    if (row.is_you && !result.rank_message) {
      result.rank_message = "Your current rank is #" + std::to_string(row.rank) + ".";
    }
    result.entries.push_back(std::move(row));
  }
  return result;
}

std::string region_label(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kRegions = {{
      {"na1", "North America"},
      {"br1", "Brazil"},
      {"la1", "Latin America North"},
      {"la2", "Latin America South"},
      {"euw1", "Europe West"},
      {"eun1", "Europe Nordic & East"},
      {"oc1", "Oceania"},
      {"kr", "Korea"},
      {"jp1", "Japan"},
      {"ru", "Russia"},
      {"tr1", "Türkiye"},
      {"vn2", "Vietnam"},
      {"sg2", "Singapore"},
      {"tw2", "Taiwan"},
      {"th2", "Thailand"},
      {"ph2", "Philippines"},
  }};
  // The match is exact and case-sensitive, so "kr" gives "Korea" while "KR" comes back as it is.
  for (const auto& [region, name] : kRegions) {
    if (region == code) return std::string(name);
  }
  return std::string(code);
}

void clear_owner_data(model::AppModel& model, std::uint64_t now_ms) {
  model.feedback = model::FeedbackState{};
  model.discovery = LoadState<model::Discovery>::loading(std::string(kCheckingGames));
  model.workouts = LoadState<model::WorkoutHistory>::unavailable(std::string(kSignInForWorkouts));
  model.account.email.reset();
  // The week is computed from the model, so it must be rebuilt after the workouts are reset, or it
  // would still carry the old account's minutes.
  model.week = calendar::week(model, now_ms);
  // Standings are public and their rows stay; only the marks that tie them to the account go.
  if (auto* board = model.leaderboard.value()) {
    board->rank_message.reset();
    for (auto& entry : board->entries) entry.is_you = false;
  }
}

bool invalidate_private_projection(model::AppModel& model, std::atomic<std::uint64_t>& generation,
                                   std::string_view notice, std::uint64_t now_ms) {
  // A full copy, compared at the end, so the result reflects actual differences: a repeated call
  // with the same notice and time can return false.
  const model::AppModel before = model;
  // Advances even when the model ends up unchanged, so the return value says nothing about the
  // generation.
  generation.fetch_add(1);
  clear_owner_data(model, now_ms);
  model.account.user.reset();
  model.account.busy = true;
  model.account.notice = std::string(notice);
  return model != before;
}

void clear_tracking_control_notice(model::AppModel& model) {
  if (!model.notice) return;
  std::string& notice = *model.notice;
  // The line stands either alone, starting with the prefix, or after other text behind the
  // separator. In "Storage full.\n\nTracking control: Old." the separator is found at 13, and
  // cutting there leaves "Storage full.".
  if (notice.starts_with(kTrackingControlPrefix)) {
    model.notice.reset();
  } else if (const auto at = notice.find(kTrackingControlSeparator); at != std::string::npos) {
    notice.resize(at);
  }
}

void set_tracking_control_notice(model::AppModel& model, std::string_view message) {
  // Clearing first keeps a single tracking-control line: an old one is replaced, not stacked. What
  // is left afterwards, if anything, is other text to append to.
  clear_tracking_control_notice(model);
  if (model.notice) {
    *model.notice += kTrackingControlSeparator;
    *model.notice += message;
  } else {
    model.notice = std::string(kTrackingControlPrefix) + std::string(message);
  }
}

}  // namespace corvane::host
