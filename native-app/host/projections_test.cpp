/*
 * Checks the projections by building small inputs, running one function and comparing the
 * resulting model fields or whole values. Three helpers supply the recurring inputs: a snapshot
 * with a running session, a recognised app and a standings entry. Expected texts are mostly
 * written out as literals, so a reworded constant in the header fails here too. Inputs are usually
 * passed as copies, which lets a test project the same value again or compare against it
 * afterwards.
 */
#include "native-app/host/projections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native-core/recognition/pass/classification.hpp"
#include "native-core/services/tracking.hpp"
#include "tests/support/scoped_tz.hpp"

namespace corvane::host {
namespace {

using model::AppIdentity;
using model::AutomaticKind;
using model::LoadState;
using test::local_ms;
using test::ScopedTz;

TEST(Projections, InitialModelOnlineAndOffline) {
  // Online, the account and the notice must stay at their defaults; the offline half below expects
  // both to be filled.
  const model::AppModel online = initial_model(true);
  EXPECT_EQ(*online.sessions.text(), "Loading local playtime…");
  EXPECT_TRUE(online.sessions.is(model::LoadKind::Loading));
  EXPECT_EQ(*online.workouts.text(), "Sign in to view validated workouts.");
  EXPECT_EQ(*online.leaderboard.text(), "Open standings to load the public leaderboard.");
  EXPECT_EQ(*online.discovery.text(), "Checking recognized games…");
  EXPECT_EQ(online.connection, model::ConnectionStatus::Checking);
  EXPECT_EQ(online.connection_detail, "Checking production…");
  EXPECT_EQ(online.account, model::AccountModel{});
  EXPECT_FALSE(online.notice);
  EXPECT_EQ(online.preferences, model::Preferences{});
  EXPECT_TRUE(online.preferences.dark);

  const model::AppModel offline = initial_model(false);
  EXPECT_EQ(*offline.workouts.text(), "Validated workouts require online mode.");
  EXPECT_EQ(*offline.leaderboard.text(), "Standings are unavailable in offline preview mode.");
  EXPECT_EQ(offline.connection, model::ConnectionStatus::Offline);
  EXPECT_EQ(offline.connection_detail, "Offline preview · server access disabled");
  EXPECT_EQ(offline.account.status, model::AccountStatus::ServiceUnavailable);
  ASSERT_TRUE(offline.notice);
  // The offline text is plain ASCII, so its 90 bytes are also 90 characters. Any change of wording
  // has to update this number.
  EXPECT_EQ(offline.notice->size(), 90u);
  EXPECT_EQ(offline.account.notice, offline.notice);
}

// "identifying" passes through the fallback, not through a table row. The last three words show
// that matching neither folds case, nor trims blanks, nor accepts an empty status.
TEST(Projections, StatusWordsToKinds) {
  const std::pair<std::string_view, AutomaticKind> cases[] = {
      {"off", AutomaticKind::Off},
      {"waiting", AutomaticKind::Waiting},
      {"identifying", AutomaticKind::Identifying},
      {"identification_paused", AutomaticKind::IdentificationPaused},
      {"service_unavailable", AutomaticKind::ServiceUnavailable},
      {"game_not_identified", AutomaticKind::GameNotIdentified},
      {"sign_in_required", AutomaticKind::SignInRequired},
      {"tracking", AutomaticKind::Tracking},
      {"paused", AutomaticKind::Paused},
      {"storage_error", AutomaticKind::StorageError},
      {"Off", AutomaticKind::Identifying},
      {"tracking ", AutomaticKind::Identifying},
      {"", AutomaticKind::Identifying},
  };
  for (const auto& [word, kind] : cases) {
    EXPECT_EQ(automatic_kind(word), kind) << word;
  }
}

using services::ServicesSnapshot;

// Derives the precise duration and the whole seconds from one number, so they cannot disagree: 10
// 900 ms gives 10 s. Identity and start time are the same on each call, leaving elapsed time,
// observation instant and title as the only variables.
ServicesSnapshot tracking(std::uint64_t elapsed_ms, std::chrono::steady_clock::time_point at,
                          std::optional<std::string> title = std::nullopt) {
  session_core::ActiveSnapshot active;
  active.app_name = "game.exe";
  active.upload_id = "upload-1";
  active.title = std::move(title);
  active.elapsed = session_core::Duration::from_chrono(std::chrono::milliseconds(elapsed_ms));
  active.observed_at = at;
  active.started_at_ms = local_ms(2026, 3, 4, 9, 5);
  active.elapsed_secs = elapsed_ms / 1000;
  // Positional initialisers follow the member order of ServicesSnapshot, so a reordered or
  // inserted member means changing this line.
  return ServicesSnapshot{{},   active, std::nullopt, "Playing", services::Status::Tracking,
                          true, true};
}

TEST(Projections, ServicesSnapshotKeepsTheClockWithinOneSecond) {
  ScopedTz tz("Europe/Berlin");
  // A fixed point computed from the epoch of the clock, not the current time, so the clock bases
  // can be compared exactly.
  const auto base = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  model::AppModel model = initial_model(true);
  apply_services(model, tracking(10'200, base), true);
  ASSERT_TRUE(model.active_session && model.automatic);
  EXPECT_EQ(*model.automatic,
            (model::AutomaticStatus{"Playing", true, true, AutomaticKind::Tracking}));
  // Refers into the model, so it is read only until the next apply_services call, which assigns a
  // new session.
  const model::ActiveSession& session = *model.active_session;
  EXPECT_EQ(session.key, "game.exe");
  // No title was given, so the app name serves as both key and title.
  EXPECT_EQ(session.title, "game.exe");
  EXPECT_EQ(session.started_label, "2026-03-04 09:05");
  EXPECT_EQ(session.id, "upload-1");
  EXPECT_EQ(session.elapsed_secs, 10u);
  EXPECT_TRUE(session.automatic);
  EXPECT_EQ(session.clock, (model::SessionClock{std::chrono::milliseconds(10'200), base}));

  // Same whole second: the clock base stays and the model compares equal.
  const model::AppModel before = model;
  // The observation moves by 700 ms and so does the elapsed time. Had the base been replaced, the
  // clock would hold 10 900 ms and the whole-model comparison would fail.
  apply_services(model, tracking(10'900, base + std::chrono::milliseconds(700)), true);
  EXPECT_EQ(model, before);

  // The next second replaces the base.
  apply_services(model, tracking(11'100, base + std::chrono::milliseconds(900), "Game"), false);
  // The title arrives with this snapshot and replaces the app-name fallback.
  EXPECT_EQ(model.active_session->title, "Game");
  EXPECT_EQ(model.active_session->clock,
            (model::SessionClock{std::chrono::milliseconds(11'100),
                                 base + std::chrono::milliseconds(900)}));

  // Only the status is set, so there is no active session: the running one must vanish while the
  // automatic status is still updated.
  ServicesSnapshot idle{.status = services::Status::Paused};
  apply_services(model, idle, false);
  EXPECT_FALSE(model.active_session);
  EXPECT_EQ(model.automatic->kind, AutomaticKind::Paused);
}

TEST(Projections, SessionRecordFallbacks) {
  ScopedTz tz("Europe/Berlin");
  session_core::SessionRecord record;
  record.app_name = "game.exe";
  // The session crosses midnight: 23:10 to 00:40 is 90 minutes, the 5400 seconds set below. The
  // range must show both times and the date only the first day.
  record.started_at_ms = local_ms(2026, 3, 4, 23, 10);
  record.ended_at_ms = local_ms(2026, 3, 5, 0, 40);
  record.elapsed_secs = 5400;
  record.end_reason = session_core::EndReason::Interrupted;

  // Passed as a copy, because the projection moves strings out of its argument and `record` is
  // used again below.
  model::GameSession session = project_session(record);
  EXPECT_EQ(session.id, "game.exe:" + std::to_string(record.started_at_ms));
  EXPECT_EQ(session.title, "game.exe");
  EXPECT_EQ(session.time_range, "23:10–00:40");
  EXPECT_EQ(session.date, "2026-03-04");
  EXPECT_EQ(session.key, "game.exe");
  EXPECT_EQ(session.duration_secs, 5400u);
  // The model carries the reason as a bare number, so this pins the value of the Interrupted
  // enumerator. Reordering that enum would fail here.
  EXPECT_EQ(session.end_reason, 3);
  EXPECT_FALSE(session.artwork);

  // With an upload id and a title present, neither fallback may be used any more.
  record.upload_id = "u-1";
  record.title = "Real Title";
  session = project_session(record);
  EXPECT_EQ(session.id, "u-1");
  EXPECT_EQ(session.title, "Real Title");
}

// The start time is always 100 and the pid defaults to 1, so two calls with the same name yield
// equal identities unless a different pid is given, as a restarted process would have.
RecognitionProjectionInput app(std::string name, std::uint8_t category, std::string reason,
                               bool reviewable, std::uint32_t pid = 1) {
  return RecognitionProjectionInput{
      {std::move(name), 100, pid}, std::move(reason), std::nullopt, reviewable, category};
}

TEST(Projections, DiscoverySortsAppsIntoItsLists) {
  // Covers each branch of the sorting, with the groups interleaved so that list order can be told
  // from pass order. "unknown-a" comes first in the pass, yet has to follow "excluded" in the
  // result. Category 9 lies beyond the known codes and must count as unknown.
  std::vector<RecognitionProjectionInput> apps = {
      app("unknown-a", 4, "pending", true),
      app("game", 0, "your confirmation", false),
      app("excluded-hidden", 3, "your exclusion", false),
      app("launcher", 1, "local cache", true),
      app("excluded", 3, "your exclusion", true),
      app("host-hidden", 2, "local cache", false),
      app("other", 3, "local cache", true),
      app("game-2", 0, "catalog", true),
      app("unknown-b", 9, "pending", true),
  };
  // Index 1 is "game"; the helper leaves evidence empty for all the others.
  apps[1].evidence = "Steam";
  const model::Discovery discovery = project_discovery(apps, "Sign in to classify.");

  ASSERT_EQ(discovery.games.size(), 2u);
  // This game is not reviewable and is listed all the same, which would drop a non-game. Its
  // reason makes it confirmed, while "catalog" leaves the second game unconfirmed.
  EXPECT_EQ(discovery.games[0],
            (model::DiscoveredGame{{"game", 100, 1}, "game", "Steam", std::nullopt, true, false}));
  EXPECT_FALSE(discovery.games[1].confirmed);
  EXPECT_TRUE(discovery.games[1].reviewable);
  // Reduces a list to name and kind, so that order, membership and kind are checked in one
  // comparison.
  const auto names = [](const std::vector<model::ReviewableApp>& list) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& a : list) out.emplace_back(a.name, a.kind);
    return out;
  };
  // Excluded apps come first with kind 2, then the unknown ones in pass order with kind 3.
  // "excluded-hidden" is not reviewable and must be absent.
  EXPECT_EQ(names(discovery.reviewable), (std::vector<std::pair<std::string, int>>{
                                             {"excluded", 2}, {"unknown-a", 3}, {"unknown-b", 3}}));
  // The launcher and the plain other app land here. "host-hidden" has a category that belongs in
  // this list but is not reviewable, so it is dropped.
  EXPECT_EQ(names(discovery.non_games),
            (std::vector<std::pair<std::string, int>>{{"launcher", 3}, {"other", 3}}));
  EXPECT_EQ(discovery.notice, "Sign in to classify.");
  EXPECT_FALSE(discovery.pending || discovery.error);
}

TEST(Projections, DiscoveryFromARecognitionPass) {
  classification::Discovery pass;
  pass.notice = "Sign in to classify uncached apps. Local game recognition continues.";
  classification::AppClassification game;
  game.process = {"game.exe", 100, 7};
  game.reason = "your confirmation";
  game.evidence = "Steam";
  game.category = classification::Category::Game;
  classification::AppClassification excluded;
  excluded.process = {"tool.exe", 200, 8};
  excluded.reason = "your exclusion";
  excluded.reviewable = true;
  // Kind 2 below is reached only if Category::Other casts to 3, so this also ties the enum's
  // numbering to the constants in projections.cpp. Category::Game is tied to 0 in the same way.
  excluded.category = classification::Category::Other;
  pass.apps = {game, excluded};

  // The argument is a copy, so `pass` keeps its notice for the comparison at the end.
  const model::Discovery shown = project_discovery(pass);
  ASSERT_EQ(shown.games.size(), 1u);
  EXPECT_EQ(shown.games[0],
            (model::DiscoveredGame{
                {"game.exe", 100, 7}, "game.exe", "Steam", std::nullopt, true, false}));
  ASSERT_EQ(shown.reviewable.size(), 1u);
  // Name, start time and pid must each reach the matching identity field; the distinct numbers 200
  // and 8 would reveal a swap.
  EXPECT_EQ(shown.reviewable[0].identity, (AppIdentity{"tool.exe", 200, 8}));
  EXPECT_EQ(shown.reviewable[0].kind, 2);
  EXPECT_EQ(shown.notice, pass.notice);
}

// The pending identity and the error follow different rules: the first is carried over from any
// loaded discovery, the second only while a listed entry has the same identity.
TEST(Projections, PendingCorrectionAcrossPasses) {
  const AppIdentity game{"game", 100, 1};
  model::Discovery current;
  current.pending = game;
  current.error = model::RecognitionError{game, "Local correction limit reached."};
  const auto ready = LoadState<model::Discovery>::ready(current);

  // Still listed: both carried over.
  model::Discovery fresh = project_discovery({app("game", 0, "catalog", true)}, std::nullopt);
  model::Discovery kept = discovery_with_pending(ready, fresh);
  EXPECT_EQ(kept.pending, game);
  EXPECT_EQ(kept.error, current.error);
  // Listed among the reviewable apps counts too.
  kept = discovery_with_pending(ready, project_discovery({app("game", 4, "x", true)}, {}));
  EXPECT_EQ(kept.error, current.error);

  // Restarted (new pid): the error goes, the pending identity stays.
  fresh = project_discovery({app("game", 0, "catalog", true, 2)}, std::nullopt);
  kept = discovery_with_pending(ready, fresh);
  EXPECT_EQ(kept.pending, game);
  EXPECT_FALSE(kept.error);

  // Nothing loaded yet: the fresh pass as it is.
  EXPECT_EQ(discovery_with_pending(LoadState<model::Discovery>::loading("x"), fresh), fresh);
}

TEST(Projections, StaleRecognitionIsRefused) {
  const AppIdentity game{"game", 100, 1};
  // Differs from `game` in the pid alone, which is enough to make it another app.
  const AppIdentity restarted{"game", 100, 2};
  model::AppModel model = initial_model(true);
  model::Discovery discovery;
  discovery.pending = game;
  model.discovery = LoadState<model::Discovery>::ready(discovery);

  // Two calls that must do nothing: equal generations mean no account change, and a changed
  // generation with another identity concerns a correction that is not pending.
  reject_stale_recognition(model, 4, 4, game);  // no account change
  reject_stale_recognition(model, 4, 5, restarted);
  EXPECT_EQ(model.discovery.value()->pending, game);
  EXPECT_FALSE(model.discovery.value()->error);

  // Now both conditions hold, so the pending mark gives way to an error carrying the same
  // identity.
  reject_stale_recognition(model, 4, 5, game);
  EXPECT_FALSE(model.discovery.value()->pending);
  EXPECT_EQ(model.discovery.value()->error,
            (model::RecognitionError{
                game, "Account changed. Review the app again before saving this correction."}));
}

TEST(Projections, CachedPresentationsFillTitlesAndArtwork) {
  const model::SharedText art("data:image/png;base64,AAAA");
  // One entry has artwork and one has only a title, since a cached entry without artwork has to
  // clear what was shown before.
  const PresentationCache cache = {{"game.exe", {"The Game", art}},
                                   {"other.exe", {"Other", std::nullopt}}};
  model::AppModel model = initial_model(true);
  model.active_session = model::ActiveSession{.key = "game.exe", .title = "game.exe"};
  // Four cases: a fallback title to replace, a real title to keep, stale artwork to clear, and a
  // key the cache does not know.
  model.sessions = LoadState<std::vector<model::GameSession>>::ready({
      {.title = "game.exe", .key = "game.exe"},
      {.title = "Named", .key = "game.exe"},
      {.title = "other.exe", .key = "other.exe", .artwork = art},
      {.title = "unknown.exe", .key = "unknown.exe", .artwork = art},
  });
  model::Discovery discovery;
  discovery.games.push_back({.identity = {"game.exe", 1, 1}, .name = "game.exe"});
  discovery.reviewable.push_back({.identity = {"other.exe", 1, 1}, .name = "other.exe"});
  discovery.non_games.push_back({.identity = {"game.exe", 1, 2}, .name = "game.exe"});
  model.discovery = LoadState<model::Discovery>::ready(discovery);

  apply_cached_presentations(model, cache);
  EXPECT_EQ(model.active_session->artwork, art);
  // The running session takes only artwork from the cache; its title stays even though it equals
  // the key.
  EXPECT_EQ(model.active_session->title, "game.exe");
  const auto& sessions = *model.sessions.value();
  EXPECT_EQ(sessions[0].title, "The Game");
  EXPECT_EQ(sessions[0].artwork, art);
  // This title differs from the key, so it is not the fallback and survives although the key is
  // cached.
  EXPECT_EQ(sessions[1].title, "Named");
  EXPECT_EQ(sessions[2].title, "Other");
  // The session came with artwork, but the cached entry has none, and the entry wins.
  EXPECT_FALSE(sessions[2].artwork);
  EXPECT_EQ(sessions[3].artwork, art);  // not cached: left alone
  const auto& shown = *model.discovery.value();
  EXPECT_EQ(shown.games[0].name, "The Game");
  EXPECT_EQ(shown.games[0].artwork, art);
  // All three discovery lists get cached titles. Here no check for a fallback title applies,
  // unlike with the sessions.
  EXPECT_EQ(shown.reviewable[0].name, "Other");
  EXPECT_EQ(shown.non_games[0].name, "The Game");
}

// Leaves the tag line and the division unset, so a row made from it shows the bare name and the
// bare tier unless a test fills them in.
leaderboard::Entry entry(std::uint32_t rank, std::string puuid, double steps) {
  leaderboard::Entry e;
  e.rank = rank;
  e.puuid = std::move(puuid);
  e.game_name = "Player";
  e.region = "euw1";
  e.total_steps = steps;
  e.tft_tier = "GOLD";
  return e;
}

TEST(Projections, LeaderboardRows) {
  leaderboard::Board board;
  board.month = "2026-03";
  board.last_updated = "2026-03-04T09:05:00Z";
  board.total_count = 1234;
  // The step counts probe the rounding and its limits. The id "me" appears at ranks 2 and 4 to
  // show what happens when more than one row matches.
  board.entries = {entry(1, "a", 2.5), entry(2, "me", -3), entry(3, "c", 1e30),
                   entry(4, "me", std::nan("")), entry(5, "e", 2.4999)};
  board.entries[0].tag_line = "EUW";
  board.entries[0].tft_division = "II";
  board.entries[0].region = "EUW1";
  board.entries[0].workout_streak = 6;

  const model::Leaderboard shown = project_leaderboard(board, 1, std::string("me"));
  EXPECT_EQ(shown.month_label, "2026-03 (UTC)");
  EXPECT_EQ(shown.updated_label, "Updated 2026-03-04T09:05:00Z");
  EXPECT_EQ(shown.total_count, 1234u);
  EXPECT_EQ(shown.metric, 1);
  // Both "me" rows are marked as the user's, but the message is written once, by the first of
  // them.
  EXPECT_EQ(shown.rank_message, "Your current rank is #2.");
  const auto& top = shown.entries[0];
  EXPECT_EQ(top.name, "Player #EUW");
  EXPECT_EQ(top.rank_label, "GOLD II");
  EXPECT_EQ(top.region, "EUW1");  // codes are lower case
  EXPECT_EQ(top.workout_streak, 6u);
  EXPECT_EQ(shown.entries[1].name, "Player");
  EXPECT_EQ(shown.entries[1].rank_label, "GOLD");
  EXPECT_EQ(shown.entries[1].region, "Europe West");
  // In row order: 2.5 rounds up to 3, -3 becomes 0, 1e30 is capped at the maximum, NaN becomes 0
  // and 2.4999 rounds down to 2.
  const std::uint64_t steps[] = {3, 0, std::numeric_limits<std::uint64_t>::max(), 0, 2};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(shown.entries[i].steps, steps[i]) << i;
  EXPECT_TRUE(shown.entries[1].is_you && shown.entries[3].is_you);
  EXPECT_FALSE(shown.entries[0].is_you);

  // Without an account id, or with one that differs only in case, no row matches and so no rank
  // message appears.
  EXPECT_FALSE(project_leaderboard(board, 0, std::nullopt).rank_message);
  EXPECT_FALSE(project_leaderboard(board, 0, std::string("ME")).rank_message);
}

TEST(Projections, RegionLabels) {
  // The last three codes are not in the table, including "KR", whose lower-case form is. They must
  // come back unchanged, the empty one as an empty string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"na1", "North America"}, {"eun1", "Europe Nordic & East"},
      {"tr1", "Türkiye"},       {"kr", "Korea"},
      {"ph2", "Philippines"},   {"KR", "KR"},
      {"me1", "me1"},           {"", ""}};
  for (const auto& [code, name] : cases) EXPECT_EQ(region_label(code), name) << code;
}

TEST(Projections, OwnerDataIsClearedButPublicStandingsStay) {
  ScopedTz tz("UTC");
  model::AppModel model = initial_model(true);
  // Fills each part that is expected to be cleared, so that a forgotten reset shows up as a
  // leftover value.
  model.feedback = model::FeedbackState{model::FeedbackPhase::Sent{}, 9};
  model.account.email = "me@example.com";
  model.account.user = model::AccountUser{"user", "Me", "me@example.com", true};
  model.workouts = LoadState<model::WorkoutHistory>::ready({});
  model.discovery = LoadState<model::Discovery>::ready({});
  model::Leaderboard board;
  // One row is marked as the user's and one is not; both must survive, with only the mark and the
  // rank message removed.
  board.entries = {{.puuid = "me", .rank = 2, .is_you = true}, {.puuid = "x", .rank = 3}};
  board.rank_message = "Your current rank is #2.";
  model.leaderboard = LoadState<model::Leaderboard>::ready(board);

  std::atomic<std::uint64_t> generation{7};
  EXPECT_TRUE(
      invalidate_private_projection(model, generation, kSigningOut, local_ms(2026, 1, 14, 12, 0)));
  EXPECT_EQ(generation.load(), 8u);
  EXPECT_EQ(model.feedback, model::FeedbackState{});
  EXPECT_EQ(*model.discovery.text(), "Checking recognized games…");
  EXPECT_EQ(*model.workouts.text(), "Sign in to view validated workouts.");
  // The e-mail is removed by clear_owner_data and the user by invalidate_private_projection
  // itself, so this line covers both steps.
  EXPECT_FALSE(model.account.email || model.account.user);
  EXPECT_TRUE(model.account.busy);
  EXPECT_EQ(model.account.notice, "Signing out…");
  // The starting model's week is never filled by this test, so the seven days come from the
  // rebuild inside the call.
  ASSERT_EQ(model.week.size(), 7u);
  EXPECT_FALSE(model.week[6].workout_minutes);
  const auto& shown = *model.leaderboard.value();
  EXPECT_EQ(shown.entries.size(), 2u);
  EXPECT_FALSE(shown.entries[0].is_you);
  EXPECT_FALSE(shown.rank_message);

  // A second time nothing changes, but the generation still moves on.
  EXPECT_FALSE(
      invalidate_private_projection(model, generation, kSigningOut, local_ms(2026, 1, 14, 12, 0)));
  // The generation went 7, 8, 9 although the second call reported no change. The same notice and
  // the same time are what make that second model equal.
  EXPECT_EQ(generation.load(), 9u);
}

TEST(Projections, TrackingControlNotice) {
  // One row per situation: the notice before, the message to set, or none to clear it, and the
  // notice expected after.
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> message;  // none: clear
    std::optional<std::string> after;
  };
  // Covers no notice, foreign text alone, a tracking line alone, and both together. Replacing must
  // not stack a second line, and clearing must leave foreign text without a trailing separator, or
  // no notice at all when nothing else was there.
  const Case cases[] = {
      {std::nullopt, "Stopped.", "Tracking control: Stopped."},
      {"Storage full.", "Stopped.", "Storage full.\n\nTracking control: Stopped."},
      {"Tracking control: Old.", "New.", "Tracking control: New."},
      {"Storage full.\n\nTracking control: Old.", "New.",
       "Storage full.\n\nTracking control: New."},
      {"Storage full.\n\nTracking control: Old.", std::nullopt, "Storage full."},
      {"Tracking control: Old.", std::nullopt, std::nullopt},
      {"Storage full.", std::nullopt, "Storage full."},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh model for each row, so no notice carries over from the row before.
    model::AppModel model;
    model.notice = c.before;
    if (c.message) {
      set_tracking_control_notice(model, *c.message);
    } else {
      clear_tracking_control_notice(model);
    }
    EXPECT_EQ(model.notice, c.after) << c.before.value_or("(none)");
  }
}

}  // namespace
}  // namespace corvane::host
