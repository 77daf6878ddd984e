/*
 * Checks the default application chosen for one made-up scheme against real files on disk. Each
 * case in the table writes desktop entries and lists into a fresh temporary folder, then the test
 * points the XDG variables and PATH at that folder and asks default_application. The answer is
 * compared with the case's expected id and, except where GLib would block, with what GLib answers
 * for the same files and variables. The small text builders compose the files, so a case shows
 * just the keys that matter to it. A new case has to hold for both readers, as the expected value
 * alone does not settle it.
 */
#include "platform/desktop/mime_apps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/glib_launch.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::desktop::mime_apps {
namespace {

namespace fs = std::filesystem;

constexpr char kType[] = "x-scheme-handler/corvane-test";

// Creates the parent folders first, so a case can name a path in a folder that does not exist yet.
// Binary mode keeps the bytes as given, which the CRLF and non-UTF-8 cases need. The stream is a
// temporary, closed by the end of the statement, so the file is complete before anything reads it.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The execute bit is what sets this apart from put: a file written by put alone does not count as
// a program.
void program(const fs::path& path) {
  put(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Serves as the default `extra` of entry, so an entry declares the type unless a case passes other
// text.
const std::string kMimeLine = "MimeType=" + std::string(kType) + ";\n";

// An application that declares the type, with `keys` (its start) after its Type and Name.
std::string entry_with(const std::string& keys) {
  // `keys` must end in a newline, or the MimeType line would run on into its last value.
  return "[Desktop Entry]\nType=Application\nName=App\n" + keys + kMimeLine;
}

// An application that starts, with `extra` after its start.
std::string entry(const std::string& extra = kMimeLine) {
  return "[Desktop Entry]\nType=Application\nName=App\nExec=/bin/true %u\n" + extra;
}

// One key line for the tested type: "ours.desktop;" gives
// "x-scheme-handler/corvane-test=ours.desktop;". The group header is left to the caller, as the
// same line serves defaults, associations, removals and the cache.
std::string line(const std::string& ids) {
  return std::string(kType) + "=" + ids + "\n";
}

// Carries its own group header, so joining two of these in one file gives the group twice, which
// one case below relies on.
std::string defaults(const std::string& ids) {
  return "[Default Applications]\n" + line(ids);
}

// Every folder's path holds a space, as a home folder's may.
struct Layout {
  // The order matters: the test fills these by position, and they become XDG_CONFIG_HOME,
  // XDG_CONFIG_DIRS, XDG_DATA_HOME and XDG_DATA_DIRS.
  fs::path config_home, config_dir, data_home, data_dir;
  fs::path bin;  // first in PATH
  fs::path apps() const { return data_home / "applications"; }
  fs::path system_apps() const { return data_dir / "applications"; }
};

// The desktop's default, as GLib (GNOME, the browsers that ask it) reads it from the same files
// in the same environment: the applications the default lines name, in the order of the folders
// and of each folder's lists, then those associated with the type; the first of them whose
// entry loads. Each layout is read by the companion and by GLib itself, and both must name the
// same application, or none.
TEST(MimeApps, TheDefaultIsReadAsGlibReadsIt) {
  struct Case {
    const char* name;
    // Runs before the environment is changed, so it must build its paths from the Layout and not
    // from variables.
    std::function<void(const Layout&)> make;
    // No value means that no application may be found, which is a result to check and not a case
    // left open.
    std::optional<std::string> expected;
    const char* current_desktop = "";  // as XDG_CURRENT_DESKTOP gives it
    bool glib = true;                  // GLib waits on a FIFO for a writer
  };
  const Case cases[] = {
      {"the user's default",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
       },
       "ours.desktop"},
      {"a desktop's own list comes before the plain one",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.system_apps() / "other.desktop", entry());
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
         // The variable "X-Other:Test" yields the names x-other and test. There is no
         // x-other-mimeapps.list, so the search goes on to this one, still ahead of the plain
         // list.
         put(l.config_home / "test-mimeapps.list", defaults("other.desktop;"));
       },
       "other.desktop", "X-Other:Test"},
      {"a desktop name other than letters, digits, '-' and '_' is passed over",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.system_apps() / "other.desktop", entry());
         // The name Te.st holds a dot, so this list must not be opened although its file name
         // would match. The second name, test, then supplies the default.
         put(l.config_home / "te.st-mimeapps.list", defaults("other.desktop;"));
         put(l.config_home / "test-mimeapps.list", defaults("ours.desktop;"));
       },
       "ours.desktop", "Te.st:Test"},
      {"config folders come before data folders",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.system_apps() / "other.desktop", entry());
         // Even the user's own data folder comes after the system-wide config folder, so this line
         // loses to the one in config_dir.
         put(l.apps() / "mimeapps.list", defaults("ours.desktop;"));
         put(l.config_dir / "mimeapps.list", defaults("other.desktop;"));
       },
       "other.desktop"},
      {"a data folder's defaults.list names defaults too",
       [](const Layout& l) {
         put(l.system_apps() / "ours.desktop", entry());
         // The id has no closing semicolon here: the last one on a line does not need it.
         put(l.system_apps() / "defaults.list", defaults("ours.desktop"));
       },
       "ours.desktop"},
      {"a missing application is passed over for the next on the line",
       [](const Layout& l) {
         // A subfolder becomes part of the id with '-' for the slash, so vendor/plain.desktop is
         // asked for as vendor-plain.desktop. The entry has no MimeType line, and the default line
         // is enough without one.
         put(l.apps() / "vendor/plain.desktop", entry(""));
         put(l.config_home / "mimeapps.list", defaults("gone.desktop;vendor-plain.desktop;"));
       },
       "vendor-plain.desktop"},
      {"a hidden application opens links",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.system_apps() / "hidden.desktop", entry("Hidden=true\n"));
         put(l.config_home / "mimeapps.list", defaults("hidden.desktop;ours.desktop;"));
       },
       "hidden.desktop"},
      {"so does one the type is not associated with",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.system_apps() / "plain.desktop", entry(""));
         put(l.config_home / "mimeapps.list", defaults("plain.desktop;ours.desktop;"));
       },
       "plain.desktop"},
      {"a removed association does not take a default away",
       [](const Layout& l) {
         put(l.system_apps() / "ours.desktop", entry());
         put(l.config_home / "mimeapps.list", "[Removed Associations]\n" + line("ours.desktop;"));
         // The default stands in a later folder than the removal. A removal that reached defaults
         // would leave no application here.
         put(l.system_apps() / "mimeapps.list", defaults("ours.desktop;"));
       },
       "ours.desktop"},
      {"nor one beside the default line, which xdg-mime default leaves",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.config_home / "mimeapps.list",
             "[Removed Associations]\n" + line("ours.desktop;") + "\n" + defaults("ours.desktop"));
       },
       "ours.desktop"},
      {"a missing TryExec program passes the application over",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         // The Exec program exists, so the missing TryExec program is the sole reason to go on to
         // the next id.
         put(l.apps() / "tried.desktop",
             entry_with("TryExec=" + (l.bin / "gone").string() + "\nExec=/bin/true %u\n"));
         put(l.config_home / "mimeapps.list", defaults("tried.desktop;ours.desktop;"));
       },
       "ours.desktop"},
      {"an application whose Exec program is missing is no one's default",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry_with("Exec=" + (l.bin / "gone").string() + " %u\n"));
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
       },
       std::nullopt},
      {"a program named without a folder is looked for in PATH",
       [](const Layout& l) {
         // The folder `bin` is first in the PATH the test sets, so the bare name "opener" is found
         // there for both keys.
         program(l.bin / "opener");
         put(l.apps() / "ours.desktop", entry_with("TryExec=opener\nExec=opener %u\n"));
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
       },
       "ours.desktop"},
      {"one PATH does not have is missing",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry_with("Exec=corvane-no-such-opener %u\n"));
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
       },
       std::nullopt},
      {"a file without an execute bit, a folder or an open quote is no program",
       [](const Layout& l) {
         put(l.bin / "plain", "#!/bin/sh\n");
         put(l.apps() / "plain.desktop", entry_with("Exec=" + (l.bin / "plain").string() + "\n"));
         // A folder usually has execute bits too, so checking the bits alone would accept it. The
         // Exec program ls is there, which leaves TryExec as the reason to pass the entry over.
         put(l.apps() / "folder.desktop", entry_with("TryExec=" + l.bin.string() + "\nExec=ls\n"));
         // The quote is never closed, so the command line cannot be split into arguments and names
         // no program, although /bin/true exists.
         put(l.apps() / "quote.desktop", entry_with("Exec=\"/bin/true %u\n"));
         put(l.apps() / "ours.desktop", entry());
         put(l.config_home / "mimeapps.list",
             defaults("plain.desktop;folder.desktop;quote.desktop;ours.desktop;"));
       },
       "ours.desktop"},
      {"an empty TryExec, and a quoted program path with a space",
       [](const Layout& l) {
         program(l.bin / "my opener");
         // An empty TryExec counts as none given and must not be looked up as a program. The
         // quotes keep the path in one piece: unquoted, it would be cut at the first of its
         // spaces.
         put(l.apps() / "ours.desktop",
             entry_with("TryExec=\nExec=\"" + (l.bin / "my opener").string() + "\" %u\n"));
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
       },
       "ours.desktop"},
      {"CRLF line ends",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop",
             "[Desktop Entry]\r\nType=Application\r\nName=App\r\nExec=/bin/true %u\r\n");
         // The carriage return must not stay on the value, or the id looked for would be
         // "ours.desktop" with a stray character at its end.
         put(l.config_home / "mimeapps.list",
             "[Default Applications]\r\n" + std::string(kType) + "=ours.desktop\r\n");
       },
       "ours.desktop"},
      {"an entry whose first group is another, or of another type, is passed over",
       [](const Layout& l) {
         // A complete, valid entry follows the other group, so its place in the file is the one
         // thing that rules it out.
         put(l.apps() / "late.desktop", "[Other]\nX=1\n" + entry());
         put(l.apps() / "link.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=/\n");
         put(l.apps() / "ours.desktop", entry());
         put(l.config_home / "mimeapps.list", defaults("late.desktop;link.desktop;ours.desktop;"));
       },
       "ours.desktop"},
      {"a later data folder's entry of an id serves where the user's does not load",
       [](const Layout& l) {
         // The id is the same in both folders. If the first entry that fails to load ended the
         // search for that id, the result would be none.
         put(l.apps() / "ours.desktop", entry_with("Exec=" + (l.bin / "gone").string() + "\n"));
         put(l.system_apps() / "ours.desktop", entry());
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
       },
       "ours.desktop"},
      {"without a default, the applications associated with the type",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.system_apps() / "other.desktop", entry());
         // The config folder's association is collected before the data folder's cache, so
         // other.desktop wins although ours.desktop is installed in the user's own folder.
         put(l.config_home / "mimeapps.list", "[Added Associations]\n" + line("other.desktop;"));
         put(l.apps() / "mimeinfo.cache", "[MIME Cache]\n" + line("ours.desktop;"));
       },
       "other.desktop"},
      {"the entries' cache associates them",
       [](const Layout& l) {
         put(l.system_apps() / "ours.desktop", entry());
         put(l.system_apps() / "mimeinfo.cache", "[MIME Cache]\n" + line("ours.desktop;"));
       },
       "ours.desktop"},
      {"an association an earlier folder removed does not count",
       [](const Layout& l) {
         put(l.system_apps() / "ours.desktop", entry());
         // The same removal that leaves a default line alone does count against an association
         // found in a later folder, here the cache in data_dir.
         put(l.config_home / "mimeapps.list", "[Removed Associations]\n" + line("ours.desktop;"));
         put(l.system_apps() / "mimeinfo.cache", "[MIME Cache]\n" + line("ours.desktop;"));
       },
       std::nullopt},
      {"one added and removed in one list does: the first line a folder has is taken whole",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         // Both groups name the same id in one file, and the association stays. In the case
         // before, the removal came from an earlier folder and took it away.
         put(l.config_home / "mimeapps.list", "[Added Associations]\n" + line("ours.desktop;") +
                                                  "[Removed Associations]\n" +
                                                  line("ours.desktop;"));
       },
       "ours.desktop"},
      {"an association of an application an earlier folder has an entry of does not count",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.system_apps() / "ours.desktop", entry());
         // The data_home entry hides this one, and data_home has no cache of its own. Its MimeType
         // line does not help: entries are not searched for the type, so without a list or cache
         // naming it the application is not associated.
         put(l.system_apps() / "mimeinfo.cache", "[MIME Cache]\n" + line("ours.desktop;"));
       },
       std::nullopt},
      {"a desktop's own list adds no association",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         // A desktop-specific list counts for its default lines alone, so the same text in the
         // plain mimeapps.list would have given ours.desktop.
         put(l.config_home / "test-mimeapps.list",
             "[Added Associations]\n" + line("ours.desktop;"));
       },
       std::nullopt, "Test"},
      {"escapes are undone; a line with an unknown one, or not in UTF-8, is passed over",
       [](const Layout& l) {
         put(l.apps() / "our app.desktop", entry());
         put(l.apps() / "other.desktop", entry());
         // "\x" is no known escape, so the whole line is dropped and not just the odd character.
         put(l.config_home / "mimeapps.list", defaults("o\\xther.desktop;"));
         // The byte E9 is not valid UTF-8 where it stands, which drops the line with its good
         // first id too. Were that id kept, other.desktop would be the answer.
         put(l.config_home / "test-mimeapps.list", defaults("other.desktop;\xe9.desktop"));
         // The empty ids before the first name are skipped, and "\s" stands for a space, giving
         // "our app.desktop".
         put(l.config_dir / "mimeapps.list", defaults(";;our\\sapp.desktop;other.desktop"));
       },
       "our app.desktop", "Test"},
      {"a key given twice keeps its later value; a group given twice is one group",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.apps() / "other.desktop", entry());
         // The two default groups are merged and the key's second value replaces the first, so
         // other.desktop is not even tried as a fallback ahead of ours.desktop.
         put(l.config_home / "mimeapps.list", defaults("other.desktop;") +
                                                  "[Added Associations]\nx/y=z\n" +
                                                  defaults("ours.desktop;"));
       },
       "ours.desktop"},
      {"a group line may end in blanks; a file with any other line of neither kind is refused",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.apps() / "other.desktop", entry());
         // A vertical tab is not one of the blanks allowed after a group header, so this file is
         // refused.
         put(l.config_home / "mimeapps.list",
             "[Default Applications]\v\n" + line("other.desktop;"));
         // A key line before any group makes this file refused as well, including the proper
         // default group after it. That leaves the list in config_dir, whose header ends in a
         // space and a tab.
         put(l.config_home / "test-mimeapps.list",
             line("other.desktop;") + defaults("other.desktop;"));
         put(l.config_dir / "mimeapps.list", "[Default Applications] \t\n" + line("ours.desktop;"));
       },
       "ours.desktop", "Test"},
      {"a linked list is read, a malformed one is passed over whole",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         put(l.system_apps() / "other.desktop", entry());
         put(l.config_home / "dotfiles/mimeapps.list", defaults("ours.desktop;"));
         // The target is relative to the folder the link is in, so it leads to
         // config_home/dotfiles.
         fs::create_symlink("dotfiles/mimeapps.list", l.config_home / "mimeapps.list");
         // The default line is good but the last line is neither a group, a key nor a comment, so
         // nothing of this file may be used.
         put(l.config_home / "test-mimeapps.list", defaults("other.desktop;") + "not a line\n");
       },
       "ours.desktop", "test"},
      {"a FIFO is passed over without waiting for a writer",
       [](const Layout& l) {
         put(l.system_apps() / "other.desktop", entry());
         // A failed assertion here leaves just this lambda; the loop checks for it after calling
         // `make`.
         ASSERT_EQ(::mkfifo((l.config_home / "mimeapps.list").c_str(), 0600), 0);
         put(l.config_dir / "mimeapps.list", defaults("other.desktop;"));
       },
       "other.desktop", "", false},
      {"no list names an application",
       [](const Layout& l) {
         put(l.apps() / "ours.desktop", entry());
         // The list names a default for another type. The entry's MimeType line does declare the
         // tested type, but no list or cache repeats it.
         put(l.config_home / "mimeapps.list", "[Default Applications]\ntext/plain=ours.desktop\n");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const Layout layout{tmp / "con fig", tmp / "etc xdg", tmp / "da ta", tmp / "usr share",
                        tmp / "b in"};
    // The FIFO and symlink cases need config_home to exist beforehand. The data folders are not
    // created here, so in some cases they are missing altogether and the reader has to cope with
    // that.
    for (const auto& dir : {layout.config_home, layout.config_dir, layout.bin}) {
      fs::create_directories(dir);
    }
    c.make(layout);
    // Ends the whole test and not just this case, as the fatal failure stays recorded and the
    // layout is incomplete.
    if (HasFatalFailure()) return;
    // Every folder variable is set, so the lists of the machine running the test do not enter into
    // the result. Each entry has a value, which the loop building GLib's environment relies on
    // when it dereferences them.
    const std::vector<std::pair<std::string, std::optional<std::string>>> variables{
        {"HOME", tmp.path().string()},
        {"XDG_CONFIG_HOME", layout.config_home.string()},
        {"XDG_CONFIG_DIRS", layout.config_dir.string()},
        {"XDG_DATA_HOME", layout.data_home.string()},
        {"XDG_DATA_DIRS", layout.data_dir.string()},
        {"XDG_CURRENT_DESKTOP", c.current_desktop},
        {"PATH", layout.bin.string() + ":/usr/bin:/bin"}};
    std::optional<std::string> ours;
    {
      // The object lives for this block alone, and folders_from_environment has to be called
      // within it. GLib gets the same variables as an explicit list further down.
      const test::ScopedEnvironment environment(variables);
      ours = default_application(folders_from_environment(), kType);
    }
    EXPECT_EQ(ours, c.expected);
    // The expected value has been checked by now; skipping keeps the test from hanging in GLib's
    // open of the FIFO.
    if (!c.glib) continue;
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + *value);
    EXPECT_EQ(ours, test::glib_default(kType, environment)) << "GLib's";
  }
}

}  // namespace
}  // namespace corvane::desktop::mime_apps
