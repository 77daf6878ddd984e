/*
 * Checks parsing and fetching of standings through the error text each input yields, with
 * "(accepted)" standing for success. The parse tests mostly take a valid fixture answer, change
 * one piece of it by text replacement and expect either the format or the metadata text. The fetch
 * tests run the real client against a loopback server, which covers the request sent, the
 * HTTP-level failures and the exact body size limit.
 */
#include "native-core/backend/leaderboard.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/standings_fixture.hpp"

namespace corvane::leaderboard {
namespace {

using test::LoopbackServer;
using test::Reply;

// The implementation's constants have internal linkage, so these are separate copies and must
// change with them.
const std::string kFormat = "Standings returned an unexpected format.";
const std::string kMetadata = "Standings returned invalid metadata.";

// Changes only the first match. A missing `from` fails the test and returns the text untouched, so
// a fixture change cannot quietly turn a case into a check of the valid input.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Everything around the entry is valid for the minutes metric, so a rejection comes from the entry
// itself.
std::string board_with_entry(const std::string& entry) {
  return R"({"type":"minutes","month":"2026-03","lastUpdated":"x","totalCount":1,"entries":[)" +
         entry + "]}";
}

std::string parse_error(const std::string& body, Metric metric = Metric::Minutes) {
  auto board = parse(body, metric);
  return board ? std::string("(accepted)") : board.error();
}

TEST(StandingsParse, ReadsAndMasksHiddenPlayers) {
  auto board = parse(test::standings_reply(10), Metric::Minutes);
  ASSERT_TRUE(board) << board.error();
  EXPECT_EQ(board->month, "2026-03");
  ASSERT_EQ(board->entries.size(), 10u);
  const Entry& shown = board->entries[0];
  EXPECT_EQ(shown.rank, 1u);
  EXPECT_EQ(shown.game_name, "Player 1");
  EXPECT_EQ(shown.tft_division, "II");
  EXPECT_EQ(shown.companion_species, "PetChibiPengu");
  const Entry& hidden = board->entries[9];
  EXPECT_TRUE(hidden.profile_hidden);
  EXPECT_EQ(hidden.game_name, "Hidden player");
  EXPECT_EQ(hidden.tag_line, "");
  EXPECT_FALSE(hidden.companion_species);
  EXPECT_FALSE(hidden.companion_content_id);
  EXPECT_EQ(hidden.rank, 10u);
  EXPECT_EQ(hidden.puuid.substr(0, 9), "puuid-10-");
}

TEST(StandingsParse, BoardMetadata) {
  const std::string valid = test::standings_reply(1);
  // In turn: month 13, six characters, eight characters, a slash for the dash, and month 0.
  for (const char* month : {"2026-13", "2026-1", "26-01-01", "2026/01", "2026-00"}) {
    EXPECT_EQ(parse_error(replace(valid, "2026-03", month)), kMetadata) << month;
  }
  EXPECT_EQ(parse_error(replace(valid, "2026-03", "0000-01")), "(accepted)");
  // A known type other than the one asked for is bad metadata, while an unknown type is bad
  // format.
  EXPECT_EQ(parse_error(test::standings_reply(1, "steps")), kMetadata);
  EXPECT_EQ(parse_error(test::standings_reply(1, "steps"), Metric::Steps), "(accepted)");
  EXPECT_EQ(parse_error(test::standings_reply(1, "calories")), kFormat);
  EXPECT_EQ(parse_error(test::standings_reply(100)), "(accepted)");
  EXPECT_EQ(parse_error(test::standings_reply(101)), kMetadata);
  EXPECT_EQ(parse_error(replace(valid, R"("lastUpdated":"2026-03-01T08:05:09.042Z")",
                                R"("lastUpdated":")" + std::string(65, 'x') + "\"")),
            kMetadata);
  EXPECT_EQ(parse_error(replace(valid, R"("totalCount":10)", R"("totalCount":-1)")), kFormat);
  // A repeated key is refused even though both values agree.
  EXPECT_EQ(
      parse_error(replace(valid, R"("month":"2026-03")", R"("month":"2026-03","month":"2026-03")")),
      kFormat);
  EXPECT_EQ(parse_error("[]"), kFormat);
  EXPECT_EQ(parse_error("{"), kFormat);
  // Valid JSON over the size limit, given directly, is invalid metadata.
  std::string big = test::standings_reply(1);
  // Position 1 is just after the opening brace, and the trailing comma joins the pad to the
  // members that follow. The pad alone exceeds the limit of 524,288.
  big.insert(1, R"("pad":")" + std::string(524'289, 'x') + R"(",)");
  EXPECT_EQ(parse_error(big), kMetadata);
}

TEST(StandingsParse, EntryRules) {
  const std::string entry = test::standings_entry(1);
  struct Case {
    std::string from, to, error;
  };
  // Over-limit texts use the limit plus one: 257, 17 and 129. 4294967296 is 2^32, one more than a
  // 32-bit count holds, so it fails as a type and not as a range.
  for (const Case& c : std::vector<Case>{
           {R"("rank":1)", R"("rank":0)", kMetadata},
           {R"("gameName":"Player 1")", R"("gameName":")" + std::string(257, 'g') + "\"",
            kMetadata},
           {R"("tftDivision":"II")", R"("tftDivision":")" + std::string(17, 'd') + "\"", kMetadata},
           {R"("validatedMinutes":9993.5)", R"("validatedMinutes":-1)", kMetadata},
           {R"("validatedMinutes":9993.5)", R"("validatedMinutes":-0.0)", "(accepted)"},
           {R"(,"totalSteps":899689)", "", kFormat},
           {R"("tftDivision":"II",)", "", "(accepted)"},
           {R"("tftDivision":"II")", R"("tftDivision":null)", "(accepted)"},
           {R"("top4Matches":44,)", "", "(accepted)"},
           {R"(,"profileHidden":false)", "", "(accepted)"},
           {R"("profileHidden":false)", R"("profileHidden":null)", kFormat},
           {R"("verified":true)", R"("verified":null)", kFormat},
           {R"("rank":1)", R"("rank":1.5)", kFormat},
           {R"("workoutStreak":12)", R"("workoutStreak":4294967296)", kFormat},
           {R"("companionSpecies":"PetChibiPengu")",
            R"("companionSpecies":")" + std::string(129, 's') + "\"", kMetadata},
       }) {
    EXPECT_EQ(parse_error(board_with_entry(replace(entry, c.from, c.to))), c.error)
        << c.from << " -> " << c.to;
  }
}

class StandingsFetch : public ::testing::Test {
 protected:
  std::string fetch_error(Metric metric = Metric::Minutes) {
    auto client = *http::Client::build(http::api_settings(server.origin(), server.ca_file()));
    auto board = runtime.block_on(get_public_leaderboard(client, metric));
    return board ? std::string("(accepted)") : board.error();
  }
  // Members are destroyed in reverse order, so the runtime goes before the server.
  LoopbackServer server;
  runtime::Runtime runtime;
};

TEST_F(StandingsFetch, AsksForOneMetricWithoutCredentials) {
  server.on("GET", "/fitness/leaderboard/global", Reply::json(test::standings_reply(3, "steps")));
  EXPECT_EQ(fetch_error(Metric::Steps), "(accepted)");
  auto got = server.received("/fitness/leaderboard/global").at(0);
  EXPECT_EQ(got.target, "/fitness/leaderboard/global?type=steps&limit=100");
  EXPECT_EQ(got.header("accept"), "application/json");
  EXPECT_EQ(got.header_count("cookie") + got.header_count("authorization"), 0u);
}

TEST_F(StandingsFetch, FailuresGiveTheirTexts) {
  struct Case {
    Reply reply;
    std::string error;
  };
  std::string over = test::standings_reply(1);
  // The wrapping `"pad":"` and `",` take 7 + 2 = 9 characters, so the filler brings the body to
  // 524,289, one over the limit.
  over.insert(1, R"("pad":")" + std::string(524'289 - over.size() - 9, 'x') + R"(",)");
  ASSERT_EQ(over.size(), 524'289u);
  std::string exact = over;
  // Index 10 lies inside the filler, which starts at 8, so the JSON stays valid at exactly 524,288
  // bytes.
  exact.erase(10, 1);
  // The redirect is reported by its status, not followed, and the 503 with a JSON body shows that
  // a JSON content type does not excuse a bad status.
  for (const Case& c : std::vector<Case>{
           {Reply::json("{}", 503), "Standings returned HTTP 503."},
           {Reply{.status = 301, .headers = {{"Location", "/x"}}}, "Standings returned HTTP 301."},
           {Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "{}"},
            "Standings did not return JSON."},
           {Reply::json(over), "Standings exceeded the size limit."},
           {Reply::json(exact), "(accepted)"},
           {Reply{.headers = {{"Content-Type", "application/json"}},
           .body = test::standings_reply(3),
           .cut_after = 100},
            "Could not read standings."},
           {Reply::dropped(), "Standings unavailable. Check your connection and retry."},
       }) {
    server.on("GET", "/fitness/leaderboard/global", c.reply);
    EXPECT_EQ(fetch_error(), c.error);
  }
  // No server is involved: the null check comes before any request is built.
  EXPECT_EQ(runtime.block_on(get_public_leaderboard(nullptr, Metric::Minutes)).error(),
            "Could not initialize standings connection.");
}

}  // namespace
}  // namespace corvane::leaderboard
