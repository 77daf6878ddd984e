#pragma once

// Validated workouts: one page of the workouts the fitness service validated for a player,
// decoded from the body of the workouts route and checked before it reaches the host.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::auth::fitness {

struct Workout {
  std::string workout_uuid;
  std::string workout_type;
  std::uint64_t workout_start_ts = 0;
  std::uint64_t workout_end_ts = 0;
  double workout_duration_minutes = 0;
  double total_overlap_minutes = 0;
  std::uint32_t total_matches = 0;
  std::uint32_t top4_matches = 0;
};

struct Workouts {
  std::vector<Workout> workouts;
  std::uint32_t total_workouts = 0;
  std::optional<std::uint64_t> next_cursor;  // absent: this is the last page
};

// An accepted page with the signed-in user's id, as handed to the host.
struct Data {
  Workouts page;
  std::string id;
};

// The JSON body as a page, or "Account data was invalid. Retry later.".
std::expected<Workouts, std::string> decode(std::string_view bytes);

// The page rules, given the cursor the page was requested with; a page that breaks one gives
// "Workout data was invalid. Retry later.".
std::expected<Workouts, std::string> check(Workouts page, std::optional<std::uint64_t> requested);

// decode, then check.
std::expected<Workouts, std::string> accept(std::string_view bytes,
                                            std::optional<std::uint64_t> requested);

}  // namespace corvane::auth::fitness
