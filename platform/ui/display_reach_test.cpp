#include "platform/ui/display_reach.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLibraryInfo>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unix_address.hpp"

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
  std::expected<std::string, NoWindow> platforms;
};

// Without a platform left, the refusal tells a missing display from a variable that passes over
// the display there is.
TEST(DisplayReach, TheToolkitTriesOnlyPlatformsThatShowAWindowOnThisDesktop) {
  const auto none = std::unexpected(NoWindow::no_display);
  const auto named = std::unexpected(NoWindow::named_platforms);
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
      {"wayland", true, true, false, true, named},  // named and there: not the toolkit's fallback
      {"wayland;xcb", true, true, false, true, "xcb"},
      {"wayland-egl;xcb", true, true, true, true, "wayland-egl;xcb"},
      {"wayland-egl", false, true, true, false, "wayland-egl"},
      // Platforms without this desktop's windows: passed over, the fallback to X is not theirs.
      {"offscreen", false, false, false, true, named},
      {"offscreen", false, false, false, false, none},
      {"minimal", true, false, false, true, named},
      {"eglfs", false, false, false, true, named},
      {"linuxfb", false, false, false, true, named},
      {"minimalegl", false, false, false, true, named},
      {"vnc", false, false, false, true, named},
      {"vkkhrdisplay", false, false, false, true, named},
      // The display passed over may be the session's compositor.
      {"offscreen", true, true, true, false, named},
      {"offscreen", true, true, false, false, none},
      {"offscreen", false, true, true, false, none},  // no Wayland session: not the default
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
      {"wayland-egl;vnc:size=800x600", true, false, false, true, named},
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

// X is asked there only to word the refusal: whether a display was passed over.
TEST(DisplayReach, ADisplayServerIsAskedOnlyForItsOwnPlatform) {
  for (const char* named : {"offscreen", "minimal;vnc", "wayland-egl;offscreen", "eglfs;linuxfb"}) {
    SCOPED_TRACE(named);
    int x_asked = 0;
    const PlatformFacts facts{
        .named = named,
        .installed = [](std::string_view name) { return kInstalled.contains(std::string(name)); },
        .x_reachable =
            [&] {
              ++x_asked;
              return true;
            },
        .wayland_reachable =
            [] {
              ADD_FAILURE() << "Wayland asked";
              return true;
            },
    };
    EXPECT_EQ(reachable_platforms(facts), std::unexpected(NoWindow::named_platforms));
    EXPECT_EQ(x_asked, 1);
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

// The variables the Wayland client library reads, put back as they were.
class WaylandEnvironment {
 public:
  WaylandEnvironment() {
    for (auto& [name, value] : saved_) {
      if (const char* v = std::getenv(name)) value = v;
    }
  }
  ~WaylandEnvironment() {
    for (const auto& [name, value] : saved_) put(name, value);
  }
  WaylandEnvironment(const WaylandEnvironment&) = delete;
  WaylandEnvironment& operator=(const WaylandEnvironment&) = delete;

  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::pair<const char*, std::optional<std::string>> saved_[3] = {
      {"WAYLAND_DISPLAY", {}}, {"XDG_RUNTIME_DIR", {}}, {"WAYLAND_SOCKET", {}}};
};

// A compositor's listening socket at `path`, queueing up to `backlog` connections it has not
// accepted yet.
int listen_on(const fs::path& path, int backlog = 64) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = test::unix_address(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// The compositor is looked for where the Wayland client library looks, and answers where a
// socket there takes a connection: an empty WAYLAND_DISPLAY names the runtime folder itself, a
// relative runtime folder is refused, and a connection handed down in WAYLAND_SOCKET is the only
// one looked at where that is set.
TEST(DisplayReach, AWaylandCompositorAnswersWhereTheWaylandClientLooks) {
  WaylandEnvironment restore;
  const test::TempDir folder{test::ShortPath{}};  // its sockets' paths fit an address
  const std::string dir = folder.path().string();
  // A compositor on wayland-0 and wayland-7; wayland-1 is the socket of one that has gone.
  const int zero = listen_on(folder / "wayland-0");
  const int seven = listen_on(folder / "wayland-7");
  ::close(listen_on(folder / "wayland-1"));
  std::ofstream(folder / "wayland-3") << "not a socket";
  const std::string too_long = (folder / std::string(120, 'w')).string();

  // Connections handed down: one open, one whose compositor hung up, and descriptors that are
  // no connection. None of them close on exec, as a parent hands them down.
  int open[2], gone[2], datagram[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, open), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, datagram), 0);
  ::close(gone[1]);
  const int file = ::open((folder / "wayland-3").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  const int closed = ::dup(file);
  ::close(closed);
  const auto number = [](int fd) { return std::to_string(fd); };

  // A relative runtime folder, naming a real one from the working folder.
  struct Back {
    fs::path to = fs::current_path();
    ~Back() { fs::current_path(to); }
  } back;
  fs::current_path(folder.path().parent_path());
  const std::string relative = folder.path().filename().string();

  struct Row {
    std::optional<std::string> display;
    std::optional<std::string> runtime;
    std::optional<std::string> socket;
    bool answers;
  };
  const Row rows[] = {
      {"wayland-7", dir, {}, true},
      {dir + "/wayland-7", {}, {}, true},        // an absolute name needs no runtime folder
      {dir + "/wayland-7", relative, {}, true},  // nor a valid one
      {{}, dir, {}, true},                       // wayland-0 where unset
      {"", dir, {}, false},                      // the runtime folder itself
      {"wayland-1", dir, {}, false},
      {"wayland-2", dir, {}, false},
      {"wayland-3", dir, {}, false},
      {"wayland-7", {}, {}, false},
      {"wayland-7", "", {}, false},
      {"wayland-7", relative, {}, false},
      {{}, relative, {}, false},
      {"wayland-7", "./" + relative, {}, false},
      {dir + "/wayland-1", dir, {}, false},
      {too_long, dir, {}, false},
      // A handed connection, whatever WAYLAND_DISPLAY says.
      {{}, {}, number(open[0]), true},
      {"wayland-2", dir, number(open[0]), true},
      {"wayland-7", dir, number(gone[0]), false},
      {"wayland-7", dir, number(datagram[0]), false},
      {"wayland-7", dir, number(file), false},
      {"wayland-7", dir, number(closed), false},
      {"wayland-7", dir, number(zero), false},  // a listening socket, not a connection
      {"wayland-7", dir, "", false},
      {"wayland-7", dir, number(open[0]) + "x", false},
      {"wayland-7", dir, "x", false},
      {"wayland-7", dir, "99999999999999999999", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("WAYLAND_DISPLAY=" + row.display.value_or("(unset)") +
                 " XDG_RUNTIME_DIR=" + row.runtime.value_or("(unset)") +
                 " WAYLAND_SOCKET=" + row.socket.value_or("(unset)"));
    WaylandEnvironment::put("WAYLAND_DISPLAY", row.display);
    WaylandEnvironment::put("XDG_RUNTIME_DIR", row.runtime);
    WaylandEnvironment::put("WAYLAND_SOCKET", row.socket);
    EXPECT_EQ(wayland_compositor_answers(), row.answers);
    // A handed connection stays for the toolkit's client, in the environment.
    const char* handed = std::getenv("WAYLAND_SOCKET");
    EXPECT_EQ(handed ? std::optional<std::string>(handed) : std::nullopt, row.socket);
  }
  // Open and unchanged, and still the compositor's connection.
  EXPECT_EQ(::fcntl(open[0], F_GETFD), 0);
  EXPECT_EQ(::fcntl(open[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::write(open[0], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(open[1], &got, 1), 1);

  for (const int fd : {zero, seven, open[0], open[1], gone[0], datagram[0], datagram[1], file}) {
    ::close(fd);
  }
}

// A compositor that has stopped accepting connections is given up within the check's bound:
// with its queue full, a connection would wait for room for ever.
TEST(DisplayReach, ACompositorThatNeverAcceptsIsGivenUp) {
  WaylandEnvironment restore;
  const test::TempDir folder{test::ShortPath{}};  // its sockets' paths fit an address
  const fs::path path = folder / "wayland-0";
  const int listener = listen_on(path, 0);
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = test::unix_address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      ASSERT_EQ(error, EAGAIN);  // the queue is full
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 64u);
  }
  WaylandEnvironment::put("WAYLAND_SOCKET", std::nullopt);
  WaylandEnvironment::put("WAYLAND_DISPLAY", "wayland-0");
  WaylandEnvironment::put("XDG_RUNTIME_DIR", folder.path().string());

  // Should the check wait on, the compositor takes its queue after a minute: the check then
  // answers yes, and the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  std::thread rescue([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered; })) return;
    for (std::size_t i = 0; i <= queued.size(); ++i) ::close(::accept(listener, nullptr, nullptr));
  });
  const auto start = std::chrono::steady_clock::now();
  const bool answers = wayland_compositor_answers();
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mutex);
    answered = true;
  }
  changed.notify_one();
  rescue.join();
  EXPECT_FALSE(answers);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_GE(took, std::chrono::milliseconds(900));  // it had its second to make room
  for (const int fd : queued) ::close(fd);
  ::close(listener);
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
  struct Unset {
    ~Unset() { ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH"); }
  } unset;
  const test::TempDir folder;
  const fs::path& dir = folder.path();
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

// The end of the display's server, seen on a connection to it: bytes the connection did not
// ask for are no end; its hang-up is, from that moment for good, to a wait under way and to any
// thread that asks; a line no longer watched says what it saw.
TEST(DisplayLine, TheServersHangUpIsItsEndFromThatMomentOn) {
  using namespace std::chrono_literals;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  runtime::Runtime runtime;
  DisplayLine line;
  line.watch(pair[0]);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  const auto early = runtime.block_on(runtime::timeout(300ms, line.ended()));
  EXPECT_FALSE(early.has_value());
  EXPECT_FALSE(line.gone());
  std::thread server([&] {
    std::this_thread::sleep_for(100ms);
    ::close(pair[1]);
  });
  const auto ended = runtime.block_on(runtime::timeout(30s, line.ended()));
  server.join();
  EXPECT_TRUE(ended.has_value());
  EXPECT_TRUE(line.gone());
  line.stop();
  ::close(pair[0]);
  EXPECT_TRUE(line.gone());
  // A line that watches nothing never ends.
  DisplayLine none;
  EXPECT_FALSE(none.gone());
  EXPECT_FALSE(runtime.block_on(runtime::timeout(100ms, none.ended())).has_value());
}

}  // namespace
}  // namespace corvane::ui
