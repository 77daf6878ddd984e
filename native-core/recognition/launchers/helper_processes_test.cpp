/*
 * Checks how helper executables are told from games by file name and optional game title, using a
 * table of paths, titles and expected verdicts plus two direct calls to the name rule.
 */
#include "native-core/recognition/launchers/helper_processes.hpp"

#include <gtest/gtest.h>

namespace corvane::helper_processes {
namespace {

struct HelperCase {
  std::string path;
  std::optional<std::string> title;
  bool helper;
};

TEST(HelperProcesses, ToldFromGamesByTheirNames) {
  // A title can turn the verdict: "MyGameSetup" counts as a helper for "My Game" but not for "My
  // Game Setup".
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
}

}  // namespace
}  // namespace corvane::helper_processes
