// Classification answers: the decision record, the server's retry request, the reply readers
// and the validity rule every cached or received decision must pass.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::application_metadata {
struct Metadata;
}

namespace corvane::classification {

enum class Category : uint8_t { Game = 0, Launcher = 1, Host = 2, Other = 3, Unknown = 4 };

std::string_view category_text(Category category);
// The category written as `text`; nothing for any other text.
std::optional<Category> read_category(std::string_view text);

// Longest time ahead a decision or a retry may point: 30 days and 120 seconds.
inline constexpr uint64_t kMaxAheadSeconds = 2'592'120;
inline constexpr uint64_t kMaxInputTokens = 65'536;

struct Decision {
  uint8_t version = 1;
  std::string identity;
  Category category = Category::Unknown;
  double confidence = 0.0;
  uint64_t expires_at = 0;  // Unix seconds
  std::string source;
  uint64_t input_tokens = 0;

  bool operator==(const Decision&) const = default;

  // True when this answer may be used for `identity` at Unix second `now`.
  bool valid(std::string_view identity, uint64_t now) const;
  // True when this is a catalogue match ("catalog_match" or "shared_catalog", "steam", "v1",
  // a Steam app id), which carries confidence 0 and no tokens.
  bool catalog() const;
};

enum class RetryReason : uint8_t {
  InferencePaused = 0,
  LookupPaused = 1,
  Identifying = 2,
  ProviderUnavailable = 3,
  Uncertain = 4,
  LookupOnly = 5,
};

enum class RetryScope : uint8_t { Account = 0, Global = 1, Identity = 2 };

std::string_view reason_text(RetryReason reason);
std::string_view scope_text(RetryScope scope);

struct Retry {
  RetryReason reason = RetryReason::Uncertain;
  RetryScope scope = RetryScope::Identity;
  uint64_t retry_at = 0;  // Unix seconds

  bool operator==(const Retry&) const = default;
};

inline constexpr std::string_view kResponseInvalid = "Classification response invalid.";

using Reply = std::pair<Decision, std::optional<Retry>>;

// Reads and checks a classification reply for the request made under `identity`.
std::expected<Reply, std::string> decode_reply(std::string_view body, std::string_view identity,
                                               uint64_t now);

// The request body: {"metadata":<the metadata's JSON form>,"steamAppId":<id or null>}.
std::string request_body(const application_metadata::Metadata& metadata,
                         std::optional<uint32_t> steam_app_id);

}  // namespace corvane::classification
