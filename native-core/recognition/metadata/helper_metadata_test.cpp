/*
 * Checks the catalogue veto and the reshaping of launcher evidence on one metadata record that is
 * changed step by step, so the order of the assignments matters.
 */
#include "native-core/recognition/metadata/helper_metadata.hpp"

#include <gtest/gtest.h>

namespace corvane::helper_metadata {
namespace {

using launcher_libraries::Evidence;
namespace label = launcher_libraries::label;

TEST(HelperMetadata, VetoesHelpersAndShapesTheirEvidence) {
  application_metadata::Metadata m;
  m.executable = "GameEditor";
  EXPECT_FALSE(catalog_metadata_allowed(m));
  // Ending in "Setup" does not by itself make a name a helper's.
  m.executable = "MyGameSetup";
  EXPECT_TRUE(catalog_metadata_allowed(m));

  m.executable = "StarQuarry2";
  m.product = "Star Quarry 2";
  m.publisher = "Quarry Works";
  Evidence installed{"Star Quarry 2", 1u, label::kSteamInstalledPackage, false, false};
  EXPECT_EQ(for_metadata(installed, m),
            (Evidence{"Star Quarry 2", 1u, label::kSteamTitleMetadata, false, true}));
  // The title is now a generic word and differs from the stem, so the evidence must come back
  // unchanged.
  installed.title = "Game";
  EXPECT_EQ(for_metadata(installed, m), installed);
  m.executable = "UnityCrashHandler64";
  EXPECT_EQ(for_metadata(Evidence{"X", 1u, label::kSteamLaunchExecutable, true, false}, m),
            (Evidence{"X", 1u, label::kSteamInstalledPackage, false, false}));
}

}  // namespace
}  // namespace corvane::helper_metadata
