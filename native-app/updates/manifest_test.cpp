/*
 * Builds signed release feeds in memory and checks that verify_manifest accepts a correct one and
 * refuses altered ones with the exact message. The helpers hold a manifest as a list of names and
 * raw JSON values, change one entry and join the list into a payload. The first test signs the
 * payload after the change, so the member checks decide; the second disturbs the signature, the
 * encodings or the envelope instead, then tries public keys.
 */
#include "native-app/updates/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "native-app/updates/fixtures_test.hpp"
#include "platform/common/base64.hpp"

namespace corvane::updates {
namespace {

using common::Base64Variant;

// Passed in as the current time, so results do not depend on the clock. A feed expiring at exactly
// this millisecond is already refused.
constexpr std::uint64_t kNow = 1'700'000'000'000;

using Members = std::vector<std::pair<std::string, std::string>>;  // name, JSON value

// A manifest that passes every check, with two values right at their limits: it expires one
// millisecond after kNow, and its 1000 bytes equal max_artifact_bytes in release_config.
Members good_members() {
  const std::string digest =
      common::base64_encode(common::sha256("archive"), Base64Variant::kStandard);
  return {{"schema", "1"},
          {"sequence", "7"},
          {"expiresAtMs", std::to_string(kNow + 1)},
          {"version", R"("0.2.0")"},
          {"channel", R"("stable")"},
          {"platform", R"("linux")"},
          {"architecture", R"("x86_64")"},
          {"identity", R"("rid.eradovaruriror.ozodizu")"},
          {"artifactUrl", R"("https://releases.example.org/a.zip")"},
          {"artifactBytes", "1000"},
          {"artifactSha256Base64", "\"" + digest + "\""}};
}

// Keeps the list order and escapes nothing, so string values must bring their own quotes: schema 1
// and sequence 7 give {"schema":1,"sequence":7}.
std::string json_of(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += "\"" + name + "\":" + value;
  }
  return out + "}";
}

// Works on its own copy, so the caller's list stays good for the next case. Without a value the
// member is removed and must be present, since erasing end() is undefined; an unknown name is
// appended.
Members with(Members members, const std::string& name, std::optional<std::string> value) {
  auto it = std::ranges::find(members, name, &std::pair<std::string, std::string>::first);
  if (!value) {
    members.erase(it);
  } else if (it == members.end()) {
    members.emplace_back(name, *value);
  } else {
    it->second = *value;
  }
  return members;
}

// allow_http keeps its default of false, which the plain HTTP artifact case relies on.
ReleaseConfig release_config(const testing::TestKey& key) {
  ReleaseConfig c;
  c.channel = "stable";
  c.verifying_key = key.public_key;
  c.max_artifact_bytes = 1000;
  c.platform = "linux";
  c.architecture = "x86_64";
  return c;
}

// A well-typed but unacceptable value gives the mismatch message, except that expiry and the
// digest have their own. A missing or extra member, a wrong JSON type or a negative sequence gives
// the invalid message.
TEST(Manifest, EveryMemberIsCheckedAgainstThisBuild) {
  const auto key = testing::make_key();
  const ReleaseConfig config = release_config(key);
  const std::string mismatch = "The signed release manifest does not match this application.";
  const std::string invalid = "The signed release manifest is invalid.";
  struct Case {
    const char* name;
    Members members;
    std::string expected;  // empty: accepted
  };
  const Members g = good_members();
  const std::vector<Case> cases = {
      {"as signed", g, ""},
      {"schema 2", with(g, "schema", "2"), mismatch},
      {"sequence 0", with(g, "sequence", "0"), mismatch},
      {"another channel", with(g, "channel", R"("beta")"), mismatch},
      {"another platform", with(g, "platform", R"("macos")"), mismatch},
      {"another architecture", with(g, "architecture", R"("aarch64")"), mismatch},
      {"another application", with(g, "identity", R"("org.example.other")"), mismatch},
      {"not a version", with(g, "version", R"("0.2")"), mismatch},
      {"empty artifact", with(g, "artifactBytes", "0"), mismatch},
      {"artifact over the limit", with(g, "artifactBytes", "1001"), mismatch},
      {"plain HTTP artifact", with(g, "artifactUrl", R"("http://releases.example.org/a.zip")"),
       mismatch},
      {"credentials in the URL",
       with(g, "artifactUrl", R"("https://ana:pw@releases.example.org/a.zip")"), mismatch},
      {"expired", with(g, "expiresAtMs", std::to_string(kNow)),
       "The signed update feed has expired. Try again after it is refreshed."},
      {"short digest",
       with(g, "artifactSha256Base64",
            "\"" + common::base64_encode(std::string(31, 'x'), Base64Variant::kStandard) + "\""),
       "The signed artifact digest is invalid."},
      {"a member missing", with(g, "channel", std::nullopt), invalid},
      {"a member more", with(g, "notes", R"("x")"), invalid},
      {"a version as a number", with(g, "version", "2"), invalid},
      {"a negative sequence", with(g, "sequence", "-7"), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = json_of(c.members);
    auto verified = verify_manifest(testing::envelope(key, payload), config, kNow);
    if (c.expected.empty()) {
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(verified->manifest.version, "0.2.0");
      // The digest covers the decoded payload bytes, not the envelope or its Base64 text.
      EXPECT_EQ(verified->payload_sha256, common::sha256(payload));
      EXPECT_EQ(verified->artifact_sha256, common::sha256("archive"));
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), c.expected);
    }
  }
}

TEST(Manifest, SignaturesAreCheckedStrictly) {
  const auto key = testing::make_key();
  const ReleaseConfig config = release_config(key);
  const std::string payload = json_of(good_members());
  const std::string payload64 = common::base64_encode(payload, Base64Variant::kStandard);
  // Ed25519 signatures are 64 bytes: the point R in the first 32, the scalar S in the last 32,
  // lowest byte first.
  auto signature = common::base64_decode(key.sign_base64(payload), Base64Variant::kStandard);
  ASSERT_TRUE(signature);
  // The same signature with its scalar plus the group order: valid for lax verifiers only.
  std::vector<std::uint8_t> malleable = *signature;
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds the order to S from the lowest byte up: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. S
  // is below the order, whose top byte is 0x10, so the sum fits in 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += malleable[32 + i] + order[i];
    malleable[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  const std::string malleable64 = common::base64_encode(malleable, Base64Variant::kStandard);
  // Joins the two texts as given, so a payload can be paired with a signature that does not belong
  // to it.
  auto envelope = [](const std::string& p, const std::string& s) {
    return R"({"payload":")" + p + R"(","signature":")" + s + R"("})";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"scalar not reduced", envelope(payload64, malleable64),
       "The release feed signature is invalid."},
      {"another key", testing::envelope(testing::make_key(), payload),
       "The release feed signature is invalid."},
      {"payload changed after signing",
       envelope(common::base64_encode(payload + " ", Base64Variant::kStandard),
                key.sign_base64(payload)),
       "The release feed signature is invalid."},
      {"signature not Base64", envelope(payload64, "!!!!"),
       "The release feed signature encoding is invalid."},
      {"payload not Base64", envelope("!!!!", key.sign_base64(payload)),
       "The release feed payload encoding is invalid."},
      {"a member more",
       R"({"payload":")" + payload64 + R"(","signature":")" + key.sign_base64(payload) +
           R"(","key":"x"})",
       "The release feed envelope is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_manifest(c.body, config, kNow);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.expected);
  }

  // Keys: standard Base64 of a point on the curve, blanks around it allowed; the identity point
  // (small order) and other lengths are refused.
  EXPECT_EQ(decode_verifying_key(" " + key.public_base64() + "\n"), key.public_key);
  // The encoding of y = 1, the neutral element. With it as the key, the verification equation no
  // longer depends on the message.
  std::string identity(32, '\0');
  identity[0] = 1;
  EXPECT_FALSE(decode_verifying_key(common::base64_encode(identity, Base64Variant::kStandard)));
  // Four Base64 characters carry three bytes, so this is still valid Base64, but of 29 bytes
  // instead of 32.
  EXPECT_FALSE(decode_verifying_key(key.public_base64().substr(4)));
}

}  // namespace
}  // namespace corvane::updates
