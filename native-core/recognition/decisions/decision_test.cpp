/*
 * Pins down the rules for accepting classification decisions, the reading of replies and the exact
 * request text. The first group builds Decision values directly and calls valid or catalog with a
 * fixed current time, so no result depends on the real clock. The second group passes JSON through
 * decode_reply, in object and array form, and compares the decoded values or the error. Limits are
 * tested on both sides where they matter, since being off by one second, token or hundredth
 * changes the answer.
 */
#include "native-core/recognition/decisions/decision.hpp"

#include <gtest/gtest.h>

#include "native-core/recognition/metadata/application_metadata.hpp"

#include <cmath>
#include <limits>

namespace corvane::classification {
namespace {

// Compared as a whole string by valid; the tests use 64 letters b as the identity that must not
// match.
const std::string kIdentity(64, 'a');
constexpr uint64_t kNow = 1'700'000'000;

// Expires an hour ahead with 100 tokens, well inside the limits, so a test varies just what it is
// about.
Decision decision(Category category, double confidence, std::string source = "inference") {
  return Decision{1, kIdentity, category, confidence, kNow + 3600, std::move(source), 100};
}

// Zero tokens and a default confidence of 0 are what the catalogue form requires; the source text
// is left to each test.
Decision catalogue(std::string source, double confidence = 0.0) {
  return Decision{1, kIdentity, Category::Game, confidence, kNow + 60, std::move(source), 0};
}

// Game needs 0.7 and launcher, host and other need 0.9, with the threshold itself accepted.
// Unknown has no threshold, but its confidence must still be a finite number from 0 to 1.
TEST(Decision, CategoryThresholds) {
  struct Case {
    Category category;
    double confidence;
    bool valid;
  };
  const Case cases[] = {
      {Category::Game, 0.69, false},
      {Category::Game, 0.7, true},
      {Category::Launcher, 0.89, false},
      {Category::Launcher, 0.9, true},
      {Category::Host, 0.89, false},
      {Category::Host, 0.9, true},
      {Category::Other, 0.89, false},
      {Category::Other, 1.0, true},
      {Category::Unknown, 0.0, true},
      {Category::Game, 1.0000001, false},
      {Category::Unknown, -0.1, false},
      {Category::Unknown, std::nan(""), false},
      {Category::Unknown, std::numeric_limits<double>::infinity(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decision(c.category, c.confidence).valid(kIdentity, kNow), c.valid)
        << category_text(c.category) << " " << c.confidence;
  }
}

TEST(Decision, VersionIdentityExpiryAndTokens) {
  auto d = decision(Category::Game, 0.8);
  EXPECT_TRUE(d.valid(kIdentity, kNow));
  EXPECT_FALSE(d.valid(std::string(64, 'b'), kNow));
  d.version = 2;
  EXPECT_FALSE(d.valid(kIdentity, kNow));

  d = decision(Category::Game, 0.8);
  // Expiry at the current second already counts as expired.
  d.expires_at = kNow;
  EXPECT_FALSE(d.valid(kIdentity, kNow));
  d.expires_at = kNow + kMaxAheadSeconds;
  EXPECT_TRUE(d.valid(kIdentity, kNow));
  // One second past the horizon, where the line before was exactly on it.
  d.expires_at = kNow + kMaxAheadSeconds + 1;
  EXPECT_FALSE(d.valid(kIdentity, kNow));
  // The horizon saturates rather than wrapping around.
  d.expires_at = std::numeric_limits<uint64_t>::max();
  // The sum stops at the maximum, so this expiry one second ahead passes. Wrapping would give a
  // limit of 2592118 and refuse it.
  EXPECT_TRUE(d.valid(kIdentity, std::numeric_limits<uint64_t>::max() - 1));

  d = decision(Category::Game, 0.8);
  d.input_tokens = 65'536;
  EXPECT_TRUE(d.valid(kIdentity, kNow));
  d.input_tokens = 65'537;
  EXPECT_FALSE(d.valid(kIdentity, kNow));
}

// Confidence 0.8 is enough for a game, so the source text alone decides each case. Matching is
// exact, and a trailing space or a capital letter is refused.
TEST(Decision, Sources) {
  for (const char* source : {"offline", "inference", "abstained", "shared_cache"}) {
    EXPECT_TRUE(decision(Category::Game, 0.8, source).valid(kIdentity, kNow)) << source;
  }
  for (const char* source : {"inference ", "", "Offline", "catalog"}) {
    EXPECT_FALSE(decision(Category::Game, 0.8, source).valid(kIdentity, kNow)) << source;
  }
}

TEST(Decision, CatalogueForm) {
  // Covers both accepted prefixes and both ends of the id range, 1 and 4294967295.
  for (const char* source : {"catalog_match:steam:v1:570", "shared_catalog:steam:v1:4294967295",
                             "catalog_match:steam:v1:1"}) {
    EXPECT_TRUE(catalogue(source).catalog()) << source;
    EXPECT_TRUE(catalogue(source).valid(kIdentity, kNow)) << source;
  }
  for (const char* source :
       {"catalog_match:steam:v1:0570", "catalog_match:steam:v1:+570", "catalog_match:steam:v1:0",
        "catalog_match:steam:v1:570:x", "catalog_match:steam:v1:", "catalog_match:steam:v2:570",
        "catalog_match:epic:v1:570", "catalog:steam:v1:570", "catalog_match:steam:v1:4294967296",
        "catalog_match:steam:v1:57a", "catalog_match:steam:v1"}) {
    EXPECT_FALSE(catalogue(source).catalog()) << source;
    // A source that fails the catalogue form is no plain source either, so valid must refuse it
    // too.
    EXPECT_FALSE(catalogue(source).valid(kIdentity, kNow)) << source;
  }
  // Confidence, tokens and category are part of the form.
  EXPECT_FALSE(catalogue("catalog_match:steam:v1:570", 0.5).catalog());
  auto with_tokens = catalogue("catalog_match:steam:v1:570");
  with_tokens.input_tokens = 1;
  EXPECT_FALSE(with_tokens.catalog());
  auto launcher = catalogue("catalog_match:steam:v1:570");
  launcher.category = Category::Launcher;
  EXPECT_FALSE(launcher.catalog());
  // Freshness still applies to a catalogue decision.
  auto stale = catalogue("catalog_match:steam:v1:570");
  // The entry still has the catalogue form, yet valid checks the expiry before it looks at the
  // form.
  stale.expires_at = kNow;
  EXPECT_FALSE(stale.valid(kIdentity, kNow));
}

TEST(Decision, CategoryTexts) {
  for (auto c :
       {Category::Game, Category::Launcher, Category::Host, Category::Other, Category::Unknown}) {
    EXPECT_EQ(read_category(category_text(c)), c);
  }
  // Reading is case-sensitive, and empty text is no category, not Unknown.
  EXPECT_EQ(read_category("Game"), std::nullopt);
  EXPECT_EQ(read_category(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::classification

namespace corvane::classification {
namespace {

// Leaves out inputTokens so that a test can append it, omit it or give it a bad value. The expiry
// 1700003600 is kNow + 3600.
std::string reply(const std::string& members) {
  return R"({"version":1,"identity":")" + kIdentity +
         R"(","category":"game","confidence":0.8,"expiresAt":1700003600,"source":"inference")" +
         members + "}";
}

// Already holds the seven decision values, so the argument is the retry member with its leading
// comma, or nothing.
std::string v2(const std::string& retry) {
  return R"({"version":2,"identity":")" + kIdentity +
         R"(","category":"other","confidence":0.95,"expiresAt":1700003600,"source":"offline",)" +
         R"("inputTokens":7)" + retry + "}";
}

TEST(DecodeReply, ReadsBothShapesStrictly) {
  const auto plain = decode_reply(reply(R"(,"inputTokens":12)"), kIdentity, kNow);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first,
            (Decision{1, kIdentity, Category::Game, 0.8, kNow + 3600, "inference", 12}));
  EXPECT_EQ(plain->second, std::nullopt);

  // The array form carries the same values by position and must decode to the same decision.
  const auto as_array = decode_reply(
      R"([1,")" + kIdentity + R"(","game",0.8,1700003600,"inference",12])", kIdentity, kNow);
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->first, plain->first);

  const auto with_retry = decode_reply(
      v2(R"(,"retry":{"reason":"lookup_paused","scope":"identity","retryAt":1700000060})"),
      kIdentity, kNow);
  ASSERT_TRUE(with_retry);
  // The reply said version 2, but the decoded decision is normalised to 1.
  EXPECT_EQ(with_retry->first.version, 1);
  EXPECT_EQ(with_retry->first.category, Category::Other);
  EXPECT_EQ(with_retry->second,
            (Retry{RetryReason::LookupPaused, RetryScope::Identity, kNow + 60}));

  const auto null_retry = decode_reply(v2(R"(,"retry":null)"), kIdentity, kNow);
  ASSERT_TRUE(null_retry);
  EXPECT_EQ(null_retry->second, std::nullopt);
  // An eight-element array whose retry is itself an array. Both times are kNow + 1, the earliest
  // that is still accepted, and confidence 0 is allowed because the category is unknown.
  const auto v2_array = decode_reply(R"([2,")" + kIdentity +
                                         R"(","unknown",0,1700000001,"abstained",0,)"
                                         R"(["uncertain","global",1700000001]])",
                                     kIdentity, kNow);
  ASSERT_TRUE(v2_array);
  EXPECT_EQ(v2_array->second, (Retry{RetryReason::Uncertain, RetryScope::Global, kNow + 1}));
}

// The last two version 2 cases fail on time alone: 1700000000 is kNow itself, and 1702592121 lies
// one second beyond the horizon of 2592120.
TEST(DecodeReply, RefusesEverythingElse) {
  const std::string bad[] = {
      reply(R"(,"inputTokens":12,"note":"x")"),        // unknown member
      reply(""),                                       // missing member
      reply(R"(,"inputTokens":12,"inputTokens":12)"),  // repeated member
      reply(R"(,"inputTokens":-1)"),                   // out of range
      reply(R"(,"inputTokens":1.5)"),                  // not an integer
      reply(R"(,"inputTokens":"12")"),                 // wrong type
      reply(R"(,"inputTokens":12,"retry":null)"),      // version 1 in the second shape
      v2(""),                                          // version 2 without "retry"
      v2(R"(,"retry":{"reason":"later","scope":"global","retryAt":1700000060})"),
      v2(R"(,"retry":{"reason":"uncertain","scope":"global"})"),
      v2(R"(,"retry":{"reason":"uncertain","scope":"global","retryAt":1700000000})"),
      v2(R"(,"retry":{"reason":"uncertain","scope":"global","retryAt":1702592121})"),
      R"({"version":3})",
      "not json",
      "",
  };
  for (const std::string& body : bad) {
    const auto decoded = decode_reply(body, kIdentity, kNow);
    ASSERT_FALSE(decoded) << body;
    EXPECT_EQ(decoded.error(), "Classification response invalid.");
  }
  // A well-formed answer for another identity, or one already expired, is refused as well.
  EXPECT_FALSE(decode_reply(reply(R"(,"inputTokens":12)"), std::string(64, 'b'), kNow));
  // At kNow + 3600 the current time equals the reply's expiry, which is no longer ahead.
  EXPECT_FALSE(decode_reply(reply(R"(,"inputTokens":12)"), kIdentity, kNow + 3600));
  // The retry horizon is inclusive.
  EXPECT_TRUE(
      decode_reply(v2(R"(,"retry":{"reason":"uncertain","scope":"account","retryAt":1702592120})"),
                   kIdentity, kNow));
}

// Compares the full text, so member order and the explicit nulls are part of what is checked.
// Metadata members left unset appear as null, as does a missing Steam id.
TEST(RequestBody, WritesMetadataThenSteamAppId) {
  application_metadata::Metadata record;
  record.executable = "x";
  record.bundle_id = "org.example.x";
  const std::string metadata =
      R"({"version":1,"platform":"macos","executable":"x","product":null,"publisher":null,)"
      R"("bundleId":"org.example.x","appVersion":null})";
  EXPECT_EQ(request_body(record, std::nullopt),
            R"({"metadata":)" + metadata + R"(,"steamAppId":null})");
  EXPECT_EQ(request_body(record, 570u), R"({"metadata":)" + metadata + R"(,"steamAppId":570})");
}

}  // namespace
}  // namespace corvane::classification
