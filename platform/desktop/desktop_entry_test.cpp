#include "platform/desktop/desktop_entry.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace corvane::desktop::desktop_entry {
namespace {

// The words GLib's desktop-entry launcher (g_key_file, g_shell_parse_argv, then "%%" made "%"
// in each word) sees in an entry's Exec, and the value it reads for `key`; nothing from a file
// whose first group is not the entry's, which GLib's launcher refuses. With `no_files`, the
// field codes that stand alone are left out, as when it launches the entry without files.
struct GlibView {
  std::optional<std::vector<std::string>> exec;
  std::optional<std::string> value;
};
GlibView glib_read(const std::string& text, const char* key, bool no_files = false) {
  GlibView view;
  GKeyFile* file = g_key_file_new();
  gchar* start = nullptr;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
      (start = g_key_file_get_start_group(file)) && std::string_view(start) == "Desktop Entry") {
    if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
        view.exec.emplace(argv, argv + argc);
        g_strfreev(argv);
        if (no_files) {
          std::erase_if(*view.exec, [](const std::string& word) {
            return word.size() == 2 && word[0] == '%' &&
                   std::string_view("fFuUdDnNickvm").find(word[1]) != std::string_view::npos;
          });
        }
        for (auto& word : *view.exec) {
          for (std::size_t at = word.find("%%"); at != std::string::npos;
               at = word.find("%%", at + 1)) {
            word.erase(at, 1);
          }
        }
      }
      g_free(exec);
    }
    if (gchar* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
      view.value = value;
      g_free(value);
    }
  }
  g_free(start);
  g_key_file_free(file);
  return view;
}

TEST(DesktopEntry, AnyPathRoundTripsThroughOurReaderAndGlibs) {
  const std::vector<std::string> paths = {"/opt/corvane/corvane", "/home/ana/My Apps/corvane",
                                          "/tmp/\"quoted\"/c",    "/tmp/100%/c$HOME`id`",
                                          "/tmp/back\\slash\\n",  "/tmp/new\nline",
                                          "/tmp/cr\rand\ttab",    "/tmp/x&y's;z|(a)<b>~*?#",
                                          "/tmp/trailing ",       "/tmp/\xc3\xa9t\xc3\xa9"};
  for (const auto& path : paths) {
    SCOPED_TRACE(testing::PrintToString(path));
    const std::string command = exec_command(path, {"--autostart"}, "%u");
    auto text = render({{"Type", "Application"}, {"Name", path}, {"Exec", command}});
    ASSERT_TRUE(text) << text.error();
    // One line per key: nothing the path holds starts another key.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 4);

    auto ours = parse(*text);
    ASSERT_TRUE(ours);
    EXPECT_FALSE(ours->duplicate);
    EXPECT_EQ(ours->get("Name"), path);
    EXPECT_EQ(parse_exec(*ours->get("Exec"), "%u"),
              (std::vector<std::string>{path, "--autostart"}));

    // GLib sees the same words, with the field code still in place for the launcher to expand.
    const GlibView glib = glib_read(*text, "Name");
    EXPECT_EQ(glib.value, path);
    EXPECT_EQ(glib.exec, (std::vector<std::string>{path, "--autostart", "%u"}));
  }
}

TEST(DesktopEntry, QuotesOnlyWhereTheRulesRequire) {
  // xdg-open's generic mode runs the first word of Exec as it stands.
  EXPECT_EQ(exec_command("/usr/bin/corvane", {}, "%u"), "/usr/bin/corvane %u");
  EXPECT_EQ(exec_command("/opt/a b/c", {"--x"}), R"("/opt/a b/c" --x)");
  EXPECT_EQ(exec_command("/opt/100%/c", {}), "/opt/100%%/c");
  EXPECT_EQ(exec_command("/opt/$x", {}), R"("/opt/\$x")");

  EXPECT_EQ(parse_exec("/usr/bin/other %U", "%u"), std::nullopt);
  EXPECT_EQ(parse_exec("/usr/bin/other %u"), std::nullopt);
  EXPECT_EQ(parse_exec("/usr/bin/a%ub %u", "%u"), std::nullopt);
  EXPECT_EQ(parse_exec(R"("/unterminated)"), std::nullopt);
  EXPECT_EQ(parse_exec("/bin/sh -c $(id)"), std::nullopt);
}

TEST(DesktopEntry, RefusesWhatAKeyFileCannotCarry) {
  EXPECT_FALSE(render({{"Name", std::string("a\0b", 3)}}));
  EXPECT_FALSE(render({{"Name", "bell\x07"}}));
  EXPECT_FALSE(render({{"Name", "\xff\xfe"}}));
  EXPECT_FALSE(render({{"Exec=x\nName", "y"}}));
  EXPECT_EQ(*render({{"Name", " lead"}}), "[Desktop Entry]\nName=\\slead\n");
  EXPECT_EQ(parse("[Desktop Entry]\nA=1\nA=2\n")->duplicate, true);
  EXPECT_EQ(parse("[Other]\nA=1\n"), std::nullopt);
  EXPECT_EQ(parse("[Desktop Entry]\nA=bad\\q\n"), std::nullopt);
  EXPECT_EQ(parse("[Desktop Entry]\nA=1\n[Desktop Entry]\nB=2\n"), std::nullopt);
}

// Other programs' entries are read as GLib, the reader most desktops use, reads them.
TEST(DesktopEntry, ReadsTheSystemsEntriesAsGlibDoes) {
  struct Case {
    std::string text;
    std::optional<std::string> name;  // none when the entry is refused
  };
  const Case cases[] = {
      {"[Desktop Entry]\nName=\\sStar\\sQuarry\\tII\\n3\\\\4\n", " Star Quarry\tII\n3\\4"},
      // A backslash with no escape stays as written.
      {"[Desktop Entry]\nName=C:\\Games\\Quarry\n", "C:\\Games\\Quarry"},
      {"# made by hand\n[Desktop Entry]\nName[pt]=Pedreira\n  Name\t= Quarry\nX-Words=a\\;b;\n"
       "[Desktop Action Play]\nName=Play\n[X-Vendor Group]\nName=Vendor\n",
       "Quarry"},
      {"[Desktop Entry]\nName=first\nName=second\n", "second"},
      {"[Desktop Entry]\r\nName=Quarry  \r\n", "Quarry  "},
      {"[Desktop Action Play]\nName=Play\n[Desktop Entry]\nName=Quarry\n", std::nullopt},
      {"Name=Play\n[Desktop Entry]\nName=Quarry\n", std::nullopt},
      {"[Desktop Entry]\nName=Quarry\nnot a key\n", std::nullopt},
      {"[Desktop Entry]\nName=Quarry\n[Desktop Action Play]\nnot a key\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto ours = parse(c.text, Origin::System);
    EXPECT_EQ(ours ? ours->get("Name") : std::nullopt, c.name);
    EXPECT_EQ(glib_read(c.text, "Name").value, c.name);
  }
  // A second group of the entry is refused: GLib would merge it into the first.
  EXPECT_EQ(parse("[Desktop Entry]\nName=a\n[Desktop Entry]\nName=b\n", Origin::System),
            std::nullopt);
}

TEST(DesktopEntry, ReadsASystemExecAsLaunchedWithoutFiles) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string value;  // as written in the file
    std::optional<Words> words;
  };
  const Case cases[] = {
      {R"(/opt/game/bin/game %U)", Words{"/opt/game/bin/game"}},
      {R"("/opt/My Game/game" --level "a b")", Words{"/opt/My Game/game", "--level", "a b"}},
      // A "$" must be quoted and escaped; the backslash is itself escaped in the file.
      {R"("/opt/a\\$b/game")", Words{"/opt/a$b/game"}},
      // Four backslashes in the file are one literal backslash in the word.
      {R"("/opt/a\\\\b/game")", Words{"/opt/a\\b/game"}},
      {R"("say \\"hi\\"")", Words{"say \"hi\""}},
      {R"(/opt/game/game\s--safe)", Words{"/opt/game/game", "--safe"}},
      {R"("/a b/%%" 100%%)", Words{"/a b/%", "100%"}},
      {R"(game %f %F %u %U %d %D %n %N %i %c %k %v %m)", Words{"game"}},
      {R"(game %z)", std::nullopt},
      {R"(game --file=%f)", std::nullopt},
      // Desktops expand a quoted field code as well; this form is common.
      {R"(kreversi -caption "%c" %i)", Words{"kreversi", "-caption"}},
      {R"(game "%%c")", Words{"game", "%c"}},
      {R"(game "%z")", std::nullopt},
      {R"(game "%u)", std::nullopt},
      {R"("/opt/game/unterminated)", std::nullopt},
      // Quotes enclose whole words only.
      {R"(env WINEPREFIX="/opt/wine" wine game.exe)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = "[Desktop Entry]\nExec=" + c.value + "\n";
    const auto ours = parse(text, Origin::System);
    ASSERT_TRUE(ours);
    EXPECT_EQ(parse_system_exec(*ours->get("Exec")), c.words);
    if (c.words) {
      EXPECT_EQ(glib_read(text, "Exec", true).exec, c.words);
    }
  }
}

TEST(DesktopEntry, WritesPrivatelyAndReplacesALinkWithoutWritingItsTarget) {
  test::TempDir tmp;
  const auto path = tmp.path() / "x.desktop";
  const auto target = tmp.path() / "target";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, path);
  ASSERT_TRUE(write(path, "[Desktop Entry]\n"));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

}  // namespace
}  // namespace corvane::desktop::desktop_entry
