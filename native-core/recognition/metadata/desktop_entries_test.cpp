#include "native-core/recognition/metadata/desktop_entries.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/desktop/desktop_entry.hpp"
#include "tests/support/exec_argument.hpp"
#include "tests/support/glib_launch.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::application_metadata {
namespace {

namespace fs = std::filesystem;

// Recognition meets an entry's program, and takes its name, exactly where the platform's reader
// of system entries says the entry launches that program under that name.
TEST(DesktopEntries, MeetWhatThePlatformReaderReadsInEachEntry) {
  struct Case {
    std::string id;
    std::string group;  // the entry's keys after its type; "{root}" stands for the folder
    std::string file;   // a program below the folder
    std::optional<std::string> name;  // the name recognition gives it; none when not met
  };
  const std::vector<Case> cases = {
      {"QuotedPercent", "Name=Quoted\nExec=\"{root}/a b/%%\" --x\n", "a b/%", "Quoted"},
      {"Percent", "Name=Percent\nExec={root}/100%%/game %U\n", "100%/game", "Percent"},
      {"Blanks", "Name=\\sStar\\sQuarry\\tII\\n3\nExec={root}/blanks/game\n", "blanks/game",
       " Star Quarry\tII\n3"},
      {"Backslash", "Name=Back\\\\slash\nExec={root}/backslash/game\n", "backslash/game",
       "Back\\slash"},
      {"TryExec", "Name=Tried\nTryExec={root}/try\\sexec/game\n", "try exec/game", "Tried"},
      {"Codes", "Name=Codes\nExec={root}/codes/game %f %F %u %U %d %D %n %N %i %c %k %v %m\n",
       "codes/game", "Codes"},
      {"Caption", "Name=Caption\nExec={root}/caption/game -caption \"%c\" %i\n", "caption/game",
       "Caption"},
      {"BadCode", "Name=Bad\nExec={root}/bad/game %z\n", "bad/game", "Bad"},
      {"CodeInWord", "Name=Inside\nExec={root}/inside/game --file=%f\n", "inside/game", "Inside"},
      {"OpenQuote", "Name=Open\nExec={root}/open/game \"--x\n", "open/game", std::nullopt},
      {"Groups",
       "# comment\nName[pt]=Pedreira\nName=Quarry\nX-Vendor-Words=a\\;b;\n"
       "Exec={root}/groups/game\n[Desktop Action Editor]\nName=Editor\n"
       "Exec={root}/groups/editor\n[X-Vendor Group]\nExec={root}/groups/other\n",
       "groups/game", "Quarry"},
      {"Action",
       "Name=Launcher\nExec={root}/action/launcher\n[Desktop Action Play]\n"
       "Exec={root}/action/play\n",
       "action/play", std::nullopt},
  };
  test::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(dir / "applications");
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    const std::string text =
        test::place_path("[Desktop Entry]\nType=Application\n" + c.group, "{root}", root);
    std::ofstream(dir / "applications" / ("org.example." + c.id + ".desktop")) << text;
    texts.push_back(text);
    fs::create_directories((dir / c.file).parent_path());
    std::ofstream(dir / c.file) << "x";
    fs::permissions(dir / c.file, fs::perms::owner_all);
  }
  DesktopEntries entries({dir / "applications"}, "");

  namespace reader = desktop::desktop_entry;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const auto keys = reader::parse(texts[i], reader::Origin::System);
    ASSERT_TRUE(keys);
    std::optional<std::string> program = keys->get("TryExec");
    if (const auto exec = keys->get("Exec")) {
      const auto words = reader::parse_system_exec(*exec);
      if (words && !words->empty()) program = words->front();
    }
    const std::string file = (dir / c.file).string();
    const auto met = entries.find(fs::canonical(dir / c.file));
    EXPECT_EQ(met.has_value(), program == file);
    EXPECT_EQ(met ? met->name : std::nullopt, c.name);
    if (met) {
      EXPECT_EQ(met->name, keys->get("Name"));
    }
  }
}

// Recognition meets the program GLib's launcher starts for each entry the menu lists, under that
// entry's id, and no program of an entry the menu leaves out: a hidden entry, or a system entry
// whose desktop-file id an entry in the user's folder holds. Each program is a recorder: the menu
// starts every entry, and each program tells which path it was started at.
TEST(DesktopEntries, MeetTheProgramGlibStartsForEachEntryTheMenuLists) {
  enum Folder { kUser, kSystem };
  struct Case {
    Folder folder;
    std::string file;               // below the folder's applications/
    std::string keys;               // after the type; "{bin}" stands for the programs' folder
    std::string program;            // the recorder the entry names, in {bin}
    std::optional<std::string> id;  // the entry recognition meets it under; none when not met
  };
  const std::vector<Case> cases = {
      {kSystem, "org.example.Profile.desktop", "Exec=profile --profile=\"main\"\n", "profile",
       "org.example.Profile"},
      {kSystem, "org.example.Env.desktop", "Exec=env VAR=\"x y\" WINEDEBUG=-all env-game\n",
       "env-game", "org.example.Env"},
      {kSystem, "org.example.Single.desktop", "Exec='{bin}/single quoted' --x 'a b'\n",
       "single quoted", "org.example.Single"},
      {kSystem, "org.example.Url.desktop", "Exec={bin}/url --url=%u\n", "url", "org.example.Url"},
      {kSystem, "org.example.Caption.desktop",
       "Icon=quarry\nExec={bin}/caption -caption \"%c\" %i\n", "caption", "org.example.Caption"},
      {kSystem, "org.example.Unknown.desktop", "Exec={bin}/unknown %z x%%y\n", "unknown",
       "org.example.Unknown"},
      {kSystem, "org.example.FormFeed.desktop", "\fExec\f=\f{bin}/formfeed\n", "formfeed",
       "org.example.FormFeed"},
      {kSystem, "org.example.Backslash.desktop", "Exec={bin}/backslash --x\\\n", "backslash",
       "org.example.Backslash"},
      {kSystem, "org.example.Open.desktop", "Exec={bin}/open \"--x\n", "open", std::nullopt},
      {kSystem, "org.example.Hidden.desktop", "Hidden=true\nExec={bin}/hidden\n", "hidden",
       std::nullopt},
      // The user's entry of an id hides the system's, also when it is hidden itself (deleted).
      {kSystem, "org.example.Shadowed.desktop", "Exec={bin}/shadowed-system\n", "shadowed-system",
       std::nullopt},
      {kUser, "org.example.Shadowed.desktop", "Exec={bin}/shadowed-user\n", "shadowed-user",
       "org.example.Shadowed"},
      {kSystem, "org.example.Deleted.desktop", "Exec={bin}/deleted\n", "deleted", std::nullopt},
      {kUser, "org.example.Deleted.desktop", "Hidden=true\nExec={bin}/deleted\n", "deleted",
       std::nullopt},
      // The id of an entry in a sub-folder joins the folders with '-'.
      {kSystem, "vendor/quarry.desktop", "Exec={bin}/vendor-system\n", "vendor-system",
       std::nullopt},
      {kUser, "vendor-quarry.desktop", "Exec={bin}/vendor-user\n", "vendor-user", "vendor-quarry"},
  };
  test::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path folders[] = {dir / "user", dir / "system"};
  for (const auto& c : cases) {
    const std::string keys = test::place_path(c.keys, "{bin}", bin.string());
    const fs::path file = folders[c.folder] / "applications" / c.file;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Star Quarry\n" << keys;
    test::make_recorder(bin / c.program);
  }
  const std::string path = bin.string() + ":/usr/bin:/bin";
  const auto menu =
      test::glib_start_menu(dir / "records", {"XDG_DATA_HOME=" + folders[kUser].string(),
                                              "XDG_DATA_DIRS=" + folders[kSystem].string(),
                                              "PATH=" + path, "HOME=" + dir.path().string()});
  std::map<fs::path, std::string> glib;  // program started -> the id of the entry that started it
  for (const auto& start : menu) {
    ASSERT_TRUE(start.argv) << start.entry;
    ASSERT_TRUE(start.entry.ends_with(".desktop")) << start.entry;
    glib.emplace(fs::canonical(start.argv->front()),
                 start.entry.substr(0, start.entry.size() - std::string(".desktop").size()));
  }
  DesktopEntries entries({folders[kUser] / "applications", folders[kSystem] / "applications"},
                         path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.program);
    const fs::path program = fs::canonical(bin / c.program);
    const auto met = entries.find(program);
    EXPECT_EQ(met ? std::optional(met->id) : std::nullopt, c.id);
    const auto started = glib.find(program);
    EXPECT_EQ(started == glib.end() ? std::nullopt : std::optional(started->second), c.id);
  }
}

TEST(DesktopEntryExec, AnEntryMeetsTheProgramItNamesNeverItsInterpreter) {
  test::TempDir dir;
  fs::create_directories(dir / "applications");
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "opt/a$b");
  for (const char* file : {"bin/python3", "bin/wine", "opt/run.py", "opt/a$b/game"}) {
    std::ofstream(dir / file) << "x";
    fs::permissions(dir / file, fs::perms::owner_all);
  }
  auto entry = [&](const std::string& id, const std::string& exec) {
    std::ofstream(dir / "applications" / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec
        << "\nTryExec=python3\nCategories=Game;\n";
  };
  const std::string root = dir.path().string();
  entry("org.example.Script", test::exec_argument(root + "/bin/python3") + " " +
                                  test::exec_argument(root + "/opt/run.py"));
  entry("org.example.Windows",
        test::exec_argument(root + "/bin/wine") + " C:\\\\\\\\Games\\\\\\\\game.exe");
  entry("org.example.Dollar", test::exec_argument(root + "/opt/a$b/game") + " %U");
  DesktopEntries entries({dir / "applications"}, (dir / "bin").string());

  EXPECT_FALSE(entries.find(fs::canonical(dir / "bin/python3")));
  EXPECT_FALSE(entries.find(fs::canonical(dir / "bin/wine")));
  auto script = entries.find(fs::canonical(dir / "opt/run.py"));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->id, "org.example.Script");
  EXPECT_TRUE(script->game);
  auto dollar = entries.find(fs::canonical(dir / "opt/a$b/game"));
  ASSERT_TRUE(dollar);
  EXPECT_EQ(dollar->id, "org.example.Dollar");
}

}  // namespace
}  // namespace corvane::application_metadata
