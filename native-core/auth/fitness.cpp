/*
 * Turns the JSON body of a workouts page into typed values and refuses pages that break the rules.
 * Decoding settles shape and types, checking then settles values and the cursor, and accept runs
 * the two in that order. Each step has its own fixed message, so the error tells which one
 * refused. One bad workout refuses the whole page; none are skipped.
 */
#include "native-core/auth/fitness.hpp"

#include <algorithm>
#include <cmath>

#include "platform/common/json.hpp"

namespace corvane::auth::fitness {
namespace {

namespace json = common::json;

constexpr std::string_view kBadBody = "Account data was invalid. Retry later.";
constexpr std::string_view kBadPage = "Workout data was invalid. Retry later.";

// Moves the value out on success and leaves the target alone on failure. Returning bool lets
// callers chain reads with &&, which stops at the first member that cannot be read.
template <class T>
bool take(json::Result<T> result, T& out) {
  if (!result) return false;
  out = std::move(*result);
  return true;
}

std::optional<Workout> read_workout(const json::Value& v) {
  Workout w;
  bool ok = take(json::get_string(v, "workoutUuid"), w.workout_uuid) &&
            take(json::get_string(v, "workoutType"), w.workout_type) &&
            take(json::get_u64(v, "workoutStartTs"), w.workout_start_ts) &&
            take(json::get_u64(v, "workoutEndTs"), w.workout_end_ts) &&
            take(json::get_f64(v, "workoutDurationMinutes"), w.workout_duration_minutes) &&
            take(json::get_f64(v, "totalOverlapMinutes"), w.total_overlap_minutes) &&
            take(json::get_u32(v, "totalMatches"), w.total_matches) &&
            take(json::get_u32(v, "top4Matches"), w.top4_matches);
  if (!ok) return std::nullopt;
  return w;
}

// The finite test keeps out NaN and infinities. Negative zero passes, because it compares equal to
// zero.
bool non_negative(double value) {
  return std::isfinite(value) && value >= 0;
}

}  // namespace

std::expected<Workouts, std::string> decode(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return std::unexpected(std::string(kBadBody));
  Workouts page;
  // Only a pointer to the array is taken, so the parsed document has to stay alive until the loop
  // below is done.
  const json::Array* list = nullptr;
  if (!take(json::get_array(*doc, "workouts"), list) ||
      !take(json::get_u32(*doc, "totalWorkouts"), page.total_workouts) ||
      !take(json::get_opt_u64(*doc, "nextCursor"), page.next_cursor)) {
    return std::unexpected(std::string(kBadBody));
  }
  page.workouts.reserve(list->size());
  for (const json::Value& item : *list) {
    auto workout = read_workout(item);
    if (!workout) return std::unexpected(std::string(kBadBody));
    page.workouts.push_back(std::move(*workout));
  }
  return page;
}

std::expected<Workouts, std::string> check(Workouts page, std::optional<std::uint64_t> requested) {
  bool valid = true;
  if (page.next_cursor) {
    // Zero is refused even for a first page, where there is no requested cursor to compare with.
    if (*page.next_cursor == 0) valid = false;
    // Cursors only go down from page to page.
    if (requested && *page.next_cursor >= *requested) valid = false;
  }
  // Equal start and end times are allowed. Counts need no test here, since decoding already read
  // them as unsigned.
  valid = valid && std::ranges::all_of(page.workouts, [](const Workout& w) {
            return non_negative(w.workout_duration_minutes) &&
                   non_negative(w.total_overlap_minutes) && w.workout_end_ts >= w.workout_start_ts;
          });
  if (!valid) return std::unexpected(std::string(kBadPage));
  return page;
}

std::expected<Workouts, std::string> accept(std::string_view bytes,
                                            std::optional<std::uint64_t> requested) {
  auto page = decode(bytes);
  // A decoding error is passed on with its own message, and the page rules are not run.
  if (!page) return page;
  return check(std::move(*page), requested);
}

}  // namespace corvane::auth::fitness
