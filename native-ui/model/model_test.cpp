/*
 * Pins down value equality for the app model and its parts: models built separately are equal when
 * their contents match, and changing a single field makes them differ. Other tests fix the
 * accessors and numbering of LoadState, the sort order of ArtworkKey and the starting state of
 * FeedbackState. The tests build small values directly and share no state, so they can run in
 * whatever order the runner picks.
 */
#include "native-ui/model/model.hpp"

#include <gtest/gtest.h>

namespace corvane::model {
namespace {

// Builds a new block from the bytes given. The tests compare the bytes without decoding them, so
// they need not form a real image.
SharedBytes png(std::initializer_list<std::uint8_t> bytes) {
  return SharedBytes(bytes);
}

TEST(AppModel, ArtworkBytesCompareByBlockOrContent) {
  AppModel a;
  a.artwork.emplace(ArtworkKey::rank_crest("GOLD"), png({1, 2, 3}));
  AppModel shared = a;  // copies share the block
  // The copy holds the same block, so equality on the next line could be settled without reading
  // the bytes.
  EXPECT_TRUE(shared.artwork.begin()->second.same_block(a.artwork.begin()->second));
  EXPECT_EQ(shared, a);

  AppModel same_bytes;
  same_bytes.artwork.emplace(ArtworkKey::rank_crest("GOLD"), png({1, 2, 3}));
  // These bytes were built separately, so the equality below has to come from comparing contents.
  EXPECT_FALSE(same_bytes.artwork.begin()->second.same_block(a.artwork.begin()->second));
  EXPECT_EQ(same_bytes, a);

  // The key matches and the last byte differs, 4 against 3, which must be enough to make the
  // models unequal.
  AppModel other_bytes;
  other_bytes.artwork.emplace(ArtworkKey::rank_crest("GOLD"), png({1, 2, 4}));
  EXPECT_NE(other_bytes, a);
}

TEST(AppModel, SharedTextArtworkComparesByContent) {
  GameSession a{.id = "s", .artwork = SharedText("data:image/png;base64,AAAA")};
  GameSession b = a;
  // A separately built SharedText replaces the copied one, so the equality below rests on the
  // characters and not on the copy made above.
  b.artwork = SharedText("data:image/png;base64,AAAA");
  EXPECT_EQ(a, b);
  b.artwork = SharedText("data:image/png;base64,AAAB");
  EXPECT_NE(a, b);
  // An absent artwork must differ from a present one, not just from one with other text.
  b.artwork.reset();
  EXPECT_NE(a, b);
}

TEST(AppModel, LoadStateVariantsWithTheSameTextDiffer) {
  using Sessions = LoadState<std::vector<GameSession>>;
  // The texts are identical here, so the kind alone has to make the difference.
  EXPECT_NE(Sessions::loading("x"), Sessions::unavailable("x"));
  EXPECT_NE(Sessions::empty("x"), Sessions::failed("x"));
  EXPECT_EQ(Sessions::failed("x"), Sessions::failed("x"));
  EXPECT_NE(Sessions::failed("x"), Sessions::failed("y"));
  EXPECT_EQ(Sessions::ready({}), Sessions::ready({}));
  EXPECT_NE(Sessions::ready({GameSession{.id = "a"}}), Sessions::ready({GameSession{.id = "b"}}));
}

TEST(AppModel, LoadStateAccessors) {
  auto ready = LoadState<bool>::ready(true);
  EXPECT_EQ(ready.kind(), LoadKind::Ready);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and a null one would
  // crash the test program.
  ASSERT_NE(ready.value(), nullptr);
  EXPECT_TRUE(*ready.value());
  EXPECT_EQ(ready.text(), nullptr);
  EXPECT_TRUE(ready.settled());

  auto failed = LoadState<bool>::failed("Storage failed.");
  EXPECT_EQ(failed.value(), nullptr);
  ASSERT_NE(failed.text(), nullptr);
  EXPECT_EQ(*failed.text(), "Storage failed.");
  // A failed load does not count as settled, while ready and empty ones do.
  EXPECT_FALSE(failed.settled());
  EXPECT_TRUE(LoadState<bool>::empty("").settled());
  EXPECT_FALSE(LoadState<bool>::loading("").settled());

  // Kinds follow variant order.
  EXPECT_EQ(static_cast<int>(LoadState<bool>::unavailable("").kind()), 0);
  // The casts pin the underlying numbers, so reordering the variants fails here even where code
  // that uses the names still compiles.
  EXPECT_EQ(static_cast<int>(LoadState<bool>::loading("").kind()), 1);
  EXPECT_EQ(static_cast<int>(LoadState<bool>::empty("").kind()), 3);
  EXPECT_EQ(static_cast<int>(failed.kind()), 4);
}

TEST(AppModel, EveryNestedFieldTakesPartInEquality) {
  const AppModel base;
  // Lambdas without captures convert to plain function pointers, so one table can hold them. Some
  // entries assign an empty or zero value, which must still differ from the default model. A field
  // added to the model is covered only once it has an entry here.
  const std::vector<void (*)(AppModel&)> edits = {
      [](AppModel& m) { m.automatic = AutomaticStatus{}; },
      [](AppModel& m) { m.active_session = ActiveSession{}; },
      [](AppModel& m) { m.sessions = LoadState<std::vector<GameSession>>::loading(""); },
      [](AppModel& m) { m.week.push_back({}); },
      [](AppModel& m) { m.workouts = LoadState<WorkoutHistory>::ready({}); },
      [](AppModel& m) { m.leaderboard = LoadState<Leaderboard>::failed(""); },
      [](AppModel& m) { m.account.riot_enabled = true; },
      [](AppModel& m) { m.preferences.theme_revision = 1; },
      [](AppModel& m) { m.connection = ConnectionStatus::Connected; },
      [](AppModel& m) { m.connection_detail = "Production connected"; },
      [](AppModel& m) { m.heart_rate.bpm = 70; },
      [](AppModel& m) { m.walking_pad.steps = 0; },
      [](AppModel& m) { m.feedback.phase = FeedbackPhase::Failed{"x"}; },
      [](AppModel& m) {
        m.update_download = std::pair<std::string, std::uint8_t>{"1.2.0", 5};
      },
      [](AppModel& m) { m.notice = ""; },
      [](AppModel& m) { m.discovery = LoadState<Discovery>::ready({}); },
      [](AppModel& m) {
        // Both key parts are absent and the bytes are empty, yet the map now has one entry more
        // than the base, so the models must differ.
        m.artwork.emplace(ArtworkKey::companion(std::nullopt, std::nullopt), SharedBytes());
      },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // A fresh copy for each edit, since edits piling up in one model would hide a field that
    // equality ignores.
    AppModel edited = base;
    edits[i](edited);
    // The index counts from 0 in the order of the table above and tells which field was missed.
    EXPECT_NE(edited, base) << "edit " << i;
  }
}

TEST(AppModel, AutomaticDetailAppearingMakesTheModelUnequal) {
  AppModel a;
  a.automatic = AutomaticStatus{.kind = AutomaticKind::Tracking};
  AppModel b = a;
  // The status is present in both models with the same kind, so only the nested detail can tell
  // them apart.
  b.automatic->detail = "Recognized from its code signature.";
  EXPECT_NE(a, b);
}

TEST(AppModel, AppIdentityNeedsAllThreeParts) {
  const AppIdentity a{"Game", 100, 42};
  // The unequal cases below change one part at a time, so none of the three can drop out of the
  // comparison unnoticed.
  EXPECT_EQ(a, (AppIdentity{"Game", 100, 42}));
  EXPECT_NE(a, (AppIdentity{"Game", 101, 42}));
  EXPECT_NE(a, (AppIdentity{"Game", 100, 43}));
  EXPECT_NE(a, (AppIdentity{"Other", 100, 42}));
}

TEST(AppModel, RealsCompareNumerically) {
  Workout a{.duration_minutes = 30.0};
  Workout b{.duration_minutes = 30.0000001};
  // Equality has no tolerance. A float could not tell these two apart, since its steps near 30 are
  // about 0.000002.
  EXPECT_NE(a, b);
  b.duration_minutes = 30;
  EXPECT_EQ(a, b);
  LeaderboardEntry x{.validated_minutes = -0.0};
  LeaderboardEntry y{.validated_minutes = 0.0};
  // Negative and positive zero differ in their bits but compare equal as numbers, so a bytewise
  // comparison would fail here.
  EXPECT_EQ(x, y);
}

TEST(ArtworkKey, OrdersRankCrestsFirstThenFieldsAbsentBeforePresent) {
  // Each value is a label for its entry, and the entries go in out of order so that the sequence
  // read back comes from the key comparison.
  std::map<ArtworkKey, int> map;
  map.emplace(ArtworkKey::companion("b", std::nullopt), 5);
  map.emplace(ArtworkKey::companion("a", "z"), 4);
  map.emplace(ArtworkKey::companion("a", std::nullopt), 3);
  map.emplace(ArtworkKey::companion(std::nullopt, "x"), 2);
  map.emplace(ArtworkKey::rank_crest("IRONS"), 1);
  map.emplace(ArtworkKey::rank_crest("IRON"), 0);
  map.emplace(ArtworkKey::rank_crest("\xC3\x89"), 6);  // bytes above ASCII sort last
  std::vector<int> order;
  for (const auto& [key, value] : map) order.push_back(value);
  // IRON precedes IRONS as its prefix, and the byte C3 follows ASCII letters only when bytes
  // compare as unsigned. Among companions, an absent first part precedes "a", and within "a" an
  // absent second part precedes "z".
  EXPECT_EQ(order, (std::vector<int>{0, 1, 6, 2, 3, 4, 5}));
}

TEST(FeedbackPhase, StartsIdleAndCarriesTheFailureReason) {
  FeedbackState state;
  EXPECT_TRUE(state.phase.is_idle());
  EXPECT_EQ(state.request_id, 0u);
  state.phase = FeedbackPhase::Failed{"Sign in before sending a report."};
  ASSERT_NE(state.phase.failure(), nullptr);
  EXPECT_EQ(*state.phase.failure(), "Sign in before sending a report.");
  // Neither phase carries a text, so the phase itself must take part in the comparison.
  EXPECT_NE(FeedbackPhase(FeedbackPhase::Sending{}), FeedbackPhase(FeedbackPhase::Sent{}));
}

}  // namespace
}  // namespace corvane::model
