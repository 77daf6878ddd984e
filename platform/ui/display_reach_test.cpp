#include "platform/ui/display_reach.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLibraryInfo>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// The platforms of a toolkit without Wayland, as Debian's Qt 6.4 has them.
const std::set<std::string> kInstalled = {"xcb",        "offscreen", "minimal", "eglfs",
                                          "minimalegl", "linuxfb",   "vnc",     "vkkhrdisplay"};

struct Case {
  const char* named;
  bool wayland_session;
  bool wayland_installed;  // "wayland" and "wayland-egl"
  bool wayland_answers;
  bool x_reachable;
  std::optional<std::string> platforms;
};

TEST(DisplayReach, TheToolkitTriesOnlyPlatformsThatShowAWindowOnThisDesktop) {
  const std::optional<std::string> none;
  const Case cases[] = {
      // A Wayland session's variable, the toolkit without its Wayland platform.
      {"wayland", true, false, false, true, "xcb"},  // X through XWayland
      {"wayland", true, false, false, false, none},
      {"wayland;xcb", true, false, false, true, "xcb"},
      {"wayland;xcb", true, false, false, false, none},
      {"xcb", true, false, false, true, "xcb"},
      {"xcb", true, false, false, false, none},
      // Unset, the toolkit's own order: Wayland first in a Wayland session, then X.
      {"", true, false, false, true, "xcb"},
      {"", true, false, false, false, none},
      {"", false, false, false, true, "xcb"},
      {"", false, false, false, false, none},
      {"", true, true, true, true, "wayland;xcb"},
      {"", true, true, true, false, "wayland"},
      {"", true, true, false, true, "xcb"},
      {"", true, true, false, false, none},
      {"", false, true, true, true, "xcb"},
      // Wayland where its platform is there and a compositor answers.
      {"wayland", true, true, true, false, "wayland"},
      {"wayland", true, true, false, true, none},  // named and there: not the toolkit's fallback
      {"wayland;xcb", true, true, false, true, "xcb"},
      {"wayland-egl;xcb", true, true, true, true, "wayland-egl;xcb"},
      {"wayland-egl", false, true, true, false, "wayland-egl"},
      // Platforms without this desktop's windows: passed over, the fallback to X is not theirs.
      {"offscreen", false, false, false, true, none},
      {"offscreen", false, false, false, false, none},
      {"minimal", true, false, false, true, none},
      {"eglfs", false, false, false, true, none},
      {"linuxfb", false, false, false, true, none},
      {"minimalegl", false, false, false, true, none},
      {"vnc", false, false, false, true, none},
      {"vkkhrdisplay", false, false, false, true, none},
      {"eglfs;xcb", false, false, false, true, "xcb"},
      {"eglfs;xcb", false, false, false, false, none},
      {"offscreen;xcb", false, false, false, true, "xcb"},
      {"offscreen;xcb", false, false, false, false, none},
      {"offscreen;wayland", true, true, true, false, "wayland"},
      // Names and options as the toolkit reads them: case, options after colons, empty entries.
      {"Wayland;XCB", true, false, false, true, "XCB"},
      {"xcb:nograb;offscreen", false, false, false, true, "xcb:nograb"},
      {"xcb:nograb;offscreen", false, false, false, false, none},
      {"OffScreen;wayland:no-ssd", true, true, true, true, "wayland:no-ssd"},
      {":xcb", false, false, false, true, ":xcb"},
      {";;wayland;;xcb;", true, false, false, true, "xcb"},
      {";", false, false, false, true, "xcb"},
      {":", false, false, false, true, "xcb"},
      {" xcb", false, false, false, true, "xcb"},
      {" xcb", false, false, false, false, none},
      {"vnc-x", false, false, false, true, "xcb"},
      {"wayland-egl;vnc:size=800x600", true, false, false, true, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.named + "\"" +
                 (c.wayland_session ? " Wayland session" : "") +
                 (c.wayland_installed ? " with Wayland" : "") +
                 (c.wayland_answers ? " answering" : "") + (c.x_reachable ? " X" : " no X"));
    int x_asked = 0;
    int wayland_asked = 0;
    const PlatformFacts facts{
        .named = c.named,
        .wayland_session = c.wayland_session,
        .installed =
            [&](std::string_view name) {
              return kInstalled.contains(std::string(name)) ||
                     (c.wayland_installed && (name == "wayland" || name == "wayland-egl"));
            },
        .x_reachable =
            [&] {
              ++x_asked;
              return c.x_reachable;
            },
        .wayland_reachable =
            [&] {
              ++wayland_asked;
              return c.wayland_answers;
            },
    };
    EXPECT_EQ(reachable_platforms(facts), c.platforms);
    EXPECT_LE(x_asked, 1);  // one connection at most
    EXPECT_LE(wayland_asked, 1);
  }
}

TEST(DisplayReach, ADisplayServerIsAskedOnlyForItsOwnPlatform) {
  for (const char* named : {"offscreen", "minimal;vnc", "wayland-egl;offscreen", "eglfs;linuxfb"}) {
    SCOPED_TRACE(named);
    const PlatformFacts facts{
        .named = named,
        .installed = [](std::string_view name) { return kInstalled.contains(std::string(name)); },
        .x_reachable =
            [] {
              ADD_FAILURE() << "X asked";
              return true;
            },
        .wayland_reachable =
            [] {
              ADD_FAILURE() << "Wayland asked";
              return true;
            },
    };
    (void)reachable_platforms(facts);
  }
  // X alone, and Wayland only where the toolkit has it.
  const PlatformFacts x_only{
      .named = "xcb;wayland",
      .installed = [](std::string_view name) { return kInstalled.contains(std::string(name)); },
      .x_reachable = [] { return true; },
      .wayland_reachable =
          [] {
            ADD_FAILURE() << "Wayland asked";
            return true;
          },
  };
  EXPECT_EQ(reachable_platforms(x_only), "xcb");
}

// The compositor is looked for where the Wayland client library looks, and answers where a
// socket there takes a connection.
TEST(DisplayReach, AWaylandCompositorAnswersOnTheSocketWaylandDisplayNames) {
  struct Environment {
    std::optional<std::string> display, runtime;
    Environment() {
      if (const char* v = std::getenv("WAYLAND_DISPLAY")) display = v;
      if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime = v;
    }
    static void put(const char* name, const std::optional<std::string>& value) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    ~Environment() {
      put("WAYLAND_DISPLAY", display);
      put("XDG_RUNTIME_DIR", runtime);
    }
  } restore;
  struct Folder {
    fs::path path;
    ~Folder() {
      if (!path.empty()) fs::remove_all(path);
    }
  } folder;
  std::string made = (fs::temp_directory_path() / "corvane-runtime-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  folder.path = made;
  // A compositor on wayland-0 and wayland-7; wayland-1 is the socket of one that has gone.
  auto listen_on = [&](const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder.path / name).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  };
  const int zero = listen_on("wayland-0");
  const int seven = listen_on("wayland-7");
  ::close(listen_on("wayland-1"));
  std::ofstream(folder.path / "wayland-3") << "not a socket";
  const std::string too_long = (folder.path / std::string(120, 'w')).string();

  struct Row {
    std::optional<std::string> display;
    std::optional<std::string> runtime;
    bool answers;
  };
  const std::string dir = folder.path.string();
  const Row rows[] = {
      {"wayland-7", dir, true},
      {dir + "/wayland-7", std::nullopt, true},  // an absolute name needs no runtime folder
      {std::nullopt, dir, true},                 // wayland-0 where unset
      {"", dir, true},
      {"wayland-1", dir, false},
      {"wayland-2", dir, false},
      {"wayland-3", dir, false},
      {"wayland-7", std::nullopt, false},
      {"wayland-7", "", false},
      {dir + "/wayland-1", dir, false},
      {too_long, dir, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("WAYLAND_DISPLAY=" + row.display.value_or("(unset)") +
                 " XDG_RUNTIME_DIR=" + row.runtime.value_or("(unset)"));
    Environment::put("WAYLAND_DISPLAY", row.display);
    Environment::put("XDG_RUNTIME_DIR", row.runtime);
    EXPECT_EQ(wayland_compositor_answers(), row.answers);
  }
  ::close(zero);
  ::close(seven);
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
