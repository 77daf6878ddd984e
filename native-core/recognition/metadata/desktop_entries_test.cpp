#include "native-core/recognition/metadata/desktop_entries.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace corvane::application_metadata {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(DesktopEntryExec, ValueEscapesThenArgumentQuoting) {
  struct Case {
    std::string value;  // as written in the file
    std::optional<Args> args;
  };
  const Case cases[] = {
      {R"(/opt/game/bin/game %U)", Args{"/opt/game/bin/game"}},
      {R"("/opt/My Game/game" --level "a b")", Args{"/opt/My Game/game", "--level", "a b"}},
      // A "$" must be quoted and escaped; the backslash is itself escaped in the file.
      {R"("/opt/a\\$b/game")", Args{"/opt/a$b/game"}},
      // Four backslashes in the file are one literal backslash in the argument.
      {R"("/opt/a\\\\b/game")", Args{"/opt/a\\b/game"}},
      {R"("say \\"hi\\"")", Args{"say \"hi\""}},
      {R"(/opt/game/game\s--safe)", Args{"/opt/game/game", "--safe"}},
      {R"(game 100%%)", Args{"game", "100%"}},
      {R"(game %f %F %u %i %c %k)", Args{"game"}},
      {R"("/opt/game/unterminated)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_arguments(unescape_string_value(c.value)), c.args) << c.value;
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
