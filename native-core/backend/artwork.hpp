#pragma once

// Artwork shown with the standings: rank crests and companion portraits from the community
// asset host. Every picture is a validated PNG, scaled down to at most 128 x 128, re-encoded
// as 8-bit RGBA and kept in a small in-memory LRU cache. Failures carry no text: a row whose
// candidates all fail simply shows no picture.

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native-core/backend/http.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::runtime {
class Semaphore;
}

namespace corvane::artwork {

enum class ArtworkError : std::uint8_t {
  InvalidCatalog = 0,
  InvalidUrl = 1,
  Transport = 2,
  Status = 3,
  TooLarge = 4,
  NotPng = 5,
  Decode = 6,
  Dimensions = 7,
  ExceedsCache = 8,
  CacheUnavailable = 9,
};

struct ArtworkAsset {
  std::string key;  // cache key and identity of the picture
  std::string url;

  static ArtworkAsset make(std::string key, std::string url) {
    return ArtworkAsset{std::move(key), std::move(url)};
  }
  bool operator==(const ArtworkAsset&) const = default;
};

enum class RankTier : std::uint8_t {
  Iron = 1,
  Bronze = 2,
  Silver = 3,
  Gold = 4,
  Platinum = 5,
  Emerald = 6,
  Diamond = 7,
  Master = 8,
  Grandmaster = 9,
  Challenger = 10,
};

// The exact upper-case tier text, or none.
std::optional<RankTier> parse_rank_tier(const std::optional<std::string>& text);

using CompanionCatalog = std::unordered_map<std::string, ArtworkAsset>;

struct VerifiedImage {
  std::shared_ptr<const std::vector<std::uint8_t>> png;  // RGBA, at most 128 x 128
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::size_t kMaxPngBytes = 4'194'304;
inline constexpr std::size_t kMaxCatalogBytes = 8'388'608;
inline constexpr std::size_t kMaxCatalogEntries = 50'000;
inline constexpr std::uint32_t kMaxSide = 2048;
inline constexpr std::uint64_t kMaxPixels = 4'194'304;
inline constexpr std::uint32_t kBox = 128;
inline constexpr std::size_t kMaxCacheBytes = 16'777'216;
inline constexpr std::size_t kMaxCacheItems = 128;

// Fixed paths on the asset host.
inline constexpr std::string_view kCompanionDataPath =
    "/latest/plugins/rcp-be-lol-game-data/global/default/";
inline constexpr std::string_view kCompanionPortraitPath =
    "/latest/plugins/rcp-be-lol-game-data/global/default/assets/loadouts/companions/";
inline constexpr std::string_view kRankCrestPath =
    "/latest/plugins/rcp-fe-lol-shared-components/global/default/";

// "https://<asset host>" followed by the companion data path and "v1/companions.json".
std::string catalog_url();

// The URL checks: https, exactly the asset host, no port, user, password, query or fragment.
std::expected<void, ArtworkError> parse_fixed_cdn_url(std::string_view text);
std::expected<void, ArtworkError> validate_artwork_url(std::string_view text);
std::expected<void, ArtworkError> validate_catalog_url(std::string_view text);

std::optional<ArtworkAsset> resolve_rank_crest(std::optional<RankTier> tier);
std::vector<ArtworkAsset> resolve_companion_artwork(const CompanionCatalog& catalog,
                                                    const std::optional<std::string>& content_id,
                                                    const std::optional<std::string>& species);
std::expected<CompanionCatalog, ArtworkError> parse_companion_catalog(std::string_view bytes);
void push_unique(std::vector<ArtworkAsset>& list, ArtworkAsset asset);

// Validates a PNG (size, signature, IHDR dimensions checked before any decoding), decodes it,
// boxes it down to fit 128 x 128 and re-encodes it as 8-bit RGBA.
std::expected<VerifiedImage, ArtworkError> validate_and_normalize_png(std::string_view bytes);

// The in-memory LRU cache of verified pictures, bounded by items and bytes.
class ArtworkCache {
 public:
  // `max_items` is clamped to 1..128.
  explicit ArtworkCache(std::size_t max_items, std::size_t max_bytes = kMaxCacheBytes);

  std::expected<std::optional<std::shared_ptr<const VerifiedImage>>, ArtworkError> cached(
      const std::string& key);
  std::expected<void, ArtworkError> insert(const std::string& key,
                                           std::shared_ptr<const VerifiedImage> image);

  std::size_t max_items() const { return max_items_; }
  std::size_t size() const;
  std::size_t total_bytes() const;
  // Marks the cache unusable, as an exception inside it would (tests).
  void poison() { lru_.poison(); }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const VerifiedImage>>;
  struct Lru {
    std::list<Entry> entries;  // least recently used first
    std::size_t total_bytes = 0;
  };
  std::size_t max_items_;
  std::size_t max_bytes_;
  mutable common::PoisonableMutex<Lru> lru_;
};

struct TransportResponse {
  std::uint16_t status = 0;
  std::string body;
};

// How the client fetches bytes.
class ArtworkTransport {
 public:
  virtual ~ArtworkTransport() = default;
  // GET `url`; anything but a 200 is Status, a body over `limit` bytes TooLarge (declared or
  // while reading), a failed request or read Transport.
  virtual runtime::Task<std::expected<TransportResponse, ArtworkError>> get(std::string url,
                                                                            std::size_t limit) = 0;
};

inline constexpr std::string_view kArtworkUserAgent = "Corvane-Molvend-Desktop-Artwork/1";

// The artwork client's HTTP settings: no redirects, 3 s to connect, 8 s in all, proxy from the
// environment, its own user agent. Not limited to https by the client: URLs are validated.
http::Settings artwork_settings(std::optional<std::filesystem::path> trust_store = {});

class HttpArtworkTransport final : public ArtworkTransport {
 public:
  static std::expected<std::shared_ptr<HttpArtworkTransport>, std::string> build(
      http::Settings settings);
  runtime::Task<std::expected<TransportResponse, ArtworkError>> get(std::string url,
                                                                    std::size_t limit) override;

 private:
  explicit HttpArtworkTransport(std::shared_ptr<const http::Client> client)
      : client_(std::move(client)) {}
  std::shared_ptr<const http::Client> client_;
};

// Fetches, validates and caches artwork. Shared by the host's artwork tasks; at most two PNG
// validations or catalogue parses run on the blocking pool at once.
class ArtworkClient {
 public:
  // With the HTTP transport and the system trust store; null when the client cannot be built.
  static std::shared_ptr<ArtworkClient> create(std::size_t max_items);
  ArtworkClient(std::shared_ptr<ArtworkTransport> transport, std::size_t max_items);

  std::expected<std::optional<std::shared_ptr<const VerifiedImage>>, ArtworkError> cached(
      const std::string& key);
  std::expected<void, ArtworkError> insert_cache(const std::string& key,
                                                 std::shared_ptr<const VerifiedImage> image);

  runtime::Task<std::expected<std::shared_ptr<const VerifiedImage>, ArtworkError>> fetch(
      ArtworkAsset asset);
  runtime::Task<std::expected<CompanionCatalog, ArtworkError>> fetch_companion_catalog();

  const ArtworkCache& cache() const { return state_->cache; }

 private:
  struct State {
    State(std::shared_ptr<ArtworkTransport> t, std::size_t max_items);
    std::shared_ptr<ArtworkTransport> transport;
    std::shared_ptr<runtime::Semaphore> cpu_slots;
    ArtworkCache cache;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::artwork
