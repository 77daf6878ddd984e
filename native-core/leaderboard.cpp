/*
 * Fetches public standings over HTTP and turns the JSON answer into a Board, or into an error text
 * that can be shown as it stands. The request coroutine checks the transport, status, content type
 * and body in that order, then hands the bytes to parse. Parsing reads members through Reader,
 * checks their ranges and last of all masks hidden profiles. A wrong shape gives the format error
 * and a right shape with unacceptable values the metadata error; one bad entry refuses the whole
 * board.
 */
#include "native-core/leaderboard.hpp"

#include <algorithm>
#include <cmath>

#include "native-core/json_body.hpp"

namespace corvane::leaderboard {
namespace {

using json_body::Value;

constexpr std::string_view kBadFormat = "Standings returned an unexpected format.";
constexpr std::string_view kBadMetadata = "Standings returned invalid metadata.";

// Reads the members of one object; any mistake marks the whole reading as failed.
class Reader {
 public:
  // Only a reference is kept, so the Value must outlive the reader. A value that is not an object
  // starts the reading as failed, and later reads then never look into it.
  explicit Reader(const Value& object) : object_(object), ok_(object.is_object()) {}
  bool ok() const { return ok_; }

  // A missing key and a value `as` cannot convert both fail the reading and give a default T.
  // Callers can therefore read all members in a row and test ok() once at the end.
  template <class T>
  T required(std::string_view key, std::optional<T> (*as)(const Value&)) {
    const Value* v = find(key);
    if (v == nullptr) return fail<T>();
    auto out = as(*v);
    return out ? std::move(*out) : fail<T>();
  }
  // Missing or null: absent.
  template <class T>
  std::optional<T> optional(std::string_view key, std::optional<T> (*as)(const Value&)) {
    const Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto out = as(*v);
    // A present value of the wrong type is a mistake, not an absence, although the caller gets an
    // empty optional either way; only ok() tells them apart.
    if (!out) ok_ = false;
    return out;
  }
  // Missing: the default; null is a mistake.
  template <class T>
  T defaulted(std::string_view key, std::optional<T> (*as)(const Value&), T fallback) {
    const Value* v = find(key);
    if (v == nullptr) return fallback;
    auto out = as(*v);
    return out ? std::move(*out) : fail<T>();
  }
  // Two kinds of nothing come back from field: an empty result fails the reading, while a null
  // pointer means the key is missing and leaves the judgement to the caller. After a failure every
  // key looks missing, so ok_ never turns true again.
  const Value* find(std::string_view key) {
    if (!ok_) return nullptr;
    auto member = json_body::field(object_, key);
    if (!member) {
      ok_ = false;
      return nullptr;
    }
    return *member;
  }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    return T{};
  }
  const Value& object_;
  bool ok_;
};

// Has the signature Reader expects of a converter. The match is exact, so "Steps" is refused and
// ends as a format error.
std::optional<Metric> as_metric(const Value& value) {
  if (value.kind != Value::Kind::String) return std::nullopt;
  if (value.text == "minutes") return Metric::Minutes;
  if (value.text == "steps") return Metric::Steps;
  return std::nullopt;
}

// Checks presence and types only. A rank of 0 passes here and is refused later by valid_entry,
// with the metadata text instead of the format one.
std::optional<Entry> read_entry(const Value& value) {
  Reader r(value);
  Entry e;
  e.rank = r.required(("rank"), json_body::as_u32);
  e.puuid = r.required("puuid", json_body::as_string);
  e.game_name = r.required("gameName", json_body::as_string);
  e.tag_line = r.required("tagLine", json_body::as_string);
  e.region = r.required("region", json_body::as_string);
  e.validated_minutes = r.required("validatedMinutes", json_body::as_f64);
  e.total_steps = r.required("totalSteps", json_body::as_f64);
  e.tft_tier = r.required("tftTier", json_body::as_string);
  e.tft_division = r.optional("tftDivision", json_body::as_string);
  e.tft_lp = r.required("tftLP", json_body::as_f64);
  e.workout_streak = r.required("workoutStreak", json_body::as_u32);
  e.verified = r.required("verified", json_body::as_bool);
  e.top4_ratio = r.required("top4Ratio", json_body::as_f64);
  e.top4_matches = r.optional("top4Matches", json_body::as_u32);
  e.total_validated_matches = r.optional("totalValidatedMatches", json_body::as_u32);
  e.profile_hidden = r.defaulted("profileHidden", json_body::as_bool, false);
  e.companion_species = r.optional("companionSpecies", json_body::as_string);
  e.companion_content_id = r.optional("companionContentId", json_body::as_string);
  if (!r.ok()) return std::nullopt;
  return e;
}

// The size test comes first and keeps the fixed indexes in bounds. A month part of "07" gives 0 *
// 10 + 7 = 7 and passes; "00" and "13" have the right shape but fall outside 1 to 12.
bool valid_month(std::string_view month) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (month.size() != 7 || month[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (!digit(month[i])) return false;
  }
  int m = (month[5] - '0') * 10 + (month[6] - '0');
  return m >= 1 && m <= 12;
}

// The isfinite test is what refuses infinity, which would pass the comparison alone.
bool non_negative(double value) {
  return std::isfinite(value) && value >= 0;
}

// Text limits count bytes, not characters, and are inclusive. An absent optional text passes.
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
  auto doc = json_body::parse(bytes);
  if (!doc) return std::unexpected(std::string(kBadFormat));
  Reader r(*doc);
  Board board;
  board.type = r.required("type", as_metric);
  board.month = r.required("month", json_body::as_string);
  board.last_updated = r.required("lastUpdated", json_body::as_string);
  board.total_count = r.required("totalCount", json_body::as_u32);
  // Taken with find because the array is walked here rather than converted. The ok() test below
  // also covers every member read above.
  const Value* entries = r.find("entries");
  if (!r.ok() || entries == nullptr || !entries->is_array()) {
    return std::unexpected(std::string(kBadFormat));
  }
  // The cap keeps an oversized array from deciding how much is reserved up front.
  board.entries.reserve(std::min(entries->items.size(), kMaxEntries + 1));
  for (const Value& item : entries->items) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(std::string(kBadFormat));
    board.entries.push_back(std::move(*entry));
  }

  // An answer for the other metric is refused even when well formed, so a steps board never stands
  // in for a minutes one.
  bool valid = bytes.size() <= kMaxBytes && board.type == metric && valid_month(board.month) &&
               board.entries.size() <= kMaxEntries && board.last_updated.size() <= 64 &&
               std::ranges::all_of(board.entries, valid_entry);
  if (!valid) return std::unexpected(std::string(kBadMetadata));

  // Runs after validation, so the received texts are what the limits apply to. Rank and scores
  // stay, and the entry keeps its place on the board.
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

// The client is taken by value, so the coroutine holds its own share of it across the await.
runtime::Task<std::expected<Board, std::string>> get_public_leaderboard(
    std::shared_ptr<const http::Client> client, Metric metric) {
  if (!client) co_return std::unexpected(std::string("Could not initialize standings connection."));
  http::Request req;
  req.url = client->origin() + "/fitness/leaderboard/global?type=" + std::string(name(metric)) +
            "&limit=100";
  req.headers = {{"accept", "application/json"}};
  // The policy's condition holds only for a 200 answer that declares JSON, and kMaxBytes goes
  // along as the limit.
  auto answer = co_await http::send(client, std::move(req), [](const http::Head& head) {
    return http::BodyPolicy{head.status == 200 && http::declares_json(head), kMaxBytes};
  });
  if (!answer) {
    co_return std::unexpected(
        std::string("Standings unavailable. Check your connection and retry."));
  }
  // Status and type are tested before the body, so a 404 is reported as HTTP 404 and not as an
  // unreadable body.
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
