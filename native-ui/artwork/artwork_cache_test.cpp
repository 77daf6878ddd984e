/*
 * Checks which PNG bytes are accepted, which data URIs fit the image limit, when images are reused
 * and when two models count as having the same sources. The helpers build small PNGs that differ
 * by index and wrap them as data URIs or bytes. The tests put these into an AppModel and build
 * caches from it. Reuse is told from decoding by comparing image pointers: equal pointers mean the
 * very same image.
 */
#include "native-ui/artwork/artwork_cache.hpp"

#include <gtest/gtest.h>

#include "platform/common/base64.hpp"
#include "tests/support/png_fixture.hpp"

namespace corvane::window_artwork {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// A distinct 1 x 1 PNG for each index.
std::string png_number(std::uint32_t i) {
  // The low byte of the index goes into red and the next into green, so 300 gives 44 and 1.
  // Indexes up to 65,535 stay distinct.
  return test::make_solid_png(1, 1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                              7, 255);
}

model::SharedText data_uri(const std::string& png) {
  return model::SharedText(std::string(kPngDataUriPrefix) +
                           common::base64_encode(png, common::Base64Variant::kStandard));
}

// Each limit is tried on both sides, so a check that is off by one fails a case here.
TEST(ArtworkCache, PngChecks) {
  const std::string good = test::make_png(3, 2);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 20] ^= 0x55;  // inside the image data or its CRC
  std::string padded = good;
  padded.resize(kMaxPngBytes, '\0');  // bytes after the end chunk are ignored
  // One byte above kMaxPngBytes. The image inside is still whole, so only the size check can
  // refuse it.
  std::string oversized = padded + '\0';
  std::string no_ihdr = good;
  // Byte 12 is the first letter of the chunk type, after the 8-byte signature and the 4-byte
  // length.
  no_ihdr[12] = 'X';
  struct Case {
    const char* name;
    std::string png;
    bool accepted;
  };
  // The 20-byte cut is below the 24 bytes png_image needs to read both dimensions. The "header
  // only" case passes the dimension check and has to fail in the decoder.
  const Case cases[] = {
      {"small", good, true},
      {"512 x 512", test::make_png(512, 512), true},
      {"1 x 1", test::make_png(1, 1), true},
      {"513 x 1", test::make_png(513, 1), false},
      {"1 x 513", test::make_png(1, 513), false},
      {"header claims 0 x 5", test::make_png_header_only(0, 5), false},
      {"header only", test::make_png_header_only(4, 4), false},
      {"exactly 1 MiB", padded, true},
      {"1 MiB and one byte", oversized, false},
      {"truncated", good.substr(0, good.size() - 16), false},
      {"cut inside the header", good.substr(0, 20), false},
      {"corrupt data", bad_crc, false},
      {"no IHDR first", no_ihdr, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = png_image(bytes(c.png));
    EXPECT_EQ(image != nullptr, c.accepted);
  }
  // Two pixels with four different channel values pin the order red, green, blue, alpha. The
  // colours come back as 10, 20, 30 despite the alpha of 40, so they are not premultiplied.
  const Image image = png_image(bytes(test::make_solid_png(2, 1, 10, 20, 30, 40)));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{10, 20, 30, 40, 10, 20, 30, 40}));
}

TEST(ArtworkCache, DataUrisKeepTheFirstHundredInModelOrder) {
  // 1 running session + 49 games + 100 sessions = 150 distinct images, plus a duplicate and
  // refused texts that must not use up the budget.
  std::vector<model::SharedText> uris;
  for (std::uint32_t i = 0; i < 150; ++i) uris.push_back(data_uri(png_number(i)));
  model::AppModel model;
  model.active_session = model::ActiveSession{.artwork = uris[0]};
  model::Discovery discovery;
  // Three refusals at different stages: the prefix, the image width and the base64 text.
  discovery.games.push_back({.artwork = model::SharedText("data:image/jpeg;base64,AAAA")});
  discovery.games.push_back({.artwork = data_uri(test::make_png(513, 1))});
  discovery.games.push_back({.artwork = model::SharedText("data:image/png;base64,!!!!")});
  for (std::uint32_t i = 1; i < 50; ++i) discovery.games.push_back({.artwork = uris[i]});
  discovery.games.push_back({.artwork = uris[1]});  // decoded once, counted once
  discovery.games.push_back({});                    // no artwork
  model.discovery = model::LoadState<model::Discovery>::ready(discovery);
  std::vector<model::GameSession> sessions;
  // Sessions come last in model order, so the limit falls among them.
  for (std::uint32_t i = 50; i < 150; ++i) sessions.push_back({.artwork = uris[i]});
  model.sessions = model::LoadState<std::vector<model::GameSession>>::ready(sessions);

  const ArtworkCache cache = ArtworkCache::from_model(model);
  EXPECT_EQ(cache.uri_images.size(), kMaxUriImages);
  for (std::uint32_t i = 0; i < 150; ++i) {
    // Kept are 1 session image, 49 games and the first 50 finished sessions, indexes 0 to 99. Had
    // the three refused texts and the duplicate used up budget, 96 to 99 would be missing.
    EXPECT_EQ(cache.game(uris[i].get()) != nullptr, i < 100) << i;
  }

  // Sessions are only looked at when Ready.
  model.sessions = model::LoadState<std::vector<model::GameSession>>::loading("x");
  // The running session and the 49 distinct games remain.
  EXPECT_EQ(ArtworkCache::from_model(model).uri_images.size(), 50u);
}

TEST(ArtworkCache, ReusesImagesBySource) {
  const model::SharedText uri = data_uri(png_number(1));
  const model::SharedBytes crest(bytes(png_number(2)));
  const auto crest_key = model::ArtworkKey::rank_crest("GOLD");
  const auto pet_key = model::ArtworkKey::companion("pet-1", std::nullopt);
  model::AppModel model;
  model.active_session = model::ActiveSession{.artwork = uri};
  // "junk" is no PNG, so IRON gets no image and the board holds two of three entries.
  model.artwork = {{crest_key, crest},
                   {pet_key, model::SharedBytes(bytes(png_number(3)))},
                   {model::ArtworkKey::rank_crest("IRON"), model::SharedBytes(bytes("junk"))}};

  const ArtworkCache first = ArtworkCache::from_model(model);
  ASSERT_TRUE(first.rank("GOLD") && first.companion("pet-1", std::nullopt));
  EXPECT_FALSE(first.rank("IRON"));
  // The same text given as species makes another key than it does as content id.
  EXPECT_FALSE(first.companion(std::nullopt, "pet-1"));
  EXPECT_EQ(first.board_images.size(), 2u);

  // A copy of the model shares every block: every image is reused, not decoded.
  const model::AppModel copy = model;
  EXPECT_TRUE(ArtworkCache::sources_unchanged(model, copy));
  const ArtworkCache second = ArtworkCache::reconcile(copy, first);
  // Compares shared pointers, so a second decoding with equal pixels would fail here.
  EXPECT_EQ(second.rank("GOLD"), first.rank("GOLD"));
  EXPECT_EQ(second.companion("pet-1", std::nullopt), first.companion("pet-1", std::nullopt));
  EXPECT_EQ(second.game(uri.get()), first.game(uri.get()));

  // Equal bytes in a new block are decoded again; an equal data URI text is still reused.
  model::AppModel renewed = model;
  // Builds a new block from a copy of the bytes; the other board entry keeps its block.
  renewed.artwork.at(crest_key) = model::SharedBytes(crest.get());
  renewed.active_session->artwork = model::SharedText(uri.get());
  EXPECT_FALSE(ArtworkCache::sources_unchanged(model, renewed));
  const ArtworkCache third = ArtworkCache::reconcile(renewed, second);
  ASSERT_TRUE(third.rank("GOLD"));
  // A different object with the same pixels: decoded anew, not taken over.
  EXPECT_NE(third.rank("GOLD"), first.rank("GOLD"));
  EXPECT_EQ(third.rank("GOLD")->pixels, first.rank("GOLD")->pixels);
  EXPECT_EQ(third.companion("pet-1", std::nullopt), first.companion("pet-1", std::nullopt));
  EXPECT_EQ(third.game(uri.get()), first.game(uri.get()));

  // Images gone from the model are gone from the cache.
  renewed.artwork.erase(pet_key);
  renewed.active_session.reset();
  // Each cache is built from the model alone; the previous one only supplies images for sources
  // still present.
  const ArtworkCache fourth = ArtworkCache::reconcile(renewed, third);
  EXPECT_FALSE(fourth.companion("pet-1", std::nullopt));
  EXPECT_TRUE(fourth.uri_images.empty());
}

TEST(ArtworkCache, SourcesUnchanged) {
  const model::SharedText uri = data_uri(png_number(1));
  model::AppModel model;
  model::Discovery discovery;
  discovery.games.push_back({});
  model.discovery = model::LoadState<model::Discovery>::ready(discovery);
  // Exactly kMaxBoardEntries entries. Starting at 1000 gives all the names four digits, T1000 to
  // T1199, so they sort in number order.
  for (std::uint32_t i = 0; i < 200; ++i) {
    model.artwork.emplace(model::ArtworkKey::rank_crest("T" + std::to_string(1000 + i)),
                          model::SharedBytes(bytes(png_number(i))));
  }
  // A discovered game gains artwork, board maps identical.
  model::AppModel gained = model;
  gained.discovery.value()->games[0].artwork = uri;
  EXPECT_FALSE(ArtworkCache::sources_unchanged(model, gained));
  // Entries past the 200th are not looked at...
  model::AppModel longer = model;
  // "U" sorts after every "T" name and lands in place 201.
  longer.artwork.emplace(model::ArtworkKey::rank_crest("U"), model::SharedBytes(bytes("x")));
  EXPECT_TRUE(ArtworkCache::sources_unchanged(model, longer));
  // ...but one sorting in among the first 200 shifts them.
  model::AppModel shifted = model;
  // "A" sorts first, so the first pair compared is already A against T1000.
  shifted.artwork.emplace(model::ArtworkKey::rank_crest("A"), model::SharedBytes(bytes("x")));
  EXPECT_FALSE(ArtworkCache::sources_unchanged(model, shifted));
  model::AppModel shorter = model;
  // 199 entries against 200 differ in count before any pair is compared.
  shorter.artwork.erase(shorter.artwork.begin());
  EXPECT_FALSE(ArtworkCache::sources_unchanged(model, shorter));
}

}  // namespace
}  // namespace corvane::window_artwork
