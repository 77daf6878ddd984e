#include "native-core/auth/fitness.hpp"

#include <algorithm>
#include <cmath>

#include "native-core/json_body.hpp"

namespace corvane::auth::fitness {
namespace {

using json_body::Value;

constexpr std::string_view kBadBody = "Account data was invalid. Retry later.";
constexpr std::string_view kBadPage = "Workout data was invalid. Retry later.";

template <class T>
bool take(const Value& object, std::string_view key, std::optional<T> (*as)(const Value&), T& out) {
  auto member = json_body::field(object, key);
  if (!member || *member == nullptr) return false;
  auto value = as(**member);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

std::optional<Workout> read_workout(const Value& v) {
  Workout w;
  bool ok = take(v, "workoutUuid", json_body::as_string, w.workout_uuid) &&
            take(v, "workoutType", json_body::as_string, w.workout_type) &&
            take(v, "workoutStartTs", json_body::as_u64, w.workout_start_ts) &&
            take(v, "workoutEndTs", json_body::as_u64, w.workout_end_ts) &&
            take(v, "workoutDurationMinutes", json_body::as_f64, w.workout_duration_minutes) &&
            take(v, "totalOverlapMinutes", json_body::as_f64, w.total_overlap_minutes) &&
            take(v, "totalMatches", json_body::as_u32, w.total_matches) &&
            take(v, "top4Matches", json_body::as_u32, w.top4_matches);
  if (!ok) return std::nullopt;
  return w;
}

bool non_negative(double value) {
  return std::isfinite(value) && value >= 0;
}

}  // namespace

std::expected<Workouts, std::string> decode(std::string_view bytes) {
  auto doc = json_body::parse(bytes);
  if (!doc || !doc->is_object()) return std::unexpected(std::string(kBadBody));
  Workouts page;
  auto list = json_body::field(*doc, "workouts");
  if (!list || *list == nullptr || !(*list)->is_array() ||
      !take(*doc, "totalWorkouts", json_body::as_u32, page.total_workouts)) {
    return std::unexpected(std::string(kBadBody));
  }
  auto cursor = json_body::field(*doc, "nextCursor");
  if (!cursor) return std::unexpected(std::string(kBadBody));
  if (*cursor != nullptr && !(*cursor)->is_null()) {
    page.next_cursor = json_body::as_u64(**cursor);
    if (!page.next_cursor) return std::unexpected(std::string(kBadBody));
  }
  page.workouts.reserve((*list)->items.size());
  for (const Value& item : (*list)->items) {
    auto workout = read_workout(item);
    if (!workout) return std::unexpected(std::string(kBadBody));
    page.workouts.push_back(std::move(*workout));
  }
  return page;
}

std::expected<Workouts, std::string> check(Workouts page, std::optional<std::uint64_t> requested) {
  bool valid = true;
  if (page.next_cursor) {
    if (*page.next_cursor == 0) valid = false;
    // Cursors only go down from page to page.
    if (requested && *page.next_cursor >= *requested) valid = false;
  }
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
  if (!page) return page;
  return check(std::move(*page), requested);
}

}  // namespace corvane::auth::fitness
