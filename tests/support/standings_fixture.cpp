/*
 * Builds fixed-shape JSON by plain string concatenation, deriving the varying fields from the
 * arguments alone, so equal arguments give equal bytes.
 */
#include "tests/support/standings_fixture.hpp"

namespace corvane::test {

std::string standings_entry(std::size_t rank, bool hidden) {
  std::string r = std::to_string(rank);
  return R"({"rank":)" + r + R"(,"puuid":"puuid-)" + r +
         R"(-0123456789abcdef0123456789abcdef","gameName":"Player )" + r + R"(","tagLine":"EUW)" +
         r + R"(","region":"euw1","validatedMinutes":)" + std::to_string(10000 - rank * 7) +
         R"(.5,"totalSteps":)" + std::to_string(900000 - rank * 311) +
         R"(,"tftTier":"DIAMOND","tftDivision":"II","tftLP":57,"workoutStreak":12,"verified":true,)"
         R"("top4Ratio":0.61,"top4Matches":44,"totalValidatedMatches":72,"profileHidden":)" +
         (hidden ? "true" : "false") +
         R"(,"companionSpecies":"PetChibiPengu","companionContentId":"c0ffee-)" + r + R"("})";
}

std::string standings_reply(std::size_t entries, const std::string& type) {
  std::string out =
      R"({"type":")" + type +
      R"(","month":"2026-03","lastUpdated":"2026-03-01T08:05:09.042Z","totalCount":)" +
      std::to_string(entries * 10) + R"(,"entries":[)";
  // Ranks start at 1 and each tenth entry is hidden; with zero entries the array stays empty.
  for (std::size_t i = 1; i <= entries; ++i) {
    if (i > 1) out += ',';
    out += standings_entry(i, i % 10 == 0);
  }
  return out + "]}";
}

}  // namespace corvane::test
