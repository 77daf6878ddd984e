/*
 * Writes launcher files and game folders into a temporary home, crawls them with an injected clock
 * and compares the evidence for chosen executables. Most cases build a new index after changing
 * files, because an index whose clock stands still enumerates only once.
 */
#include "native-core/recognition/launchers/launcher_libraries.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/recognition_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::launcher_libraries {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(Libraries, SteamLaunchExecutableWithTitleAndAppId) {
  test::TempDir dir;
  auto exe = test::make_steam_game(dir / "home", 4242, "Star Quarry", "StarQuarry", "starquarry");
  // A second manifest whose install folder escapes the library is skipped.
  std::ofstream(dir / "home/.local/share/Steam/steamapps/appmanifest_7.acf")
      << "\"AppState\" { \"appid\" \"7\" \"installdir\" \"..\\\\..\" }";
  // The folder exists and the app id is valid, but the name says 07 and the content 7, so this
  // manifest is refused.
  std::ofstream(dir / "home/.local/share/Steam/steamapps/appmanifest_07.acf")
      << "\"AppState\" { \"appid\" \"7\" \"installdir\" \"StarQuarry\" }";
  // The lambda captures this variable by reference, so moving it forward moves the index's clock.
  auto now = Clock::now();
  Libraries libraries(dir / "home", [&] { return now; });
  // The constructor reads nothing; before the first refresh the index is empty.
  EXPECT_FALSE(libraries.evidence(exe));
  libraries.refresh();
  // The few files here fit into one refresh, which therefore also runs the appinfo step.
  EXPECT_TRUE(libraries.appinfo_done());
  auto evidence = libraries.evidence(exe);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(*evidence,
            (Evidence{"Star Quarry", 4242u, label::kSteamLaunchExecutable, true, false}));
  // Another file in the install folder is only an installed package.
  std::ofstream(exe.parent_path() / "readme") << "x";
  // The file was created after the crawl. It is still found, because a lookup goes by install
  // directory and not by a list of files.
  EXPECT_EQ(*libraries.evidence(exe.parent_path() / "readme"),
            (Evidence{"Star Quarry", 4242u, label::kSteamInstalledPackage, false, false}));
  EXPECT_FALSE(libraries.evidence(dir / "home/missing"));

  // Ten seconds later nothing is re-read; five minutes later the index starts again.
  fs::remove(dir / "home/.local/share/Steam/steamapps/appmanifest_4242.acf");
  now += std::chrono::seconds(10);
  libraries.refresh();
  EXPECT_TRUE(libraries.evidence(exe));
  // The clock is now 310 seconds past the first enumeration, over the limit of 300. The index is
  // cleared and, without the manifest, nothing puts the game back.
  now += std::chrono::seconds(300);
  libraries.refresh();
  EXPECT_FALSE(libraries.evidence(exe));
}

TEST(Libraries, GamesInTheLibraryFoldersSteamLists) {
  test::TempDir dir;
  test::make_steam_game(dir / "home", 4242, "Star Quarry", "StarQuarry", "starquarry");
  // Move the installed game into a second library on another drive.
  const fs::path root = dir / "home/.local/share/Steam";
  const fs::path drive = dir / "drive/SteamLibrary";
  fs::create_directories(drive / "steamapps/common");
  fs::rename(root / "steamapps/common/StarQuarry", drive / "steamapps/common/StarQuarry");
  fs::rename(root / "steamapps/appmanifest_4242.acf", drive / "steamapps/appmanifest_4242.acf");
  // Only the game folder and its manifest move; the launch records stay under the first root, so
  // the launch label below needs data from both places.
  const fs::path exe = drive / "steamapps/common/StarQuarry/starquarry";

  // Each call starts with an empty index and so sees the current list. The clock stands still: the
  // first refresh enumerates and later ones can only finish the queue.
  auto evidence_after_refresh = [&] {
    Libraries libraries(dir / "home", [] { return Clock::time_point{}; });
    for (int i = 0; i < 4; ++i) libraries.refresh();
    return libraries.evidence(exe);
  };
  // Until the list names the drive, the moved manifest is out of reach.
  EXPECT_FALSE(evidence_after_refresh());
  // Relative folders are not libraries; absolute ones in either form of the list are.
  std::ofstream(root / "steamapps/libraryfolders.vdf")
      << "\"libraryfolders\" { \"0\" { \"path\" \"" << root.string()
      << "\" } \"1\" { \"path\" \"drive/SteamLibrary\" } }";
  EXPECT_FALSE(evidence_after_refresh());
  // First the object form with a "path" member, then the plain string form.
  for (const std::string& entry :
       {"\"1\" { \"path\" \"" + drive.string() + "\" }", "\"1\" \"" + drive.string() + "\""}) {
    std::ofstream(root / "steamapps/libraryfolders.vdf")
        << "\"libraryfolders\" { \"0\" { \"path\" \"" << root.string() << "\" } " << entry << " }";
    EXPECT_EQ(evidence_after_refresh(),
              (Evidence{"Star Quarry", 4242u, label::kSteamLaunchExecutable, true, false}))
        << entry;
  }
}

TEST(Libraries, EverySteamRootOnceWhateverTheLinksToIt) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  auto native = test::make_steam_game(home, 4242, "Star Quarry", "StarQuarry", "starquarry");
  auto flatpak =
      test::make_steam_game(home, 77, "Moon Miner", "MoonMiner", "moonminer", "/bin/sleep",
                            ".var/app/com.valvesoftware.Steam/.local/share/Steam");
  // Steam's own link to its root, and the root listing itself as a library.
  fs::create_directories(home / ".steam");
  fs::create_directory_symlink(home / ".local/share/Steam", home / ".steam/steam");
  // The index stores canonical roots, so the expected appinfo path must be built from one too.
  const fs::path root = fs::canonical(home / ".local/share/Steam");
  // The listed path differs in spelling from the root but is the same directory once resolved, so
  // its manifests must not count twice.
  std::ofstream(root / "steamapps/libraryfolders.vdf")
      << "\"libraryfolders\" { \"0\" { \"path\" \"" << (home / ".steam/steam").string() << "\" } }";

  Libraries libraries(home, [] { return Clock::time_point{}; });
  libraries.refresh();
  // Three root locations lead to two installations, since the link and its target are one. The
  // assertion guards the element access that follows.
  ASSERT_EQ(libraries.installations().size(), 2u);
  // Installations follow the order of kSteamRoots, which puts the native root before the Flatpak
  // one.
  EXPECT_EQ(libraries.installations()[0].appinfo, root / "appcache/appinfo.vdf");
  EXPECT_EQ(libraries.installations()[0].apps.size(), 1u);
  EXPECT_EQ(libraries.installations()[1].apps.size(), 1u);
  EXPECT_EQ(libraries.evidence(native),
            (Evidence{"Star Quarry", 4242u, label::kSteamLaunchExecutable, true, false}));
  EXPECT_EQ(libraries.evidence(flatpak),
            (Evidence{"Moon Miner", 77u, label::kSteamLaunchExecutable, true, false}));
}

TEST(Libraries, ProtonGamesLaunchTheirWindowsExecutable) {
  test::TempDir dir;
  // The launch record is for Windows and names an .exe, and it must give the same label as a
  // native executable.
  auto exe = test::make_steam_game(dir / "home", 4242, "Star Quarry", "StarQuarry", "Quarry.exe",
                                   "/bin/sleep", ".local/share/Steam", "windows");
  Libraries libraries(dir / "home", [] { return Clock::time_point{}; });
  libraries.refresh();
  EXPECT_EQ(libraries.evidence(exe),
            (Evidence{"Star Quarry", 4242u, label::kSteamLaunchExecutable, true, false}));
}

// Legendary's (and Heroic's) list of installed Epic games.
TEST(Libraries, EpicGamesInstalledByLegendaryAndHeroic) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path games = dir / "Games";
  for (const char* file :
       {"Quarry/Binaries/Quarry.exe", "Moon/moon.exe", "Pack/pack.exe", "Bad/bad.exe"}) {
    fs::create_directories((games / file).parent_path());
    std::ofstream(games / file) << "MZ";
  }
  // Builds one entry of the list; `extra` is appended as raw JSON, so a case can change or leave
  // out is_dlc.
  auto app = [&](const std::string& name, const std::string& title, const std::string& folder,
                 const std::string& exe, const std::string& extra = ", \"is_dlc\": false") {
    return "\"" + name + "\": {\"app_name\": \"" + name + "\", \"title\": \"" + title +
           "\", \"install_path\": \"" + (games / folder).string() + "\", \"executable\": \"" + exe +
           "\", \"platform\": \"Windows\"" + extra + "}";
  };
  // Pack has no is_dlc, only an unknown member, and so counts as a game. Bad has a number for
  // app_name and must be skipped without harm to its neighbours.
  const std::string legendary =
      "{" + app("Quarry", "Star Quarry", "Quarry", "Binaries/Quarry.exe") + ", " +
      app("Pack", "Quarry Pack", "Pack", "pack.exe", ", \"is_dlc2\": 1") + ", " +
      "\"Bad\": {\"app_name\": 7, \"install_path\": \"" + (games / "Bad").string() +
      "\", \"executable\": \"bad.exe\"}}";
  const std::string heroic = "{" + app("Moon", "Moon Miner", "Moon", "moon.exe") + "}";
  const fs::path legendary_list = home / ".config/legendary/installed.json";
  const fs::path heroic_list = home / ".config/heroic/legendaryConfig/legendary/installed.json";
  auto write = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
  };
  write(legendary_list, legendary);
  write(heroic_list, heroic);
  // A new index for each call: with its clock standing still, an existing one would not read the
  // changed lists.
  auto index = [&] {
    auto libraries = std::make_unique<Libraries>(home, [] { return Clock::time_point{}; });
    libraries->refresh();
    return libraries;
  };
  auto libraries = index();
  const fs::path quarry = games / "Quarry/Binaries/Quarry.exe";
  // The launch label comes without an app id, because only the Steam appinfo step stores one.
  EXPECT_EQ(libraries->evidence(quarry),
            (Evidence{"Star Quarry", std::nullopt, label::kEpicLaunchExecutable, true, false}));
  EXPECT_EQ(libraries->evidence(games / "Moon/moon.exe"),
            (Evidence{"Moon Miner", std::nullopt, label::kEpicLaunchExecutable, true, false}));
  EXPECT_EQ(libraries->evidence(games / "Pack/pack.exe"),
            (Evidence{"Quarry Pack", std::nullopt, label::kEpicLaunchExecutable, true, false}));
  // Its files exist, so the skipped entry alone explains the missing evidence.
  EXPECT_FALSE(libraries->evidence(games / "Bad/bad.exe"));

  // A DLC is installed content, not a game of its own.
  write(legendary_list,
        "{" + app("Quarry", "Star Quarry", "Quarry", "Binaries/Quarry.exe", ", \"is_dlc\": true") +
            "}");
  // The title is stored for games only, so the DLC's directory yields the bare package label
  // although the entry has a title.
  EXPECT_EQ(index()->evidence(quarry),
            (Evidence{std::nullopt, std::nullopt, label::kEpicInstalledPackage, false, false}));

  // Malformed, too large or linked lists are refused like every launcher file.
  fs::remove(heroic_list);
  const std::string good =
      "{" + app("Quarry", "Star Quarry", "Quarry", "Binaries/Quarry.exe") + "}";
  // The first text breaks off and the second holds two objects in a row. The last is valid JSON,
  // since the spaces stand before the closing brace and add nothing but size.
  const std::string refused[] = {"{\"Quarry\": ", good + good, "{\"a\": 1, \"a\": 2}",
                                 good.substr(0, good.size() - 1) + std::string(262'144, ' ') + "}"};
  for (const auto& text : refused) {
    write(legendary_list, text);
    EXPECT_FALSE(index()->evidence(quarry)) << text.substr(0, 40);
  }
  write(dir / "elsewhere.json", good);
  // The regular file must go first, as a link can't be created over an existing entry.
  fs::remove(legendary_list);
  fs::create_symlink(dir / "elsewhere.json", legendary_list);
  EXPECT_FALSE(index()->evidence(quarry));
  fs::remove(legendary_list);
  write(legendary_list, good);
  // The same content as a regular file is read, so it was the link that was refused above.
  EXPECT_TRUE(index()->evidence(quarry));
}

TEST(Libraries, CrawlsAtMost128FilesPerRefresh) {
  test::TempDir dir;
  fs::path steamapps = dir / "home/.local/share/Steam/steamapps";
  fs::create_directories(steamapps / "common");
  for (int i = 1; i <= 300; ++i) {
    // The install folder doesn't exist, so each manifest is read and dropped, yet still uses up
    // one place in the batch.
    std::ofstream(steamapps / ("appmanifest_" + std::to_string(i) + ".acf"))
        << "\"AppState\" { \"appid\" \"" << i << "\" \"installdir\" \"missing\" }";
  }
  Libraries libraries(dir / "home", [] { return Clock::time_point{}; });
  std::vector<std::size_t> left;
  for (int i = 0; i < 3; ++i) {
    libraries.refresh();
    left.push_back(libraries.queued());
  }
  // 300 - 128 = 172, 172 - 128 = 44, and the third refresh takes the remaining 44.
  EXPECT_EQ(left, (std::vector<std::size_t>{172, 44, 0}));
  // The refresh that empties the queue also runs the appinfo step, without waiting for a further
  // call.
  EXPECT_TRUE(libraries.appinfo_done());
}

// A path holding a NUL (written "\u0000" in JSON) names no file: its entry is refused, never read
// as the part before the NUL.
TEST(Libraries, EpicPathsHoldingANulAreRefusedNotCut) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path game = dir / "Games/A/game.exe";
  fs::create_directories(game.parent_path());
  std::ofstream(game) << "MZ";
  const std::string install = game.parent_path().string();
  struct Case {
    const char* name;
    std::string install_path;
    std::string executable;
    bool read;
  };
  // The doubled backslash puts the JSON escape into the file, and the NUL appears only on parsing.
  // Cut there, both paths would name the real game or its folder and give evidence; the plain case
  // shows that the layout itself is read.
  const Case cases[] = {
      {"plain", install, "game.exe", true},
      {"NUL in the executable", install, "game.exe\\u0000x", false},
      {"NUL in the install path", install + "\\u0000/../../outside", "game.exe", false},
  };
  for (const auto& c : cases)
    for (bool legendary : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (legendary ? ", installed.json" : ", Epic manifest"));
      // Removes the file of the previous round, so that one format can't supply the evidence
      // expected from the other.
      fs::remove_all(home);
      const fs::path file =
          legendary ? home / kLegendaryLists[0] : home / kEpicManifests / "A.item";
      fs::create_directories(file.parent_path());
      // Both formats carry the same two paths under different member names, so one table covers
      // both readers.
      std::ofstream(file) << (legendary
                                  ? "{\"A\": {\"app_name\": \"A\", \"install_path\": \"" +
                                        c.install_path + "\", \"executable\": \"" + c.executable +
                                        "\"}}"
                                  : "{\"AppCategories\": [\"games\"], \"InstallLocation\": \"" +
                                        c.install_path + "\", \"LaunchExecutable\": \"" +
                                        c.executable + "\"}");
      Libraries libraries(home, [] { return Clock::time_point{}; });
      libraries.refresh();
      EXPECT_EQ(libraries.evidence(game).has_value(), c.read);
    }
}

}  // namespace
}  // namespace corvane::launcher_libraries
