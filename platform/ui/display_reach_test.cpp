#include "platform/ui/display_reach.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLibraryInfo>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// The platforms of a toolkit without Wayland, as Debian's Qt 6.4 has them.
const std::set<std::string> kInstalled = {"xcb", "offscreen", "minimal", "eglfs", "vnc"};

struct Case {
  const char* named;
  bool wayland_session;
  bool wayland_installed;
  bool x_reachable;
  std::optional<std::string> platforms;
};

TEST(DisplayReach, TheToolkitTriesOnlyPlatformsItHasAndAnXThatAnswers) {
  const std::optional<std::string> none;
  const Case cases[] = {
      // A Wayland session's variable, the toolkit without its Wayland platform.
      {"wayland", true, false, true, "xcb"},  // X through XWayland
      {"wayland", true, false, false, none},
      {"wayland;xcb", true, false, true, "xcb"},
      {"wayland;xcb", true, false, false, none},
      {"xcb", true, false, true, "xcb"},
      {"xcb", true, false, false, none},
      // Unset, the toolkit's own order: Wayland first in a Wayland session, then X.
      {"", true, false, true, "xcb"},
      {"", true, false, false, none},
      {"", false, false, true, "xcb"},
      {"", false, false, false, none},
      {"", true, true, true, "wayland;xcb"},
      {"", true, true, false, "wayland"},  // the toolkit's to judge
      {"", false, true, true, "xcb"},
      {"wayland", true, true, false, "wayland"},
      // Names and options as the toolkit reads them: case, options after colons, empty entries.
      {"Wayland;XCB", true, false, true, "XCB"},
      {"xcb:nograb;offscreen", false, false, true, "xcb:nograb;offscreen"},
      {"xcb:nograb;offscreen", false, false, false, "offscreen"},
      {":xcb", false, false, true, ":xcb"},
      {";;wayland;;xcb;", true, false, true, "xcb"},
      {";", false, false, true, "xcb"},
      {":", false, false, true, "xcb"},
      {" xcb", false, false, true, "xcb"},
      {" xcb", false, false, false, none},
      {"vnc-x", false, false, true, "xcb"},
      {"wayland-egl;vnc:size=800x600", true, false, false, "vnc:size=800x600"},
      // The platforms tests run on.
      {"offscreen", false, false, false, "offscreen"},
      {"minimal", true, false, false, "minimal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.named + "\"" +
                 (c.wayland_session ? " Wayland session" : "") +
                 (c.wayland_installed ? " with Wayland" : "") + (c.x_reachable ? " X" : " no X"));
    int x_asked = 0;
    const PlatformFacts facts{
        .named = c.named,
        .wayland_session = c.wayland_session,
        .installed =
            [&](std::string_view name) {
              return kInstalled.contains(std::string(name)) ||
                     (c.wayland_installed && name == "wayland");
            },
        .x_reachable =
            [&] {
              ++x_asked;
              return c.x_reachable;
            },
    };
    EXPECT_EQ(reachable_platforms(facts), c.platforms);
    EXPECT_LE(x_asked, 1);  // one connection at most
  }
}

TEST(DisplayReach, AnXServerIsAskedOnlyForX) {
  for (const char* named : {"offscreen", "minimal;vnc", "wayland-egl;offscreen"}) {
    SCOPED_TRACE(named);
    const PlatformFacts facts{
        .named = named,
        .installed = [](std::string_view name) { return kInstalled.contains(std::string(name)); },
        .x_reachable =
            [] {
              ADD_FAILURE() << "X asked";
              return true;
            },
    };
    (void)reachable_platforms(facts);
  }
}

// The toolkit's plugins are known by the names they declare, not by their files' names.
TEST(DisplayReach, APlatformIsInstalledWhereTheToolkitFindsItsPlugin) {
  for (const char* name : {"xcb", "offscreen", "minimal", "OffScreen"}) {
    EXPECT_TRUE(platform_installed(name)) << name;
  }
  EXPECT_FALSE(platform_installed("no-such-platform"));
  EXPECT_FALSE(platform_installed(""));

  // A folder QT_QPA_PLATFORM_PLUGIN_PATH names is searched too. There: a file named as a
  // Wayland plugin that is none, a copy of the offscreen plugin under a Wayland name, and one
  // whose metadata names it "corvanepl" (a text of the same length in place of "offscreen").
  if (platform_installed("wayland")) GTEST_SKIP() << "the toolkit has a Wayland platform here";
  struct Folder {
    fs::path path;
    ~Folder() {
      ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
      if (!path.empty()) fs::remove_all(path);
    }
  } folder;
  std::string made = (fs::temp_directory_path() / "corvane-platforms-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  folder.path = made;
  const fs::path& dir = folder.path;
  std::ofstream(dir / "libqwayland-generic.so") << "not a plugin";
  const fs::path offscreen = fs::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) /
                             "platforms" / "libqoffscreen.so";
  ASSERT_TRUE(fs::exists(offscreen));
  fs::copy_file(offscreen, dir / "libqwayland-egl.so");
  std::ifstream in(offscreen, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  const std::string key =
      "\x69"
      "offscreen";  // the key as the metadata's CBOR holds it
  const auto at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, key.size(),
                "\x69"
                "corvanepl");
  std::ofstream(dir / "libqrenamed.so", std::ios::binary) << bytes;

  EXPECT_FALSE(platform_installed("corvanepl"));
  ::setenv("QT_QPA_PLATFORM_PLUGIN_PATH", dir.c_str(), 1);
  EXPECT_TRUE(platform_installed("corvanepl"));
  EXPECT_FALSE(platform_installed("wayland"));
  EXPECT_FALSE(platform_installed("wayland-generic"));
  EXPECT_FALSE(platform_installed("wayland-egl"));
}

}  // namespace
}  // namespace corvane::ui
