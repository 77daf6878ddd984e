// A window's decoded copy of the artwork its model carries.
//
// Game artwork (running session, discovered games, finished sessions) arrives as PNG data
// URIs and standings artwork (rank crests, companion portraits) as PNG bytes in
// AppModel.artwork. Decoding is the expensive part, so a window keeps an ArtworkCache built
// from its model copy and, when a new copy arrives, builds the next cache reusing every image
// whose source is still the very same shared block: an unchanged model costs no decoding and
// no byte comparison. Anything that fails a check (form, size, base64, PNG header or body) is
// left out whole and the view shows its fallback.
//
// UI thread only; a cache is immutable once built.
//
//   if (!ArtworkCache::sources_unchanged(shown, next)) cache = ArtworkCache::reconcile(next,
//   cache); if (auto crest = cache.rank(entry.tier)) row.child(ui::image(crest));
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-ui/model/model.hpp"
#include "platform/ui/element.hpp"

namespace corvane::window_artwork {

// A decoded image, shared with the elements that draw it; null means none.
using Image = std::shared_ptr<const ui::RgbaImage>;

inline constexpr std::size_t kMaxUriImages = 100;
inline constexpr std::size_t kMaxBoardEntries = 200;
inline constexpr std::size_t kMinUriBytes = 22;
inline constexpr std::size_t kMaxUriBytes = 262'144;
inline constexpr std::string_view kPngDataUriPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMaxPngBytes = 1'048'576;
inline constexpr std::uint32_t kMaxPngSide = 512;

// Decodes PNG bytes into an image: at most kMaxPngBytes, header dimensions 1 to kMaxPngSide on
// each side (checked before decoding), and the whole image must decode; otherwise null.
Image png_image(std::span<const std::uint8_t> bytes);

// Orders shared texts by content and finds them by a plain string view too.
struct SharedTextLess {
  using is_transparent = void;
  static std::string_view view(const model::SharedText& t) { return t.get(); }
  static std::string_view view(std::string_view t) { return t; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};

class ArtworkCache {
 public:
  // Data URI → image: game artwork, at most kMaxUriImages.
  std::map<model::SharedText, Image, SharedTextLess> uri_images;
  // Standings artwork from the first kMaxBoardEntries entries of AppModel.artwork.
  std::map<model::ArtworkKey, Image> board_images;
  // The AppModel.artwork block each board image was decoded from.
  std::map<model::ArtworkKey, model::SharedBytes> board_sources;

  // reconcile against an empty cache.
  static ArtworkCache from_model(const model::AppModel& model);

  // A new cache for `model`. Data URIs are taken in this order, each only when present: the
  // running session's, the discovered games' (discovery Ready), the finished sessions'
  // (sessions Ready); the first kMaxUriImages distinct ones that decode are kept, an equal
  // text of `previous` is reused without decoding. A board image is reused only when
  // `previous` decoded it from the very same block.
  static ArtworkCache reconcile(const model::AppModel& model, const ArtworkCache& previous);

  // Whether both models carry the same artwork sources (the same shared blocks in the same
  // order, board entries beyond the first kMaxBoardEntries ignored), so that the cache built
  // for `old_model` serves `new_model` as it is.
  static bool sources_unchanged(const model::AppModel& old_model, const model::AppModel& new_model);

  // One step of reconcile: adds `data_uri` to `next` unless the budget is spent, `next` holds
  // it already, or it fails a check; lowers the budget by one when it was added.
  static void insert_data_uri_reusing(ArtworkCache& next, const model::SharedText& data_uri,
                                      std::size_t& budget, const ArtworkCache& previous);

  // The crest of a rank tier, or null.
  Image rank(std::string_view tier) const;
  // The portrait of a companion (content id first, species second, as in the key), or null.
  Image companion(std::optional<std::string> content_id, std::optional<std::string> species) const;
  // The image of a game's artwork data URI, or null.
  Image game(std::string_view data_uri) const;
};

}  // namespace corvane::window_artwork
