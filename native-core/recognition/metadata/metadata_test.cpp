/*
 * Checks the rules for metadata fields and categories, and that an identity depends on the
 * normalised fields and nothing else. The second test aims at the per-thread memory behind
 * identity(): it asks for the same records before and after filling that memory past its limit,
 * and compares each answer with a hash worked out independently from the expected JSON.
 */
#include "native-core/recognition/metadata/metadata.hpp"

#include <gtest/gtest.h>

#include "platform/common/sha256.hpp"

namespace corvane::application_metadata {
namespace {

TEST(MetadataRules, FieldCategoryAndIdentity) {
  EXPECT_EQ(field("  Star \t Quarry  "), "Star Quarry");
  EXPECT_EQ(field(std::string(160, 'a')), std::string(160, 'a'));
  // One byte over the limit, nothing left after collapsing, each forbidden separator, then DEL and
  // a control character.
  for (std::string bad :
       {std::string(161, 'a'), std::string(" "), std::string("a/b"), std::string("a:b"),
        std::string("a\\b"), std::string("a\x7f"), std::string("a\x01b")}) {
    EXPECT_FALSE(field(bad)) << bad;
  }
  EXPECT_TRUE(games_category("public.app-category.games"));
  EXPECT_TRUE(games_category("public.app-category.action-games"));
  EXPECT_FALSE(games_category("public.app-category.sports"));
  // This is 26 bytes long and 27 are needed, so that at least one character stands between the
  // prefix and "-games".
  EXPECT_FALSE(games_category("public.app-category.-games"));

  Metadata a;
  a.executable = "Game";
  a.product = "  Star Quarry ";
  Metadata b = a;
  b.product = "STAR QUARRY";
  EXPECT_EQ(a.identity(), b.identity());
  b.product = "Star Quarry 2";
  EXPECT_NE(a.identity(), b.identity());
  // An absent product is hashed as null and an empty one as "", so the two must not share an
  // identity.
  Metadata none = a;
  none.product.reset();
  Metadata empty = a;
  empty.product = "";
  EXPECT_NE(none.identity(), empty.identity());
  EXPECT_EQ(a.identity().size(), 64u);
  EXPECT_EQ(none.to_json(), R"({"version":1,"platform":"macos","executable":"Game","product":null,)"
                            R"("publisher":null,"bundleId":null,"appVersion":null})");
  EXPECT_FALSE(a.enriched());
  // On a platform other than Windows the bundle id alone makes a record enriched, which switches
  // the correction identity from the local file's to the record's.
  a.bundle_id = "org.example.game";
  EXPECT_TRUE(a.enriched());
  EXPECT_EQ(a.correction_identity(), a.identity());
}

// Identities are remembered once worked out: asked again, after their record changed, or after
// more records than are remembered, each is still the hash of its own fields, and records whose
// fields differ only in where their bytes fall never share one.
TEST(MetadataRules, RememberedIdentitiesAreTheHashOfTheirOwnFields) {
  struct Case {
    std::string executable;
    std::optional<std::string> product, publisher, bundle_id;
    std::string fields;  // the JSON array that is hashed
  };
  // The last three cases shift the same letters between fields. The lengths in the memory's key
  // keep them apart: "Ga" and "me" give 2:Ga2:me, "G" and "ame" give 1:G3:ame, and the executable
  // "1:G" gives 3:1:G.
  const std::vector<Case> cases = {
      {"Game", " Star Quarry", std::nullopt, std::nullopt,
       R"([1,"macos","game","star quarry",null,null,null])"},
      {"Game", std::nullopt, "Star Quarry", std::nullopt,
       R"([1,"macos","game",null,"star quarry",null,null])"},
      {"Game", "", std::nullopt, std::nullopt, R"([1,"macos","game","",null,null,null])"},
      {"Ga", "me", std::nullopt, std::nullopt, R"([1,"macos","ga","me",null,null,null])"},
      {"G", "ame", std::nullopt, std::nullopt, R"([1,"macos","g","ame",null,null,null])"},
      {"1:G", "ame", std::nullopt, "x", R"([1,"macos","1:g","ame",null,"x",null])"},
  };
  const auto check = [&] {
    for (const Case& c : cases) {
      Metadata m;
      m.executable = c.executable;
      m.product = c.product;
      m.publisher = c.publisher;
      m.bundle_id = c.bundle_id;
      EXPECT_EQ(m.identity(), common::sha256_hex(c.fields)) << c.fields;
    }
  };
  check();
  // The second round is answered from memory and must equal the first.
  check();
  Metadata other;
  // 3000 distinct records exceed the 1024 that are kept, so the memory is emptied on the way and
  // the last check works the cases out anew.
  for (int i = 0; i < 3000; ++i) {
    other.executable = "Other " + std::to_string(i);
    EXPECT_EQ(other.identity(), common::sha256_hex(R"([1,"macos","other )" + std::to_string(i) +
                                                   R"(",null,null,null,null])"));
  }
  check();
}

}  // namespace
}  // namespace corvane::application_metadata
