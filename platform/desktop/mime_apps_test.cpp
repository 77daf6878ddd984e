#include "platform/desktop/mime_apps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::desktop::mime_apps {
namespace {

namespace fs = std::filesystem;

constexpr char kType[] = "x-scheme-handler/corvane-test";

// GLib's default for the type in the given environment: the lookup GNOME and GLib's browsers
// make. Empty for none.
constexpr char kGlibDefault[] = R"(
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
app = Gio.AppInfo.get_default_for_type(sys.argv[1], False)
print(app.get_id() if app else "")
)";

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string entry(const std::string& extra = "MimeType=" + std::string(kType) + ";\n") {
  return "[Desktop Entry]\nType=Application\nName=App\nExec=/bin/true %u\n" + extra;
}

std::string defaults(const std::string& ids) {
  return "[Default Applications]\n" + std::string(kType) + "=" + ids + "\n";
}

// Every folder's path holds a space, as a home folder's may.
struct Layout {
  fs::path config_home, config_dir, data_home, data_dir;
};

// The desktop's default is read from the mimeapps.list files in the XDG order, config folders
// before data folders and a desktop's own file before the plain one: the first installed
// application a line names. GLib, reading the same files, names the same one; where GLib and the
// XDG mime-apps rules differ on it, it is no one's default.
TEST(MimeApps, TheDefaultIsTheFirstInstalledApplicationTheFilesName) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> make;
    std::optional<std::string> expected;
    std::string current_desktop = "";  // as XDG_CURRENT_DESKTOP gives it
    std::vector<std::string> desktops = {};
    bool glib = true;  // GLib waits on a FIFO for a writer
  };
  const Case cases[] = {
      {"the user's default",
       [](const Layout& l) {
         put(l.data_home / "applications/ours.desktop", entry());
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
       },
       "ours.desktop"},
      {"the desktop's own file comes first",
       [](const Layout& l) {
         put(l.data_home / "applications/ours.desktop", entry());
         put(l.data_dir / "applications/other.desktop", entry());
         put(l.config_home / "mimeapps.list", defaults("ours.desktop;"));
         put(l.config_home / "test-mimeapps.list", defaults("other.desktop;"));
       },
       "other.desktop",
       "X-Other:Test",
       {"x-other", "test"}},
      {"config folders come before data folders",
       [](const Layout& l) {
         put(l.data_home / "applications/ours.desktop", entry());
         put(l.data_dir / "applications/other.desktop", entry());
         put(l.data_home / "applications/mimeapps.list", defaults("ours.desktop;"));
         put(l.config_dir / "mimeapps.list", defaults("other.desktop;"));
       },
       "other.desktop"},
      {"a missing application is passed over, an added association counts",
       [](const Layout& l) {
         put(l.data_home / "applications/vendor/plain.desktop", entry(""));
         put(l.config_home / "mimeapps.list", defaults("gone.desktop;vendor-plain.desktop;") +
                                                  "[Added Associations]\n" + kType +
                                                  "=vendor-plain.desktop;\n");
       },
       "vendor-plain.desktop"},
      {"a hidden application is no one's default",
       [](const Layout& l) {
         put(l.data_home / "applications/ours.desktop", entry());
         put(l.data_dir / "applications/hidden.desktop", entry("Hidden=true\n"));
         put(l.config_home / "mimeapps.list", defaults("hidden.desktop;ours.desktop;"));
       },
       std::nullopt},
      {"nor one the type is not associated with",
       [](const Layout& l) {
         put(l.data_home / "applications/ours.desktop", entry());
         put(l.data_dir / "applications/plain.desktop", entry(""));
         put(l.config_home / "mimeapps.list", defaults("plain.desktop;ours.desktop;"));
       },
       std::nullopt},
      {"nor one whose association a file before it removed",
       [](const Layout& l) {
         put(l.data_dir / "applications/ours.desktop", entry());
         put(l.config_home / "mimeapps.list",
             "[Removed Associations]\n" + std::string(kType) + "=ours.desktop;\n");
         put(l.data_dir / "applications/mimeapps.list", defaults("ours.desktop;"));
       },
       std::nullopt},
      {"a linked file is read, a malformed one is passed over whole",
       [](const Layout& l) {
         put(l.data_home / "applications/ours.desktop", entry());
         put(l.data_dir / "applications/other.desktop", entry());
         put(l.config_home / "dotfiles/mimeapps.list", defaults("ours.desktop;"));
         fs::create_symlink("dotfiles/mimeapps.list", l.config_home / "mimeapps.list");
         put(l.config_home / "test-mimeapps.list", defaults("other.desktop;") + "not a line\n");
       },
       "ours.desktop",
       "test",
       {"test"}},
      {"a FIFO is passed over without waiting for a writer",
       [](const Layout& l) {
         put(l.data_dir / "applications/other.desktop", entry());
         ASSERT_EQ(::mkfifo((l.config_home / "mimeapps.list").c_str(), 0600), 0);
         put(l.config_dir / "mimeapps.list", defaults("other.desktop;"));
       },
       "other.desktop",
       "",
       {},
       false},
      {"no file names an application",
       [](const Layout& l) {
         put(l.data_home / "applications/ours.desktop", entry());
         put(l.config_home / "mimeapps.list", "[Default Applications]\ntext/plain=ours.desktop\n");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const Layout layout{tmp / "con fig", tmp / "etc xdg", tmp / "da ta", tmp / "usr share"};
    for (const auto& dir : {layout.config_home, layout.config_dir}) fs::create_directories(dir);
    c.make(layout);
    if (HasFatalFailure()) return;
    const Folders folders{
        {layout.config_home, layout.config_dir}, {layout.data_home, layout.data_dir}, c.desktops};
    EXPECT_EQ(default_application(folders, kType), c.expected);

    const std::vector<std::string> environment{"HOME=" + tmp.path().string(),
                                               "XDG_CONFIG_HOME=" + layout.config_home.string(),
                                               "XDG_CONFIG_DIRS=" + layout.config_dir.string(),
                                               "XDG_DATA_HOME=" + layout.data_home.string(),
                                               "XDG_DATA_DIRS=" + layout.data_dir.string(),
                                               "XDG_CURRENT_DESKTOP=" + c.current_desktop};
    if (c.expected && c.glib) {
      const auto glib = test::run(
          {.argv = {"/usr/bin/python3", "-c", kGlibDefault, kType}, .environment = environment});
      EXPECT_EQ(glib.out, *c.expected + "\n");
    }
  }
}

}  // namespace
}  // namespace corvane::desktop::mime_apps
