/*
 * Decides whether a classification answer may be used and converts its enums to and from their
 * wire texts. Decision::valid applies the general limits first, then accepts either a catalogue
 * match or a known plain source whose confidence meets its category's threshold. The text tables
 * are indexed by enum value, so their order must follow the enums.
 */
#include "native-core/recognition/decision.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace corvane::classification {

namespace {

constexpr std::array<std::string_view, 5> kCategoryTexts{"game", "launcher", "host", "other",
                                                         "unknown"};
constexpr std::array<std::string_view, 6> kReasonTexts{
    "inference_paused", "lookup_paused", "identifying", "provider_unavailable", "uncertain",
    "lookup_only"};
constexpr std::array<std::string_view, 3> kScopeTexts{"account", "global", "identity"};
constexpr std::array<std::string_view, 4> kPlainSources{"offline", "inference", "abstained",
                                                        "shared_cache"};

// Compares against the room left below the maximum, because computing a + b first could wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// A non-zero unsigned 32-bit number written in canonical decimal (no sign, no leading zero).
bool canonical_app_id(std::string_view text) {
  // Ten digits are enough for 4294967295, and the cap keeps the running value far inside 64 bits.
  // The final comparison then refuses 4294967296.
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= std::numeric_limits<uint32_t>::max();
}

// Excludes the present second and includes the furthest permitted one.
bool within_horizon(uint64_t at, uint64_t now) {
  return now < at && at <= saturating_add(now, kMaxAheadSeconds);
}

}  // namespace

std::string_view category_text(Category category) {
  return kCategoryTexts[static_cast<std::size_t>(category)];
}

std::optional<Category> read_category(std::string_view text) {
  for (std::size_t i = 0; i < kCategoryTexts.size(); ++i) {
    if (kCategoryTexts[i] == text) return static_cast<Category>(i);
  }
  return std::nullopt;
}

std::string_view reason_text(RetryReason reason) {
  return kReasonTexts[static_cast<std::size_t>(reason)];
}

std::string_view scope_text(RetryScope scope) { return kScopeTexts[static_cast<std::size_t>(scope)]; }

bool Decision::catalog() const {
  std::array<std::string_view, 4> parts;
  std::string_view rest = source;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t colon = rest.find(':');
    // A colon must follow each of the first three parts and none may follow the fourth. Thus
    // "a:b:c" fails at the third part and "a:b:c:d:e" at the fourth.
    if ((colon == std::string_view::npos) != (i == parts.size() - 1)) return false;
    parts[i] = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return (parts[0] == "catalog_match" || parts[0] == "shared_catalog") && parts[1] == "steam" &&
         parts[2] == "v1" && canonical_app_id(parts[3]) && category == Category::Game &&
         confidence == 0.0 && input_tokens == 0;
}

bool Decision::valid(std::string_view expected_identity, uint64_t now) const {
  if (version != 1 || identity != expected_identity) return false;
  // The finite check is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) return false;
  if (!within_horizon(expires_at, now)) return false;
  if (input_tokens > kMaxInputTokens) return false;
  // Must come before the thresholds, since a catalogue match is a game with confidence 0 and would
  // fail the 0.7 test.
  if (catalog()) return true;
  bool known_source = false;
  for (std::string_view s : kPlainSources) known_source = known_source || s == source;
  if (!known_source) return false;
  switch (category) {
    case Category::Game: return confidence >= 0.7;
    case Category::Launcher:
    case Category::Host:
    case Category::Other: return confidence >= 0.9;
    case Category::Unknown: return true;
  }
  // Reached when the category holds a number outside the enumerators.
  return false;
}

}  // namespace corvane::classification
