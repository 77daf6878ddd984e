/*
 * Works out the addresses of rank and companion pictures on one asset host, then downloads,
 * checks, shrinks and caches them. The resolvers produce assets, pairs of a cache key and a URL;
 * fetch checks the URL again, looks in the cache, downloads through the transport and has the PNG
 * decoded and encoded anew on the blocking pool before storing it. The companion catalogue takes a
 * similar path with its own URL check and parser, but is not cached here. Both fetches share one
 * State, which holds the transport, the CPU slots and the cache, and outlives the client while a
 * fetch is running.
 */
#include "native-core/backend/artwork.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "native-core/backend/curl_library.hpp"
#include "native-core/backend/hosts.hpp"
#include "platform/common/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/settled.hpp"

namespace corvane::artwork {
namespace {

// The order must match RankTier, whose values start at 1: index 3, "gold", belongs to value 4. The
// names also become part of cache keys and file names.
constexpr std::string_view kTierNames[] = {"iron",        "bronze",    "silver",  "gold",
                                           "platinum",    "emerald",   "diamond", "master",
                                           "grandmaster", "challenger"};

// Independent of the locale, unlike std::isalnum: a byte of 0x80 or above is neither a letter nor
// a digit here. The parameter is unsigned so that such bytes do not turn negative.
bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Letters, digits, "-", ".", "/" and "_": a path with no escapes.
bool plain_path(std::string_view path) {
  return std::ranges::all_of(path, [](unsigned char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

// The id becomes part of a cache key, so its length and characters are bounded; an empty id is
// refused.
bool content_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](unsigned char c) {
    return is_alnum(c) || c == '_' || c == '-';
  });
}

// The path of a URL on the asset host, or InvalidUrl.
std::expected<std::string, ArtworkError> fixed_cdn_path(std::string_view text) {
  // A query or fragment, even an empty one, is refused outright.
  if (text.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(ArtworkError::InvalidUrl);
  }
  // Kept as written: dot segments must reach the path checks, not be resolved away.
  auto url = http::Url::parse(std::string(text), CURLU_PATH_AS_IS);
  if (!url) return std::unexpected(ArtworkError::InvalidUrl);
  auto scheme = url->part(CURLUPART_SCHEME);
  auto host = url->part(CURLUPART_HOST);
  if (!scheme || ascii_lower(*scheme) != "https") {
    return std::unexpected(ArtworkError::InvalidUrl);
  }
  if (!host || ascii_lower(*host) != hosts::kAssetHost) {
    return std::unexpected(ArtworkError::InvalidUrl);
  }
  // Apart from scheme, host and path, no part may be present, so a URL with a user name or port is
  // refused even when its host is right.
  if (url->part(CURLUPART_PORT) || url->part(CURLUPART_USER) || url->part(CURLUPART_PASSWORD) ||
      url->part(CURLUPART_OPTIONS) || url->part(CURLUPART_QUERY) || url->part(CURLUPART_FRAGMENT)) {
    return std::unexpected(ArtworkError::InvalidUrl);
  }
  return url->part(CURLUPART_PATH).value_or("/");
}

}  // namespace

// Matches upper-case names exactly: "GOLD" gives value 4, while "gold" and "Gold" give nothing.
std::optional<RankTier> parse_rank_tier(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kTierNames); ++i) {
    std::string upper(kTierNames[i]);
    // Subtracting 32 gives the capital only because the names in the table are lower-case ASCII
    // letters throughout.
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(c - 32); });
    if (*text == upper) return static_cast<RankTier>(i + 1);
  }
  return std::nullopt;
}

std::string catalog_url() {
  return std::string(hosts::kAssetOrigin) + std::string(kCompanionDataPath) + "v1/companions.json";
}

std::expected<void, ArtworkError> parse_fixed_cdn_url(std::string_view text) {
  auto path = fixed_cdn_path(text);
  if (!path) return std::unexpected(path.error());
  return {};
}

std::expected<void, ArtworkError> validate_artwork_url(std::string_view text) {
  auto path = fixed_cdn_path(text);
  if (!path) return std::unexpected(path.error());
  std::string_view p = *path;
  bool in_area = p.starts_with(kRankCrestPath) || p.starts_with(kCompanionPortraitPath);
  // The prefix alone is not enough, because a path may start in the right folder and climb out of
  // it with "..". The plain_path check also refuses "%", so the dots cannot be hidden as "%2e".
  if (!in_area || !p.ends_with(".png") || p.find("..") != std::string_view::npos ||
      p.find("//") != std::string_view::npos || !plain_path(p)) {
    return std::unexpected(ArtworkError::InvalidUrl);
  }
  return {};
}

std::expected<void, ArtworkError> validate_catalog_url(std::string_view text) {
  // Exact equality with the built URL is required, so even a different letter case in the host is
  // refused.
  if (!fixed_cdn_path(text) || text != catalog_url()) {
    return std::unexpected(ArtworkError::InvalidUrl);
  }
  return {};
}

std::optional<ArtworkAsset> resolve_rank_crest(std::optional<RankTier> tier) {
  if (!tier) return std::nullopt;
  auto index = static_cast<std::size_t>(*tier);
  // An enum can hold a value outside its named ones, so the range is checked before the value is
  // used as an index.
  if (index < 1 || index > std::size(kTierNames)) return std::nullopt;
  std::string name(kTierNames[index - 1]);
  return ArtworkAsset{"rank-crest:" + name, std::string(hosts::kAssetOrigin) +
                                                std::string(kRankCrestPath) + name + ".png"};
}

void push_unique(std::vector<ArtworkAsset>& list, ArtworkAsset asset) {
  // Compares URLs and not keys: if two candidates lead to the same picture, the earlier one keeps
  // its place and its key.
  if (std::ranges::none_of(list, [&](const ArtworkAsset& a) { return a.url == asset.url; })) {
    list.push_back(std::move(asset));
  }
}

// Returns candidates in order of preference: the catalogue's picture, then two guesses from the
// species name. An unusable content id or species leaves out its own candidates without spoiling
// the others, so the list may be empty.
std::vector<ArtworkAsset> resolve_companion_artwork(const CompanionCatalog& catalog,
                                                    const std::optional<std::string>& content_id,
                                                    const std::optional<std::string>& species) {
  std::vector<ArtworkAsset> list;
  if (content_id && content_id_ok(*content_id)) {
    if (auto it = catalog.find(*content_id); it != catalog.end()) push_unique(list, it->second);
  }
  // With letters and digits only, the species cannot bring a slash, dot or escape into the URLs
  // built from it.
  if (!species || species->empty() || species->size() > 128 ||
      !std::ranges::all_of(*species, [](unsigned char c) { return is_alnum(c); })) {
    return list;
  }
  const std::string portraits =
      std::string(hosts::kAssetOrigin) + std::string(kCompanionPortraitPath);
  // This species does not follow the naming pattern below, so it has one fixed picture. The match
  // is case-sensitive; another spelling takes the general path.
  if (*species == "PetRiverSprite") {
    push_unique(list, {"companion:species:riversprite", portraits + "tooltip_tft_avatar_blue.png"});
    return list;
  }
  std::string_view rest = *species;
  // The prefix is dropped in any letter case, and a species that is just "pet" leaves no name to
  // build from.
  if (rest.size() >= 3 && ascii_lower(rest.substr(0, 3)) == "pet") rest.remove_prefix(3);
  if (rest.empty()) return list;
  std::string name = ascii_lower(rest);
  // "PetChibiFox" gives name "chibifox" and short_name "fox", so the files are
  // "tooltip_chibifox_base_classic_tier1.chibi_fox_base.png" and
  // "tooltip_chibifox_base_tier1.png". For "PetFox" both names are "fox".
  std::string short_name = name.starts_with("chibi") ? name.substr(5) : name;
  push_unique(list, {"companion:species:" + name + ":skin", portraits + "tooltip_" + name +
                                                                "_base_classic_tier1.chibi_" +
                                                                short_name + "_base.png"});
  push_unique(list, {"companion:species:" + name + ":fallback",
                     portraits + "tooltip_" + name + "_base_tier1.png"});
  return list;
}

// Unusable entries are skipped one by one, so a single bad record does not cost the whole
// catalogue. It fails as a whole when it is too large, is not an array, has too many elements or
// yields no usable entry.
std::expected<CompanionCatalog, ArtworkError> parse_companion_catalog(std::string_view bytes) {
  if (bytes.size() > kMaxCatalogBytes) return std::unexpected(ArtworkError::TooLarge);
  // A member named twice takes its last value, as the published document has always been read.
  const auto doc = common::json::parse(
      bytes, {.max_bytes = kMaxCatalogBytes, .duplicates = common::json::DuplicateKeys::kKeepLast});
  const common::json::Array* elements = doc ? doc->as_array() : nullptr;
  if (!elements || elements->size() > kMaxCatalogEntries) {
    return std::unexpected(ArtworkError::InvalidCatalog);
  }
  constexpr std::string_view kIconPrefix = "/lol-game-data/assets/";
  const std::string base = std::string(hosts::kAssetOrigin) + std::string(kCompanionDataPath);
  CompanionCatalog catalog;
  for (const common::json::Value& element : *elements) {
    const common::json::Value* id = element.find("contentId");
    const common::json::Value* icon = element.find("loadoutsIcon");
    if (!id || !id->is_string() || !icon || !icon->is_string()) continue;
    const std::string& content_id = *id->as_string();
    const std::string& icon_text = *icon->as_string();
    if (!content_id_ok(content_id) || !icon_text.starts_with(kIconPrefix) ||
        icon_text.size() == kIconPrefix.size()) {
      continue;
    }
    // Lower-cased before the checks, so the upper-case spelling passes too:
    // "/lol-game-data/assets/ASSETS/Loadouts/Fox.png" becomes "assets/loadouts/fox.png", which is
    // appended to base.
    std::string rest = ascii_lower(std::string_view(icon_text).substr(kIconPrefix.size()));
    if (!rest.starts_with("assets/") || !rest.ends_with(".png") ||
        rest.find("..") != std::string::npos || rest.find("//") != std::string::npos ||
        !plain_path(rest)) {
      continue;
    }
    // If two elements share a content id, the later one wins.
    catalog.insert_or_assign(content_id,
                             ArtworkAsset{"companion:content:" + content_id, base + rest});
  }
  if (catalog.empty()) return std::unexpected(ArtworkError::InvalidCatalog);
  return catalog;
}

namespace {

// Reads a big-endian number, the byte order of PNG: 00 00 01 00 gives 256. The bytes are widened
// to unsigned before shifting, as a top byte of 0x80 or more would not fit a signed int.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Area-average scale-down of RGBA pixels, averaged with premultiplied alpha so that the colour
// of fully transparent pixels does not bleed into the edges.
std::vector<std::uint8_t> box_down(const std::vector<std::uint8_t>& src, std::uint32_t w,
                                   std::uint32_t h, std::uint32_t ow, std::uint32_t oh) {
  std::vector<std::uint8_t> out(std::size_t{ow} * oh * 4);
  std::vector<std::uint32_t> x_start(ow + 1);
  for (std::uint32_t x = 0; x <= ow; ++x) {
    // Output column x covers source columns from x_start[x] up to, but not including, x_start[x +
    // 1]. For w 5 and ow 2 the starts are 0, 2, 5, so the columns average 2 and 3 pixels. The
    // product is taken in 64 bits, as x * w could exceed 32.
    x_start[x] = static_cast<std::uint32_t>(std::uint64_t{x} * w / ow);
  }
  // 64 bits are needed: one fully bright opaque pixel adds 255 * 255 = 65,025, so 32 bits would
  // overflow after about 66,000 of them.
  std::vector<std::uint64_t> sums(std::size_t{ow} * 4);
  std::vector<std::uint32_t> counts(ow);
  for (std::uint32_t oy = 0; oy < oh; ++oy) {
    auto y0 = static_cast<std::uint32_t>(std::uint64_t{oy} * h / oh);
    auto y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{oy + 1} * h / oh));
    // The sums belong to one output row and must start from zero for the next.
    std::ranges::fill(sums, 0);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = src.data() + std::size_t{y} * w * 4;
      for (std::uint32_t ox = 0; ox < ow; ++ox) {
        std::uint32_t x0 = x_start[ox];
        std::uint32_t x1 = std::max(x0 + 1, x_start[ox + 1]);
        std::uint64_t r = 0, g = 0, b = 0, a = 0;
        for (std::uint32_t x = x0; x < x1; ++x) {
          const std::uint8_t* p = row + std::size_t{x} * 4;
          // Weighting each colour by its alpha gives a transparent pixel no say in the colour,
          // whatever its stored RGB.
          r += std::uint64_t{p[0]} * p[3];
          g += std::uint64_t{p[1]} * p[3];
          b += std::uint64_t{p[2]} * p[3];
          a += p[3];
        }
        std::uint64_t* s = sums.data() + std::size_t{ox} * 4;
        s[0] += r;
        s[1] += g;
        s[2] += b;
        s[3] += a;
        // The column widths do not depend on the row, so the first source row is enough to record
        // them.
        if (y == y0) counts[ox] = x1 - x0;
      }
    }
    for (std::uint32_t ox = 0; ox < ow; ++ox) {
      const std::uint64_t* s = sums.data() + std::size_t{ox} * 4;
      std::uint64_t n = std::uint64_t{counts[ox]} * (y1 - y0);
      std::uint8_t* p = out.data() + (std::size_t{oy} * ow + ox) * 4;
      // Also avoids dividing by zero: with no alpha in the whole box there is no colour to
      // recover, so the pixel becomes transparent black.
      if (s[3] == 0) {
        p[0] = p[1] = p[2] = p[3] = 0;
        continue;
      }
      // Dividing by the alpha sum undoes the weighting, and adding half the divisor rounds to
      // nearest. An opaque red pixel averaged with a transparent green one gives red 65025 / 255 =
      // 255, green 0, and alpha (255 + 1) / 2 = 128.
      p[0] = static_cast<std::uint8_t>((s[0] + s[3] / 2) / s[3]);
      p[1] = static_cast<std::uint8_t>((s[1] + s[3] / 2) / s[3]);
      p[2] = static_cast<std::uint8_t>((s[2] + s[3] / 2) / s[3]);
      p[3] = static_cast<std::uint8_t>((s[3] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace

// Decodes the picture and encodes it again from its pixels, so what is kept is a PNG written here,
// not the downloaded bytes; text and other extra chunks of the input are left behind.
std::expected<VerifiedImage, ArtworkError> validate_and_normalize_png(std::string_view bytes) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr unsigned char kIhdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (bytes.size() > kMaxPngBytes) return std::unexpected(ArtworkError::TooLarge);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 8 || std::memcmp(data, kSignature, 8) != 0) {
    return std::unexpected(ArtworkError::NotPng);
  }
  // A PNG needs at least 33 bytes to hold its signature and header chunk: 8 + 4 length + 4 type +
  // 13 data + 4 checksum. This also keeps the reads at offsets 16 and 20 within the buffer.
  if (bytes.size() <= 32 || std::memcmp(data + 8, kIhdr, 8) != 0) {
    return std::unexpected(ArtworkError::Decode);
  }
  // The header's dimensions are bounded before the decoder sees a single byte.
  std::uint32_t width = be32(data + 16);
  std::uint32_t height = be32(data + 20);
  // The area is limited as well as the sides, and multiplied in 64 bits so that the product cannot
  // wrap to a small number.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      std::uint64_t{width} * height > kMaxPixels) {
    return std::unexpected(ArtworkError::Dimensions);
  }

  // libpng's simplified API expects a zeroed structure with its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data, bytes.size()) == 0) {
    png_image_free(&image);
    return std::unexpected(ArtworkError::Decode);
  }
  // The buffer below is sized from libpng's figures while the limits were applied to ours, so the
  // two must agree. Giving up between begin and finish requires png_image_free to release the
  // decoder.
  if (image.width != width || image.height != height) {
    png_image_free(&image);
    return std::unexpected(ArtworkError::Decode);
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer from the format. Grey, palette
  // and 16-bit pictures thus arrive as four bytes a pixel, the layout box_down expects.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::unexpected(ArtworkError::Decode);
  }

  std::uint32_t out_w = width;
  std::uint32_t out_h = height;
  // Pictures that already fit keep their size; nothing is enlarged.
  if (width > kBox || height > kBox) {
    // The smaller ratio makes both sides fit and keeps the proportions: a picture twice kBox wide
    // and kBox high is scaled by 0.5, to kBox by half of it. Very thin pictures would round to 0
    // on one side, hence the minimum of 1.
    double scale = std::min(double(kBox) / width, double(kBox) / height);
    out_w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * scale)));
    out_h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * scale)));
    pixels = box_down(pixels, width, height, out_w, out_h);
  }

  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = out_w;
  out.height = out_h;
  out.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A macro that takes the structure itself and not its address. It runs the encoder without
  // storing output, just to learn the size, so the limit is checked before memory is reserved.
  if (png_image_write_get_memory_size(out, size, 0, pixels.data(), 0, nullptr) == 0) {
    return std::unexpected(ArtworkError::Decode);
  }
  if (size > kMaxCacheBytes) return std::unexpected(ArtworkError::ExceedsCache);
  auto encoded = std::make_shared<std::vector<std::uint8_t>>(size);
  if (png_image_write_to_memory(&out, encoded->data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
    return std::unexpected(ArtworkError::Decode);
  }
  // The write updates size to the bytes it actually produced, and the buffer is cut to match.
  encoded->resize(size);
  return VerifiedImage{std::move(encoded), out_w, out_h};
}

// A limit of 0 is raised to 1, so that a newly inserted picture always has a place.
ArtworkCache::ArtworkCache(std::size_t max_items, std::size_t max_bytes)
    : max_items_(std::clamp<std::size_t>(max_items, 1, kMaxCacheItems)), max_bytes_(max_bytes) {}

std::expected<std::optional<std::shared_ptr<const VerifiedImage>>, ArtworkError>
ArtworkCache::cached(const std::string& key) {
  auto guard = lru_.lock();
  if (!guard) return std::unexpected(ArtworkError::CacheUnavailable);
  auto& entries = (*guard)->entries;
  auto it = std::ranges::find(entries, key, &Entry::first);
  // A miss is a success holding an empty optional; the error is kept for a cache that cannot be
  // locked.
  if (it == entries.end()) return std::nullopt;
  // The list runs from least to most recently used. Splicing relinks the node without copying, so
  // the iterator used on the next line stays valid.
  entries.splice(entries.end(), entries, it);  // now the most recently used
  return it->second;
}

// Replaces an entry with the same key, then drops entries from the front, the least recently used,
// until the new one fits.
std::expected<void, ArtworkError> ArtworkCache::insert(const std::string& key,
                                                       std::shared_ptr<const VerifiedImage> image) {
  auto bytes_of = [](const Entry& e) { return e.second->png ? e.second->png->size() : 0; };
  std::size_t size = image->png ? image->png->size() : 0;
  auto guard = lru_.lock();
  if (!guard) return std::unexpected(ArtworkError::CacheUnavailable);
  Lru& lru = **guard;
  // Checked before anything is removed, so a picture that is too large leaves the cache as it was,
  // including an older entry under the same key.
  if (size > max_bytes_) return std::unexpected(ArtworkError::ExceedsCache);
  if (auto it = std::ranges::find(lru.entries, key, &Entry::first); it != lru.entries.end()) {
    // Taken off before eviction, or the old copy would count against the space its replacement
    // needs. The std::min keeps the unsigned total from wrapping below zero.
    lru.total_bytes -= std::min(lru.total_bytes, bytes_of(*it));
    lru.entries.erase(it);
  }
  // With a limit of 100 bytes and entries of 40 and 50, inserting 30 would make 120, so the 40
  // goes and the total becomes 80. The count test uses >= because the new entry is not in the list
  // yet.
  while (!lru.entries.empty() &&
         (lru.entries.size() >= max_items_ || lru.total_bytes + size > max_bytes_)) {
    lru.total_bytes -= std::min(lru.total_bytes, bytes_of(lru.entries.front()));
    lru.entries.pop_front();
  }
  lru.entries.emplace_back(key, std::move(image));
  lru.total_bytes = lru.total_bytes + size < lru.total_bytes ? SIZE_MAX : lru.total_bytes + size;
  return {};
}

std::size_t ArtworkCache::size() const {
  auto guard = lru_.lock();
  // Returns 0 also when the cache cannot be locked, so 0 does not prove that it is empty.
  return guard ? (*guard)->entries.size() : 0;
}

std::size_t ArtworkCache::total_bytes() const {
  auto guard = lru_.lock();
  return guard ? (*guard)->total_bytes : 0;
}

http::Settings artwork_settings(std::optional<std::filesystem::path> trust_store) {
  http::Settings s;
  s.https_only = false;
  s.proxy = http::Proxy::Environment;
  s.connect_timeout = std::chrono::seconds(3);
  s.total_timeout = std::chrono::seconds(8);
  s.user_agent = std::string(kArtworkUserAgent);
  s.trust_store = std::move(trust_store);
  return s;
}

std::expected<std::shared_ptr<HttpArtworkTransport>, std::string> HttpArtworkTransport::build(
    http::Settings settings) {
  auto client = http::Client::build(std::move(settings));
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<HttpArtworkTransport>(new HttpArtworkTransport(*client));
}

runtime::Task<std::expected<TransportResponse, ArtworkError>> HttpArtworkTransport::get(
    std::string url, std::size_t limit) {
  http::Request req;
  req.url = std::move(url);
  // Runs once the response headers are known. A declared length above the limit means the body is
  // not wanted at all; without a declared length, the limit in the policy still bounds the read.
  // The limit is captured by value.
  auto policy = [limit](const http::Head& head) {
    auto declared = head.content_length();
    bool wanted = head.status == 200 && !(declared && *declared > limit);
    return http::BodyPolicy{wanted, limit};
  };
  auto answer = co_await http::send(client_, std::move(req), std::move(policy));
  if (!answer) co_return std::unexpected(ArtworkError::Transport);
  // Must come before the body check: the policy declines the body of another status, and that
  // NotRead would be reported below as TooLarge.
  if (answer->head.status != 200) co_return std::unexpected(ArtworkError::Status);
  if (!answer->body) {
    bool too_large = answer->body.error() == http::BodyError::TooLarge ||
                     answer->body.error() == http::BodyError::NotRead;  // declared too long
    co_return std::unexpected(too_large ? ArtworkError::TooLarge : ArtworkError::Transport);
  }
  co_return TransportResponse{answer->head.status, std::move(*answer->body)};
}

ArtworkClient::State::State(std::shared_ptr<ArtworkTransport> t, std::size_t max_items)
    : transport(std::move(t)),
      cpu_slots(std::make_shared<runtime::Semaphore>(2)),
      cache(max_items) {}

std::shared_ptr<ArtworkClient> ArtworkClient::create(std::size_t max_items) {
  auto transport = HttpArtworkTransport::build(artwork_settings());
  // The reason for the failure is dropped here; callers see just a null pointer and must check for
  // it.
  if (!transport) return nullptr;
  return std::make_shared<ArtworkClient>(*transport, max_items);
}

ArtworkClient::ArtworkClient(std::shared_ptr<ArtworkTransport> transport, std::size_t max_items)
    : state_(std::make_shared<State>(std::move(transport), max_items)) {}

std::expected<std::optional<std::shared_ptr<const VerifiedImage>>, ArtworkError>
ArtworkClient::cached(const std::string& key) {
  return state_->cache.cached(key);
}

std::expected<void, ArtworkError> ArtworkClient::insert_cache(
    const std::string& key, std::shared_ptr<const VerifiedImage> image) {
  return state_->cache.insert(key, std::move(image));
}

namespace {

// Runs `work` on the blocking pool holding one of the two CPU slots. A job that throws is a
// failure of this candidate (`failed`); an abort of the caller still unwinds.
template <class T, class F>
runtime::Task<std::expected<T, ArtworkError>> run_cpu(std::shared_ptr<runtime::Semaphore> slots,
                                                      F work, ArtworkError failed) {
  // The permit lives in the coroutine's frame until it returns, so the slot stays taken while the
  // job runs.
  auto permit = co_await slots->acquire();
  auto job = runtime::blocking(std::move(work));
  auto done = co_await runtime::settled(std::move(job));
  // Only a job that did not finish normally becomes `failed`; an error the work returned itself,
  // such as TooLarge, is passed on unchanged by the last line.
  if (!done) co_return std::unexpected(failed);
  co_return std::move(*done);
}

// Blocking jobs as named types: GCC 12 mishandles lambdas with init-captures in coroutines.
struct ValidatePng {
  // Held through a shared pointer, so copying the job does not copy the downloaded bytes.
  std::shared_ptr<const std::string> body;
  std::expected<VerifiedImage, ArtworkError> operator()() const {
    return validate_and_normalize_png(*body);
  }
};
struct ParseCatalog {
  std::shared_ptr<const std::string> body;
  std::expected<CompanionCatalog, ArtworkError> operator()() const {
    return parse_companion_catalog(*body);
  }
};

}  // namespace

runtime::Task<std::expected<std::shared_ptr<const VerifiedImage>, ArtworkError>>
ArtworkClient::fetch(ArtworkAsset asset) {
  // The coroutine's own reference, because the client may be destroyed while this is suspended;
  // nothing after this line uses the client itself.
  std::shared_ptr<State> state = state_;
  // Checked before the cache lookup, so an asset with a bad URL fails even if its key is already
  // cached.
  if (!validate_artwork_url(asset.url)) co_return std::unexpected(ArtworkError::InvalidUrl);
  auto hit = state->cache.cached(asset.key);
  if (!hit) co_return std::unexpected(hit.error());
  // The first star unwraps the expected, the second the optional, leaving the shared picture. A
  // hit returns without using the network or a CPU slot.
  if (*hit) co_return **hit;
  auto response = co_await state->transport->get(asset.url, kMaxPngBytes);
  if (!response) co_return std::unexpected(response.error());
  // Repeats the check made by HttpArtworkTransport, since the transport is an interface and
  // another one may pass a different status through.
  if (response->status != 200) co_return std::unexpected(ArtworkError::Status);
  // The job is built in a statement of its own: g++ 12 destroys a braced temporary twice when
  // its statement also awaits.
  ValidatePng validate{std::make_shared<const std::string>(std::move(response->body))};
  auto image =
      co_await run_cpu<VerifiedImage>(state->cpu_slots, std::move(validate), ArtworkError::Decode);
  if (!image) co_return std::unexpected(image.error());
  auto shared = std::make_shared<const VerifiedImage>(std::move(*image));
  auto inserted = state->cache.insert(asset.key, shared);
  // A picture the cache refuses is reported as an error, even though it was decoded.
  if (!inserted) co_return std::unexpected(inserted.error());
  co_return shared;
}

// Each call downloads and parses the catalogue afresh and returns it by value, so keeping the
// result is up to the caller.
runtime::Task<std::expected<CompanionCatalog, ArtworkError>>
ArtworkClient::fetch_companion_catalog() {
  std::shared_ptr<State> state = state_;
  const std::string url = catalog_url();
  if (!validate_catalog_url(url)) co_return std::unexpected(ArtworkError::InvalidUrl);
  auto response = co_await state->transport->get(url, kMaxCatalogBytes);
  if (!response) co_return std::unexpected(response.error());
  if (response->status != 200) co_return std::unexpected(ArtworkError::Status);
  ParseCatalog parse{std::make_shared<const std::string>(std::move(response->body))};
  auto parsed =
      run_cpu<CompanionCatalog>(state->cpu_slots, std::move(parse), ArtworkError::InvalidCatalog);
  // The task is created in one statement and awaited in another, so the temporaries of the call
  // are gone before the coroutine suspends.
  co_return co_await std::move(parsed);
}

}  // namespace corvane::artwork
