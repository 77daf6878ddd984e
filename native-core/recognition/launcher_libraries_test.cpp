/*
 * Exercises the launcher library index against Steam folders built in temporary directories, and
 * the name rules for helper processes. The index tests inject a clock, call refresh to advance the
 * crawl and then ask for the evidence of a path, so they control both elapsed time and the amount
 * of work done. The helper tests need no files: they pass names, titles and metadata directly.
 */
#include "native-core/recognition/launcher_libraries.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "native-core/recognition/helpers.hpp"
#include "tests/support/recognition_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::launcher_libraries {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(Within, StaysInsideItsBase) {
  test::TempDir dir;
  fs::create_directories(dir / "base/Games/Sub");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "base/link");
  auto base = fs::canonical(dir.path() / "base");
  // The base is canonicalised for the expected value because within returns a resolved path, which
  // would differ if the temporary directory itself lay behind a symlink.
  EXPECT_EQ(within(dir / "base", "Games\\Sub"), base / "Games/Sub");
  EXPECT_EQ(within(dir / "base", "Games/Sub"), base / "Games/Sub");
  // Refused are parent steps, absolute paths, empty or "." parts, a drive prefix, empty text, a
  // folder that does not exist and a symlink whose target lies outside the base.
  for (std::string bad : {"..\\Game", "/Games", "\\Games", "Games//Sub", "./Games", "C:Games", "",
                          "missing", "link"}) {
    EXPECT_FALSE(within(dir / "base", bad)) << bad;
  }
}

TEST(Libraries, SteamLaunchExecutableWithTitleAndAppId) {
  test::TempDir dir;
  auto exe = test::make_steam_game(dir / "home", 4242, "Star Quarry", "StarQuarry", "starquarry");
  // A second manifest whose install folder escapes the library is skipped.
  std::ofstream(dir / "home/.local/share/Steam/steamapps/appmanifest_7.acf")
      << "\"AppState\" { \"appid\" \"7\" \"installdir\" \"..\\\\..\" }";
  // This manifest points at the real install folder, but its file name has a leading zero that its
  // appid lacks. The id 4242 expected below shows that it does not claim the game.
  std::ofstream(dir / "home/.local/share/Steam/steamapps/appmanifest_07.acf")
      << "\"AppState\" { \"appid\" \"7\" \"installdir\" \"StarQuarry\" }";
  // The lambda captures this variable by reference, so adding to it moves the index's clock
  // without any waiting.
  auto now = Clock::now();
  Libraries libraries(dir / "home", [&] { return now; });
  // Asking for evidence does not start a crawl; nothing is known before the first refresh.
  EXPECT_FALSE(libraries.evidence(exe));
  libraries.refresh();
  EXPECT_TRUE(libraries.appinfo_done());
  auto evidence = libraries.evidence(exe);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(*evidence,
            (Evidence{"Star Quarry", 4242u, label::kSteamLaunchExecutable, true, false}));
  // Another file in the install folder is only an installed package.
  std::ofstream(exe.parent_path() / "readme") << "x";
  // The title and app id still apply to the whole folder, but the label is weaker and the launch
  // flag is off.
  EXPECT_EQ(*libraries.evidence(exe.parent_path() / "readme"),
            (Evidence{"Star Quarry", 4242u, label::kSteamInstalledPackage, false, false}));
  EXPECT_FALSE(libraries.evidence(dir / "home/missing"));

  // Ten seconds later nothing is re-read; five minutes later the index starts again.
  fs::remove(dir / "home/.local/share/Steam/steamapps/appmanifest_4242.acf");
  // The manifest is already deleted, so evidence that remains here comes from the existing index.
  now += std::chrono::seconds(10);
  libraries.refresh();
  EXPECT_TRUE(libraries.evidence(exe));
  // The clock now stands 310 seconds after the first refresh, enough for a new crawl, which no
  // longer finds the manifest.
  now += std::chrono::seconds(300);
  libraries.refresh();
  EXPECT_FALSE(libraries.evidence(exe));
}

TEST(Libraries, GamesInTheLibraryFoldersSteamLists) {
  test::TempDir dir;
  test::make_steam_game(dir / "home", 4242, "Star Quarry", "StarQuarry", "starquarry");
  // Move the installed game into a second library on another drive.
  const fs::path root = dir / "home/.local/share/Steam";
  // This folder lies outside the home directory, so only the library list can lead to it.
  const fs::path drive = dir / "drive/SteamLibrary";
  fs::create_directories(drive / "steamapps/common");
  fs::rename(root / "steamapps/common/StarQuarry", drive / "steamapps/common/StarQuarry");
  fs::rename(root / "steamapps/appmanifest_4242.acf", drive / "steamapps/appmanifest_4242.acf");
  const fs::path exe = drive / "steamapps/common/StarQuarry/starquarry";

  // Each call uses a new index, so no earlier result carries over. The clock stands still, so the
  // four refreshes continue one crawl and do not start it again by age.
  auto evidence_after_refresh = [&] {
    Libraries libraries(dir / "home", [] { return Clock::time_point{}; });
    for (int i = 0; i < 4; ++i) libraries.refresh();
    return libraries.evidence(exe);
  };
  EXPECT_FALSE(evidence_after_refresh());
  // Relative folders are not libraries; absolute ones in either form of the list are.
  std::ofstream(root / "steamapps/libraryfolders.vdf")
      << "\"libraryfolders\" { \"0\" { \"path\" \"" << root.string()
      << "\" } \"1\" { \"path\" \"drive/SteamLibrary\" } }";
  EXPECT_FALSE(evidence_after_refresh());
  // The two entries cover a block with a "path" value and a bare path string directly after the
  // number.
  for (const std::string entry :
       {"\"1\" { \"path\" \"" + drive.string() + "\" }", "\"1\" \"" + drive.string() + "\""}) {
    std::ofstream(root / "steamapps/libraryfolders.vdf")
        << "\"libraryfolders\" { \"0\" { \"path\" \"" << root.string() << "\" } " << entry << " }";
    EXPECT_EQ(evidence_after_refresh(),
              (Evidence{"Star Quarry", 4242u, label::kSteamLaunchExecutable, true, false}))
        << entry;
  }
}

// Pins the work limit of a single refresh, which keeps a large library from being read in one go.
TEST(Libraries, CrawlsAtMost128FilesPerRefresh) {
  test::TempDir dir;
  fs::path steamapps = dir / "home/.local/share/Steam/steamapps";
  fs::create_directories(steamapps / "common");
  for (int i = 1; i <= 300; ++i) {
    // The install folder does not exist, so the manifests bring no further files into the queue
    // and the counts below stay exact.
    std::ofstream(steamapps / ("appmanifest_" + std::to_string(i) + ".acf"))
        << "\"AppState\" { \"appid\" \"" << i << "\" \"installdir\" \"missing\" }";
  }
  Libraries libraries(dir / "home", [] { return Clock::time_point{}; });
  std::vector<std::size_t> left;
  for (int i = 0; i < 3; ++i) {
    libraries.refresh();
    left.push_back(libraries.queued());
  }
  // From 300 manifests, 128 are taken each time: 300 - 128 = 172, 172 - 128 = 44, and the last
  // refresh takes the remaining 44.
  EXPECT_EQ(left, (std::vector<std::size_t>{172, 44, 0}));
  EXPECT_TRUE(libraries.appinfo_done());
}

struct HelperCase {
  std::string path;
  std::optional<std::string> title;
  bool helper;
};

TEST(Helpers, NamesOfHelperProcesses) {
  // The pairs show where the title matters: MyGameSetup is a helper of "My Game" but is the game
  // itself when the title is "My Game Setup". Role words early in a name do not count, as in
  // "Helper Tools Game", and a browser name must match whole, so "chrome-beta" passes.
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
  for (const auto& c : cases) EXPECT_EQ(helper(c.path, c.title), c.helper) << c.path;
  EXPECT_FALSE(helper_label("Win64", std::nullopt, std::nullopt));
  // The publisher followed by the title, "Big Studio" and "Setup", spells the name exactly, so the
  // final "Setup" belongs to the game.
  EXPECT_FALSE(helper_label("BigStudioSetup", "Setup", "Big Studio"));
  EXPECT_EQ(words("HTMLViewer"), (std::vector<std::string>{"html", "viewer"}));

  application_metadata::Metadata m;
  m.executable = "GameEditor";
  // No title is set here, and the catalogue check is more lenient than the helper check: it
  // refuses the editor name but lets the setup name through.
  EXPECT_FALSE(catalog_metadata_allowed(m));
  m.executable = "MyGameSetup";
  EXPECT_TRUE(catalog_metadata_allowed(m));

  m.executable = "StarQuarry2";
  m.product = "Star Quarry 2";
  m.publisher = "Quarry Works";
  Evidence installed{"Star Quarry 2", 1u, label::kSteamInstalledPackage, false, false};
  // The product name agrees with the installed title, so the evidence is raised from package to
  // title metadata.
  EXPECT_EQ(for_metadata(installed, m),
            (Evidence{"Star Quarry 2", 1u, label::kSteamTitleMetadata, false, true}));
  installed.title = "Game";
  // The title "Game" does not agree with the product, so the evidence comes back unchanged.
  EXPECT_EQ(for_metadata(installed, m), installed);
  m.executable = "UnityCrashHandler64";
  // A helper executable loses its launch status even when the launcher names it, and falls back to
  // installed package.
  EXPECT_EQ(for_metadata(Evidence{"X", 1u, label::kSteamLaunchExecutable, true, false}, m),
            (Evidence{"X", 1u, label::kSteamInstalledPackage, false, false}));
}

}  // namespace
}  // namespace corvane::launcher_libraries
