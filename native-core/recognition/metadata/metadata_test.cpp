#include "native-core/recognition/metadata/metadata.hpp"

#include <gtest/gtest.h>

namespace corvane::application_metadata {
namespace {

TEST(MetadataRules, FieldCategoryAndIdentity) {
  EXPECT_EQ(field("  Star \t Quarry  "), "Star Quarry");
  EXPECT_EQ(field(std::string(160, 'a')), std::string(160, 'a'));
  for (std::string bad :
       {std::string(161, 'a'), std::string(" "), std::string("a/b"), std::string("a:b"),
        std::string("a\\b"), std::string("a\x7f"), std::string("a\x01b")}) {
    EXPECT_FALSE(field(bad)) << bad;
  }
  EXPECT_TRUE(games_category("public.app-category.games"));
  EXPECT_TRUE(games_category("public.app-category.action-games"));
  EXPECT_FALSE(games_category("public.app-category.sports"));
  EXPECT_FALSE(games_category("public.app-category.-games"));

  Metadata a;
  a.executable = "Game";
  a.product = "  Star Quarry ";
  Metadata b = a;
  b.product = "STAR QUARRY";
  EXPECT_EQ(a.identity(), b.identity());
  b.product = "Star Quarry 2";
  EXPECT_NE(a.identity(), b.identity());
  Metadata none = a;
  none.product.reset();
  Metadata empty = a;
  empty.product = "";
  EXPECT_NE(none.identity(), empty.identity());
  EXPECT_EQ(a.identity().size(), 64u);
  EXPECT_EQ(none.to_json(), R"({"version":1,"platform":"macos","executable":"Game","product":null,)"
                            R"("publisher":null,"bundleId":null,"appVersion":null})");
  EXPECT_FALSE(a.enriched());
  a.bundle_id = "org.example.game";
  EXPECT_TRUE(a.enriched());
  EXPECT_EQ(a.correction_identity(), a.identity());
}

}  // namespace
}  // namespace corvane::application_metadata
