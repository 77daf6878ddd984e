#include "native-core/recognition/launchers/helper_processes.hpp"

#include <gtest/gtest.h>

namespace corvane::helper_processes {
namespace {

using launcher_libraries::Evidence;
namespace label = launcher_libraries::label;

struct HelperCase {
  std::string path;
  std::optional<std::string> title;
  bool helper;
};

TEST(HelperProcesses, ToldFromGamesByTheirNames) {
  const HelperCase cases[] = {
      {"/A.app/Contents/MacOS/UnityCrashHandler64", std::nullopt, true},
      {"GameLauncher", "Game", true},
      {"MyGameSetup", "My Game", true},
      {"MyGameSetup", "My Game Setup", false},
      {"Setup", std::nullopt, true},
      {"Helper Tools Game", std::nullopt, false},
      {"Chrome", std::nullopt, true},
      {"msedgewebview2.exe", std::nullopt, true},
      {"chrome-beta", std::nullopt, false},
      {"Game_Win64", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_helper(c.path, c.title), c.helper) << c.path;
  EXPECT_FALSE(helper_name("Win64", std::nullopt, std::nullopt));
  EXPECT_FALSE(helper_name("BigStudioSetup", "Setup", "Big Studio"));

  application_metadata::Metadata m;
  m.executable = "GameEditor";
  EXPECT_FALSE(catalog_metadata_allowed(m));
  m.executable = "MyGameSetup";
  EXPECT_TRUE(catalog_metadata_allowed(m));

  m.executable = "StarQuarry2";
  m.product = "Star Quarry 2";
  m.publisher = "Quarry Works";
  Evidence installed{"Star Quarry 2", 1u, label::kSteamInstalledPackage, false, false};
  EXPECT_EQ(for_metadata(installed, m),
            (Evidence{"Star Quarry 2", 1u, label::kSteamTitleMetadata, false, true}));
  installed.title = "Game";
  EXPECT_EQ(for_metadata(installed, m), installed);
  m.executable = "UnityCrashHandler64";
  EXPECT_EQ(for_metadata(Evidence{"X", 1u, label::kSteamLaunchExecutable, true, false}, m),
            (Evidence{"X", 1u, label::kSteamInstalledPackage, false, false}));
}

}  // namespace
}  // namespace corvane::helper_processes
