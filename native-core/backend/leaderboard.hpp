#pragma once

// The fitness service's public global standings for one metric: fetched without credentials,
// validated whole (one bad entry rejects the answer) and with hidden players masked before
// anything reaches the user interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/backend/http.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::leaderboard {

enum class Metric : std::uint8_t { Minutes = 0, Steps = 1 };
std::string_view name(Metric metric);

struct Entry {
  std::uint32_t rank = 0;
  std::string puuid;
  std::string game_name;
  std::string tag_line;
  std::string region;
  double validated_minutes = 0;
  double total_steps = 0;
  std::string tft_tier;
  std::optional<std::string> tft_division;
  double tft_lp = 0;
  std::uint32_t workout_streak = 0;
  bool verified = false;
  double top4_ratio = 0;
  std::optional<std::uint32_t> top4_matches;
  std::optional<std::uint32_t> total_validated_matches;
  bool profile_hidden = false;
  std::optional<std::string> companion_species;
  std::optional<std::string> companion_content_id;
};

struct Board {
  Metric type = Metric::Minutes;
  std::string month;
  std::string last_updated;
  std::uint32_t total_count = 0;
  std::vector<Entry> entries;
};

inline constexpr std::size_t kMaxBytes = 524'288;
inline constexpr std::size_t kMaxEntries = 100;

// Reads and checks an answer for `metric`; hidden players come back masked.
std::expected<Board, std::string> parse(std::string_view bytes, Metric metric);

// GET "/fitness/leaderboard/global?type=<metric>&limit=100" on the shared API client.
runtime::Task<std::expected<Board, std::string>> get_public_leaderboard(Metric metric);
runtime::Task<std::expected<Board, std::string>> get_public_leaderboard(
    std::shared_ptr<const http::Client> client, Metric metric);

}  // namespace corvane::leaderboard
