/*
 * Turns a classification reply body into a checked Decision with an optional Retry, and writes the
 * matching request body. decode_reply parses the JSON, tries the seven-value shape and then the
 * eight-value one, and passes the result through Decision::valid before returning it. Both shapes
 * go through members, which maps an object or an array to one fixed order of value pointers, so
 * the later readers work by position. A failure at any step of decoding gives the same error text.
 */
#include "native-core/recognition/decisions/decision.hpp"

#include "native-core/recognition/metadata/application_metadata.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/common/json.hpp"

namespace corvane::classification {

namespace {

// Indexed by the numeric value of Category, and searched in reverse to read one. Reordering either
// side alone would change the meaning of every affected answer.
constexpr std::array<std::string_view, 5> kCategoryTexts{"game", "launcher", "host", "other",
                                                         "unknown"};
constexpr std::array<std::string_view, 6> kReasonTexts{"inference_paused", "lookup_paused",
                                                       "identifying",      "provider_unavailable",
                                                       "uncertain",        "lookup_only"};
constexpr std::array<std::string_view, 3> kScopeTexts{"account", "global", "identity"};
constexpr std::array<std::string_view, 4> kPlainSources{"offline", "inference", "abstained",
                                                        "shared_cache"};

// Tests the room left below the maximum before adding, so a time near the top of the range stays
// at the maximum instead of wrapping to a small number.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// A non-zero unsigned 32-bit number written in canonical decimal (no sign, no leading zero).
bool canonical_app_id(std::string_view text) {
  // Refusing a leading zero gives each id a single spelling and also excludes 0 itself. With at
  // most ten digits the value stays below 10^10, so the multiplication cannot overflow before the
  // 32-bit check.
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= std::numeric_limits<uint32_t>::max();
}

namespace json = common::json;

// The order is that of read_decision_values and of the array form, so a name moved here would feed
// its value to the wrong field.
constexpr std::array<std::string_view, 7> kDecisionMembers{
    "version", "identity", "category", "confidence", "expiresAt", "source", "inputTokens"};

// Matches the exact text, including case, and returns its index as the enum value. A value that is
// not a string gives nothing, just like an unknown text.
template <class T, std::size_t N>
std::optional<T> read_enum(const json::Value& value, const std::array<std::string_view, N>& texts) {
  const std::string* text = value.as_string();
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == *text) return static_cast<T>(i);
  }
  return std::nullopt;
}

// The seven decision values, in member order, from an object's members or an array's elements.
std::optional<Decision> read_decision_values(const std::array<const json::Value*, 7>& v) {
  const auto version = v[0]->as_u8();
  const std::string* identity = v[1]->as_string();
  const auto category = read_enum<Category>(*v[2], kCategoryTexts);
  const auto confidence = v[3]->as_f64();
  const auto expires_at = v[4]->as_u64();
  const std::string* source = v[5]->as_string();
  const auto input_tokens = v[6]->as_u64();
  // One missing or wrongly typed value refuses the whole decision, so no field silently falls back
  // to its default. Ranges and thresholds are left to Decision::valid.
  if (!version || !identity || !category || !confidence || !expires_at || !source ||
      !input_tokens) {
    return std::nullopt;
  }
  return Decision{*version, *identity, *category, *confidence, *expires_at, *source, *input_tokens};
}

// An object with the members `names` (the first `required` of them present, no other) or an
// array of exactly as many values in the same order; absent members read as null.
template <std::size_t N>
std::optional<std::array<const json::Value*, N>> members(
    const json::Value& value, const std::array<std::string_view, N>& names, std::size_t required) {
  // Static because its address is returned for absent members and must outlive this call. The
  // other pointers refer into the parsed value, which the caller must keep alive while using them.
  static const json::Value kNull;
  std::array<const json::Value*, N> out{};
  if (const json::Array* array = value.as_array()) {
    if (array->size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &(*array)[i];
    return out;
  }
  const json::Object* object = value.as_object();
  if (!object) return std::nullopt;
  for (const json::Member& member : *object) {
    // Object members may come in any order, since the name's index picks the slot. An unknown name
    // refuses the object.
    const auto at = std::find(names.begin(), names.end(), member.key);
    if (at == names.end()) return std::nullopt;
    out[static_cast<std::size_t>(at - names.begin())] = &member.value;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!out[i]) {
      // Optional names must therefore stand last in the list. With 8 names and 7 required, only
      // slot 7 may be absent and is then read as null.
      if (i < required) return std::nullopt;
      out[i] = &kNull;
    }
  }
  return out;
}

std::optional<Decision> read_decision(const json::Value& value) {
  const auto v = members(value, kDecisionMembers, 7);
  return v ? read_decision_values(*v) : std::nullopt;
}

// Has the three values or is refused, as an object or as a three-element array. Whether retry_at
// is still ahead is checked in decode_reply, where the current time is known.
std::optional<Retry> read_retry(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> kNames{"reason", "scope", "retryAt"};
  const auto v = members(value, kNames, 3);
  if (!v) return std::nullopt;
  const auto reason = read_enum<RetryReason>(*(*v)[0], kReasonTexts);
  const auto scope = read_enum<RetryScope>(*(*v)[1], kScopeTexts);
  const auto retry_at = (*v)[2]->as_u64();
  if (!reason || !scope || !retry_at) return std::nullopt;
  return Retry{*reason, *scope, *retry_at};
}

// The second reply shape: the seven decision members and an optional "retry".
std::optional<Reply> read_reply_v2(const json::Value& value) {
  static constexpr std::array<std::string_view, 8> kNames{"version",     "identity",  "category",
                                                          "confidence",  "expiresAt", "source",
                                                          "inputTokens", "retry"};
  const auto v = members(value, kNames, 7);
  if (!v) return std::nullopt;
  std::array<const json::Value*, 7> fields;
  // The first seven names match kDecisionMembers in order, so these pointers can go straight to
  // the shared reader.
  std::copy_n(v->begin(), 7, fields.begin());
  auto decision = read_decision_values(fields);
  if (!decision) return std::nullopt;
  std::optional<Retry> retry;
  // An absent retry and an explicit null both mean no retry. A retry that is present but malformed
  // refuses the reply instead of being dropped.
  if (!(*v)[7]->is_null()) {
    retry = read_retry(*(*v)[7]);
    if (!retry) return std::nullopt;
  }
  return Reply{std::move(*decision), retry};
}

// A time equal to now is already too late, while one exactly kMaxAheadSeconds ahead still passes.
// For now = 1700000000 the accepted range is 1700000001 to 1702592120.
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

std::string_view scope_text(RetryScope scope) {
  return kScopeTexts[static_cast<std::size_t>(scope)];
}

bool Decision::catalog() const {
  std::array<std::string_view, 4> parts;
  std::string_view rest = source;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t colon = rest.find(':');
    // Requires exactly three colons: the search must find one for the first three parts and none
    // for the last. For "catalog_match:steam:v1:570" the parts end with "570", while a further
    // ":x" makes the fourth step fail.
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
  // NaN compares false with both bounds, so it needs the finite check to be refused.
  if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) return false;
  if (!within_horizon(expires_at, now)) return false;
  if (input_tokens > kMaxInputTokens) return false;
  // Placed after the identity, expiry and token checks, which catalogue matches must also meet,
  // but before the confidence thresholds, which their confidence of 0 could not pass.
  if (catalog()) return true;
  bool known_source = false;
  for (std::string_view s : kPlainSources) known_source = known_source || s == source;
  if (!known_source) return false;
  switch (category) {
    case Category::Game:
      return confidence >= 0.7;
    case Category::Launcher:
    case Category::Host:
    case Category::Other:
      return confidence >= 0.9;
    case Category::Unknown:
      return true;
  }
  // Catches a category number that matches no enumerator.
  return false;
}

std::expected<Reply, std::string> decode_reply(std::string_view body, std::string_view identity,
                                               uint64_t now) {
  const auto invalid = std::unexpected(std::string(kResponseInvalid));
  const auto document = json::parse(body);
  if (!document) return invalid;
  Reply reply;
  // Seven values with version 2 are also read here, and valid then refuses them because it
  // requires version 1.
  if (auto decision = read_decision(*document)) {
    reply.first = std::move(*decision);
  } else {
    auto v2 = read_reply_v2(*document);
    // The eight-value shape must declare version 2, so a version 1 reply carrying a retry is
    // refused even when that retry is null.
    if (!v2 || v2->first.version != 2) return invalid;
    reply = std::move(*v2);
    // Normalised before the check below, since valid accepts only version 1. Callers therefore see
    // the same version for both shapes.
    reply.first.version = 1;
  }
  if (!reply.first.valid(identity, now)) return invalid;
  // An otherwise usable decision is refused as well when its retry time is not ahead or lies too
  // far off.
  if (reply.second && !within_horizon(reply.second->retry_at, now)) return invalid;
  return reply;
}

std::string request_body(const application_metadata::Metadata& metadata,
                         std::optional<uint32_t> steam_app_id) {
  json::Writer writer;
  // The metadata is already JSON, so it is inserted raw; writing it as a string would quote it.
  writer.begin_object().key("metadata").raw(metadata.to_json()).key("steamAppId");
  if (steam_app_id) {
    writer.u64(*steam_app_id);
  } else {
    // The member is written even without an id, so the body keeps the same two keys.
    writer.null();
  }
  return writer.end_object().take();
}

}  // namespace corvane::classification
