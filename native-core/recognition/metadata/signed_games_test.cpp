#include "native-core/recognition/metadata/signed_games.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace corvane::signed_games {
namespace {

using application_metadata::Candidate;
using application_metadata::Metadata;
using launcher_libraries::Evidence;

// A catalogue with one unique title, found under its product name and its executable.
std::optional<std::string> unique_title(std::string_view name) {
  if (name == "Star Quarry" || name == "StarQuarry" || name == "Observer") return "Star Quarry";
  return std::nullopt;
}

Metadata signed_game() {
  Metadata m;
  m.executable = "StarQuarry";
  m.product = "Star Quarry";
  m.publisher = "Example Studio";
  m.bundle_id = "org.example.StarQuarry";
  m.app_version = "1.0";
  m.regular_application = true;
  m.games_category = true;
  m.signed_game_declaration = true;
  return m;
}

TEST(SignedGames, ExcludedRoles) {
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
  const UniqueTitle titles = unique_title;
  ASSERT_EQ(evidence_with(signed_game(), titles), Evidence::signed_declaration());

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
    Metadata m = signed_game();
    c.change(m);
    EXPECT_FALSE(evidence_with(m, titles)) << c.name;
  }
}

TEST(SignedGames, RevalidationKeepsSignedEvidenceOnlyWhereEveryInstanceIsStrong) {
  const UniqueTitle titles = unique_title;
  auto candidate = [](std::uint32_t pid, Metadata m, std::optional<Evidence> e) {
    return Candidate{{"StarQuarry", 1000u + pid, pid}, std::move(m), std::move(e)};
  };
  const Evidence steam{"Other", 7u, launcher_libraries::label::kSteamLaunchExecutable, true, false};
  Metadata background = signed_game();
  background.regular_application = false;
  Metadata other = signed_game();
  other.bundle_id = "org.example.Other";

  // What the processes look like now: 3 is gone, 4's bundle changed identity.
  std::map<std::uint32_t, Metadata> now{{1, signed_game()}, {2, signed_game()}, {5, other}};
  Metadata replaced = signed_game();
  replaced.app_version = "2.0";
  now[4] = replaced;
  const Observe observe = [&](const session_core::ProcessIdentity& p) -> std::optional<Metadata> {
    auto it = now.find(p.pid);
    if (it == now.end()) return std::nullopt;
    return it->second;
  };

  {
    SCOPED_TRACE("one game, one process of each kind");
    auto out = revalidate_with(
        {candidate(1, signed_game(), Evidence::signed_declaration()),
         candidate(3, signed_game(), Evidence::signed_declaration()),
         candidate(4, signed_game(), Evidence::signed_declaration()), candidate(5, other, steam)},
        observe, titles);
    ASSERT_EQ(out.size(), 2u);  // gone and replaced are dropped; order kept
    EXPECT_EQ(out[0].process.pid, 1u);
    EXPECT_EQ(out[0].evidence, Evidence::signed_declaration());
    EXPECT_EQ(out[1], candidate(5, other, steam));
  }
  {
    SCOPED_TRACE("the same game also running in the background");
    auto out = revalidate_with({candidate(1, signed_game(), Evidence::signed_declaration()),
                                candidate(2, background, Evidence::signed_declaration())},
                               observe, titles);
    ASSERT_EQ(out.size(), 2u);
    // The background instance keeps its flag and loses its evidence, so the other loses it too.
    EXPECT_FALSE(out[1].metadata.regular_application);
    EXPECT_FALSE(out[1].evidence);
    EXPECT_FALSE(out[0].evidence);
  }
}

}  // namespace
}  // namespace corvane::signed_games
