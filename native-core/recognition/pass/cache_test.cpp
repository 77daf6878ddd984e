/*
 * Checks the classification cache from its stored decisions up to the plan of a recognition pass.
 * The first tests drive the cache directly: eviction, corrections that survive a reopen, and the
 * cooldowns left by replies. The scheduler and the final classification are then tested on their
 * own, without a cache. The plan tests put them together through a helper that keeps one cache
 * across passes, because turns, hourly repeats and pauses show only from one pass to the next.
 * Time is passed in as a number, so an hour goes by without waiting.
 */
#include "native-core/recognition/pass/cache.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace corvane::classification {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

// Only identity, expiry and category vary, as the tests turn on these. The other fields are fixed
// filler.
Decision decision(const std::string& identity, std::uint64_t expires, Category c = Category::Game) {
  return Decision{1, identity, c, 0.9, expires, "inference", 10};
}

// Zero padding to 64 characters makes text order match number order: `id(5)` sorts before
// `id(10)`, while plain "5" would sort after "10". `n` must not be negative, or the sign would
// land among the digits.
std::string id(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

// `dir` must be declared before `cache`: members are built in order and destroyed in reverse, so
// the directory exists before the cache takes its path and outlives it.
struct Fixture {
  test::TempDir dir;
  Cache cache{dir / "recognition.sqlite", recognition_pauses::Pauses::load(std::nullopt)};
};

TEST(DecisionCache, EvictsOnlyForANewIdentity) {
  Fixture f;
  ASSERT_TRUE(f.cache.ensure_loaded());
  // Fills the cache exactly to its bound. Expiries run from `kNow + 1000` to `kNow + 1511`, which
  // makes `id(0)` the first to expire.
  for (int i = 0; i < 512; ++i) f.cache.insert(id(i), decision(id(i), kNow + 1000 + i));
  // Replacing a stored decision keeps all 512.
  f.cache.insert(id(5), decision(id(5), kNow + 5000));
  EXPECT_EQ(f.cache.saved.decisions.size(), 512u);
  EXPECT_TRUE(f.cache.saved.decisions.contains(id(0)));
  // A new one evicts the earliest to expire.
  f.cache.insert(id(999), decision(id(999), kNow + 9000));
  EXPECT_EQ(f.cache.saved.decisions.size(), 512u);
  // `id(0)`, at `kNow + 1000`, had the earliest expiry and makes room for `id(999)`.
  EXPECT_FALSE(f.cache.saved.decisions.contains(id(0)));
  EXPECT_TRUE(f.cache.saved.decisions.contains(id(5)));
}

TEST(DecisionCache, CorrectionsAreBoundedAndPersisted) {
  Fixture f;
  ASSERT_TRUE(f.cache.ensure_loaded());
  // Writes the map directly to reach the limit of 512 without saving each entry through `correct`.
  for (int i = 0; i < 512; ++i) f.cache.saved.corrections[{"u", id(i)}] = Category::Game;
  // `id(600)` has no correction yet, so it would be the 513th and is refused.
  EXPECT_EQ(f.cache.correct("u", id(600), 0).error(), "Local correction limit reached.");
  // `id(3)` is already among the 512, so changing it from game to other passes at the limit.
  EXPECT_TRUE(f.cache.correct("u", id(3), 3));
  EXPECT_EQ(f.cache.correct("u", id(3), 7).error(), "Choose game, not a game, or undo.");
  // Undoing a correction that was never made succeeds, even with the map full.
  EXPECT_TRUE(f.cache.correct("u", id(700), 255));
  // A second cache on the same database must see the change. The test never calls `persist`, so
  // `correct` has to save by itself.
  Cache again{f.dir / "recognition.sqlite", recognition_pauses::Pauses::load(std::nullopt)};
  ASSERT_TRUE(again.ensure_loaded());
  EXPECT_EQ(again.saved.corrections.at({"u", id(3)}), Category::Other);
}

TEST(DecisionCache, RetriesBecomeCooldowns) {
  struct Case {
    RetryReason reason;
    std::uint64_t retry_in;
    std::uint64_t cooldown;
    bool stored;
  };
  // A provider retry 7200 seconds ahead is cut to one hour, while 600 stays 600. An uncertain
  // reply is stored and leaves no cooldown despite its retry time. An identifying one waits its
  // 300 seconds and is not stored.
  const Case cases[] = {
      {RetryReason::ProviderUnavailable, 7200, 3600, false},
      {RetryReason::ProviderUnavailable, 600, 600, false},
      {RetryReason::Uncertain, 600, 0, true},
      {RetryReason::Identifying, 300, 300, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's decision or cooldown, which share the key
    // `id(1)`, out of the next.
    Fixture f;
    Reply reply{decision(id(1), kNow + 100),
                Retry{c.reason, RetryScope::Identity, kNow + c.retry_in}};
    auto answer = f.cache.record(id(1), std::nullopt, reply, false, kNow);
    EXPECT_EQ(answer.first, Category::Game);
    EXPECT_EQ(f.cache.saved.decisions.contains(id(1)), c.stored);
    auto cd = f.cache.cooldowns.find(failure_key(std::nullopt, id(1)));
    // No entry counts as 0, so the uncertain case can sit in the same table as the others.
    EXPECT_EQ(cd == f.cache.cooldowns.end() ? 0 : cd->second.until - kNow, c.cooldown);
  }
  Fixture f;
  auto offline =
      f.cache.record(id(2), std::nullopt, std::unexpected(std::string("down")), true, kNow);
  EXPECT_EQ(offline, (Answer{Category::Unknown, "offline"}));
  EXPECT_TRUE(f.cache.offline);
  EXPECT_EQ(f.cache.notice, "down");
}

TEST(Scheduler, ForegroundFirstThenTurns) {
  Scheduler s;
  std::set<std::string> all{"a", "b", "c", "d", "e"};
  EXPECT_EQ(s.observe(std::nullopt, all), all);
  // The priority c jumps ahead, then a, b and d fill the limit in queue order. Only e is left
  // waiting.
  EXPECT_EQ(s.select_limit(all, {"c"}, 4), (std::vector<std::string>{"c", "a", "b", "d"}));
  // e comes first because it was passed over, then c, the first of the four sent to the back.
  EXPECT_EQ(s.select_limit(all, {}, 2), (std::vector<std::string>{"e", "c"}));
  // Another account starts a fresh queue.
  EXPECT_EQ(s.observe(std::string("u"), {"b"}), (std::set<std::string>{"b"}));
  // Only b remains, so the five identities of the earlier account are gone from the queue.
  EXPECT_EQ(s.queue().size(), 1u);
}

TEST(Classified, LibraryEvidenceAndVetoes) {
  application_metadata::Metadata m;
  m.executable = "Game";
  m.bundle_id = "org.example.game";
  m.games_category = true;
  m.regular_application = true;
  std::string key = m.identity();
  launcher_libraries::Evidence strong{std::nullopt, std::nullopt,
                                      launcher_libraries::label::kCatalogExecutable, true, false};
  // The two pieces of evidence differ only in `launch_match`, so any difference between the
  // results below comes from it.
  auto weak = strong;
  weak.launch_match = false;
  std::map<std::string, Answer> pending{{key, {Category::Unknown, "pending"}}};
  auto game = classified({}, m, strong, pending);
  EXPECT_EQ(game.category, Category::Game);
  EXPECT_EQ(game.reason, "Game catalog executable");
  // Without a launch match the catalog label is kept as evidence and marks a possible game, but
  // the category stays Unknown.
  auto unknown = classified({}, m, weak, pending);
  EXPECT_EQ(unknown.category, Category::Unknown);
  EXPECT_EQ(unknown.evidence, "Game catalog executable");
  EXPECT_TRUE(unknown.possible_game);
  std::map<std::string, Answer> excluded{{key, {Category::Other, "your exclusion"}}};
  // The user's exclusion wins over the same strong evidence that settled the pending answer above.
  EXPECT_EQ(classified({}, m, strong, excluded).reason, "your exclusion");
  m.executable = "UnityCrashHandler64";
  // The identity is taken again instead of reusing `key`, since the executable has just changed
  // and the answer must be found under the current one.
  std::map<std::string, Answer> catalog{{m.identity(), {Category::Game, "catalog_match:steam:1"}}};
  // The catalog answer says game, yet the crash handler's name overrules it. With no library
  // evidence passed, the veto acts on the metadata alone.
  auto vetoed = classified({}, m, std::nullopt, catalog);
  EXPECT_EQ(vetoed.reason, "helper metadata veto");
  EXPECT_FALSE(vetoed.reviewable);
  EXPECT_FALSE(vetoed.possible_game);
}

// The recognition plan: the provisional answer of each observed application and the requests
// of this pass.
struct Planning {
  using Observed =
      std::vector<std::pair<session_core::ProcessIdentity, application_metadata::Metadata>>;

  // `enriched` decides whether there is a bundle id. Without one, the application cannot be
  // identified well enough to ask about.
  static application_metadata::Metadata app(const std::string& name, bool regular,
                                            bool enriched = true) {
    application_metadata::Metadata m;
    m.platform = "linux";
    m.executable = name;
    if (enriched) m.bundle_id = "org.example." + name;
    m.regular_application = regular;
    return m;
  }
  // The last field is the process id that `foreground` is matched against.
  static session_core::ProcessIdentity process(std::uint32_t pid) {
    return {"p" + std::to_string(pid), 1000, pid};
  }
  // Plans as a signed-in user with at most 4 requests. Repeated calls share the fixture's cache,
  // so queue, cooldowns and pauses carry over between passes.
  ScanPlan plan(const Observed& observed, std::optional<std::uint32_t> foreground,
                std::uint64_t now, const std::set<std::string>& launcher_ids = {}) {
    return f.cache.plan_limited(observed, std::string("u"), true, foreground, {}, launcher_ids, now,
                                4);
  }
  Fixture f;
};

TEST(RecognitionPlan, UnidentifiableAndBackgroundApplications) {
  Planning p;
  auto bare = Planning::app("tool", true, false);  // no bundle id and no local file
  auto background = Planning::app("helper", false);
  Planning::Observed observed{{Planning::process(10), bare}, {Planning::process(11), background}};
  auto plan = p.plan(observed, std::nullopt, kNow);
  EXPECT_EQ(plan.answers.at(bare.identity()), (Answer{Category::Unknown, "insufficient metadata"}));
  EXPECT_EQ(plan.answers.at(background.identity()), (Answer{Category::Unknown, "not identified"}));
  EXPECT_TRUE(plan.selected.empty());
  EXPECT_TRUE(p.f.cache.scheduler.queue().empty());
  // In the foreground the background process is asked about; the bare one never is.
  plan = p.plan(observed, 11, kNow);
  EXPECT_EQ(plan.answers.at(background.identity()), (Answer{Category::Unknown, "pending"}));
  EXPECT_EQ(plan.selected, std::vector<std::string>{background.identity()});
  // Being in the foreground does not make up for missing metadata.
  plan = p.plan(observed, 10, kNow);
  EXPECT_EQ(plan.answers.at(bare.identity()), (Answer{Category::Unknown, "insufficient metadata"}));
  // Counts only the bare identity, because the helper queued by the previous pass may still take a
  // turn.
  EXPECT_EQ(std::count(plan.selected.begin(), plan.selected.end(), bare.identity()), 0);
}

TEST(RecognitionPlan, CatalogueLaunchersKeepOnlyAValidDecision) {
  struct Case {
    const char* name;
    std::optional<Category> cached;
    Answer answer;
  };
  const Case cases[] = {
      {"no decision", std::nullopt, {Category::Launcher, "Game catalog launcher"}},
      {"a cached unknown", Category::Unknown, {Category::Launcher, "Game catalog launcher"}},
      {"a cached game", Category::Game, {Category::Game, "local cache"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Planning p;
    ASSERT_TRUE(p.f.cache.ensure_loaded());
    auto launcher = Planning::app("launcher", true);
    const std::string key = launcher.identity();
    // The expiry lies 1000 seconds after the planning time, so the decision is still valid. A
    // cached unknown then has the same result as no decision, while a cached game replaces the
    // launcher answer.
    if (c.cached) p.f.cache.insert(key, decision(key, kNow + 1000, *c.cached));
    auto plan = p.plan({{Planning::process(10), launcher}}, 10, kNow, {key});
    EXPECT_EQ(plan.answers.at(key), c.answer);
    // The launcher is in the foreground here, and still no request is made for it.
    EXPECT_TRUE(plan.selected.empty());
    EXPECT_TRUE(p.f.cache.scheduler.queue().empty());
  }
}

TEST(RecognitionPlan, ACachedUnknownForegroundGameIsAskedAgainOnceAnHour) {
  Planning p;
  ASSERT_TRUE(p.f.cache.ensure_loaded());
  auto game = Planning::app("game", true);
  const std::string key = game.identity();
  // The expiry of 30,000 seconds lies well past the last pass at 3600, so the repeats come from
  // the hourly rule and not from an expired decision.
  p.f.cache.insert(key, decision(key, kNow + 30'000, Category::Unknown));
  Planning::Observed observed{{Planning::process(10), game}};
  // The first pass asks and starts the hour. At 60 and 3599 seconds it is not yet over, and at
  // exactly 3600 the question is due again.
  const std::pair<std::uint64_t, bool> passes[] = {
      {kNow, true}, {kNow + 60, false}, {kNow + 3599, false}, {kNow + 3600, true}};
  for (const auto& [now, asked] : passes) {
    SCOPED_TRACE(now - kNow);
    auto plan = p.plan(observed, 10, now);
    // The cached unknown stays the answer even in the passes that ask again, so the display does
    // not fall back to "pending".
    EXPECT_EQ(plan.answers.at(key), (Answer{Category::Unknown, "local cache"}));
    EXPECT_EQ(plan.selected, asked ? std::vector<std::string>{key} : std::vector<std::string>{});
  }
}

TEST(RecognitionPlan, HintsSayBackgroundAndPausedLookups) {
  Planning p;
  ASSERT_TRUE(p.f.cache.ensure_loaded());
  auto front = Planning::app("front", true);
  auto back = Planning::app("back", true);
  Planning::Observed observed{{Planning::process(10), front}, {Planning::process(11), back}};
  auto plan = p.plan(observed, 10, kNow);
  // Both fit in the limit of 4, so this pass gives hints for a foreground and a background request
  // side by side.
  ASSERT_EQ(plan.selected.size(), 2u);
  EXPECT_EQ(plan.selected.front(), front.identity());
  EXPECT_EQ(plan.hints.at(front.identity()), (ClassificationHints{false, false}));
  EXPECT_EQ(plan.hints.at(back.identity()), (ClassificationHints{true, false}));
  // A pause of background requests makes them lookups only.
  p.f.cache.pauses.record(true, std::nullopt, true, kNow + 600, kNow);
  // One second later the pause, which runs to `kNow + 600`, is still in force.
  plan = p.plan(observed, 10, kNow + 1);
  // The pause covers background requests only, so the foreground hint is the same as before.
  EXPECT_EQ(plan.hints.at(front.identity()), (ClassificationHints{false, false}));
  EXPECT_EQ(plan.hints.at(back.identity()), (ClassificationHints{true, true}));
}

}  // namespace
}  // namespace corvane::classification
