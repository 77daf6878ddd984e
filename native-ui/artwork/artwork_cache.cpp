/*
 * Turns the PNG data URIs and PNG bytes a model carries into decoded images, reusing those of an
 * earlier cache where it can. reconcile gathers the URIs in a fixed order and passes each through
 * insert_data_uri_reusing, then walks the board entries; both paths end in png_image for whatever
 * has to be decoded. sources_unchanged walks the same sources without decoding, so a caller can
 * skip reconcile altogether. The lookups at the end only read the finished maps.
 */
#include "native-ui/artwork/artwork_cache.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/common/base64.hpp"

namespace corvane::window_artwork {
namespace {

// Reads a big-endian number, the byte order of PNG: 00 00 02 00 gives 512. Widening before the
// shift keeps a high first byte from overflowing int.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The data URIs of a model in reconcile's order.
std::vector<const model::SharedText*> data_uri_sources(const model::AppModel& model) {
  // The pointers lead into the model, so they hold only while it lives unchanged.
  std::vector<const model::SharedText*> sources;
  if (model.active_session && model.active_session->artwork) {
    sources.push_back(&*model.active_session->artwork);
  }
  if (const auto* discovery = model.discovery.value()) {
    for (const auto& game : discovery->games) {
      if (game.artwork) sources.push_back(&*game.artwork);
    }
  }
  if (const auto* sessions = model.sessions.value()) {
    for (const auto& session : *sessions) {
      if (session.artwork) sources.push_back(&*session.artwork);
    }
  }
  return sources;
}

Image decode_data_uri(std::string_view uri) {
  // Checked before decoding, which bounds the work: 262,144 characters less the 22 of the prefix
  // decode to under 197,000 bytes.
  if (uri.size() < kMinUriBytes || uri.size() > kMaxUriBytes ||
      !uri.starts_with(kPngDataUriPrefix)) {
    return nullptr;
  }
  const auto bytes =
      common::base64_decode(uri.substr(kPngDataUriPrefix.size()), common::Base64Variant::kStandard);
  if (!bytes) return nullptr;
  return png_image(*bytes);
}

Image find(const std::map<model::ArtworkKey, Image>& images, const model::ArtworkKey& key) {
  const auto it = images.find(key);
  return it == images.end() ? nullptr : it->second;
}

}  // namespace

Image png_image(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::uint8_t kIhdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // 24 bytes cover the signature (8), the chunk length and type (8), and width and height (4
  // each), so the reads up to offset 23 stay inside the data.
  if (bytes.size() > kMaxPngBytes || bytes.size() < 24) return nullptr;
  if (std::memcmp(bytes.data(), kSignature, 8) != 0 ||
      std::memcmp(bytes.data() + 8, kIhdr, 8) != 0) {
    return nullptr;
  }
  // Bounded before the decoder sees the image.
  const std::uint32_t width = be32(bytes.data() + 16);
  const std::uint32_t height = be32(bytes.data() + 20);
  if (width < 1 || width > kMaxPngSide || height < 1 || height > kMaxPngSide) return nullptr;

  ::png_image image{};
  // The :: above selects libpng's struct, because plain png_image names this function. libpng
  // requires the struct zeroed and its version set before reading begins.
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    png_image_free(&image);
    return nullptr;
  }
  // The limits were applied to the numbers read by hand, while the buffer is sized from libpng's,
  // so the two must agree.
  if (image.width != width || image.height != height) {
    png_image_free(&image);
    return nullptr;
  }
  // Must precede PNG_IMAGE_SIZE, which depends on the format: four bytes a pixel, so 512 x 512
  // takes 1,048,576 bytes.
  image.format = PNG_FORMAT_RGBA;
  auto decoded = std::make_shared<ui::RgbaImage>();
  decoded->width = static_cast<int>(width);
  decoded->height = static_cast<int>(height);
  decoded->pixels.resize(PNG_IMAGE_SIZE(image));
  // Any error (bad CRC, truncated or corrupt data) fails the whole read: nothing partial is
  // ever handed out.
  if (png_image_finish_read(&image, nullptr, decoded->pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return nullptr;
  }
  // No free is needed here: png_image_finish_read releases libpng's state itself.
  return decoded;
}

ArtworkCache ArtworkCache::from_model(const model::AppModel& model) {
  return reconcile(model, ArtworkCache{});
}

void ArtworkCache::insert_data_uri_reusing(ArtworkCache& next, const model::SharedText& data_uri,
                                           std::size_t& budget, const ArtworkCache& previous) {
  if (budget == 0 || next.uri_images.contains(data_uri)) return;
  // Matched by text, not by block, so an equal URI in a new block keeps its image. Refused URIs
  // are not stored and are therefore tried again at each reconcile.
  if (const auto old = previous.uri_images.find(data_uri); old != previous.uri_images.end()) {
    next.uri_images.emplace(data_uri, old->second);
    --budget;
    return;
  }
  // A URI that fails leaves the budget alone, so it takes no place from a later one.
  if (Image image = decode_data_uri(data_uri.get())) {
    next.uri_images.emplace(data_uri, std::move(image));
    --budget;
  }
}

ArtworkCache ArtworkCache::reconcile(const model::AppModel& model, const ArtworkCache& previous) {
  ArtworkCache next;
  std::size_t budget = kMaxUriImages;
  for (const model::SharedText* uri : data_uri_sources(model)) {
    insert_data_uri_reusing(next, *uri, budget, previous);
  }
  std::size_t taken = 0;
  for (const auto& [key, bytes] : model.artwork) {
    // Counts entries looked at, not images made: an undecodable entry uses up a place, unlike a
    // refused URI. The loop stops on reaching the 201st.
    if (taken++ == kMaxBoardEntries) break;
    Image image;
    const auto source = previous.board_sources.find(key);
    // The same key with a different block means new artwork, so the old image must not be carried
    // over.
    if (source != previous.board_sources.end() && source->second.same_block(bytes)) {
      image = find(previous.board_images, key);
    }
    if (!image) image = png_image(bytes.get());
    if (!image) continue;
    next.board_images.emplace(key, std::move(image));
    // Written together with the image, so both maps hold the same keys and the next reconcile can
    // compare blocks.
    next.board_sources.emplace(key, bytes);
  }
  return next;
}

bool ArtworkCache::sources_unchanged(const model::AppModel& old_model,
                                     const model::AppModel& new_model) {
  const auto old_uris = data_uri_sources(old_model);
  const auto new_uris = data_uri_sources(new_model);
  // Lists of different length are unequal. Every present URI counts, even those beyond the image
  // budget.
  if (!std::ranges::equal(old_uris, new_uris,
                          [](const auto* a, const auto* b) { return a->same_block(*b); })) {
    return false;
  }
  // Capped as in reconcile, so 200 and 201 entries both count as 200.
  const std::size_t old_count = std::min(old_model.artwork.size(), kMaxBoardEntries);
  const std::size_t new_count = std::min(new_model.artwork.size(), kMaxBoardEntries);
  if (old_count != new_count) return false;
  auto a = old_model.artwork.begin();
  auto b = new_model.artwork.begin();
  for (std::size_t i = 0; i < old_count; ++i, ++a, ++b) {
    if (!(a->first == b->first) || !a->second.same_block(b->second)) return false;
  }
  return true;
}

Image ArtworkCache::rank(std::string_view tier) const {
  return find(board_images, model::ArtworkKey::rank_crest(std::string(tier)));
}

Image ArtworkCache::companion(std::optional<std::string> content_id,
                              std::optional<std::string> species) const {
  return find(board_images,
              model::ArtworkKey::companion(std::move(content_id), std::move(species)));
}

Image ArtworkCache::game(std::string_view data_uri) const {
  // The map's transparent comparison lets the view be looked up without building a SharedText.
  const auto it = uri_images.find(data_uri);
  return it == uri_images.end() ? nullptr : it->second;
}

}  // namespace corvane::window_artwork
