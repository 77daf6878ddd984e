/*
 * Tests the word filter and the evidence rules of signed games with tables of cases. The evidence
 * test starts from metadata that qualifies and spoils one thing at a time.
 */
#include "native-core/recognition/metadata/signed_games.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/recognition_fixture.hpp"

namespace corvane::signed_games {
namespace {

using application_metadata::Metadata;
using launcher_libraries::Evidence;

TEST(SignedGames, ExcludedRoles) {
  // "Win Game" passes because "win" is too short to be looked at, and "Helperbot" because a role
  // must be the whole word. "ÜBER AGENT" checks that splitting and lowercasing cope with letters
  // outside ASCII.
  const std::pair<const char*, bool> cases[] = {
      {"Example Server", true}, {"Observer", false},       {"Wine64", true},
      {"Win Game", false},      {"GAME-LAUNCHER", true},   {"HOST", true},
      {"Hostess", false},       {"crashpad_helper", true},  // "_" separates words
      {"Helperbot", false},     {"Bootstrapper", true},    {"Star Quarry", false},
      {"ÜBER AGENT", true},     {"winery", true},
  };
  for (const auto& [text, excluded] : cases) EXPECT_EQ(excluded_role(text), excluded) << text;
}

TEST(SignedGames, EvidenceOnlyWhenEveryConditionHolds) {
  const UniqueTitle titles = test::star_quarry_title;
  // The unchanged metadata must qualify first; otherwise the cases below would all pass without
  // showing anything.
  ASSERT_EQ(evidence_with(test::signed_game_metadata(), titles), Evidence::signed_declaration());

  struct Case {
    const char* name;
    std::function<void(Metadata&)> change;
  };
  const Case cases[] = {
      {"no product", [](Metadata& m) { m.product.reset(); }},
      {"not a bundle", [](Metadata& m) { m.platform = "linux"; }},
      {"a background process", [](Metadata& m) { m.regular_application = false; }},
      {"not in the games category", [](Metadata& m) { m.games_category = false; }},
      {"unsigned", [](Metadata& m) { m.signed_game_declaration = false; }},
      {"no publisher", [](Metadata& m) { m.publisher.reset(); }},
      {"no bundle id", [](Metadata& m) { m.bundle_id.reset(); }},
      {"a helper executable", [](Metadata& m) { m.executable = "StarQuarry Helper"; }},
      {"an excluded role", [](Metadata& m) { m.product = "Star Quarry Server"; }},
      {"no catalogue title", [](Metadata& m) { m.product = "Moon Quarry"; }},
      {"executable without the title", [](Metadata& m) { m.executable = "quarry"; }},
  };
  for (const Case& c : cases) {
    // Each case gets fresh metadata, so a refusal comes from its own change and not from an
    // earlier one.
    Metadata m = test::signed_game_metadata();
    c.change(m);
    EXPECT_FALSE(evidence_with(m, titles)) << c.name;
  }
}

}  // namespace
}  // namespace corvane::signed_games
