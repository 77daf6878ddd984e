/*
 * Checks the values that the two evidence factories fix for their kind of record, and that the
 * label list holds no duplicates.
 */
#include "native-core/recognition/launchers/launcher_evidence.hpp"

#include <set>

#include <gtest/gtest.h>

namespace corvane::launcher_libraries {
namespace {

TEST(LauncherEvidence, FixedRecordsOfTheirKinds) {
  const auto package = Evidence::installed_package(label::kSteamInstalledPackage, "Dota 2", 570);
  EXPECT_FALSE(package.launch_match);
  EXPECT_FALSE(package.declaration);
  EXPECT_EQ(package.steam_app_id, 570u);

  const auto declared = Evidence::signed_declaration();
  EXPECT_EQ(declared.title, std::nullopt);
  EXPECT_EQ(declared.steam_app_id, std::nullopt);
  EXPECT_FALSE(declared.launch_match);
  EXPECT_TRUE(declared.declaration);
  EXPECT_EQ(declared.label, "Signed macOS game declaration + catalog title");

  // The set drops equal strings, so its size reaches 11 only when the 11 array entries all differ.
  EXPECT_EQ(std::set<std::string_view>(label::kAll.begin(), label::kAll.end()).size(), 11u);
}

}  // namespace
}  // namespace corvane::launcher_libraries
