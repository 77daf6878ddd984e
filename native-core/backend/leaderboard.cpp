/*
 * Fetches the public standings for one metric and turns the JSON answer into a Board or a
 * ready-made error text. The request path checks client, transport, status, content type and body
 * in that order, and only then hands the bytes to the parser. Parsing first settles structure and
 * types, then judges limits and the requested metric, and finally masks hidden players, so a
 * malformed answer gives the format text and a well-formed one with bad values gives the metadata
 * text.
 */
#include "native-core/backend/leaderboard.hpp"

#include <algorithm>
#include <cmath>

#include "platform/common/json.hpp"

namespace corvane::leaderboard {
namespace {

namespace json = common::json;

constexpr std::string_view kBadFormat = "Standings returned an unexpected format.";
constexpr std::string_view kBadMetadata = "Standings returned invalid metadata.";

// Unwraps one member reading; a failure marks the whole reading as failed.
template <class T>
T take(json::Result<T> result, bool& ok) {
  // The flag is only ever cleared, so a caller can run many reads and test it once; the empty
  // value returned on failure is a placeholder.
  if (!result) {
    ok = false;
    return T{};
  }
  return std::move(*result);
}

std::optional<Entry> read_entry(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  bool ok = true;
  Entry e;
  e.rank = take(json::get_u32(v, "rank"), ok);
  e.puuid = take(json::get_string(v, "puuid"), ok);
  e.game_name = take(json::get_string(v, "gameName"), ok);
  e.tag_line = take(json::get_string(v, "tagLine"), ok);
  e.region = take(json::get_string(v, "region"), ok);
  e.validated_minutes = take(json::get_f64(v, "validatedMinutes"), ok);
  e.total_steps = take(json::get_f64(v, "totalSteps"), ok);
  e.tft_tier = take(json::get_string(v, "tftTier"), ok);
  e.tft_division = take(json::get_opt_string(v, "tftDivision"), ok);
  e.tft_lp = take(json::get_f64(v, "tftLP"), ok);
  e.workout_streak = take(json::get_u32(v, "workoutStreak"), ok);
  e.verified = take(json::get_bool(v, "verified"), ok);
  e.top4_ratio = take(json::get_f64(v, "top4Ratio"), ok);
  e.top4_matches = take(json::get_opt_u32(v, "top4Matches"), ok);
  e.total_validated_matches = take(json::get_opt_u32(v, "totalValidatedMatches"), ok);
  // Missing reads as false; null is as wrong as any other non-bool.
  e.profile_hidden =
      v.find("profileHidden") != nullptr && take(json::get_bool(v, "profileHidden"), ok);
  e.companion_species = take(json::get_opt_string(v, "companionSpecies"), ok);
  e.companion_content_id = take(json::get_opt_string(v, "companionContentId"), ok);
  if (!ok) return std::nullopt;
  return e;
}

bool valid_month(std::string_view month) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (month.size() != 7 || month[4] != '-') return false;
  // Position 4 is skipped because it holds the dash already checked. The year may be any four
  // digits, so "0000-01" passes.
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (!digit(month[i])) return false;
  }
  // For "2026-13" this gives 1 * 10 + 3 = 13, which the range check refuses.
  int m = (month[5] - '0') * 10 + (month[6] - '0');
  return m >= 1 && m <= 12;
}

// Negative zero passes, since -0.0 >= 0 holds; NaN and the infinities do not.
bool non_negative(double value) {
  return std::isfinite(value) && value >= 0;
}

// Text limits count bytes, not characters, and an absent optional passes. Rank starts at 1.
bool valid_entry(const Entry& e) {
  auto within = [](const std::optional<std::string>& text, std::size_t limit) {
    return !text || text->size() <= limit;
  };
  return e.rank >= 1 && e.puuid.size() <= 256 && e.game_name.size() <= 256 &&
         e.tag_line.size() <= 64 && e.region.size() <= 32 && non_negative(e.validated_minutes) &&
         non_negative(e.total_steps) && e.tft_tier.size() <= 32 && within(e.tft_division, 16) &&
         within(e.companion_species, 128) && within(e.companion_content_id, 128);
}

}  // namespace

std::string_view name(Metric metric) {
  return metric == Metric::Steps ? "steps" : "minutes";
}

std::expected<Board, std::string> parse(std::string_view bytes, Metric metric) {
  // Larger input is still read: its size is judged as metadata below.
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return std::unexpected(std::string(kBadFormat));
  bool ok = true;
  Board board;
  auto type = take(json::get_string(*doc, "type"), ok);
  if (type == "minutes") {
    board.type = Metric::Minutes;
  } else if (type == "steps") {
    board.type = Metric::Steps;
  } else {
    ok = false;
  }
  board.month = take(json::get_string(*doc, "month"), ok);
  board.last_updated = take(json::get_string(*doc, "lastUpdated"), ok);
  board.total_count = take(json::get_u32(*doc, "totalCount"), ok);
  // A failed read leaves this pointer null, so the flag has to be tested before the first
  // dereference below.
  const json::Array* entries = take(json::get_array(*doc, "entries"), ok);
  if (!ok) return std::unexpected(std::string(kBadFormat));
  // The reservation is capped at 101 however long the array is; the loop still reads a longer one,
  // and the count is judged afterwards.
  board.entries.reserve(std::min(entries->size(), kMaxEntries + 1));
  for (const json::Value& item : *entries) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(std::string(kBadFormat));
    board.entries.push_back(std::move(*entry));
  }

  // Runs after the entries have been read, so an answer with both a wrong type and a value out of
  // range reports the format text.
  bool valid = bytes.size() <= kMaxBytes && board.type == metric && valid_month(board.month) &&
               board.entries.size() <= kMaxEntries && board.last_updated.size() <= 64 &&
               std::ranges::all_of(board.entries, valid_entry);
  if (!valid) return std::unexpected(std::string(kBadMetadata));

  // Masking follows validation, so a hidden player's original texts must also fit the limits.
  // Rank, puuid, region and the figures stay as received.
  for (Entry& e : board.entries) {
    if (!e.profile_hidden) continue;
    e.game_name = "Hidden player";
    e.tag_line.clear();
    e.companion_species.reset();
    e.companion_content_id.reset();
  }
  return board;
}

runtime::Task<std::expected<Board, std::string>> get_public_leaderboard(Metric metric) {
  co_return co_await get_public_leaderboard(http::api(), metric);
}

runtime::Task<std::expected<Board, std::string>> get_public_leaderboard(
    std::shared_ptr<const http::Client> client, Metric metric) {
  if (!client) co_return std::unexpected(std::string("Could not initialize standings connection."));
  http::Request req;
  // The limit asked for equals kMaxEntries; asking for more would let a full answer fail the count
  // check in parse.
  req.url = client->origin() + "/fitness/leaderboard/global?type=" + std::string(name(metric)) +
            "&limit=100";
  req.headers = {{"accept", "application/json"}};
  // The head decides whether the body is wanted, with kMaxBytes as its cap. The checks below
  // repeat both conditions before touching the body, so a 503 is reported by its status.
  auto answer = co_await http::send(client, std::move(req), [](const http::Head& head) {
    return http::BodyPolicy{head.status == 200 && http::declares_json(head), kMaxBytes};
  });
  if (!answer) {
    co_return std::unexpected(
        std::string("Standings unavailable. Check your connection and retry."));
  }
  if (answer->head.status != 200) {
    co_return std::unexpected("Standings returned HTTP " + std::to_string(answer->head.status) +
                              ".");
  }
  if (!http::declares_json(answer->head)) {
    co_return std::unexpected(std::string("Standings did not return JSON."));
  }
  if (!answer->body) {
    if (answer->body.error() == http::BodyError::TooLarge) {
      co_return std::unexpected(std::string("Standings exceeded the size limit."));
    }
    co_return std::unexpected(std::string("Could not read standings."));
  }
  co_return parse(*answer->body, metric);
}

}  // namespace corvane::leaderboard
