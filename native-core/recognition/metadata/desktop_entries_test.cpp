#include "native-core/recognition/metadata/desktop_entries.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop/desktop_entry.hpp"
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
      {"BadCode", "Name=Bad\nExec={root}/bad/game %z\n", "bad/game", std::nullopt},
      {"CodeInWord", "Name=Inside\nExec={root}/inside/game --file=%f\n", "inside/game",
       std::nullopt},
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
    std::string text = "[Desktop Entry]\nType=Application\n" + c.group;
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
      text.replace(at, 6, root);
    }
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
  entry("org.example.Script", root + "/bin/python3 " + root + "/opt/run.py");
  entry("org.example.Windows", root + "/bin/wine C:\\\\\\\\Games\\\\\\\\game.exe");
  entry("org.example.Dollar", "\"" + root + "/opt/a\\\\$b/game\" %U");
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
