/*
 * Checks how executable and window names become display names, and how lookup filters, orders and
 * caps a list of names.
 */
#include "native-core/recognition/app_presentation.hpp"

#include <gtest/gtest.h>

namespace corvane::app_presentation {
namespace {

TEST(DisplayNames, CleanStemTidy) {
  EXPECT_EQ(clean("Example™ Game®"), "Example Game");
  // The publisher is cut off only where a colon follows it; "Studio Game" below stays whole.
  EXPECT_EQ(display_name("Studio: Quest", "Studio", "x"), "Quest");
  EXPECT_EQ(display_name("Studio Game", "Studio", "x"), "Studio Game");
  EXPECT_EQ(display_name("game CLIENT", std::nullopt, "SuperMeatBoy.exe"), "Super Meat Boy");
  EXPECT_EQ(executable_stem("MyGame-Win64-Shipping.exe"), "MyGame");
  EXPECT_EQ(executable_stem("-Shipping"), "Shipping");
  EXPECT_EQ(executable_stem("__"), "__");
  // A trailing "Client" is kept here but dropped below, where no second argument is given.
  EXPECT_EQ(tidy("NovaClient", "Nova Studios"), "Nova Client");
  EXPECT_EQ(tidy("NovaClient", std::nullopt), "Nova");
  EXPECT_EQ(tidy("ABClient", std::nullopt), "ABClient");
  EXPECT_EQ(tidy("RocketLeague", std::nullopt), "RocketLeague");
  EXPECT_EQ(tidy("XMLParserTool", std::nullopt), "XML Parser Tool");
  EXPECT_EQ(fallback("SuperMeatBoy"),
            (Presentation{"SuperMeatBoy", "Super Meat Boy", false, false}));
}

TEST(DisplayNames, LookupKeepsValidNamesInOrder) {
  application_metadata::Sources none;
  // The process table fails, so the names have to be presented without it.
  none.process_table = [] {
    return std::expected<std::shared_ptr<desktop::ProcessTable>, std::string>(
        std::unexpected(std::string("no table")));
  };
  // The 261-letter name and the one with a slash are dropped. RocketLeague and Game0 to Game69
  // make 71, capped at 64, so index 63 holds Game62.
  std::vector<std::string> names{std::string(261, 'a'), "a/b", "RocketLeague"};
  for (int i = 0; i < 70; ++i) names.push_back("Game" + std::to_string(i));
  auto out = lookup(none, names);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out[0].name, "RocketLeague");
  EXPECT_FALSE(out[0].resolved);
  EXPECT_EQ(out[63].name, "Game62");
}

}  // namespace
}  // namespace corvane::app_presentation
