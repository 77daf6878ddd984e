#include "platform/desktop/desktop_entry.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/exec_argument.hpp"
#include "tests/support/glib_launch.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::desktop::desktop_entry {
namespace {

namespace fs = std::filesystem;

// The words GLib's desktop-entry launcher (g_key_file, g_shell_parse_argv, then "%%" made "%"
// in each word) sees in an entry's Exec, and the value it reads for `key`; nothing from a file
// whose first group is not the entry's, which GLib's launcher refuses.
struct GlibView {
  std::optional<std::vector<std::string>> exec;
  std::optional<std::string> value;
};
GlibView glib_read(const std::string& text, const char* key) {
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
  using namespace std::string_literals;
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
      // Form feeds and carriage returns are blanks around a key and its '='; a vertical tab is
      // not.
      {"[Desktop Entry]\n\fName\f=\fQuarry\n", "Quarry"},
      {"[Desktop Entry]\n\rName\r=\r\rQuarry\r\n", "Quarry"},
      {"[Desktop Entry]\n\vName=Quarry\n", std::nullopt},
      // A backslash that ends the value is dropped; a value ends at a NUL byte.
      {"[Desktop Entry]\nName=Quarry\\\n", "Quarry"},
      {"[Desktop Entry]\nName=Qua\0rry\nType=Application\n"s, "Qua"},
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

// The words of another program's Exec are the words GLib's launcher starts it with, when it
// starts it with no files: its program is a recorder that writes down the argv it was given.
TEST(DesktopEntry, ReadsASystemExecAsGlibLaunchesItWithoutFiles) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string line;            // as written in the file; "{dir}" stands for the test's folder
    std::optional<Words> words;  // none when GLib refuses to start it
  };
  const std::string game = "{dir}/bin/game";
  const Case cases[] = {
      {"Exec={dir}/bin/game %U", Words{game}},
      {R"(Exec="{dir}/a b/game" --level "a b")", Words{"{dir}/a b/game", "--level", "a b"}},
      // A "$" is quoted and escaped; the backslash is itself escaped in the file.
      {R"(Exec="{dir}/a\\$b/game")", Words{"{dir}/a$b/game"}},
      // Four backslashes in the file are one in the word.
      {R"(Exec="{dir}/a\\\\b/game")", Words{"{dir}/a\\b/game"}},
      {R"(Exec={dir}/bin/game "say \\"hi\\"")", Words{game, "say \"hi\""}},
      {R"(Exec={dir}/bin/game\s--safe)", Words{game, "--safe"}},
      // (GLib also requires the program, read before the codes expand, to be a program: it
      // refuses an entry with a "%%" in its program's path, which the format reads as '%'.)
      {R"(Exec={dir}/bin/game 100%% "%%c" a%%%%b)", Words{game, "100%", "%c", "a%%b"}},
      // Quotes anywhere in a word, single quotes, a backslash outside quotes.
      {R"(Exec={dir}/bin/game --profile="main" 'single q' VAR="x y"z it\\'s 'a\\b')",
       Words{game, "--profile=main", "single q", "VAR=x yz", "it's", "a\\b"}},
      {R"(Exec='{dir}/a b/game' "" '')", Words{"{dir}/a b/game", "", ""}},
      // Field codes expand before the words are split, also inside a word: the file and URL
      // codes, the deprecated and unknown ones to nothing.
      {"Exec={dir}/bin/game %f %F %u %U %d %D %n %N %v %m %z", Words{game}},
      {"Exec={dir}/bin/game --url=%u --file=%f x%zy \"%z\" %",
       Words{game, "--url=", "--file=", "xy", "", "%"}},
      {R"(Exec={dir}/bin/game -caption "%c" %i %k)",
       Words{game, "-caption", "'Star Quarry'", "--icon", "quarry", "{entry}"}},
      // A '#' after a space comments out the rest; after a tab, or inside a word, it is kept.
      {R"(Exec={dir}/bin/game a#b\t#c #d e)", Words{game, "a#b", "#c"}},
      // A newline inside quotes stays; a backslash before one outside joins the lines.
      {R"(Exec={dir}/bin/game "a\nb" c\\\nd)", Words{game, "a\nb", "cd"}},
      // GLib's key file skips form feeds and carriage returns around the key and '=', and drops
      // a backslash that ends the value.
      {"\fExec\f=\f{dir}/bin/game", Words{game}},
      {"\rExec\r=\r{dir}/bin/game\r", Words{game}},
      {"Exec={dir}/bin/game --x\\", Words{game, "--x"}},
      {R"(Exec={dir}/bin/game "open)", std::nullopt},
      {R"(Exec={dir}/bin/game 'open)", std::nullopt},
      {R"(Exec={dir}/bin/game "%u)", std::nullopt},
      {R"(Exec={dir}/bin/game \\)", std::nullopt},
      {"Exec={dir}/bin/game #", std::nullopt},
      {"Exec=%f %U", std::nullopt},
  };
  test::TempDir dir;
  auto place = [&](std::string text, const fs::path& entry) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"{dir}", dir.path()}, {"{entry}", entry.string()}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
      }
    }
    return text;
  };
  for (const char* program : {"bin/game", "a b/game", "a$b/game", "a\\b/game"}) {
    test::make_recorder(dir / program);
  }
  std::vector<fs::path> entries;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    entries.push_back(dir / "applications" / ("org.example.Case" + std::to_string(i) + ".desktop"));
    texts.push_back(test::place_path(
        "[Desktop Entry]\nType=Application\nName=Star Quarry\nIcon=quarry\n" + cases[i].line + "\n",
        "{dir}", dir.path().string()));
    fs::create_directories(entries.back().parent_path());
    std::ofstream(entries.back()) << texts.back();
  }
  const auto glib = test::glib_start_files(entries, dir / "records");
  ASSERT_EQ(glib.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::PrintToString(c.line));
    std::optional<Words> expected;
    if (c.words) {
      expected.emplace();
      for (const auto& word : *c.words) expected->push_back(place(word, entries[i]));
    }
    const auto ours = parse(texts[i], Origin::System);
    ASSERT_TRUE(ours);
    const auto exec = ours->get("Exec");
    ASSERT_TRUE(exec);
    const LaunchFacts facts{ours->get("Icon"), ours->get("Name"), entries[i].string()};
    EXPECT_EQ(parse_system_exec(*exec, facts), expected);
    EXPECT_EQ(glib[i].argv, expected);
  }
}

// Every short command over the characters that matter to the splitter is cut into the words
// g_shell_parse_argv gives, or refused where it fails.
TEST(DesktopEntry, SplitsEveryShortCommandAsGlibDoes) {
  constexpr std::string_view kAlphabet = "a \t\n\"'\\#";
  std::string command;
  std::size_t compared = 0;
  auto check = [&](auto& self, std::size_t length) -> void {
    if (command.size() == length) {
      std::optional<std::vector<std::string>> glib;
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) {
        glib.emplace(argv, argv + argc);
        g_strfreev(argv);
      }
      EXPECT_EQ(parse_system_exec(command), glib) << testing::PrintToString(command);
      ++compared;
      return;
    }
    for (const char c : kAlphabet) {
      command.push_back(c);
      self(self, length);
      command.pop_back();
    }
  };
  for (std::size_t length = 1; length <= 6; ++length) check(check, length);
  EXPECT_GT(compared, 250000u);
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
