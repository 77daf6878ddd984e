/*
 * Runs JSON bodies through accept and compares the result with the exact error text, which shows
 * whether decoding or the page rules refused. The helpers build a valid body and change one member
 * at a time, so a refusal can be traced to that member.
 */
#include "native-core/auth/fitness.hpp"

#include <gtest/gtest.h>

namespace corvane::auth::fitness {
namespace {

const std::string kBody = "Account data was invalid. Retry later.";
const std::string kPage = "Workout data was invalid. Retry later.";

// A valid workout, with `member` (",\"key\":value") replacing the member of the same key.
std::string workout(const std::string& member = "") {
  // The base values matter to the cases below: the workout starts at 100 and ends at 200, so
  // replacing the end with 99 puts it before the start.
  std::string w =
      R"({"workoutUuid":"w-1","workoutType":"walk","workoutStartTs":100,"workoutEndTs":200,)"
      R"("workoutDurationMinutes":30.5,"totalOverlapMinutes":12,"totalMatches":3,"top4Matches":2})";
  if (member.empty()) return w;
  // The length equals the colon's index, and counting from position 1 makes the colon the last
  // character taken. For a totalMatches member the colon is at 15, so the key is "totalMatches":
  // with quotes and colon.
  std::string key = member.substr(1, member.find(':'));  // "\"key\":"
  auto at = w.find(key);
  // The old value ends at the next comma or brace, so this works only for values containing
  // neither. The key must exist in the base text; otherwise replace throws out_of_range.
  auto end = w.find_first_of(",}", at);
  return w.replace(at, end - at, member.substr(1));
}

std::string page(const std::string& workouts, const std::string& cursor = "") {
  // The cursor text goes in unchanged and must start with a comma. The extra member shows that
  // unknown keys are tolerated, and a total of 7 need not match the number of workouts listed.
  return R"({"workouts":[)" + workouts + R"(],"totalWorkouts":7)" + cursor + R"(,"extra":1})";
}

std::string outcome(const std::string& body, std::optional<std::uint64_t> requested = {}) {
  auto result = accept(body, requested);
  return result ? std::string("(accepted)") : result.error();
}

TEST(Workouts, DecodesAPage) {
  auto result = accept(page(workout(), R"(,"nextCursor":5)"), std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->total_workouts, 7u);
  EXPECT_EQ(result->next_cursor, 5u);
  ASSERT_EQ(result->workouts.size(), 1u);
  EXPECT_EQ(result->workouts[0].workout_uuid, "w-1");
  EXPECT_EQ(result->workouts[0].workout_duration_minutes, 30.5);
  EXPECT_EQ(result->workouts[0].top4_matches, 2u);
  EXPECT_EQ(outcome(R"({"workouts":[],"totalWorkouts":0})"), "(accepted)");
  // An explicit null cursor is accepted just like a missing one.
  EXPECT_EQ(outcome(page("", R"(,"nextCursor":null)")), "(accepted)");
}

TEST(Workouts, BodiesThatDoNotDecode) {
  std::string no_top4 = workout();
  // Sixteen is the length of the removed text, including its leading comma, so the object remains
  // valid JSON and lacks only that member.
  no_top4.erase(no_top4.find(R"(,"top4Matches":2)"), 16);
  // These all fail in decoding: negative or fractional integers, missing members, a cursor given
  // as a string, text that is not JSON, and a top level that is not an object.
  for (const std::string& body :
       {page(workout(R"(,"totalMatches":-1)")), page(workout(R"(,"totalMatches":1.5)")),
        page(no_top4), page(workout(R"(,"workoutStartTs":-5)")),
        std::string(R"({"workouts":[],"totalWorkouts":-1})"), std::string(R"({"totalWorkouts":1})"),
        page("", R"(,"nextCursor":"5")"), std::string("not json"), std::string("[]")}) {
    EXPECT_EQ(outcome(body), kBody) << body;
  }
}

TEST(Workouts, PageRules) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> requested;
    bool accepted;
  };
  // With 100 requested, 99 is accepted while 100 and 150 are not, because the cursor must strictly
  // fall. A workout of zero length or zero duration passes, and so does negative zero, but -1e-9
  // does not.
  for (const Case& c : std::vector<Case>{
           {page("", R"(,"nextCursor":0)"), std::nullopt, false},
           {page("", R"(,"nextCursor":5)"), std::nullopt, true},
           {page("", R"(,"nextCursor":100)"), 100, false},
           {page("", R"(,"nextCursor":150)"), 100, false},
           {page("", R"(,"nextCursor":99)"), 100, true},
           {page(""), 100, true},
           {page(workout(R"(,"workoutEndTs":100)")), std::nullopt, true},
           {page(workout(R"(,"workoutEndTs":99)")), std::nullopt, false},
           {page(workout(R"(,"workoutDurationMinutes":-0.5)")), std::nullopt, false},
           {page(workout(R"(,"workoutDurationMinutes":0)")), std::nullopt, true},
           {page(workout(R"(,"totalOverlapMinutes":-0.0)")), std::nullopt, true},
           {page(workout(R"(,"totalOverlapMinutes":-1e-9)")), std::nullopt, false},
       }) {
    EXPECT_EQ(outcome(c.body, c.requested), c.accepted ? "(accepted)" : kPage) << c.body;
  }
}

}  // namespace
}  // namespace corvane::auth::fitness
