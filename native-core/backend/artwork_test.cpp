/*
 * Tests the artwork code from its plain rules up to real requests. The first part calls the URL
 * checks, the crest and companion resolvers, the catalogue parser, the PNG normaliser and the
 * cache directly, mostly with small inputs and the exact result or error expected. The second part
 * drives the transport and the client through a fixture that owns a loopback server and a runtime,
 * so one fetch passes through URL validation, HTTP, PNG checks and the cache. Both parts build on
 * the URL prefixes defined at the top, and a route must be registered on the server before the
 * request that needs it.
 */
#include "native-core/backend/artwork.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "native-core/backend/hosts.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/png_fixture.hpp"

namespace corvane::artwork {
namespace {

// Defined first because the two prefixes below are built from it, and such objects are initialised
// in the order they are written within a source file.
const std::string kHost = std::string(hosts::kAssetOrigin);
const std::string kCrest = kHost + std::string(kRankCrestPath);
const std::string kPortraits = kHost + std::string(kCompanionPortraitPath);

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads a picture back through libpng's simplified API, so tests can check real pixels and the
// size stored in the file rather than the reported fields alone. It uses EXPECT because the ASSERT
// macros return no value and cannot stand in a function that returns a result.
Decoded decode(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0);
  // The format must be set before PNG_IMAGE_SIZE, which derives the buffer size from it: at four
  // bytes per pixel a 128 x 43 picture needs 22,016 bytes.
  image.format = PNG_FORMAT_RGBA;
  Decoded out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows, which matches the buffer allocated above.
  EXPECT_NE(png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr), 0);
  return out;
}

// Makes a cache entry of a chosen weight. The bytes are zeros, not a PNG, which is enough because
// the cache tests depend on the length of the vector and not on its content or on the 1 x 1 size.
std::shared_ptr<const VerifiedImage> image_of(std::size_t bytes) {
  auto png = std::make_shared<std::vector<std::uint8_t>>(bytes);
  return std::make_shared<VerifiedImage>(VerifiedImage{png, 1, 1});
}

TEST(ArtworkUrl, OnlyPlainPathsInTheTwoAreasOfTheAssetHost) {
  struct Case {
    std::string url;
    bool ok;
  };
  // Built from the bare host name because the port has to sit between host and path. 443 is the
  // default for https, yet spelling it out must still be refused.
  const std::string port_host = "https://" + std::string(hosts::kAssetHost) + ":443";
  // The refusals are about the text as written, not what it would resolve to: "go%6Cd.png" decodes
  // to "gold.png" and is still refused, and so is a lone "?" with an empty query. The extension is
  // case-sensitive.
  for (const Case& c : std::vector<Case>{
           {kCrest + "gold.png", true},
           {kPortraits + "tooltip_x_base_tier1.png", true},
           {kCrest + "gold.PNG", false},
           {port_host + std::string(kRankCrestPath) + "gold.png", false},
           {kCrest + "gold.png?x=1", false},
           {kCrest + "gold.png?", false},
           {kCrest + "gold.png#top", false},
           {"https://user:pw@" + std::string(hosts::kAssetHost) + std::string(kRankCrestPath) +
                "gold.png",
            false},
           {"http://" + std::string(hosts::kAssetHost) + std::string(kRankCrestPath) + "gold.png",
            false},
           {kCrest + "go%6Cd.png", false},
           {kCrest + "../x/gold.png", false},
           {kCrest + "a//gold.png", false},
           {kHost + "/latest/other/gold.png", false},
           {"https://evil.example" + std::string(kRankCrestPath) + "gold.png", false},
           {"not a url", false},
       }) {
    EXPECT_EQ(validate_artwork_url(c.url).has_value(), c.ok) << c.url;
  }
  // The address the code builds for itself must pass its own check. The check wants that exact
  // document: another file in the same folder is refused.
  EXPECT_TRUE(validate_catalog_url(catalog_url()).has_value());
  EXPECT_FALSE(validate_catalog_url(catalog_url() + "?v=2").has_value());
  EXPECT_FALSE(
      validate_catalog_url(kHost + std::string(kCompanionDataPath) + "v1/other.json").has_value());
}

TEST(ArtworkResolve, RankTiersAreExactUpperCaseTexts) {
  EXPECT_FALSE(parse_rank_tier(std::string("gold")));
  EXPECT_FALSE(parse_rank_tier(std::string("Gold")));
  EXPECT_FALSE(parse_rank_tier(std::string(" GOLD")));
  EXPECT_FALSE(parse_rank_tier(std::nullopt));
  EXPECT_EQ(parse_rank_tier(std::string("CHALLENGER")), RankTier::Challenger);
  auto crest = resolve_rank_crest(parse_rank_tier(std::string("GOLD")));
  ASSERT_TRUE(crest);
  // The tier text is upper case, but the cache key and the file name use the lower-case form.
  EXPECT_EQ(crest->key, "rank-crest:gold");
  EXPECT_EQ(crest->url, kCrest + "gold.png");
  EXPECT_TRUE(validate_artwork_url(crest->url));
  EXPECT_FALSE(resolve_rank_crest(std::nullopt));
}

TEST(ArtworkResolve, CompanionCandidatesInOrder) {
  CompanionCatalog catalog{{"abc", {"companion:content:abc", kPortraits + "abc.png"}}};
  // The catalogue match on the content id comes first and the species picture second, so a caller
  // can try them in order. "PetRiverSprite" loses its "Pet" prefix and is lower-cased to
  // "riversprite", which maps to one fixed picture.
  auto sprite = resolve_companion_artwork(catalog, "abc", "PetRiverSprite");
  ASSERT_EQ(sprite.size(), 2u);
  EXPECT_EQ(sprite[0].key, "companion:content:abc");
  EXPECT_EQ(sprite[1].key, "companion:species:riversprite");
  EXPECT_EQ(sprite[1].url, kPortraits + "tooltip_tft_avatar_blue.png");

  // Without a content id only the species counts, and this one yields two guesses, the more
  // specific skin picture before the plain fallback. Their keys differ, so the two pictures cannot
  // share a cache entry.
  auto pengu = resolve_companion_artwork({}, std::nullopt, "PetChibiPengu");
  ASSERT_EQ(pengu.size(), 2u);
  EXPECT_EQ(pengu[0].key, "companion:species:chibipengu:skin");
  EXPECT_EQ(pengu[0].url,
            kPortraits + "tooltip_chibipengu_base_classic_tier1.chibi_pengu_base.png");
  EXPECT_EQ(pengu[1].key, "companion:species:chibipengu:fallback");
  EXPECT_EQ(pengu[1].url, kPortraits + "tooltip_chibipengu_base_tier1.png");
  // The skin file name has a dot inside it, so this also makes sure the URL check accepts more
  // than the dot before "png".
  for (const auto& a : pengu) EXPECT_TRUE(validate_artwork_url(a.url)) << a.url;

  // Nothing is left after the prefix here, and the next name contains an underscore; both give an
  // empty list rather than a made-up URL.
  EXPECT_TRUE(resolve_companion_artwork({}, std::nullopt, "Pet").empty());
  EXPECT_TRUE(resolve_companion_artwork({}, std::nullopt, "Pet_Sprite").empty());
  EXPECT_TRUE(resolve_companion_artwork(catalog, "a b", std::nullopt).empty());
  // The prefix is matched whatever its case: "petFox" still becomes "fox".
  EXPECT_EQ(resolve_companion_artwork({}, std::nullopt, "petFox")[0].key,
            "companion:species:fox:skin");
}

TEST(ArtworkCatalog, KeepsUsableEntriesLaterWins) {
  // Unusable entries are skipped without failing the whole catalogue. Three ids survive: "a-1",
  // where the second entry replaces the first, "up", whose path is lower-cased, and "twice",
  // because the last of two equal fields in an object wins. A folder other than "assets", a "..",
  // a space in the id and non-object elements are each dropped.
  auto catalog = parse_companion_catalog(R"([
    {"contentId":"a-1","loadoutsIcon":"/lol-game-data/assets/ASSETS/Loadouts/A.png"},
    {"contentId":"a-1","loadoutsIcon":"/lol-game-data/assets/assets/b.png"},
    {"contentId":"out","loadoutsIcon":"/lol-game-data/assets/other/c.png"},
    {"contentId":"dots","loadoutsIcon":"/lol-game-data/assets/assets/../c.png"},
    {"contentId":"bad id","loadoutsIcon":"/lol-game-data/assets/assets/c.png"},
    {"contentId":"up","loadoutsIcon":"/lol-game-data/assets/Assets/Up.PNG"},
    {"contentId":"x","loadoutsIcon":"/lol-game-data/assets/assets/x.png","contentId":"twice"},
    7, null
  ])");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(catalog->size(), 3u);
  EXPECT_EQ(catalog->at("twice").url, kHost + std::string(kCompanionDataPath) + "assets/x.png");
  EXPECT_EQ(catalog->at("a-1").url, kHost + std::string(kCompanionDataPath) + "assets/b.png");
  EXPECT_EQ(catalog->at("a-1").key, "companion:content:a-1");
  EXPECT_EQ(catalog->at("up").url, kHost + std::string(kCompanionDataPath) + "assets/up.png");

  EXPECT_EQ(parse_companion_catalog("{}").error(), ArtworkError::InvalidCatalog);
  // A well-formed array with no usable entry counts as invalid, not as an empty catalogue.
  EXPECT_EQ(parse_companion_catalog("[1,2]").error(), ArtworkError::InvalidCatalog);
  EXPECT_EQ(parse_companion_catalog("[").error(), ArtworkError::InvalidCatalog);
  std::string many = "[";
  for (int i = 0; i < 50001; ++i) many += "0,";
  // Turning the last comma into the closing bracket leaves valid JSON with 50,001 elements, one
  // more than kMaxCatalogEntries.
  many.back() = ']';
  EXPECT_EQ(parse_companion_catalog(many).error(), ArtworkError::InvalidCatalog);
  // Blank text is not valid JSON either, so getting TooLarge shows that the size is checked before
  // parsing.
  EXPECT_EQ(parse_companion_catalog(std::string(kMaxCatalogBytes + 1, ' ')).error(),
            ArtworkError::TooLarge);
}

TEST(ArtworkPng, BoxesDownKeepingTheAspectRatio) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // The longer side becomes 128 and the other is rounded to nearest: 100 * 128 / 300 = 42.67 gives
  // 43, and 128 * 128 / 129 = 127.01 gives 127. A side never drops below 1, as 2048 x 1 shows, and
  // pictures that already fit are not enlarged.
  for (const Case& c : std::vector<Case>{{300, 100, 128, 43},
                                         {2048, 2048, 128, 128},
                                         {64, 64, 64, 64},
                                         {128, 1, 128, 1},
                                         {2048, 1, 128, 1},
                                         {1, 2048, 1, 128},
                                         {129, 128, 128, 127}}) {
    auto image = validate_and_normalize_png(test::make_png(c.w, c.h));
    ASSERT_TRUE(image.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(image->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(image->height, c.out_h) << c.w << "x" << c.h;
    // Decoding the output catches a mismatch between the reported size and the one in the encoded
    // file.
    auto decoded = decode(*image->png);
    EXPECT_EQ(decoded.width, c.out_w);
    EXPECT_EQ(decoded.height, c.out_h);
  }
}

TEST(ArtworkPng, AveragingKeepsColourAndTransparency) {
  // Going from 256 to 128 puts four equal source pixels behind each output pixel, so red must come
  // out as exactly 200. Index 0 is the red and index 3 the alpha of the first pixel.
  auto image = validate_and_normalize_png(test::make_solid_png(256, 256, 200, 0, 0, 255));
  ASSERT_TRUE(image);
  auto decoded = decode(*image->png);
  EXPECT_EQ(decoded.rgba[0], 200);
  EXPECT_EQ(decoded.rgba[3], 255);
  auto clear = validate_and_normalize_png(test::make_solid_png(256, 256, 0, 0, 0, 0));
  ASSERT_TRUE(clear);
  EXPECT_EQ(decode(*clear->png).rgba[3], 0);
}

// Checks which error wins when several could apply: size, then signature, then header dimensions,
// then decoding. The oversized input has no signature yet reports TooLarge, and the header-only
// files report Dimensions before their missing data matters.
TEST(ArtworkPng, RefusesBadInputInOrder) {
  using E = ArtworkError;
  struct Case {
    std::string name;
    std::string bytes;
    ArtworkError error;
  };
  std::string valid = test::make_png(64, 64);
  std::string wrong_size = valid;
  // A PNG has 8 signature bytes, a 4-byte chunk length and a 4-byte type, so the big-endian width
  // fills bytes 16 to 19. This changes its lowest byte from 64 to 65, which is within the limits,
  // so the error has to come from decoding.
  wrong_size[19] = 65;  // IHDR claims 64 x 65, the CRC no longer matches
  std::string not_ihdr = valid;
  // Byte 12 is the first letter of the first chunk's type.
  not_ihdr[12] = 'X';
  for (const Case& c : std::vector<Case>{
           {"too large", std::string(kMaxPngBytes + 1, '\0'), E::TooLarge},
           {"short", "\x89PN", E::NotPng},
           {"no signature", std::string(64, 'x'), E::NotPng},
           {"signature only", valid.substr(0, 32), E::Decode},
           {"first chunk not IHDR", not_ihdr, E::Decode},
           {"2049 x 1", test::make_png_header_only(2049, 1), E::Dimensions},
           {"0 x 5", test::make_png_header_only(0, 5), E::Dimensions},
           {"2048 x 2049", test::make_png_header_only(2048, 2049), E::Dimensions},
           {"garbage after a good header", test::make_png_header_only(64, 64), E::Decode},
           {"header disagrees with the data", wrong_size, E::Decode},
           {"truncated", valid.substr(0, valid.size() - 20), E::Decode},
       }) {
    auto result = validate_and_normalize_png(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // A real, decodable 2049 x 1 picture is refused just the same.
  EXPECT_EQ(validate_and_normalize_png(test::make_png(2049, 1)).error(), E::Dimensions);
}

TEST(ArtworkCache, ItemLimitClampedAndLeastRecentlyUsedEvicted) {
  EXPECT_EQ(ArtworkCache(0).max_items(), 1u);
  EXPECT_EQ(ArtworkCache(200).max_items(), 128u);

  ArtworkCache one(0);
  ASSERT_TRUE(one.insert("a", image_of(10)));
  ASSERT_TRUE(one.insert("b", image_of(10)));
  EXPECT_EQ(one.size(), 1u);
  // A miss is a successful result holding an empty optional, hence the arrow: the outer layer is
  // for cache errors only.
  EXPECT_FALSE(one.cached("a")->has_value());

  ArtworkCache big(200);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(big.insert(std::to_string(i), image_of(1)));
  EXPECT_EQ(big.size(), 128u);

  ArtworkCache three(3);
  ASSERT_TRUE(three.insert("a", image_of(1)));
  ASSERT_TRUE(three.insert("b", image_of(1)));
  ASSERT_TRUE(three.insert("c", image_of(1)));
  ASSERT_TRUE(three.cached("a")->has_value());  // a becomes the most recently used
  // The lookup moved "a" to the recent end, leaving the order b, c, a, so the fourth item pushes
  // out "b".
  ASSERT_TRUE(three.insert("d", image_of(1)));
  EXPECT_FALSE(three.cached("b")->has_value());
  EXPECT_TRUE(three.cached("a")->has_value());
  ASSERT_TRUE(three.insert("a", image_of(5)));  // replacing keeps the byte count right
  // The entries are now c and d with 1 byte each and a with 5. Adding the new size without taking
  // off the old one would give 8.
  EXPECT_EQ(three.total_bytes(), 7u);
}

TEST(ArtworkCache, ByteBudget) {
  ArtworkCache cache(10, 100);
  // An entry larger than the whole budget is refused outright, since no amount of eviction could
  // make room for it.
  EXPECT_EQ(cache.insert("huge", image_of(101)).error(), ArtworkError::ExceedsCache);
  ASSERT_TRUE(cache.insert("a", image_of(60)));
  ASSERT_TRUE(cache.insert("b", image_of(30)));
  ASSERT_TRUE(cache.insert("c", image_of(20)));  // 110 > 100: a goes
  EXPECT_FALSE(cache.cached("a")->has_value());
  // Evicting "a" alone is enough: 110 - 60 = 50, so "b" and "c" stay.
  EXPECT_EQ(cache.total_bytes(), 50u);

  // Once poisoned, both lookups and inserts report an error, even for "b", which was still cached.
  cache.poison();
  EXPECT_EQ(cache.cached("b").error(), ArtworkError::CacheUnavailable);
  EXPECT_EQ(cache.insert("d", image_of(1)).error(), ArtworkError::CacheUnavailable);
}

}  // namespace
}  // namespace corvane::artwork

namespace corvane::artwork {
namespace {

using namespace std::chrono_literals;

// The artwork client against the loopback server, reached under the real asset host name.
class ArtworkFetch : public ::testing::Test {
 protected:
  // Requests keep the real host name in their URL, so URL validation and the certificate name
  // check run as usual, while connect_to sends the connection to the loopback server. The server's
  // own CA file makes its certificate acceptable.
  std::shared_ptr<HttpArtworkTransport> transport() {
    auto settings = artwork_settings(server.ca_file());
    settings.connect_to = {server.connect_to(hosts::kAssetHost)};
    return *HttpArtworkTransport::build(settings);
  }
  // Strips the origin, leaving the path with its leading slash as the server's routes expect it.
  static std::string path_of(const std::string& url) { return url.substr(kHost.size()); }

  // Declared before the runtime, so it is destroyed after it and outlives whatever the runtime
  // still holds.
  test::LoopbackServer server{{.dns_names = {std::string(hosts::kAssetHost)}}};
  runtime::Runtime runtime;
};

TEST_F(ArtworkFetch, TransportStatusesAndLimits) {
  auto t = transport();
  auto get = [&](const std::string& path, std::size_t limit) {
    return runtime.block_on(t->get(kHost + path, limit));
  };
  server.on("GET", "/ok", test::Reply{.body = "12345"});
  server.on("GET", "/missing", test::Reply::status_only(404));
  // The target exists and would answer 200, so a client that followed redirects would not report
  // Status here.
  server.on("GET", "/moved", test::Reply{.status = 302, .headers = {{"Location", "/ok"}}});
  server.on("GET", "/cut", test::Reply{.body = "1234567890", .cut_after = 3});
  server.on("GET", "/drop", test::Reply::dropped());

  // The body is exactly as long as the limit, which is still allowed; one byte less in the limit
  // below is refused.
  auto ok = get("/ok", 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "12345");
  EXPECT_EQ(server.received("/ok").at(0).header("user-agent"), "Corvane-Molvend-Desktop-Artwork/1");
  EXPECT_EQ(get("/ok", 4).error(), ArtworkError::TooLarge);  // declared length over the limit
  EXPECT_EQ(get("/missing", 5).error(), ArtworkError::Status);
  EXPECT_EQ(get("/moved", 5).error(), ArtworkError::Status);
  // The connection ends after 3 of 10 bytes. A partial body must count as a failed read and not be
  // handed on as a short picture.
  EXPECT_EQ(get("/cut", 100).error(), ArtworkError::Transport);
  EXPECT_EQ(get("/drop", 100).error(), ArtworkError::Transport);
}

TEST_F(ArtworkFetch, FetchValidatesCachesAndReusesPictures) {
  auto crest = *resolve_rank_crest(RankTier::Gold);
  server.on("GET", path_of(crest.url), test::Reply{.body = test::make_png(300, 100)});
  ArtworkClient client(transport(), 128);

  auto first = runtime.block_on(client.fetch(crest));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->width, 128u);
  EXPECT_EQ((*first)->height, 43u);
  auto again = runtime.block_on(client.fetch(crest));
  ASSERT_TRUE(again);
  // Comparing pointers shows that the cache hands back the same shared picture, not an equal copy.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(server.received(path_of(crest.url)).size(), 1u);  // the second came from the cache

  // No route is registered for this one: the URL check has to refuse it before a request is made.
  auto outside = ArtworkAsset{"x", "https://elsewhere.example/a.png"};
  EXPECT_EQ(runtime.block_on(client.fetch(outside)).error(), ArtworkError::InvalidUrl);

  // The path lies in the crest area so that it passes the URL check and the failure comes from the
  // content.
  auto broken = ArtworkAsset{"broken", kCrest + "iron.png"};
  server.on("GET", path_of(broken.url), test::Reply{.body = "not a png at all"});
  EXPECT_EQ(runtime.block_on(client.fetch(broken)).error(), ArtworkError::NotPng);
  auto huge = ArtworkAsset{"huge", kCrest + "silver.png"};
  server.on("GET", path_of(huge.url), test::Reply{.body = test::make_png_header_only(2049, 1)});
  EXPECT_EQ(runtime.block_on(client.fetch(huge)).error(), ArtworkError::Dimensions);
  // Only the crest is held; the refused and failed fetches left nothing in the cache.
  EXPECT_EQ(client.cache().size(), 1u);
}

TEST_F(ArtworkFetch, CompanionCatalogue) {
  server.on("GET", path_of(catalog_url()),
            test::Reply::json(
                R"([{"contentId":"abc","loadoutsIcon":"/lol-game-data/assets/ASSETS/x.png"}])"));
  ArtworkClient client(transport(), 8);
  auto catalog = runtime.block_on(client.fetch_companion_catalog());
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->at("abc").url, kHost + std::string(kCompanionDataPath) + "assets/x.png");

  // Registering the route again changes the reply for the next request. The client asks the server
  // once more instead of reusing the first catalogue, and the empty array is then refused.
  server.on("GET", path_of(catalog_url()), test::Reply::json("[]"));
  EXPECT_EQ(runtime.block_on(client.fetch_companion_catalog()).error(),
            ArtworkError::InvalidCatalog);
}

}  // namespace
}  // namespace corvane::artwork
