// The real companion under a private X server (or a private Wayland compositor) and a private D-Bus
// with a tray watcher.
#include <X11/SM/SM.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "native-app/shell/companion.hpp"
#include "native-app/shell/crash.hpp"
#include "native-app/shell/instance.hpp"
#include "native-app/shell/launch.hpp"
#include "native-app/shell/tray_menu.hpp"
#include "native-core/services/tracking.hpp"
#include "native-core/storage/local_store.hpp"
#include "native-core/storage/sqlite.hpp"
#include "platform/common/files.hpp"
#include "platform/ui/display_reach.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_bus.hpp"
#include "tests/support/launch_offer.hpp"
#include "tests/support/recognition_fixture.hpp"
#include "tests/support/scan.hpp"
#include "tests/support/session_manager.hpp"
#include "tests/support/string_concatenation.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"
#include "tests/support/unix_address.hpp"
#include "tests/support/weston.hpp"
#include "tests/support/xvfb.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The toolkit's own messages begin so on the standard error of the tests' starts
// (QT_MESSAGE_PATTERN): Qt warns of what the companion has no say in, such as its tray's D-Bus
// call that got no reply in time on a busy machine.
constexpr std::string_view kToolkitMark = "[toolkit] ";

// Whether `line` is a sanitizer's own, in a sanitized build: its runtime begins each with the
// process's id between "==" marks ("==123==WARNING: ..."), whatever it says of itself (a start
// without /proc, say, where it cannot read its own executable's name). A report it makes fails
// the test by the start's exit status (test::kSanitizerStatus) or its summary line.
bool sanitizers_line(std::string_view line) {
  if (!line.starts_with("==")) return false;
  const auto digits = line.find_first_not_of("0123456789", 2);
  return digits != std::string_view::npos && digits > 2 && line.substr(digits).starts_with("==");
}

// What a start wrote on standard error, less the toolkit's messages and a sanitizer's: the
// companion's own lines.
std::string own_lines(const fs::path& p) {
  const std::string all = slurp(p);
  std::string kept;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\n', at), all.size() - 1) + 1;
    const std::string_view line = std::string_view(all).substr(at, end - at);
    if (!line.starts_with(kToolkitMark) && !sanitizers_line(line)) kept += line;
    at = end;
  }
  return kept;
}

// The size ("420x500") of the first window titled Corvane Molvend in `xwininfo -root -tree`'s
// listing, whose lines read: 0x1400003 "Corvane Molvend": ("class" "class")  420x500+0+0  +0+0
std::optional<std::string> listed_size(std::string_view listing) {
  test::Scan lines(listing);
  while (lines.skip_past("\"Corvane Molvend\":")) {
    const std::string_view line = lines.rest().substr(0, lines.rest().find('\n'));
    const auto paren = line.rfind(')');
    if (paren == std::string_view::npos) continue;
    test::Scan size(line.substr(paren + 1));
    size.skip_space();
    const auto width = size.number();
    if (!width || !size.take("x")) continue;
    const auto height = size.number();
    if (height && size.take("+")) return std::to_string(*width) + "x" + std::to_string(*height);
  }
  return std::nullopt;
}

// The last id ("int32 <id>") given in a dbus-send listing of a menu layout.
std::string last_id(std::string_view listing) {
  std::string id;
  test::Scan scan(listing);
  while (scan.skip_past("int32 ")) {
    if (auto n = scan.number()) id = std::to_string(*n);
  }
  return id;
}

// A program run with extra environment (replacing the inherited variables of the same names,
// or in place of the whole environment unless `inherit`), its standard error collected in `err`.
struct Process : test::ChildProcess {
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, fs::path log,
          bool inherit = true)
      : test::ChildProcess(test::Spawn{.argv = argv,
                                       .environment = env,
                                       .inherit_environment = inherit,
                                       .io = {test::Io::file(2, log.string()), test::Io::null(1)}}),
        err(std::move(log)) {}
  fs::path err;
};

// The environment `base` with `extra` added.
std::vector<std::string> with(std::vector<std::string> base, const std::string& extra) {
  base.push_back(extra);
  return base;
}

// A start at login waits a minute for the desktop's tray; tests without one wait 2 s.
const std::string kShortTrayWait = "CORVANE_TEST_TRAY_HOST_WAIT_MS=2000";

// How long a start or a quit may take before the test gives up on it: a ceiling for a machine
// busy enough to run a sanitized companion slowly (a quit under ThreadSanitizer has taken over
// 20 s there), never a bound on how fast it must be.
constexpr auto kExitLimit = 120s;

// Asks a window to close as its title bar's close button does (WM_DELETE_WINDOW).
void close_window(const std::string& display, std::uint32_t window) {
  xcb_connection_t* x = xcb_connect(display.c_str(), nullptr);
  auto atom = [&](std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t found = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return found;
  };
  xcb_client_message_event_t close{};
  close.response_type = XCB_CLIENT_MESSAGE;
  close.format = 32;
  close.window = window;
  close.type = atom("WM_PROTOCOLS");
  close.data.data32[0] = atom("WM_DELETE_WINDOW");
  close.data.data32[1] = XCB_CURRENT_TIME;
  // Sent, then waited for: the X server drops what it has not yet read of a connection that
  // has hung up, which on a busy machine was this message.
  std::free(xcb_request_check(x, xcb_send_event_checked(x, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                        reinterpret_cast<const char*>(&close))));
  xcb_disconnect(x);
}

// Whether the process has a connection to the bus.
bool on_bus(test::DesktopBus& bus, pid_t pid) {
  const std::vector<std::string> driver = {"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus"};
  auto ask = [&](std::vector<std::string> call) {
    call.insert(call.begin(), driver.begin(), driver.end());
    return bus.send(call);
  };
  const auto names = ask({"org.freedesktop.DBus.ListNames"});
  if (!names) return false;
  const std::string prefix = "string \":";
  for (auto at = names->find(prefix); at != std::string::npos; at = names->find(prefix, at + 1)) {
    const auto start = at + prefix.size() - 1;
    const std::string name = names->substr(start, names->find('"', start) - start);
    const auto owner = ask({"org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
    if (owner && owner->find("uint32 " + std::to_string(pid) + "\n") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether `sig` is in the signal mask `field` ("SigBlk:", the signals blocked) of a /proc
// status text; none when the text has no such mask (the process or thread has gone).
std::optional<bool> in_mask(const std::string& text, std::string_view field, int sig) {
  test::Scan status(text);
  if (!status.skip_past(field)) return std::nullopt;
  status.skip_space();
  const auto mask = status.until("\n");
  if (!mask) return std::nullopt;
  return (std::stoull(std::string(*mask), nullptr, 16) >> (sig - 1) & 1) != 0;
}

// Whether the process `pid` has ended (a child not yet reaped included).
bool ended(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return state == std::string::npos || stat[state + 2] == 'Z';
}

// Whether the process blocks SIGTERM, or has ended: past that point of its start, a signal is
// kept for the process, which quits on it.
bool quits_on_signals(pid_t pid) {
  if (ended(pid)) return true;
  return in_mask(slurp("/proc/" + std::to_string(pid) + "/status"), "SigBlk:", SIGTERM)
      .value_or(true);
}

// Whether every thread of the process `pid` blocks each signal that asks for a quit: a thread
// that let one through would end the process by the signal's default action instead.
::testing::AssertionResult every_thread_blocks_quits(pid_t pid) {
  std::size_t threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string text = slurp(task.path() / "status");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      if (in_mask(text, "SigBlk:", sig) == false) {
        return ::testing::AssertionFailure()
               << "thread " << task.path().filename() << " lets " << ::strsignal(sig) << " through";
      }
    }
    ++threads;
  }
  if (threads == 0) return ::testing::AssertionFailure() << "no thread of " << pid;
  return ::testing::AssertionSuccess() << threads << " threads";
}

// The sentence of the history's refusal, on standard error and in the refusal window.
constexpr char kHistoryKept[] =
    "Local history is already in use or cannot be locked. Close the other companion instance "
    "before starting.";

// A display of one start's own, an X server or a Wayland compositor, which the test ends.
struct OwnDisplay {
  std::unique_ptr<test::Xvfb> x;
  std::unique_ptr<test::Weston> wayland;
  // The start's whole environment.
  std::vector<std::string> env;
  bool ready() const {
    return (x && !x->display().empty()) || (wayland && !wayland->display().empty());
  }
  // The display ends; an X server's number stays the test's, where another test's server
  // would take it and the start find a display after all.
  void end() {
    if (x) x->end();
    if (wayland) wayland->end(SIGKILL);
  }
};

// A FIFO that holds the start at one of its steps (CORVANE_TEST_*_HOLD) until the test lets go.
class StepHold {
 public:
  explicit StepHold(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  ~StepHold() {
    release();
    fs::remove(path_);
  }
  StepHold(const StepHold&) = delete;
  StepHold& operator=(const StepHold&) = delete;
  std::string variable(const std::string& name) const { return name + "=" + path_.string(); }
  // Whether the start came to the step, within `limit`.
  bool reached(std::chrono::milliseconds limit = kExitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void release() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  fs::path path_;
  int writer_ = -1;
};

class DisplayEnd;

// The pixels of an image the X server gave (none), 0xRRGGBB each.
std::vector<std::uint32_t> rgb_of(const xcb_get_image_reply_t* image) {
  std::vector<std::uint32_t> out;
  // 32 bits a pixel at depth 24: blue, green, red, unused.
  if (!image || image->depth != 24) return out;
  const std::uint8_t* data = xcb_get_image_data(image);
  const int length = xcb_get_image_data_length(image);
  for (int i = 0; i + 3 < length; i += 4) {
    out.push_back(std::uint32_t{data[i + 2]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i]);
  }
  return out;
}

class Companion : public ::testing::Test {
  friend class DisplayEnd;

 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(),
            "XDG_DATA_HOME=" + (home_ / "share").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
            "DISPLAY=" + x_.display(),
            "QT_QPA_PLATFORM=xcb",
            "XDG_CURRENT_DESKTOP=",
            "PATH=/usr/bin:/bin",
            "QT_MESSAGE_PATTERN=" + std::string(kToolkitMark) + "%{message}"};
  }
  // env() over this process's environment, less the variables `names` ("DISPLAY=", ...): the
  // whole environment of a start that must not inherit them.
  std::vector<std::string> env_without(const std::vector<std::string>& names) const {
    std::vector<std::string> kept;
    for (const auto& v : test::environment_with(env())) {
      const bool drop = std::any_of(names.begin(), names.end(),
                                    [&](const std::string& name) { return v.starts_with(name); });
      if (!drop) kept.push_back(v);
    }
    return kept;
  }
  Process launch(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), CORVANE_APP_EXE);
    return Process(args, env(), tmp_.path() / log);
  }
  fs::path data_dir() const { return home_ / "share" / std::string(kBundleIdentifier); }
  // Holds the data folder's lock file `name` as another process would, until the descriptor
  // goes; none when it cannot.
  common::files::UniqueFd hold_lock(const char* name) const {
    fs::create_directories(data_dir());
    common::files::UniqueFd fd(
        ::open((data_dir() / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd && ::flock(fd.get(), LOCK_EX) != 0) fd.reset();
    return fd;
  }
  // The instance's folders: the one in the data directory, and any a start made elsewhere.
  std::size_t socket_dirs() const {
    std::size_t n = fs::exists(instance::socket_directory(data_dir()));
    for (const auto& e : fs::directory_iterator(runtime_dir_)) {
      n += e.path().filename().string().starts_with("qznp-");
    }
    return n;
  }
  // The companion's desktop entry's file name. Appended in place: g++ 12 took the temporary of
  // an rvalue concatenation for one written past its end (-Warray-bounds).
  static std::string entry_file() {
    std::string name(kBundleIdentifier);
    name.append(".desktop");
    return name;
  }
  // The name is a named object: g++ 12 took a moved temporary's characters for ones read past
  // its end once the path's constructor was inlined here (-Warray-bounds).
  fs::path autostart_entry() const {
    const std::string name = entry_file();
    return home_ / "config" / "autostart" / name;
  }
  fs::path link_entry() const {
    const std::string name = entry_file();
    return home_ / "share" / "applications" / name;
  }
  // A program's standard output, run in the companion's environment.
  std::string run_output(const std::vector<std::string>& argv) const {
    std::string cmd = "env -u XDG_CURRENT_DESKTOP";
    for (const auto& e : env()) {
      if (!e.starts_with("XDG_CURRENT_DESKTOP")) cmd += " '" + e + "'";
    }
    for (const auto& a : argv) cmd += " '" + a + "'";
    std::string out;
    if (FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  }
  // The main window's size as the X server has it, once it is mapped (within `tries` looks).
  // Unless `any` is set, a window still at 1x1 does not count: a look can catch the window
  // before Qt has given it its size (seen on a busy machine under a sanitizer).
  std::optional<std::string> window_size(int tries = 500, bool any = false) {
    for (int i = 0; i < tries; ++i) {
      std::string cmd = "xwininfo -root -tree -display " + x_.display() + " 2>/dev/null";
      std::string out;
      if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
      }
      if (auto size = listed_size(out); size && (any || *size != "1x1")) return size;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The first visible window titled Corvane Molvend (its id in decimal), once there is one.
  std::string visible_window() const {
    std::string window;
    eventually([&] {
      window = run_output({"xdotool", "search", "--onlyvisible", "--name", "^Corvane Molvend$"});
      return !window.empty();
    });
    return window.substr(0, window.find('\n'));
  }
  // Where the window manager has `window` (decimal id) on the screen: "x,y".
  std::string position_of(const std::string& window) const {
    const std::string out = run_output({"xdotool", "getwindowgeometry", window});
    const auto at = out.find("Position: ");
    if (at == std::string::npos) return out;
    return out.substr(at + 10, out.find(' ', at + 10) - at - 10);
  }
  // Whether `window` (decimal id) is viewable and the window manager's active window.
  bool viewable(const std::string& window) const {
    return run_output({"xwininfo", "-id", window}).find("Map State: IsViewable") !=
           std::string::npos;
  }
  bool active(const std::string& window) const {
    const std::string out = run_output({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
    const auto at = out.find("# 0x");
    return at != std::string::npos &&
           std::stoul(out.substr(at + 2), nullptr, 16) == std::stoul(window);
  }
  // Polls `condition` every 20 ms, for at most `limit`: until shortly before the test's time
  // limit unless given.
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = test::time_left()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Closes the refusal window as a person does with the title bar's close button; again, as
  // they would, should a click go unheard, until shortly before the test's time limit. The
  // start's exit status, or none.
  std::optional<int> close_refusal(Process& p, const std::string& window) {
    const auto deadline = std::chrono::steady_clock::now() + test::time_left();
    std::optional<int> status;
    while (!status && std::chrono::steady_clock::now() < deadline) {
      close_window(x_.display(), static_cast<std::uint32_t>(std::stoul(window)));
      status = p.wait(2s);
    }
    return status;
  }
  // The text a person copies from the refusal `window` once it has the keyboard, selecting each
  // of its parts in turn (Tab goes round the sentence, the hint under it and the button) until
  // one is `sentence`.
  std::string copied_from(const std::string& window, const std::string& sentence) const {
    if (!eventually([&] { return run_output({"xdotool", "getwindowfocus"}) == window + "\n"; })) {
      return "(the window never had the keyboard)";
    }
    std::string copied;
    for (int i = 0; i < 30 && copied != sentence; ++i) {
      run_output({"xdotool", "key", "Tab"});
      run_output({"xdotool", "key", "ctrl+a", "ctrl+c"});
      copied = run_output({"xclip", "-o", "-selection", "clipboard"});
    }
    return copied;
  }
  // Waits for `p` to end, looking for a window of its own meanwhile: its status, and whether
  // one showed.
  std::pair<std::optional<int>, bool> end_without_window(Process& p) const {
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
    std::optional<int> status;
    while (!(status = p.wait(0ms)) && std::chrono::steady_clock::now() < deadline) {
      shown = shown || !window_of(p.pid(), /*once=*/true).empty();
    }
    return {status, shown};
  }
  // The pixels of `window` (decimal id) as the X server shows them, 0xRRGGBB each.
  std::vector<std::uint32_t> pixels_of(const std::string& window) const {
    std::vector<std::uint32_t> out;
    xcb_connection_t* x = xcb_connect(x_.display().c_str(), nullptr);
    const auto id = static_cast<xcb_window_t>(std::stoul(window));
    if (auto* geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, id), nullptr)) {
      auto* image = xcb_get_image_reply(x,
                                        xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0, 0,
                                                      geometry->width, geometry->height, ~0u),
                                        nullptr);
      out = rgb_of(image);
      std::free(image);
      std::free(geometry);
    }
    xcb_disconnect(x);
    return out;
  }
  // How many of `window`'s pixels are `rgb`.
  std::size_t pixels_in(const std::string& window, std::uint32_t rgb) const {
    const auto pixels = pixels_of(window);
    return static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), rgb));
  }
  // Moves the keyboard focus in `window` with Tab until `rgb` marks it (30 presses at most):
  // how many pixels then have that colour.
  std::size_t tabbed_to_mark(const std::string& window, std::uint32_t rgb) const {
    if (!eventually([&] { return run_output({"xdotool", "getwindowfocus"}) == window + "\n"; })) {
      return 0;
    }
    std::size_t marked = 0;
    for (int i = 0; i < 30 && marked == 0; ++i) {
      run_output({"xdotool", "key", "Tab"});
      eventually([&] { return (marked = pixels_in(window, rgb)) > 0; }, 500ms);
    }
    return marked;
  }
  // Chooses the tray menu's entry `label` of `item`, as the desktop's panel would.
  static void choose_from_tray(test::DesktopBus& bus,
                               const std::pair<std::string, std::string>& item,
                               const std::string& label) {
    auto menu =
        bus.send({"--dest=" + item.first, item.second, "org.freedesktop.DBus.Properties.Get",
                  "string:org.kde.StatusNotifierItem", "string:Menu"});
    ASSERT_TRUE(menu);
    const auto object_path = test::Scan(*menu).between("object path \"", "\"");
    ASSERT_TRUE(object_path) << *menu;
    const std::string menu_path(*object_path);
    auto layout = bus.send({"--dest=" + item.first, menu_path, "com.canonical.dbusmenu.GetLayout",
                            "int32:0", "int32:-1", "array:string:"});
    ASSERT_TRUE(layout);
    const auto at = layout->find("\"" + label + "\"");
    ASSERT_NE(at, std::string::npos) << *layout;
    const std::string id = last_id(std::string_view(*layout).substr(0, at));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(bus.send({"--dest=" + item.first, menu_path, "com.canonical.dbusmenu.Event",
                          "int32:" + id, "string:clicked", "variant:int32:0", "uint32:0"}));
  }
  // Chooses the tray menu's Quit of `item`, as the desktop's panel would.
  static void quit_from_tray(test::DesktopBus& bus,
                             const std::pair<std::string, std::string>& item) {
    choose_from_tray(bus, item, "Quit Corvane Molvend");
  }
  // The visible window titled Corvane Molvend of the process `pid` (its id in decimal), once it
  // has one, or as it is now where `once`: another process's window, one that is closing, does
  // not count.
  std::string window_of(pid_t pid, bool once = false) const {
    std::string window;
    const auto shown = [&] {
      window = run_output({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                           std::to_string(pid), "--name", "^Corvane Molvend$"});
      return !window.empty();
    };
    if (!shown() && !once) eventually(shown);
    return window.substr(0, window.find('\n'));
  }
  // The visible window of the start `p` (other than `shown`), once it shows one; empty where the
  // start ends first.
  std::string refusal_window(Process& p, const std::string& shown = "") const {
    std::string window;
    eventually(
        [&] {
          window = window_of(p.pid(), 1);
          return (!window.empty() && window != shown) || p.wait(0ms);
        },
        test::time_left());
    return window == shown ? "" : window;
  }
  // Expects the start `p` to show its refusal window with `said` on standard error, and to wait
  // there, `meanwhile` checked, until the person closes it, as done here; its exit status. The
  // window and the waiting start are looked at again a few seconds on: a start that went by
  // itself, or took its window away, soon after showing it did not stay.
  std::optional<int> refused_until_closed(Process& p, const std::string& said,
                                          const std::function<void()>& meanwhile = {}) {
    const std::string window = refusal_window(p);
    EXPECT_FALSE(window.empty()) << slurp(p.err);
    if (window.empty()) return p.wait(test::time_left());
    EXPECT_EQ(own_lines(p.err), said);
    EXPECT_FALSE(p.wait(0ms));
    if (meanwhile) meanwhile();
    const auto later = p.wait(3s);
    EXPECT_FALSE(later) << "the start ended by itself with status " << later.value_or(-1) << ": "
                        << slurp(p.err);
    if (later) return later;
    EXPECT_EQ(window_of(p.pid(), /*once=*/true), window) << slurp(p.err);
    EXPECT_EQ(own_lines(p.err), said);
    return close_refusal(p, window);
  }
  // What became of a start, for a failure's message: its exit status, or where it still is
  // (whether it has the bus, where its main thread waits), and what it wrote.
  static std::string state_of(test::DesktopBus& bus, Process& p) {
    std::string state;
    if (const auto status = p.wait(0ms)) {
      state = "the start exited with status " + std::to_string(*status);
    } else {
      state = std::string("the start still runs, ") + (on_bus(bus, p.pid()) ? "on" : "off") +
              " the bus, its main thread in " +
              slurp("/proc/" + std::to_string(p.pid()) + "/wchan");
    }
    return state + "; it wrote: \"" + slurp(p.err) + "\"";
  }
  // The companion is ended by `end` (its tray's Quit, a signal) and started again from the menu
  // at once and at moments while it ends, up to after its ending: each start waits for the one
  // that ends and runs, with its window, and the one that ended has saved all it saves. Each
  // start is the companion that the next case ends.
  void start_while_ending(
      const std::function<void(test::DesktopBus&, const std::pair<std::string, std::string>&,
                               pid_t)>& end) {
    ASSERT_FALSE(x_.display().empty());
    test::DesktopBus bus({});
    ASSERT_TRUE(bus.ready()) << bus.error();
    const auto start = [&](const std::string& log) {
      return std::make_unique<Process>(std::vector<std::string>{CORVANE_APP_EXE}, env(),
                                       tmp_.path() / log);
    };
    auto running = start("first.err");
    auto item = bus.wait_for_item();
    ASSERT_TRUE(item) << slurp(running->err);
    for (const auto delay : {0ms, 100ms, 300ms, 600ms, 1000ms, 2000ms}) {
      SCOPED_TRACE("started " + std::to_string(delay.count()) + " ms after the end began");
      end(bus, *item, running->pid());
      std::this_thread::sleep_for(delay);
      auto next = start("next-" + std::to_string(delay.count()) + ".err");
      EXPECT_EQ(running->wait(kExitLimit), 0) << slurp(running->err);
      EXPECT_EQ(own_lines(running->err), "");
      EXPECT_FALSE(window_of(next->pid()).empty()) << state_of(bus, *next);
      item = bus.wait_for_item();
      ASSERT_TRUE(item) << state_of(bus, *next);
      // The start found the run before it ended cleanly: its marker gone, nothing to record.
      EXPECT_TRUE(fs::exists(data_dir() / crash::kMarkerName));
      EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
      running = std::move(next);
    }
    ::kill(running->pid(), SIGTERM);
    EXPECT_EQ(running->wait(kExitLimit), 0) << slurp(running->err);
    EXPECT_EQ(own_lines(running->err), "");
  }
  // Nothing of a refused start stays with the desktop or in the data directory.
  // The files in the data folder, with their sizes.
  std::map<std::string, std::uintmax_t> data_files() const {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& e : fs::directory_iterator(data_dir())) {
      files[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return files;
  }

  void expect_nothing_registered() const {
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(fs::exists(link_entry()));
    EXPECT_FALSE(fs::exists(home_ / "config" / "mimeapps.list"));
    EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite"));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_EQ(socket_dirs(), 0u);
  }

  // The programs of a session bus's autolaunch (dbus-launch, dbus-daemon) that run with the
  // environment of this test's starts.
  std::vector<pid_t> autolaunched() const {
    std::vector<pid_t> started;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string comm = slurp(entry.path() / "comm");
      std::string environ = slurp(entry.path() / "environ");
      std::replace(environ.begin(), environ.end(), '\0', '\n');
      if ((comm == "dbus-daemon\n" || comm == "dbus-launch\n") &&
          environ.find("XDG_RUNTIME_DIR=" + runtime_dir_.string() + "\n") != std::string::npos) {
        started.push_back(static_cast<pid_t>(std::stoi(name)));
      }
    }
    return started;
  }

  // The whole environment of a start whose desktop gives no session bus, with a dbus-launch of
  // the test's own first on PATH, which runs `script`.
  std::vector<std::string> without_bus(const std::string& script) const {
    const fs::path bin = tmp_.path() / "bin";
    fs::create_directories(bin);
    {
      std::ofstream launcher(bin / "dbus-launch");
      launcher << "#!/bin/sh\n" << script;
    }
    fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
    return with(env_without({"DBUS_SESSION_BUS_ADDRESS=", "PATH="}),
                "PATH=" + bin.string() + ":/usr/bin:/bin");
  }

  // The visible window of `p`, once it has one within the test's time.
  std::string window_within_time(const Process& p) const {
    std::string window;
    eventually([&] { return !(window = window_of(p.pid(), 1)).empty(); }, test::time_left());
    return window;
  }

  // A display of one start's own: an X server, or a Wayland compositor without X.
  OwnDisplay own_display(bool wayland) const {
    OwnDisplay display;
    display.env =
        env_without({"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE="});
    if (wayland) {
      display.wayland = std::make_unique<test::Weston>(runtime_dir_);
      display.env.insert(display.env.end(), {"QT_QPA_PLATFORM=wayland", "XDG_SESSION_TYPE=wayland",
                                             "WAYLAND_DISPLAY=" + display.wayland->display()});
    } else {
      display.x = std::make_unique<test::Xvfb>();
      display.env.insert(display.env.end(),
                         {"DISPLAY=" + display.x->display(), "QT_QPA_PLATFORM=xcb"});
    }
    return display;
  }

  // The companion's socket is made under it: its path stays short whatever TMPDIR is.
  test::TempDir tmp_{test::ShortPath{}};
  fs::path home_ = tmp_.path() / "home";
  fs::path runtime_dir_ = tmp_.path() / "run";
  test::Xvfb x_;
};

TEST_F(Companion, RefusedStartsSayWhyAndLeaveNothingBehind) {
  Process p = launch({"--bogus"}, "bogus.err");
  EXPECT_EQ(p.wait(kExitLimit), 1);
  EXPECT_EQ(own_lines(p.err), "Corvane Molvend: " + std::string(kUnsupportedOptions) + "\n");

  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"CORVANE_NATIVE_DEV_CONTROL=stdio-v1"},
       "Development control requires the isolated offline preview artifact."},
      {{"CORVANE_NATIVE_DEV_CONTROL="}, "Unsupported native development control protocol."},
      {{"CORVANE_NATIVE_DEV_CONTROL=x", "CORVANE_NATIVE_DEV_DIRECTORY=/tmp"},
       "Unsupported native development control protocol."},
      {{"CORVANE_NATIVE_DEV_DIRECTORY="},
       "Disposable development storage requires offline development control."},
  };
  for (const auto& [vars, text] : cases) {
    auto e = env();
    e.insert(e.end(), vars.begin(), vars.end());
    Process refused({CORVANE_APP_EXE}, e, tmp_.path() / "dev.err");
    EXPECT_EQ(refused.wait(kExitLimit), 1);
    EXPECT_EQ(own_lines(refused.err), "Corvane Molvend: " + text + "\n");
  }
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(Companion, RunsInTheTrayHandsOverSecondLaunchesAndQuitsFromTheTray) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process app = launch({}, "app.err");
  auto item = bus.wait_for_item();
  ASSERT_TRUE(item) << slurp(app.err);
  EXPECT_EQ(window_size(), "420x500") << slurp(app.err);
  // Run from where it was built, with no glyph in the icon theme, the item names no theme icon:
  // the panel draws its pixels.
  const auto icon_name =
      bus.send({"--dest=" + item->first, item->second, "org.freedesktop.DBus.Properties.Get",
                "string:org.kde.StatusNotifierItem", "string:IconName"});
  ASSERT_TRUE(icon_name);
  EXPECT_NE(icon_name->find("string \"\""), std::string::npos) << *icon_name;
  EXPECT_TRUE(fs::exists(data_dir() / crash::kMarkerName));

  // A second launch is handed over within the hand-over's 2 s budget, which the launch keeps
  // on its own clock: past it, the launch gives up, says so and exits 1. The ceilings here are
  // only for a machine busy enough to start a program slowly.
  Process second = launch({"--autostart"}, "second.err");
  EXPECT_EQ(second.wait(kExitLimit), 0) << slurp(second.err);
  EXPECT_EQ(own_lines(second.err), "");
  EXPECT_EQ(socket_dirs(), 1u);
  Process callback = launch({std::string(kCallbackPrefix) + "token-1"}, "callback.err");
  EXPECT_EQ(callback.wait(kExitLimit), 0) << slurp(callback.err);
  EXPECT_EQ(own_lines(callback.err), "");

  quit_from_tray(bus, *item);
  EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
  EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
  EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
  EXPECT_EQ(socket_dirs(), 0u);
}

// Logging out, stopping the unit or Ctrl+C in a terminal quits as the tray's Quit does: each
// start after such a run finds a clean end, with nothing to record. Every thread of the running
// companion keeps the three signals for its quit.
TEST_F(Companion, TerminationSignalsQuitCleanly) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    Process app = launch({"--autostart"}, "app.err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
    EXPECT_TRUE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_TRUE(every_thread_blocks_quits(app.pid()));
    ::kill(app.pid(), sig);
    EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite-wal"));
    EXPECT_EQ(socket_dirs(), 0u);
  }
}

// A quit while the sign-in link's registration waits for xdg-mime (a script that starts others)
// ends xdg-mime and what it started: nothing the companion began outlives it, whether xdg-mime
// still writes its output, has closed it and waits for its end, or has ended and left a program
// holding it. The quit does not wait for them (here they would sleep for longer than the test
// runs), and says nothing: what the quit made of the registration is no refusal. Where xdg-mime
// has ended, the quit's stop ends the registration's wait at once, as soon as the quit could
// take it for the registration's answer.
TEST_F(Companion, AQuitWhileXdgMimeRunsLeavesNoProgramOfItsOwn) {
  ASSERT_FALSE(x_.display().empty());
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  // A program's end: gone, or a zombie that its parent has yet to reap.
  const auto ended = [](pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    return state == std::string::npos || stat[state + 2] == 'Z';
  };
  struct Row {
    const char* name;
    const char* before;  // before it starts the program that sleeps
    const char* after;   // once it has written the pids
  };
  const Row rows[] = {{"its output open", "", "wait\n"},
                      {"its output closed", "exec >/dev/null\n", "wait\n"},
                      {"ended, its output held", "", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path pids = tmp_.path() / "xdg-mime.pids";
    fs::remove(pids);
    {
      std::ofstream script(bin / "xdg-mime");
      script << "#!/bin/sh\n"
             << row.before << "sleep 100000 &\necho \"$$ $!\" > '" << pids.string() << ".new'\nmv '"
             << pids.string() << ".new' '" << pids.string() << "'\n"
             << row.after;
    }
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
    Process app({CORVANE_APP_EXE, "--autostart"},
                with(env_without({"PATH="}), "PATH=" + bin.string() + ":/usr/bin:/bin"),
                tmp_.path() / "app.err", /*inherit=*/false);
    ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
    ASSERT_TRUE(eventually([&] { return fs::exists(pids); }, test::time_left())) << slurp(app.err);
    pid_t xdg_mime = 0;
    pid_t sleeper = 0;
    std::istringstream(slurp(pids)) >> xdg_mime >> sleeper;
    ASSERT_GT(xdg_mime, 0);
    ASSERT_GT(sleeper, 0);
    if (!*row.after) {
      ASSERT_TRUE(eventually([&] { return ended(xdg_mime); }, test::time_left()));
    }
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(test::time_left()), 0) << slurp(app.err);
    EXPECT_EQ(own_lines(app.err), "");
    for (const pid_t pid : {xdg_mime, sleeper}) {
      SCOPED_TRACE(pid);
      // A signal sent just before the companion's exit ends its program a moment later.
      EXPECT_TRUE(eventually([&] { return ended(pid); }, test::time_left()));
      if (!ended(pid)) ::kill(pid, SIGKILL);  // whatever a failure left
    }
  }
}

// One integer from the store at `path`, read as another process would while the companion runs;
// -1 where it cannot be read.
std::int64_t store_int(const fs::path& path, const std::string& sql) {
  auto db = sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
  if (!db) return -1;
  return local_store::query_int(*db, sql).value_or(-1);
}

// A game's session open in a companion whose display then ends, at a logout or in a crash of the
// display server: each run quits as the tray's Quit does, and the next start finds nothing to
// recover.
class DisplayEnd {
 public:
  // Whether a SIGTERM comes as well, just before or just after the display ends.
  enum class Signal { none, before, after };

  DisplayEnd(const fs::path& home, fs::path data_dir)
      : data_dir_(std::move(data_dir)),
        game_(
            {test::make_steam_game(home, 4242, "Star Quarry", "StarQuarry", "starquarry").string(),
             "600"}) {}

  // Runs `app` until its game's session is open, then ends its display with `end_display`:
  // the companion exits 0 and says why (or nothing, where the signal's quit got there first),
  // the session is saved as closed by the companion, the store merged, the crash marker gone.
  void quits_as_from_tray(test::DesktopBus& bus, Process& app, Signal sigterm,
                          const std::function<void()>& end_display) {
    ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
    ASSERT_TRUE(
        Companion::eventually([&] { return count("active_session") == 1; }, test::time_left()))
        << "the game's session never started\n"
        << slurp(app.err);
    EXPECT_TRUE(fs::exists(data_dir_ / crash::kMarkerName));

    if (sigterm == Signal::before) ::kill(app.pid(), SIGTERM);
    end_display();
    if (sigterm == Signal::after) ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
    constexpr char kGone[] = "Corvane Molvend: the display has gone; quitting.\n";
    if (sigterm == Signal::none) {
      EXPECT_EQ(own_lines(app.err), kGone);
    } else {
      EXPECT_TRUE(slurp(app.err) == "" || slurp(app.err) == kGone) << slurp(app.err);
    }
    // Merged before the test reads it: a reader leaves a log of its own behind.
    EXPECT_FALSE(fs::exists(data_dir_ / "local.sqlite-wal"));
    EXPECT_FALSE(fs::exists(data_dir_ / crash::kMarkerName));
    EXPECT_EQ(count("sessions WHERE end_reason = 'companion_closed'"), ++closed_);
    EXPECT_EQ(count("active_session"), 0);
  }

  // The next start, `next`, on another display, finds no crash to record.
  void next_start_recovers_nothing(test::DesktopBus& bus, Process& next) {
    ASSERT_TRUE(bus.wait_for_item()) << slurp(next.err);
    EXPECT_TRUE(fs::exists(data_dir_ / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir_ / crash::kRecordName));
    EXPECT_EQ(count("sessions WHERE end_reason = 'interrupted'"), 0);
    ::kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.wait(kExitLimit), 0) << slurp(next.err);
  }

 private:
  std::int64_t count(const std::string& rows) const {
    return store_int(data_dir_ / "local.sqlite", "SELECT count(*) FROM " + rows);
  }

  fs::path data_dir_;
  test::ChildProcess game_;
  std::int64_t closed_ = 0;
};

// At many logouts, and whenever the X server crashes, the display goes before the companion is
// told to quit. Its end quits as the tray's Quit does, under either event loop the toolkit runs
// (GLib's, or its own where QT_NO_GLIB is set) and with a SIGTERM at the same moment: the game's
// session is saved as closed by the companion, the store merged, the crash marker gone, and the
// next start, on another display, finds nothing to recover.
TEST_F(Companion, TheDisplaysEndQuitsAsTheTraysQuitDoes) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  DisplayEnd runs(home_, data_dir());

  using Signal = DisplayEnd::Signal;
  struct Row {
    const char* name;
    std::optional<std::string> variable;
    Signal sigterm;
  };
  const Row rows[] = {
      {"GLib's event loop", std::nullopt, Signal::none},
      {"the toolkit's own event loop", "QT_NO_GLIB=1", Signal::none},
      {"a SIGTERM as the display ends", std::nullopt, Signal::before},
      {"the display ends as a SIGTERM comes", std::nullopt, Signal::after},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto display = std::make_unique<test::Xvfb>();
    ASSERT_FALSE(display->display().empty());
    std::vector<std::string> vars = env();
    std::replace(vars.begin(), vars.end(), "DISPLAY=" + x_.display(),
                 "DISPLAY=" + display->display());
    if (row.variable) vars.push_back(*row.variable);
    Process app({CORVANE_APP_EXE}, vars, tmp_.path() / "app.err");
    runs.quits_as_from_tray(bus, app, row.sigterm, [&] { display.reset(); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(socket_dirs(), 0u);
  }
  Process next = launch({"--autostart"}, "next.err");
  runs.next_start_recovers_nothing(bus, next);
}

// Under a Wayland session, with Qt's Wayland platform (Debian's qt6-wayland) installed, the
// companion's window is a client of the compositor, which ends at many logouts and whenever it
// crashes: that end quits as the tray's Quit does, as the X server's does, whichever of the
// toolkit's threads finds the connection closed first, under either event loop, and with a
// SIGTERM at the same moment (the quit under way as the compositor goes).
TEST_F(Companion, TheCompositorsEndQuitsAsTheTraysQuitDoes) {
  ASSERT_TRUE(ui::platform_installed("wayland"))
      << "Qt's Wayland platform (qt6-wayland) is missing";
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  DisplayEnd runs(home_, data_dir());
  // A Wayland session without X.
  std::vector<std::string> session =
      env_without({"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE="});
  session.insert(session.end(), {"QT_QPA_PLATFORM=wayland", "XDG_SESSION_TYPE=wayland"});

  using Signal = DisplayEnd::Signal;
  struct Row {
    const char* name;
    int ends_by;  // the signal that ends the compositor
    std::optional<std::string> variable;
    Signal sigterm;
  };
  const Row rows[] = {
      {"the compositor ends", SIGTERM, std::nullopt, Signal::none},
      {"the compositor crashes", SIGKILL, std::nullopt, Signal::none},
      {"the toolkit's own event loop", SIGKILL, "QT_NO_GLIB=1", Signal::none},
      {"a SIGTERM as the compositor ends", SIGKILL, std::nullopt, Signal::before},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Weston compositor(runtime_dir_);
    ASSERT_FALSE(compositor.display().empty());
    std::vector<std::string> vars = with(session, "WAYLAND_DISPLAY=" + compositor.display());
    if (row.variable) vars.push_back(*row.variable);
    Process app({CORVANE_APP_EXE}, vars, tmp_.path() / "app.err", /*inherit=*/false);
    runs.quits_as_from_tray(bus, app, row.sigterm, [&] { compositor.end(row.ends_by); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(socket_dirs(), 0u);
  }
  Process next = launch({"--autostart"}, "next.err");
  runs.next_start_recovers_nothing(bus, next);
}

// The companion's start meets a display that ends as it begins (the X server or the compositor
// ending at a logout, at a crash): before the start has connected to it, the start is refused as
// without a display, exit status 1, recording no session and leaving the marker of an earlier run
// that was killed as it found it; the next start that runs records that run's unclean end.
TEST_F(Companion, ADisplayThatEndsBeforeTheStartConnectsRefusesItAndNothingIsRecorded) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const std::string killed_run = R"({"schemaVersion":1,"appVersion":"0.1.3","startedAtMs":1000})";
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / crash::kMarkerName) << killed_run;
  for (const bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "a Wayland compositor" : "an X server");
    OwnDisplay display = own_display(wayland);
    ASSERT_TRUE(display.ready());
    StepHold hold(tmp_.path() / "display-hold");
    Process p({CORVANE_APP_EXE}, with(display.env, hold.variable("CORVANE_TEST_DISPLAY_HOLD")),
              tmp_.path() / "start.err", /*inherit=*/false);
    ASSERT_TRUE(hold.reached()) << slurp(p.err);
    display.end();
    hold.release();
    EXPECT_EQ(p.wait(kExitLimit), 1) << slurp(p.err);
    const std::string said = slurp(p.err);
    EXPECT_TRUE(
        said.ends_with("Corvane Molvend could not reach a display; refusing to run invisibly.\n"))
        << said;
    EXPECT_EQ(slurp(data_dir() / crash::kMarkerName), killed_run);
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_EQ(socket_dirs(), 0u);
  }
  Process next = launch({"--autostart"}, "next.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(next.err);
  const std::string record = slurp(data_dir() / crash::kRecordName);
  EXPECT_NE(record.find(R"("reason":"unclean_exit")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("sessionStartedAtMs":1000})"), std::string::npos) << record;
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.wait(kExitLimit), 0) << slurp(next.err);
}

// An X server started without -noreset resets as its last client goes, and refuses connections
// meanwhile: the start's look for its display keeps its connection until the toolkit has its own,
// so where it is the server's only client the server never resets between the two. A mark on
// the root window, which a reset clears, shows it.
TEST_F(Companion, TheStartsLookForItsDisplayLetsNoXServerResetBeforeItConnects) {
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  test::Xvfb display(/*resets=*/true);
  ASSERT_FALSE(display.display().empty());
  const std::string mark = "CORVANE_TEST_MARK";
  xcb_connection_t* x = xcb_connect(display.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(x), 0);
  auto* atom = xcb_intern_atom_reply(
      x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(mark.size()), mark.data()), nullptr);
  ASSERT_TRUE(atom);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  std::free(
      xcb_request_check(x, xcb_change_property_checked(x, XCB_PROP_MODE_REPLACE, root, atom->atom,
                                                       XCB_ATOM_STRING, 8, 4, "kept")));
  std::free(atom);

  StepHold hold(tmp_.path() / "display-hold");
  std::vector<std::string> vars =
      env_without({"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE="});
  vars.insert(vars.end(), {"DISPLAY=" + display.display(), "QT_QPA_PLATFORM=xcb",
                           hold.variable("CORVANE_TEST_DISPLAY_HOLD")});
  Process p({CORVANE_APP_EXE}, vars, tmp_.path() / "start.err", /*inherit=*/false);
  ASSERT_TRUE(hold.reached()) << slurp(p.err);
  // The start's look is left the server's only client, and the server has time to reset.
  xcb_disconnect(x);
  std::this_thread::sleep_for(500ms);
  hold.release();
  ASSERT_TRUE(bus.wait_for_item()) << slurp(p.err);

  x = xcb_connect(display.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(x), 0);
  std::string kept = "(no such atom: the server has reset)";
  if (auto* again = xcb_intern_atom_reply(
          x, xcb_intern_atom(x, 1, static_cast<std::uint16_t>(mark.size()), mark.data()),
          nullptr)) {
    if (again->atom != XCB_ATOM_NONE) {
      auto* value = xcb_get_property_reply(
          x, xcb_get_property(x, 0, root, again->atom, XCB_ATOM_STRING, 0, 16), nullptr);
      kept = value ? std::string(static_cast<const char*>(xcb_get_property_value(value)),
                                 xcb_get_property_value_length(value))
                   : "";
      std::free(value);
    }
    std::free(again);
  }
  xcb_disconnect(x);
  EXPECT_EQ(kept, "kept");
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(kExitLimit), 0) << slurp(p.err);
  EXPECT_EQ(own_lines(p.err), "");
}

// A start from the menu refused for want of a tray says so in a window; a display that ends
// under it (a logout) ends the start as its refusal does: exit status 1, nothing recorded, its
// instance let go.
TEST_F(Companion, ADisplayThatEndsUnderARefusalWindowEndsTheStartAsItsRefusal) {
  test::DesktopBus bus({.tray = false});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const std::string refusal =
      "Corvane Molvend could not create its tray icon; refusing to run invisibly.\n";
  for (const bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "a Wayland compositor" : "an X server");
    OwnDisplay display = own_display(wayland);
    ASSERT_TRUE(display.ready());
    Process p({CORVANE_APP_EXE}, display.env, tmp_.path() / "refused.err", /*inherit=*/false);
    ASSERT_TRUE(eventually([&] { return slurp(p.err).starts_with(refusal); }, kExitLimit))
        << slurp(p.err);
    display.end();
    EXPECT_EQ(p.wait(kExitLimit), 1) << slurp(p.err);
    // The toolkit may warn of the display meanwhile.
    const std::string said = slurp(p.err);
    EXPECT_TRUE(said.ends_with("Corvane Molvend: the display has gone; quitting.\n")) << said;
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_EQ(socket_dirs(), 0u);
  }
}

// A start at login waits for the desktop's tray; its X server ends meanwhile (a logout that ends
// it before the programs of the session, a crash of the server): the start ends at once, refused
// as without a display, having recorded nothing, and from the moment the display ended it takes
// no launch, which may come from the next login on a display of the same name. The test holds
// the start where it serves launches before its wait, as a busy machine may, ends its display and
// offers a launch before it lets the start go on, so that the launch meets it after the end.
TEST_F(Companion, ADisplayThatEndsDuringTheLoginWaitEndsTheStartWhichTakesNoLaunch) {
  {
    test::DesktopBus no_tray({.tray = false});
    ASSERT_TRUE(no_tray.ready()) << no_tray.error();
    OwnDisplay display = own_display(false);
    ASSERT_TRUE(display.ready());
    StepHold hold(tmp_.path() / "wait-hold");
    const std::vector<std::string> vars =
        with(display.env, hold.variable("CORVANE_TEST_LOGIN_WAIT_HOLD"));
    Process login({CORVANE_APP_EXE, "--autostart"},
                  with(vars, "CORVANE_TEST_TRAY_HOST_WAIT_MS=600000"), tmp_.path() / "login.err",
                  /*inherit=*/false);
    ASSERT_TRUE(hold.reached(test::time_left())) << slurp(login.err);
    display.end();
    EXPECT_EQ(test::offer(instance::socket_name(data_dir()), "O", test::time_left()),
              test::answers(false));
    hold.release();
    EXPECT_EQ(login.wait(kExitLimit), 1) << slurp(login.err);
    EXPECT_EQ(own_lines(login.err),
              "Corvane Molvend could not reach a display; refusing to run invisibly.\n");
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite"));
    EXPECT_EQ(socket_dirs(), 0u);
  }
  // The next login runs, and finds nothing to report.
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process next = launch({"--autostart"}, "next.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(next.err);
  EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.wait(kExitLimit), 0) << slurp(next.err);
  EXPECT_EQ(own_lines(next.err), "");
}

// The compositor ends while the companion ends: inside its ending, or as the toolkit is let go
// once the ending is done. The ending runs once and its status is the process's: 0 after a quit,
// 1 for a start refused for want of a tray once its window had painted.
TEST_F(Companion, ACompositorThatEndsAsTheCompanionEndsLeavesTheEndingsStatus) {
  ASSERT_TRUE(ui::platform_installed("wayland"))
      << "Qt's Wayland platform (qt6-wayland) is missing";
  struct Row {
    const char* name;
    const char* hold;
    bool tray_leaves;
    int status;
  };
  const Row rows[] = {
      {"a quit, inside its ending", "CORVANE_TEST_ENDING_HOLD", false, 0},
      {"a quit, as the toolkit is let go", "CORVANE_TEST_RELEASE_HOLD", false, 0},
      {"a refused start, inside its ending", "CORVANE_TEST_ENDING_HOLD", true, 1},
      {"a refused start, as the toolkit is let go", "CORVANE_TEST_RELEASE_HOLD", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::DesktopBus bus({.tray_host_leaves = row.tray_leaves});
    ASSERT_TRUE(bus.ready()) << bus.error();
    OwnDisplay display = own_display(true);
    ASSERT_TRUE(display.ready());
    StepHold hold(tmp_.path() / "end-hold");
    Process p({CORVANE_APP_EXE}, with(display.env, hold.variable(row.hold)),
              tmp_.path() / "app.err", /*inherit=*/false);
    if (!row.tray_leaves) {
      ASSERT_TRUE(bus.wait_for_item()) << slurp(p.err);
      ::kill(p.pid(), SIGTERM);
    }
    ASSERT_TRUE(hold.reached()) << slurp(p.err);
    display.end();
    hold.release();
    EXPECT_EQ(p.wait(kExitLimit), row.status) << slurp(p.err);
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite-wal"));
    EXPECT_EQ(socket_dirs(), 0u);
  }
}

// A desktop that restores sessions starts again at login each client its session manager was not
// told to leave alone, with the manager's -session argument, which the companion refuses; the
// companion comes back through its autostart entry instead. Asked by the session manager to save
// its state, as a desktop asks a client that has just registered, it answers never to restart it.
TEST_F(Companion, TheSessionManagerIsToldNeverToRestartTheCompanion) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  test::SessionManager manager;
  ASSERT_TRUE(manager.ready()) << manager.error();
  Process app({CORVANE_APP_EXE}, with(env(), "SESSION_MANAGER=" + manager.address()),
              tmp_.path() / "app.err");
  EXPECT_EQ(manager.restart_style_hint(test::time_left()), SmRestartNever) << slurp(app.err);
  ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
}

// Two quit signals sent at once are one quit, whichever they are: a service manager stopping a
// login's scope sends SIGTERM and then SIGHUP, `timeout` signals the process and then its group.
// The game's session closes as companion_closed, the store is merged, the marker goes, and the
// next start finds nothing to recover; a start refused for want of a tray still says so by its
// status.
TEST_F(Companion, SignalsSentTogetherQuitOnce) {
  ASSERT_FALSE(x_.display().empty());
  {
    test::DesktopBus bus({});
    ASSERT_TRUE(bus.ready()) << bus.error();
    const fs::path game_program =
        test::make_steam_game(home_, 4242, "Star Quarry", "StarQuarry", "starquarry");
    test::ChildProcess game({game_program.string(), "600"});
    const fs::path store = data_dir() / "local.sqlite";
    constexpr char kClosedSessions[] =
        "SELECT count(*) FROM sessions WHERE end_reason = 'companion_closed'";
    std::int64_t sessions = 0;
    for (const auto& [first, second] :
         {std::pair{SIGTERM, SIGHUP}, std::pair{SIGHUP, SIGTERM}, std::pair{SIGTERM, SIGTERM}}) {
      SCOPED_TRACE(std::string(::strsignal(first)) + ", " + ::strsignal(second));
      Process app = launch({"--autostart"}, "app.err");
      ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
      ASSERT_TRUE(
          eventually([&] { return store_int(store, "SELECT count(*) FROM active_session") == 1; },
                     test::time_left()))
          << "the game's session never started\n"
          << slurp(app.err);
      ::kill(app.pid(), first);
      ::kill(app.pid(), second);
      EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
      EXPECT_EQ(own_lines(app.err), "");
      EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite-wal"));
      EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
      EXPECT_EQ(store_int(store, kClosedSessions), ++sessions);
    }
    Process next = launch({"--autostart"}, "next.err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(next.err);
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_EQ(store_int(store, "SELECT count(*) FROM sessions WHERE end_reason = 'interrupted'"),
              0);
    ::kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.wait(kExitLimit), 0) << slurp(next.err);
  }
  test::DesktopBus no_tray({.tray = false});
  ASSERT_TRUE(no_tray.ready()) << no_tray.error();
  Process refused = launch({}, "refused.err");
  ASSERT_FALSE(window_of(refused.pid()).empty()) << slurp(refused.err);
  ::kill(refused.pid(), SIGTERM);
  ::kill(refused.pid(), SIGTERM);
  EXPECT_EQ(refused.wait(kExitLimit), 1) << slurp(refused.err);
}

// A store the companion cannot use (a link beside its history) leaves it running without one,
// saying why, the link named, once on standard error; nothing is written through the link.
TEST_F(Companion, AStoreItCannotUseIsNamedOnStandardError) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path target = home_ / "elsewhere";
  for (const char* name : {"local.sqlite", "local.sqlite-wal"}) {
    SCOPED_TRACE(name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    std::ofstream(target, std::ios::binary) << "kept";
    const fs::path link = data_dir() / name;
    fs::create_symlink(target, link);
    Process app = launch({"--autostart"}, std::string(name) + ".err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
    const std::string said = "Local data could not be opened; original retained. " + link.string() +
                             " is a link, and local data is never read or written through one.\n";
    ASSERT_TRUE(eventually([&] { return own_lines(app.err).starts_with(said); })) << slurp(app.err);
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
    EXPECT_EQ(own_lines(app.err).find(said, 1), std::string::npos) << slurp(app.err);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), "kept");
  }
}

// A quit whose write of the game's session meets local.sqlite held by another program waits for
// it as long as a quit may take: a store let go within that wait takes the session's end as
// companion_closed and the companion exits 0 saying nothing; one held through it is named on
// standard error, the exit status says the quit failed, and the next start records the session
// from its last checkpoint, as interrupted.
TEST_F(Companion, AQuitWaitsForTheStoreAndSaysWhenItCouldNotSaveTheSessionsEnd) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path game_program =
      test::make_steam_game(home_, 4242, "Star Quarry", "StarQuarry", "starquarry");
  test::ChildProcess game({game_program.string(), "600"});
  const fs::path store = data_dir() / "local.sqlite";
  const auto sessions = [&](const std::string& where) {
    return store_int(store, "SELECT count(*) FROM sessions WHERE " + where);
  };
  std::int64_t checkpoint = -1;
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "let go within the wait" : "held through it");
    Process app = launch({"--autostart"}, released ? "released.err" : "held.err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
    ASSERT_TRUE(
        eventually([&] { return store_int(store, "SELECT count(*) FROM active_session") == 1; },
                   test::time_left()))
        << "the game's session never started\n"
        << slurp(app.err);
    auto holder = sqlite::Connection::open(store, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder && holder->execute("BEGIN EXCLUSIVE"));
    ::kill(app.pid(), SIGTERM);
    if (released) {
      // Let go past the 2 s any other write waits.
      EXPECT_FALSE(app.wait(3s)) << slurp(app.err);
      ASSERT_TRUE(holder->execute("COMMIT"));
      EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
      EXPECT_EQ(own_lines(app.err), "");
      EXPECT_EQ(sessions("end_reason = 'companion_closed'"), 1);
      EXPECT_EQ(store_int(store, "SELECT count(*) FROM active_session"), 0);
    } else {
      EXPECT_EQ(app.wait(kExitLimit), 1) << slurp(app.err);
      EXPECT_EQ(own_lines(app.err),
                "Corvane Molvend: the session's end was not saved: another "
                "program kept " +
                    store.string() + " locked.\n");
      ASSERT_TRUE(holder->execute("COMMIT"));
      checkpoint = store_int(store, "SELECT elapsed_secs FROM active_session");
      EXPECT_EQ(sessions("end_reason = 'companion_closed'"), 1);
    }
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
  }
  ASSERT_GE(checkpoint, 0);
  Process next = launch({"--autostart"}, "next.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(next.err);
  EXPECT_EQ(sessions("end_reason = 'interrupted' AND elapsed_secs = " + std::to_string(checkpoint)),
            1);
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.wait(kExitLimit), 0) << slurp(next.err);
  EXPECT_EQ(own_lines(next.err), "");
}

// The display ends inside a quit whose last write failed, and the toolkit finds it from inside
// the ending (as it may while the window and the tray go): the rest of the ending runs from the
// display's end, once, and the process exits 1 as the quit would, having said what it could not
// save.
TEST_F(Companion, ADisplayThatEndsInsideAQuitThatCouldNotSaveExitsAsTheQuit) {
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path game_program =
      test::make_steam_game(home_, 4242, "Star Quarry", "StarQuarry", "starquarry");
  test::ChildProcess game({game_program.string(), "600"});
  const fs::path store = data_dir() / "local.sqlite";
  OwnDisplay display = own_display(false);
  ASSERT_TRUE(display.ready());
  StepHold hold(tmp_.path() / "end-hold");
  // The toolkit's own event loop: the X connection's break comes to the toolkit, not to the
  // watch's quit, as the ending takes in the display's events.
  std::vector<std::string> vars = with(display.env, hold.variable("CORVANE_TEST_ENDING_HOLD"));
  vars.insert(vars.end(), {"QT_NO_GLIB=1", "CORVANE_TEST_ENDING_EVENTS=1"});
  Process app({CORVANE_APP_EXE, "--autostart"}, vars, tmp_.path() / "app.err", /*inherit=*/false);
  ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
  ASSERT_TRUE(
      eventually([&] { return store_int(store, "SELECT count(*) FROM active_session") == 1; },
                 test::time_left()))
      << "the game's session never started\n"
      << slurp(app.err);
  auto holder = sqlite::Connection::open(store, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder && holder->execute("BEGIN EXCLUSIVE"));
  ::kill(app.pid(), SIGTERM);
  ASSERT_TRUE(hold.reached()) << slurp(app.err);
  display.end();
  hold.release();
  EXPECT_EQ(app.wait(kExitLimit), 1) << slurp(app.err);
  ASSERT_TRUE(holder->execute("COMMIT"));
  EXPECT_EQ(own_lines(app.err),
            "Corvane Molvend: the session's end was not saved: another program kept " +
                store.string() + " locked.\nCorvane Molvend: the display has gone; quitting.\n");
  EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
  EXPECT_EQ(socket_dirs(), 0u);
}

// A quit whose last write failed says what it could not save (the running session's end, the
// sessions that had finished before the quit and were still waiting for a write, or both), and
// why.
TEST(UnsavedQuit, SaysWhatWasNotSavedAndWhy) {
  const fs::path data_dir = "/home/ana/.local/share/companion";
  const std::string held =
      "another program kept " + (data_dir / "local.sqlite").string() + " locked.";
  const std::string failed = local_store::kSaveFailed;
  struct Case {
    bool session_end;
    std::size_t finished;
    bool held;
    std::string said;
  };
  const Case cases[] = {
      {true, 0, true, "the session's end was not saved: " + held},
      {true, 2, true, "the session's end and 2 finished sessions were not saved: " + held},
      {true, 1, false, "the session's end and 1 finished session were not saved: " + failed},
      {false, 1, true, "1 finished session was not saved: " + held},
      {false, 3, false, "3 finished sessions were not saved: " + failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const services::UnsavedQuit unsaved{
        {c.held ? local_store::kBusy : local_store::kSaveFailed, c.held},
        c.session_end,
        c.finished};
    EXPECT_EQ(unsaved_quit(unsaved, data_dir), c.said);
  }
}

// Without a session bus for the desktop (no address, none in XDG_RUNTIME_DIR), the toolkit's
// D-Bus would autolaunch one for the display, with the quit signals blocked: the companion starts
// it itself, and that bus takes the quit signals as any program does, so the logout's SIGTERM ends
// it. Where dbus-launch takes longer than the start waits for it (here it hangs), the companion
// goes on without a bus, and nothing autolaunches one behind its back. The start is refused, its
// panel having no tray.
TEST_F(Companion, AnAutolaunchedSessionBusTakesTheQuitSignals) {
  ASSERT_FALSE(x_.display().empty());
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "dbus-launch");
    script << "#!/bin/sh\nexec sleep 600\n";
  }
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "dbus-launch takes longer than the start waits" : "dbus-launch answers");
    const std::vector<std::string> no_bus =
        slow ? with(env_without({"DBUS_SESSION_BUS_ADDRESS=", "PATH="}),
                    "PATH=" + bin.string() + ":/usr/bin:/bin")
             : env_without({"DBUS_SESSION_BUS_ADDRESS="});
    Process refused({CORVANE_APP_EXE}, no_bus, tmp_.path() / "refused.err", /*inherit=*/false);
    ASSERT_FALSE(window_of(refused.pid()).empty()) << slurp(refused.err);
    // The programs of the autolaunch run with the companion's environment.
    const std::vector<pid_t> started = autolaunched();
    EXPECT_EQ(started.empty(), slow);
    for (const pid_t pid : started) {
      SCOPED_TRACE(pid);
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_NE(in_mask(slurp("/proc/" + std::to_string(pid) + "/status"), "SigBlk:", sig), true);
      }
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(eventually([&] {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      }));
    }
    for (const pid_t pid : started) ::kill(pid, SIGKILL);  // whatever a failure left
    ::kill(refused.pid(), SIGTERM);
    EXPECT_EQ(refused.wait(kExitLimit), 1) << slurp(refused.err);
  }
}

// At a login whose desktop gives no session bus, the start at login starts the bus for the
// display and looks for the desktop's tray there: a panel that comes up on that bus after the
// start is seen, and the tray icon registers with it.
TEST_F(Companion, AStartAtLoginWithoutASessionBusSeesAPanelThatComesOnTheBusItStarted) {
  ASSERT_FALSE(x_.display().empty());
  Process login(
      {CORVANE_APP_EXE, "--autostart"},
      with(env_without({"DBUS_SESSION_BUS_ADDRESS="}), "CORVANE_TEST_TRAY_HOST_WAIT_MS=600000"),
      tmp_.path() / "login.err", /*inherit=*/false);
  // dbus-launch keeps the address of the bus it starts for a display in the home too, in shell
  // syntax: DBUS_SESSION_BUS_ADDRESS='unix:...'
  const fs::path kept = home_ / ".dbus" / "session-bus";
  std::string address;
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code error;
        for (const auto& file : fs::directory_iterator(kept, error)) {
          const std::string content = slurp(file.path());
          test::Scan text(content);
          if (!text.skip_past("DBUS_SESSION_BUS_ADDRESS=")) continue;
          text.take("'");
          if (const auto value = text.until("\n")) address = std::string(*value);
          if (address.ends_with('\'')) address.pop_back();
        }
        return !address.empty();
      },
      kExitLimit))
      << slurp(login.err);
  {
    test::DesktopBus panel({.tray_after = 1s, .on_bus = address});
    ASSERT_TRUE(panel.ready()) << panel.error();
    EXPECT_TRUE(panel.wait_for_item()) << slurp(login.err);
    ::kill(login.pid(), SIGTERM);
    EXPECT_EQ(login.wait(kExitLimit), 0) << slurp(login.err);
    EXPECT_EQ(own_lines(login.err), "");
  }
  for (const pid_t pid : autolaunched()) ::kill(pid, SIGTERM);
}

// The session bus for a desktop that gives none is started by the start that runs the toolkit's
// D-Bus, the one that owns the instance: a start that hands its launch over starts none. The
// owner's wait for it ends at a quit: a SIGTERM while dbus-launch hangs ends the start, and the
// launcher with it.
TEST_F(Companion, OnlyTheStartThatRunsStartsTheSessionBusAndAQuitEndsItsWait) {
  ASSERT_FALSE(x_.display().empty());
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path started = tmp_.path() / "dbus-launch.pid";
  {
    std::ofstream script(bin / "dbus-launch");
    script << "#!/bin/sh\necho $$ > '" << started.string() << ".new'\nmv '" << started.string()
           << ".new' '" << started.string() << "'\nexec sleep 600\n";
  }
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  const std::vector<std::string> no_bus = with(env_without({"DBUS_SESSION_BUS_ADDRESS=", "PATH="}),
                                               "PATH=" + bin.string() + ":/usr/bin:/bin");
  {
    test::DesktopBus bus({});
    ASSERT_TRUE(bus.ready()) << bus.error();
    Process running = launch({"--autostart"}, "running.err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(running.err);
    Process handed({CORVANE_APP_EXE}, no_bus, tmp_.path() / "handed.err", /*inherit=*/false);
    EXPECT_EQ(handed.wait(kExitLimit), 0) << slurp(handed.err);
    EXPECT_FALSE(fs::exists(started));
    ::kill(running.pid(), SIGTERM);
    EXPECT_EQ(running.wait(kExitLimit), 0) << slurp(running.err);
  }
  // A launcher that hangs would be waited for an hour, but for the quit.
  Process owner({CORVANE_APP_EXE}, with(no_bus, "CORVANE_TEST_AUTOLAUNCH_LIMIT_MS=3600000"),
                tmp_.path() / "owner.err", /*inherit=*/false);
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, kExitLimit)) << slurp(owner.err);
  const std::string launcher = "/proc/" + std::to_string(std::stoi(slurp(started)));
  ::kill(owner.pid(), SIGTERM);
  EXPECT_EQ(owner.wait(kExitLimit), 0) << slurp(owner.err);
  EXPECT_EQ(own_lines(owner.err), "");
  EXPECT_FALSE(fs::exists(launcher));
  ::kill(std::stoi(slurp(started)), SIGKILL);  // whatever a failure left
}

// On a busy machine dbus-launch takes seconds to give the bus it finds for the display, at login
// above all: the start waits for it as it would for the desktop's tray, and its tray registers
// on that bus, at login and from the menu alike. A launcher may leave a helper that keeps its
// output open long after it has given the address: the start goes on with the address, however
// long it would wait for the launcher.
TEST_F(Companion, ASessionBusGivenLateIsWaitedForAndTheTrayRegistersOnIt) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  // dbus-launch's binary syntax begins with the address and its NUL.
  const std::string answer = "printf '%s\\0' '" + bus.address() + "'\n";
  const fs::path helper = tmp_.path() / "helper.pid";
  const struct {
    const char* name;
    std::string script;
    // How long the start would wait for the launcher; its own limit where empty.
    std::string limit;
  } launchers[] = {
      {"given late", "sleep 3\n" + answer, ""},
      // The helper is known before the answer: the start may end the launcher once it has it.
      {"its helper keeping the output open",
       "sleep 600 &\necho $! > '" + helper.string() + ".new'\nmv '" + helper.string() + ".new' '" +
           helper.string() + "'\n" + answer,
       "CORVANE_TEST_AUTOLAUNCH_LIMIT_MS=3600000"},
  };
  for (const auto& launcher : launchers) {
    std::vector<std::string> env = without_bus(launcher.script);
    if (!launcher.limit.empty()) env = with(env, launcher.limit);
    for (const bool at_login : {true, false}) {
      SCOPED_TRACE(std::string(launcher.name) + (at_login ? ", at login" : ", from the menu"));
      std::vector<std::string> argv{CORVANE_APP_EXE};
      if (at_login) argv.emplace_back("--autostart");
      Process p(argv, env, tmp_.path() / "late.err", /*inherit=*/false);
      EXPECT_TRUE(bus.wait_for_item()) << slurp(p.err);
      ::kill(p.pid(), SIGTERM);
      EXPECT_EQ(p.wait(test::time_left()), 0) << slurp(p.err);
      EXPECT_EQ(own_lines(p.err), "");
      if (fs::exists(helper)) ::kill(std::stoi(slurp(helper)), SIGKILL);
      fs::remove(helper);
    }
  }
}

// A start from the menu that a stopped companion refuses shows its refusal window: the session
// bus, where the desktop gives none, is started before it by the start itself, not by the
// toolkit's D-Bus with the quit signals blocked. Its programs outlive the start, and end at the
// logout's signals.
TEST_F(Companion, ARefusalWindowWithoutASessionBusLeavesNoBusThatIgnoresTheQuitSignals) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process owner = launch({"--autostart"}, "owner.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(owner.err);
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  Process menu({CORVANE_APP_EXE}, env_without({"DBUS_SESSION_BUS_ADDRESS="}),
               tmp_.path() / "menu.err", /*inherit=*/false);
  const std::string window = window_within_time(menu);
  ASSERT_FALSE(window.empty()) << slurp(menu.err);
  EXPECT_FALSE(autolaunched().empty());
  EXPECT_EQ(close_refusal(menu, window), 1) << slurp(menu.err);
  const std::vector<pid_t> started = autolaunched();
  for (const pid_t pid : started) {
    // dbus-launch's own passing processes may hold a signal back for a moment as they fork and
    // go: what counts is a process that stays, holding one back.
    const fs::path status = "/proc/" + std::to_string(pid) + "/status";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      EXPECT_TRUE(eventually([&] { return in_mask(slurp(status), "SigBlk:", sig) != true; }))
          << slurp("/proc/" + std::to_string(pid) + "/cmdline") << " blocks " << ::strsignal(sig);
    }
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGHUP);
  }
  for (const pid_t pid : started) {
    EXPECT_TRUE(eventually(
        [&] {
          const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
          return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        test::time_left()));
    ::kill(pid, SIGKILL);  // whatever a failure left
  }
  ASSERT_EQ(::kill(owner.pid(), SIGCONT), 0);
  ::kill(owner.pid(), SIGTERM);
  EXPECT_EQ(owner.wait(test::time_left()), 0) << slurp(owner.err);
}

// Where no session bus can be had (dbus-launch fails), the desktop's tray, reached through one,
// cannot be either: the refusal says that no session bus was found, on standard error as in its
// window from the menu (where it stands in place of what GNOME's users could do).
TEST_F(Companion, ATrayRefusalWithoutASessionBusSaysNoneWasFound) {
  ASSERT_FALSE(x_.display().empty());
  const std::string sentence =
      "Corvane Molvend could not create its tray icon; refusing to run invisibly.";
  const std::string note = "No session bus was found: the desktop's tray is reached through one.";
  const auto no_bus = with(without_bus("exit 1\n"), kShortTrayWait);
  for (const bool at_login : {true, false}) {
    SCOPED_TRACE(at_login ? "at login" : "from the menu");
    std::vector<std::string> argv{CORVANE_APP_EXE};
    if (at_login) argv.emplace_back("--autostart");
    Process p(argv, no_bus, tmp_.path() / "refused.err", /*inherit=*/false);
    if (at_login) {
      EXPECT_EQ(p.wait(test::time_left()), 1) << slurp(p.err);
    } else {
      const std::string window = window_within_time(p);
      ASSERT_FALSE(window.empty()) << slurp(p.err);
      EXPECT_EQ(copied_from(window, sentence), sentence);
      EXPECT_EQ(close_refusal(p, window), 1) << slurp(p.err);
    }
    EXPECT_EQ(own_lines(p.err), sentence + "\n" + note + "\n");
  }
}

TEST_F(Companion, AStartWhileTheTraysQuitEndsTheCompanionRunsOnceItHasEnded) {
  start_while_ending(
      [](test::DesktopBus& bus, const auto& item, pid_t) { quit_from_tray(bus, item); });
}

TEST_F(Companion, AStartWhileASignalEndsTheCompanionRunsOnceItHasEnded) {
  start_while_ending([](test::DesktopBus&, const auto&, pid_t pid) { ::kill(pid, SIGTERM); });
}

// The toolkit answers the panel's click on the tray's Quit and acts on it a turn later on the UI
// thread: a launch offered once the click was answered is never taken, however long that turn
// takes, and its start waits for the ending and runs with its window. The test holds the UI
// thread as it takes the choice, before it acts on it.
TEST_F(Companion, ALaunchOfferedOnceTheTraysQuitWasAnsweredIsNeverTaken) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path hold = tmp_.path() / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const fs::path socket = instance::socket_directory(data_dir()) / "s";
  Process running({CORVANE_APP_EXE}, with(env(), "CORVANE_TEST_CHOICE_HOLD=" + hold.string()),
                  tmp_.path() / "held.err");
  auto item = bus.wait_for_item();
  ASSERT_TRUE(item) << slurp(running.err);
  quit_from_tray(bus, *item);
  // The UI thread is held from the moment it opens the FIFO, until the test closes it.
  int release = -1;
  ASSERT_TRUE(eventually(
      [&] {
        release = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return release >= 0;
      },
      kExitLimit))
      << slurp(running.err);
  EXPECT_EQ(test::offer_open(socket), test::answers(false));
  // A start from the menu meanwhile, given time to offer its launch: one taken ends it.
  Process next({CORVANE_APP_EXE}, env(), tmp_.path() / "next.err");
  const std::optional<int> handed = next.wait(3s);
  ::close(release);
  EXPECT_EQ(running.wait(kExitLimit), 0) << slurp(running.err);
  EXPECT_EQ(own_lines(running.err), "");
  ASSERT_EQ(handed, std::nullopt) << "the start exited with status " << handed.value_or(-1)
                                  << " while the companion it met was ending, writing \""
                                  << slurp(next.err) << "\"";
  EXPECT_FALSE(window_of(next.pid()).empty()) << state_of(bus, next);
  ASSERT_TRUE(bus.wait_for_item()) << state_of(bus, next);
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.wait(kExitLimit), 0) << slurp(next.err);
  EXPECT_EQ(own_lines(next.err), "");
}

// A start that fails once it holds the local history (here its login item has no place: the
// home is unknown) takes no launch on the way: one it took would go with it. The launch is
// refused, and its start waits for this one to end and then starts in its place. The test holds
// the start before its services start.
TEST_F(Companion, AStartThatFailsAfterItHoldsTheHistoryTakesNoLaunch) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path hold = tmp_.path() / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const fs::path socket = instance::socket_directory(data_dir()) / "s";
  std::vector<std::string> vars = env();
  std::erase_if(vars, [](const std::string& v) {
    return v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=");
  });
  vars.insert(vars.end(),
              {"HOME=", "XDG_CONFIG_HOME=", "CORVANE_TEST_SERVICES_HOLD=" + hold.string()});
  Process failing({CORVANE_APP_EXE}, vars, tmp_.path() / "failing.err");
  int release = -1;
  ASSERT_TRUE(eventually(
      [&] {
        release = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return release >= 0;
      },
      kExitLimit))
      << slurp(failing.err);
  EXPECT_EQ(test::offer_open(socket), test::answers(false));
  ::close(release);
  EXPECT_EQ(failing.wait(kExitLimit), 1);
  const std::string said = slurp(failing.err);
  EXPECT_TRUE(said.starts_with("Corvane Molvend: ")) << said;
  EXPECT_EQ(socket_dirs(), 0u);
}

// A quit asked on another thread than the UI's (a signal's task, the tray's D-Bus call) refuses
// launches from that moment, however long the UI thread takes to act on it: the start that
// came meanwhile waits for the ending and runs with its window. The test holds the UI thread
// before it handles the quit.
TEST_F(Companion, ALaunchAfterTheQuitWasAskedIsRefusedWhileTheUiThreadHasNotActed) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path hold = tmp_.path() / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const fs::path socket = instance::socket_directory(data_dir()) / "s";
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "the tray's Quit");
    Process running({CORVANE_APP_EXE}, with(env(), "CORVANE_TEST_QUIT_HOLD=" + hold.string()),
                    tmp_.path() / "held.err");
    auto item = bus.wait_for_item();
    ASSERT_TRUE(item) << slurp(running.err);
    EXPECT_EQ(test::offer_open(socket), test::answers(true));
    if (by_signal) {
      ::kill(running.pid(), SIGTERM);
    } else {
      quit_from_tray(bus, *item);
    }
    // The UI thread is held from the moment it opens the FIFO, until the test closes it.
    int release = -1;
    ASSERT_TRUE(eventually(
        [&] {
          release = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return release >= 0;
        },
        kExitLimit))
        << slurp(running.err);
    EXPECT_EQ(test::offer_open(socket), test::answers(false));
    Process next({CORVANE_APP_EXE}, env(), tmp_.path() / "next.err");
    ::close(release);
    EXPECT_EQ(running.wait(kExitLimit), 0) << slurp(running.err);
    EXPECT_EQ(own_lines(running.err), "");
    EXPECT_FALSE(window_of(next.pid()).empty()) << slurp(next.err);
    ASSERT_TRUE(bus.wait_for_item()) << slurp(next.err);
    ::kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.wait(kExitLimit), 0) << slurp(next.err);
    EXPECT_EQ(own_lines(next.err), "");
  }
}

// Two starts meet a companion that has stalled and then quits: the one that takes the instance
// runs, and the other hands its launch to it instead of failing.
TEST_F(Companion, TwoStartsBehindAStalledCompanionThatQuitsBothEndInTheOneThatRuns) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process stalled = launch({}, "stalled.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(stalled.err);
  ASSERT_EQ(::kill(stalled.pid(), SIGSTOP), 0);
  Process first = launch({}, "first.err");
  Process second = launch({}, "second.err");
  // Both wait past the hand-over's budget, unanswered, before the stalled one goes on and quits.
  std::this_thread::sleep_for(instance::kHandOverBudget + 1s);
  ::kill(stalled.pid(), SIGTERM);
  ::kill(stalled.pid(), SIGCONT);
  EXPECT_EQ(stalled.wait(kExitLimit), 0) << slurp(stalled.err);
  // One runs; the other is handed over (its window is the running one's).
  std::optional<int> first_end, second_end;
  ASSERT_TRUE(eventually(
      [&] {
        first_end = first.wait(0ms);
        second_end = first_end ? std::nullopt : second.wait(0ms);
        return first_end || second_end;
      },
      kExitLimit));
  Process& runs = first_end ? second : first;
  EXPECT_EQ(first_end ? first_end : second_end, 0) << slurp(first.err) << slurp(second.err);
  EXPECT_EQ(own_lines(first.err) + own_lines(second.err), "");
  EXPECT_FALSE(window_of(runs.pid()).empty()) << slurp(runs.err);
  ASSERT_TRUE(bus.wait_for_item());
  ::kill(runs.pid(), SIGTERM);
  EXPECT_EQ(runs.wait(kExitLimit), 0) << slurp(runs.err);
}

// A start that waits for the instance of a companion that is ending ends at once on SIGTERM
// (the session ends, the unit stops), leaving nothing.
TEST_F(Companion, ASignalEndsAStartWaitingForTheInstanceAtOnce) {
  const common::files::UniqueFd held = hold_lock("instance.lock");
  ASSERT_TRUE(held);
  Process p = launch({}, "waiting.err");
  ASSERT_TRUE(eventually([&] { return quits_on_signals(p.pid()); }, kExitLimit));
  ::kill(p.pid(), SIGTERM);
  // Its wait would end at the start's limit, and refuse: it ends before, with nothing to say.
  EXPECT_EQ(p.wait(kExitLimit), 0) << slurp(p.err);
  EXPECT_EQ(own_lines(p.err), "");
  EXPECT_EQ(socket_dirs(), 0u);
  EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
}

// A start that owns the instance but still waits for the local history takes no launch: one it
// then gave up would be lost. The launch waits and is handed over once the history is held.
TEST_F(Companion, AStartWaitingForTheLocalHistoryTakesALaunchOnlyOnceItHoldsIt) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const common::files::UniqueFd held = hold_lock("sessions.lock");
  ASSERT_TRUE(held);
  Process first = launch({}, "first.err");
  ASSERT_TRUE(eventually([&] { return socket_dirs() == 1; }, kExitLimit)) << slurp(first.err);
  Process second = launch({std::string(kCallbackPrefix) + "token-1"}, "second.err");
  // Handed over at once before: the launch would have been lost with a start that gave up.
  EXPECT_EQ(second.wait(3s), std::nullopt) << slurp(second.err);
  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  EXPECT_EQ(second.wait(kExitLimit), 0) << slurp(second.err);
  EXPECT_EQ(own_lines(second.err), "");
  EXPECT_FALSE(window_of(first.pid()).empty()) << slurp(first.err);
  ASSERT_TRUE(bus.wait_for_item());
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(kExitLimit), 0) << slurp(first.err);
}

// The start's waits for a companion that is ending share one deadline: with its instance let go
// late and its local history kept, the start refuses once the wait for both is up, not after a
// second full wait for the history.
TEST_F(Companion, AStartWaitsForTheInstanceAndTheLocalHistoryOnOneDeadline) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  common::files::UniqueFd instance_held = hold_lock("instance.lock");
  const common::files::UniqueFd history_held = hold_lock("sessions.lock");
  ASSERT_TRUE(instance_held);
  ASSERT_TRUE(history_held);
  Process p = launch({}, "refused.err");
  std::this_thread::sleep_for(instance::kEndingWait * 4 / 5);
  instance_held.reset();
  const auto let_go = std::chrono::steady_clock::now();
  const std::string refusal =
      "Corvane Molvend: Local history is already in use or cannot be locked. Close the other "
      "companion instance before starting.\n";
  ASSERT_TRUE(
      eventually([&] { return slurp(p.err).find(refusal) != std::string::npos; }, kExitLimit))
      << slurp(p.err);
  // Two waits one after the other took a whole history wait from here.
  EXPECT_LT(std::chrono::steady_clock::now() - let_go, instance::kEndingWait);
  ::kill(p.pid(), SIGTERM);
  EXPECT_TRUE(p.wait(kExitLimit));
}

// The local history of a companion that has ended goes as its process exits, a moment after the
// instance at the most: a start waits for the history as long as an ending may take, recording
// no session meanwhile, and refuses one that something else keeps. A start from the desktop's
// menu says so in a window of its own, where the person looks, which another start brings to the
// front; a start at login says so on standard error alone.
TEST_F(Companion, AStartWaitsForTheLocalHistoryAsItIsLetGoAndRefusesOneKept) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const common::files::UniqueFd held = hold_lock("sessions.lock");
  ASSERT_TRUE(held);
  {
    SCOPED_TRACE("let go while the start waits");
    Process p = launch({}, "let-go.err");
    // It waits for the history once it quits on signals: let go of it well into the wait.
    ASSERT_TRUE(eventually([&] { return quits_on_signals(p.pid()); })) << slurp(p.err);
    std::this_thread::sleep_for(instance::kEndingWait / 2);
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
    EXPECT_FALSE(window_of(p.pid()).empty()) << slurp(p.err);
    EXPECT_TRUE(fs::exists(data_dir() / crash::kMarkerName));
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(kExitLimit), 0) << slurp(p.err);
    EXPECT_EQ(own_lines(p.err), "");
  }
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const std::string line = "Corvane Molvend: " + std::string(kHistoryKept) + "\n";
  {
    SCOPED_TRACE("kept, at login");
    const auto started = std::chrono::steady_clock::now();
    Process p = launch({"--autostart"}, "kept-login.err");
    const auto [status, shown] = end_without_window(p);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(shown);
    EXPECT_GE(std::chrono::steady_clock::now() - started, instance::kEndingWait);
    EXPECT_EQ(own_lines(p.err), line);
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
  }
  SCOPED_TRACE("kept, from the menu");
  const auto started = std::chrono::steady_clock::now();
  Process p = launch({}, "kept.err");
  const std::string window = window_of(p.pid());
  ASSERT_FALSE(window.empty()) << slurp(p.err);
  EXPECT_GE(std::chrono::steady_clock::now() - started, instance::kEndingWait);
  EXPECT_EQ(own_lines(p.err), line);
  EXPECT_EQ(copied_from(window, kHistoryKept), kHistoryKept);
  EXPECT_FALSE(p.wait(0ms));  // it waits for the person
  // Minimised and so easily lost, it comes back with the next start.
  run_output({"xdotool", "windowminimize", window});
  ASSERT_TRUE(eventually([&] { return !viewable(window) && !active(window); }));
  Process again = launch({}, "again.err");
  EXPECT_EQ(again.wait(kExitLimit), 0) << slurp(again.err);
  EXPECT_TRUE(eventually([&] { return viewable(window) && active(window); }))
      << run_output({"xwininfo", "-id", window});
  EXPECT_EQ(close_refusal(p, window), 1) << slurp(p.err);
  EXPECT_EQ(own_lines(p.err), line);
  EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
  EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
  EXPECT_EQ(socket_dirs(), 0u);
}

// A start waiting for a local history held elsewhere that is ended meanwhile (the login ending,
// Ctrl+C, a closed terminal, a kill) ends at once, as a quit where it can, and leaves nothing
// behind: no session of its own for the next start to report as a crash. The history is held
// throughout, so a start that waited out its wait would refuse instead, with exit status 1.
TEST_F(Companion, AStartEndedWhileItWaitsForTheLocalHistoryEndsAtOnceAndLeavesNothing) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  common::files::UniqueFd held = hold_lock("sessions.lock");
  ASSERT_TRUE(held);
  for (const auto& [sig, status] : {std::pair{SIGTERM, 0}, std::pair{SIGINT, 0},
                                    std::pair{SIGHUP, 0}, std::pair{SIGKILL, 128 + SIGKILL}}) {
    SCOPED_TRACE(::strsignal(sig));
    Process p = launch({}, "ended.err");
    ASSERT_TRUE(eventually([&] { return quits_on_signals(p.pid()); })) << slurp(p.err);
    std::this_thread::sleep_for(1s);  // into the wait
    ::kill(p.pid(), sig);
    EXPECT_EQ(p.wait(kExitLimit), status) << slurp(p.err);
    EXPECT_EQ(own_lines(p.err), "");
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite"));
    if (sig != SIGKILL) {
      EXPECT_EQ(socket_dirs(), 0u);
    }
  }
  held.reset();
  // The next start finds no run to report.
  Process runs = launch({"--autostart"}, "runs.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(runs.err);
  EXPECT_TRUE(fs::exists(data_dir() / crash::kMarkerName));
  EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName)) << slurp(runs.err);
  ::kill(runs.pid(), SIGTERM);
  EXPECT_EQ(runs.wait(kExitLimit), 0) << slurp(runs.err);
}

// A start that meets a companion that does not answer (stopped, or stalled past the hand-over's
// budget) refuses once it has waited for it: from the desktop's menu in a window of its own as
// well as on standard error, the window closed by a signal as by the person; at login, or with
// no display to show a window on, on standard error alone.
TEST_F(Companion, AStartThatMeetsACompanionThatDoesNotAnswerSaysSoInAWindow) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process owner = launch({"--autostart"}, "owner.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(owner.err);
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  std::vector<std::string> no_display;
  for (const auto& v : test::environment_with(env())) {
    if (!v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY=") &&
        !v.starts_with("QT_QPA_PLATFORM=")) {
      no_display.push_back(v);
    }
  }
  // The three meet it at once, and wait for it side by side.
  Process menu = launch({}, "menu.err");
  Process login = launch({"--autostart"}, "login.err");
  Process headless({CORVANE_APP_EXE}, no_display, tmp_.path() / "headless.err", /*inherit=*/false);
  // It never answered them in their whole wait, which each says in the same words.
  const std::string lines[] = {"Corvane Molvend: " + std::string(instance::kNoOwnerAnswer) + "\n"};
  const auto refused = [&](const std::string& err) {
    return std::find(std::begin(lines), std::end(lines), err) != std::end(lines);
  };

  const std::string window = window_of(menu.pid());
  ASSERT_FALSE(window.empty()) << slurp(menu.err);
  const std::string line = slurp(menu.err);
  EXPECT_TRUE(refused(line)) << line;
  const std::string sentence = line.substr(0, line.size() - 1).substr(line.find(": ") + 2);
  EXPECT_EQ(copied_from(window, sentence), sentence);
  EXPECT_FALSE(menu.wait(0ms));  // it waits for the person
  for (Process* p : {&login, &headless}) {
    const auto [status, shown] = end_without_window(*p);
    EXPECT_EQ(status, 1) << slurp(p->err);
    EXPECT_FALSE(shown);
    EXPECT_TRUE(refused(slurp(p->err))) << slurp(p->err);
  }
  ::kill(menu.pid(), SIGTERM);
  EXPECT_EQ(menu.wait(kExitLimit), 1) << slurp(menu.err);
  EXPECT_EQ(own_lines(menu.err), line);

  ASSERT_EQ(::kill(owner.pid(), SIGCONT), 0);
  ::kill(owner.pid(), SIGTERM);
  EXPECT_EQ(owner.wait(kExitLimit), 0) << slurp(owner.err);
  EXPECT_EQ(own_lines(owner.err), "");
}

// A start refused while another's refusal window is open brings that window to the front and
// opens none of its own: two starts at a companion that does not answer, or two starts of one
// double click while the local history is held elsewhere, leave one window, in the words of the
// cause; the other start, its launch gone with the window's, says nothing of its own.
TEST_F(Companion, ARefusalIsShownInOneWindow) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  // Waits for one of two starts to show a window and the other to end.
  struct Windows {
    Process* shown = nullptr;  // the start with the window
    bool both = false;         // the other showed one too
    std::optional<int> other;  // the other's exit status
  };
  const auto one_window = [&](Process& a, Process& b) {
    Windows seen;
    const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
    while (std::chrono::steady_clock::now() < deadline && !seen.other) {
      const bool a_shows = !window_of(a.pid(), /*once=*/true).empty(),
                 b_shows = !window_of(b.pid(), /*once=*/true).empty();
      seen.both = seen.both || (a_shows && b_shows);
      if (!seen.shown) seen.shown = a_shows ? &a : b_shows ? &b : nullptr;
      if (seen.shown) seen.other = (seen.shown == &a ? b : a).wait(0ms);
    }
    return seen;
  };
  {
    SCOPED_TRACE("a companion that does not answer");
    Process owner = launch({"--autostart"}, "owner.err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(owner.err);
    ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
    const std::string line = "Corvane Molvend: " + std::string(instance::kNoOwnerAnswer) + "\n";
    Process first = launch({}, "first.err");
    // The second starts once the first's refusal has taken the window's place (it says so as it
    // does), however long the first took to get there.
    ASSERT_TRUE(eventually([&] { return slurp(first.err).ends_with(line); }, kExitLimit))
        << slurp(first.err);
    Process second = launch({}, "second.err");
    const Windows seen = one_window(first, second);
    ASSERT_EQ(seen.shown, &first) << slurp(first.err) << slurp(second.err);
    EXPECT_FALSE(seen.both);
    // Its launch goes with the first's, which that start hands over once the companion goes on.
    EXPECT_EQ(seen.other, 0);
    EXPECT_EQ(own_lines(first.err), line);
    EXPECT_EQ(own_lines(second.err), "");
    // The window came to the front for the second start.
    const std::string window = window_of(first.pid());
    EXPECT_TRUE(eventually([&] { return active(window); }));
    EXPECT_EQ(close_refusal(first, window), 1);
    ASSERT_EQ(::kill(owner.pid(), SIGCONT), 0);
    ::kill(owner.pid(), SIGTERM);
    EXPECT_EQ(owner.wait(kExitLimit), 0) << slurp(owner.err);
  }
  SCOPED_TRACE("a double click while the local history is held");
  common::files::UniqueFd held = hold_lock("sessions.lock");
  ASSERT_TRUE(held);
  Process first = launch({}, "click-1.err");
  Process second = launch({}, "click-2.err");
  const Windows seen = one_window(first, second);
  ASSERT_NE(seen.shown, nullptr) << slurp(first.err) << slurp(second.err);
  EXPECT_FALSE(seen.both);
  Process* const shown = seen.shown;
  Process& other = shown == &first ? second : first;
  // Handed to the start that shows the window, the other says nothing of its own.
  EXPECT_EQ(seen.other, 0) << slurp(other.err);
  EXPECT_EQ(own_lines(other.err), "");
  EXPECT_EQ(own_lines(shown->err), "Corvane Molvend: " + std::string(kHistoryKept) + "\n");
  const std::string window = window_of(shown->pid());
  EXPECT_EQ(copied_from(window, kHistoryKept), kHistoryKept);
  EXPECT_EQ(close_refusal(*shown, window), 1);
  held.reset();
}

// A listener at `addr` that takes no connection, its queue full: a client's connect there
// waits, unless it is non-blocking. None when it cannot be made.
std::optional<std::pair<common::files::UniqueFd, common::files::UniqueFd>> full_listener(
    const sockaddr_un& addr, socklen_t length) {
  common::files::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  common::files::UniqueFd queued(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (!listener || !queued || ::bind(listener.get(), sa, length) != 0 ||
      ::listen(listener.get(), 0) != 0 || ::connect(queued.get(), sa, length) != 0) {
    return std::nullopt;
  }
  return std::pair{std::move(listener), std::move(queued)};
}

// A listener that never takes a connection, its queue full, where a refusal window's place is:
// in the instance's private folder, and under the name of the abstract namespace that any local
// user can compute and bind. A start refused for want of a tray, and one refused for a local
// history held elsewhere, still show their window, and end on one signal.
TEST_F(Companion, AListenerThatTakesNoConnectionAtTheRefusalPlaceStopsNoWindow) {
  ASSERT_FALSE(x_.display().empty());
  const fs::path folder = instance::socket_directory(data_dir());
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const sockaddr_un in_folder = test::unix_address(folder / "refusal");
  sockaddr_un abstract{.sun_family = AF_UNIX, .sun_path = {}};
  char name[64];
  const int named_length =
      std::snprintf(name, sizeof name, "corvane-refusal-%u-%016llx", ::geteuid(),
                    static_cast<unsigned long long>(instance::directory_hash(data_dir().native())));
  ASSERT_GT(named_length, 0);
  std::memcpy(abstract.sun_path + 1, name, static_cast<std::size_t>(named_length));
  auto held = full_listener(in_folder, sizeof in_folder);
  auto named = full_listener(
      abstract, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + named_length));
  ASSERT_TRUE(held);
  ASSERT_TRUE(named);
  struct Case {
    const char* cause;
    bool tray;
    const char* history;  // a lock file held elsewhere
    std::string line;
  };
  const Case cases[] = {
      {"no tray", false, nullptr, "Corvane Molvend" + std::string(tray::kRefusal) + "\n"},
      {"history held", true, "sessions.lock",
       "Corvane Molvend: " + std::string(kHistoryKept) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    test::DesktopBus bus({.tray = c.tray});
    ASSERT_TRUE(bus.ready()) << bus.error();
    const common::files::UniqueFd history =
        c.history ? hold_lock(c.history) : common::files::UniqueFd();
    Process p = launch({}, "refused.err");
    EXPECT_FALSE(window_of(p.pid()).empty()) << slurp(p.err);
    ::kill(p.pid(), SIGTERM);
    const std::optional<int> status = p.wait(kExitLimit);
    EXPECT_EQ(status, 1) << slurp(p.err);
    EXPECT_EQ(own_lines(p.err), c.line);
    if (!status) {
      ::kill(p.pid(), SIGKILL);
      p.wait(kExitLimit);
    }
  }
}

// The window of a start that a stopped companion did not answer comes to the front at once for
// a start meanwhile, which then ends as one handed over: the window's start hands its own launch
// over once the companion goes on, and the companion shows its window, as for a sign-in callback
// too (delivered while no sign-in is pending, it still brings the window). The refused start
// then ends as one handed over, its window gone, and says so under its refusal.
TEST_F(Companion, ARefusalWindowForACompanionThatDidNotAnswerHandsItsLaunchOverOnceItGoesOn) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const std::string line = "Corvane Molvend: " + std::string(instance::kNoOwnerAnswer) + "\n";
  for (const std::string& link : {std::string(), std::string(kCallbackPrefix) + "token-1"}) {
    SCOPED_TRACE(link.empty() ? "opened from the menu" : "a sign-in callback");
    Process owner = launch({"--autostart"}, "owner.err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(owner.err);
    ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
    Process refused =
        launch(link.empty() ? std::vector<std::string>{} : std::vector{link}, "refused.err");
    const std::string window = window_of(refused.pid());
    ASSERT_FALSE(window.empty()) << slurp(refused.err);
    EXPECT_EQ(own_lines(refused.err), line);
    run_output({"xdotool", "windowminimize", window});
    ASSERT_TRUE(eventually([&] { return !viewable(window) && !active(window); }));
    // Forward at once, and the start ends, while the companion is still stopped.
    Process again = launch({}, "again.err");
    EXPECT_EQ(again.wait(kExitLimit), 0) << slurp(again.err);
    EXPECT_EQ(own_lines(again.err), "");
    EXPECT_TRUE(eventually([&] { return viewable(window) && active(window); }));
    EXPECT_TRUE(window_of(owner.pid(), /*once=*/true).empty());
    EXPECT_FALSE(refused.wait(0ms));
    ASSERT_EQ(::kill(owner.pid(), SIGCONT), 0);
    EXPECT_FALSE(window_of(owner.pid()).empty()) << slurp(owner.err);
    EXPECT_EQ(refused.wait(kExitLimit), 0) << slurp(refused.err);
    EXPECT_EQ(own_lines(refused.err),
              line + "Corvane Molvend: " + std::string(instance::kTakenLate) + "\n");
    EXPECT_TRUE(run_output({"xwininfo", "-id", window}).empty());
    ::kill(owner.pid(), SIGTERM);
    EXPECT_EQ(owner.wait(kExitLimit), 0) << slurp(owner.err);
    EXPECT_EQ(own_lines(owner.err), "");
  }
}

// A start with a sign-in callback made while another start's refusal window is open (the
// companion stopped) brings that window forward and hands its callback over beside that
// window's launch, however long the companion stays stopped: past its own wait, it shows no
// window and still waits, and once the companion goes on, it takes both launches and both starts
// end as handed over.
TEST_F(Companion, ASignInCallbackAtAnOpenRefusalWindowIsHandedOverOnceTheCompanionGoesOn) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const std::string line = "Corvane Molvend: " + std::string(instance::kNoOwnerAnswer) + "\n";
  Process owner = launch({"--autostart"}, "owner.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(owner.err);
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  Process refused = launch({}, "refused.err");
  const std::string window = window_of(refused.pid());
  ASSERT_FALSE(window.empty()) << slurp(refused.err);
  run_output({"xdotool", "windowminimize", window});
  ASSERT_TRUE(eventually([&] { return !viewable(window) && !active(window); }));
  Process callback = launch({std::string(kCallbackPrefix) + "token-1"}, "callback.err");
  EXPECT_TRUE(eventually([&] { return viewable(window) && active(window); }));
  // Past the whole of its own wait, the companion still stopped.
  std::this_thread::sleep_for(instance::kStartWait + 3s);
  EXPECT_FALSE(callback.wait(0ms)) << slurp(callback.err);
  EXPECT_TRUE(window_of(callback.pid(), /*once=*/true).empty());
  EXPECT_FALSE(refused.wait(0ms));
  ASSERT_EQ(::kill(owner.pid(), SIGCONT), 0);
  EXPECT_EQ(callback.wait(kExitLimit), 0) << slurp(callback.err);
  EXPECT_EQ(own_lines(callback.err), "");
  EXPECT_EQ(refused.wait(kExitLimit), 0) << slurp(refused.err);
  EXPECT_EQ(own_lines(refused.err),
            line + "Corvane Molvend: " + std::string(instance::kTakenLate) + "\n");
  EXPECT_FALSE(window_of(owner.pid()).empty()) << slurp(owner.err);
  ::kill(owner.pid(), SIGTERM);
  EXPECT_EQ(owner.wait(kExitLimit), 0) << slurp(owner.err);
  EXPECT_EQ(own_lines(owner.err), "");
}

// A companion stopped while a start's refusal window is open, then killed instead of continued:
// once the instance is free the refused start takes it, its refusal window goes, and it runs in
// the companion's place, its own launch showing the companion's window, and says so under its
// refusal. A start made as the companion dies meets one companion: it hands its launch to the
// refused start, or runs and takes that start's launch.
TEST_F(Companion, ARefusedStartRunsInPlaceOfACompanionKilledWhileItsWindowIsOpen) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const std::string line = "Corvane Molvend: " + std::string(instance::kNoOwnerAnswer) + "\n";
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "another start as the companion dies" : "alone");
    Process owner = launch({"--autostart"}, "owner.err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(owner.err);
    ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
    Process refused = launch({}, "refused.err");
    const std::string refusal = window_of(refused.pid());
    ASSERT_FALSE(refusal.empty()) << slurp(refused.err);
    ASSERT_EQ(::kill(owner.pid(), SIGKILL), 0);
    EXPECT_TRUE(owner.wait(kExitLimit));
    std::optional<Process> meanwhile;
    if (another) {
      meanwhile.emplace(std::vector<std::string>{CORVANE_APP_EXE}, env(),
                        tmp_.path() / "meanwhile.err");
    }
    EXPECT_TRUE(eventually([&] {
      return run_output({"xwininfo", "-id", refusal}).empty();
    })) << slurp(refused.err);
    Process* running = &refused;
    if (meanwhile) {
      // One of the two runs; the other ends as handed over. A start is asked once whether it
      // ended: one that has is reaped, and has no process left to ask again.
      Process* handed = nullptr;
      std::optional<int> ended;
      const auto one_ended = [&] {
        for (Process* p : {&*meanwhile, &refused}) {
          if ((ended = p->wait(0ms))) {
            handed = p;
            return true;
          }
        }
        return false;
      };
      ASSERT_TRUE(eventually(one_ended)) << slurp(refused.err) << slurp(meanwhile->err);
      EXPECT_EQ(ended, 0) << slurp(refused.err) << slurp(meanwhile->err);
      if (handed == &refused) {
        running = &*meanwhile;
        EXPECT_EQ(own_lines(refused.err),
                  line + "Corvane Molvend: " + std::string(instance::kTakenLate) + "\n");
      }
      EXPECT_EQ(own_lines(meanwhile->err), "");
    }
    EXPECT_TRUE(bus.wait_for_item()) << slurp(running->err);
    const std::string window = window_of(running->pid());
    EXPECT_FALSE(window.empty()) << slurp(running->err);
    // The companion's window, not a refusal's.
    EXPECT_NE(run_output({"xwininfo", "-id", window}).find("Width: 420"), std::string::npos);
    EXPECT_NE(window, refusal);
    if (running == &refused) {
      EXPECT_EQ(own_lines(refused.err),
                line + "Corvane Molvend: " + std::string(instance::kOwnedLate) + "\n");
    }
    ASSERT_FALSE(running->wait(0ms)) << slurp(running->err);
    ::kill(running->pid(), SIGTERM);
    EXPECT_EQ(running->wait(kExitLimit), 0) << slurp(running->err);
  }
}

// A refusal window for a local history held elsewhere, still open once the history was let go,
// takes the next start as the person asking again: the history is tried again and the start
// runs, its window in place of the refusal.
TEST_F(Companion, AStartWhileTheHistoryRefusalIsOpenRunsOnceTheHistoryIsLetGo) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  common::files::UniqueFd held = hold_lock("sessions.lock");
  ASSERT_TRUE(held);
  Process refused = launch({}, "refused.err");
  const std::string window = window_of(refused.pid());
  ASSERT_FALSE(window.empty()) << slurp(refused.err);
  ASSERT_EQ(own_lines(refused.err), "Corvane Molvend: " + std::string(kHistoryKept) + "\n");
  held.reset();
  Process again = launch({}, "again.err");
  EXPECT_EQ(again.wait(kExitLimit), 0) << slurp(again.err);
  EXPECT_EQ(own_lines(again.err), "");
  // The refusal goes; the companion runs, with its tray and its window.
  EXPECT_TRUE(eventually([&] { return run_output({"xwininfo", "-id", window}).empty(); }));
  ASSERT_TRUE(bus.wait_for_item()) << slurp(refused.err);
  EXPECT_FALSE(window_of(refused.pid()).empty()) << slurp(refused.err);
  EXPECT_TRUE(fs::exists(data_dir() / crash::kMarkerName));
  EXPECT_FALSE(refused.wait(0ms));
  ::kill(refused.pid(), SIGTERM);
  EXPECT_EQ(refused.wait(kExitLimit), 0) << slurp(refused.err);
}

// The refusal window's look at the local history runs on the blocking pool, which a window that
// has gone no longer waits for: a look that ends after the person closed the window keeps nothing
// for the start, which has gone on to its ending. Under AddressSanitizer, told to watch the
// stacks of calls that have returned, a look that wrote into the start's returned call is
// reported.
TEST_F(Companion, AHistoryLookThatEndsAfterTheRefusalWindowClosedTakesNothing) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  common::files::UniqueFd held = hold_lock("sessions.lock");
  ASSERT_TRUE(held);
  StepHold look(tmp_.path() / "look-hold");
  StepHold ending(tmp_.path() / "end-hold");
  std::vector<std::string> environment =
      with(with(env(), look.variable("CORVANE_TEST_HISTORY_LOOK_HOLD")),
           ending.variable("CORVANE_TEST_ENDING_HOLD"));
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  environment.push_back(
      "ASAN_OPTIONS=" + std::string(options ? options : "") +
      ":detect_stack_use_after_return=1:exitcode=" + std::to_string(test::kSanitizerStatus));
#endif
  Process refused({CORVANE_APP_EXE}, environment, tmp_.path() / "refused.err");
  const std::string window = window_of(refused.pid());
  ASSERT_FALSE(window.empty()) << slurp(refused.err);
  held.reset();
  // The next start has the history looked at again; the look is held before it takes it.
  Process again = launch({}, "again.err");
  EXPECT_EQ(again.wait(kExitLimit), 0) << slurp(again.err);
  ASSERT_TRUE(look.reached()) << slurp(refused.err);
  // The person closes the window meanwhile, and the start ends.
  EXPECT_TRUE(eventually([&] {
    close_window(x_.display(), static_cast<std::uint32_t>(std::stoul(window)));
    return ending.reached(2s);
  })) << slurp(refused.err);
  look.release();
  ending.release();
  EXPECT_EQ(refused.wait(kExitLimit), 1) << slurp(refused.err);
  EXPECT_EQ(own_lines(refused.err), "Corvane Molvend: " + std::string(kHistoryKept) + "\n");
}

// The keys that close the companion's windows close a refusal window too.
TEST_F(Companion, TheKeysThatCloseAWindowCloseTheRefusalWindow) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus no_tray({.tray = false});
  ASSERT_TRUE(no_tray.ready()) << no_tray.error();
  for (const char* keys : {"Escape", "ctrl+w", "ctrl+q"}) {
    SCOPED_TRACE(keys);
    Process p = launch({}, "refused.err");
    const std::string window = window_of(p.pid());
    ASSERT_FALSE(window.empty()) << slurp(p.err);
    ASSERT_TRUE(eventually([&] {
      return run_output({"xdotool", "getwindowfocus"}) == window + "\n";
    }));
    std::optional<int> status;
    for (int i = 0; i < 10 && !status; ++i) {
      run_output({"xdotool", "key", keys});
      status = p.wait(2s);
    }
    EXPECT_EQ(status, 1) << slurp(p.err);
    if (!status) {
      ::kill(p.pid(), SIGTERM);
      EXPECT_TRUE(p.wait(kExitLimit));
    }
  }
}

// The refusal window and About take the desktop's colour scheme as the companion's window does:
// dark, in the theme's dark background, with the focused control ringed in the theme's focus
// colour, and About's icon, light on dark, to be seen; light, with the light theme's ring.
TEST_F(Companion, TheRefusalWindowAndAboutFollowTheDesktopsColourScheme) {
  ASSERT_FALSE(x_.display().empty());
  constexpr std::uint32_t kDarkBackground = 0x0d0f11, kWhite = 0xffffff;
  struct Scheme {
    const char* name;
    bool dark;
    std::uint32_t ring;
  };
  for (const Scheme& scheme : {Scheme{"light", false, 0x5c6670}, Scheme{"dark", true, 0x00e5ff}}) {
    SCOPED_TRACE(scheme.name);
    // Dark or not: most of the window is in the dark background.
    const auto looks_dark = [&](const std::string& window) {
      const auto pixels = pixels_of(window);
      const auto n = std::count(pixels.begin(), pixels.end(), kDarkBackground);
      return !pixels.empty() && static_cast<std::size_t>(n) * 2 > pixels.size();
    };
    {
      test::DesktopBus no_tray({.tray = false, .dark = scheme.dark});
      ASSERT_TRUE(no_tray.ready()) << no_tray.error();
      Process p = launch({}, "refused.err");
      const std::string window = window_of(p.pid());
      ASSERT_FALSE(window.empty()) << slurp(p.err);
      EXPECT_EQ(eventually([&] { return looks_dark(window); }, 5s), scheme.dark);
      EXPECT_GT(tabbed_to_mark(window, scheme.ring), 0u);
      ::kill(p.pid(), SIGTERM);
      EXPECT_EQ(p.wait(kExitLimit), 1) << slurp(p.err);
    }
    test::DesktopBus bus({.dark = scheme.dark});
    ASSERT_TRUE(bus.ready()) << bus.error();
    Process p = launch({"--autostart"}, "runs.err");
    auto item = bus.wait_for_item();
    ASSERT_TRUE(item) << slurp(p.err);
    choose_from_tray(bus, *item, "About Corvane Molvend");
    std::string about;
    ASSERT_TRUE(eventually([&] {
      about =
          run_output({"xdotool", "search", "--onlyvisible", "--name", "^About Corvane Molvend$"});
      return !about.empty();
    })) << slurp(p.err);
    about.erase(about.find('\n'));
    EXPECT_EQ(eventually([&] { return looks_dark(about); }, 5s), scheme.dark);
    if (scheme.dark) {
      EXPECT_GT(pixels_in(about, kWhite), 20u);
    }
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(kExitLimit), 0) << slurp(p.err);
  }
}

// What the desktop says while the companion runs, heard off the UI thread, reaches the UI thread:
// a colour scheme turned dark darkens the open window, and a sleep and the wake after it leave
// the companion running, to quit as it should.
TEST_F(Companion, TheDesktopsSchemeAndSleepHeardWhileItRunsReachTheWindow) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process p = launch({}, "runs.err");
  const std::string window = window_of(p.pid());
  ASSERT_FALSE(window.empty()) << slurp(p.err);
  // The mean of the screen's pixels' channels: the window, larger than the screen, covers it.
  const std::string root = run_output({"xwininfo", "-root"});
  const auto id = root.find("Window id: 0x");
  ASSERT_NE(id, std::string::npos) << root;
  const std::string screen = std::to_string(std::stoul(root.substr(id + 11), nullptr, 16));
  const auto brightness = [&] {
    const auto pixels = pixels_of(screen);
    double sum = 0;
    for (const std::uint32_t rgb : pixels)
      sum += ((rgb >> 16 & 0xff) + (rgb >> 8 & 0xff) + (rgb & 0xff)) / 3.0;
    return pixels.empty() ? -1.0 : sum / static_cast<double>(pixels.size());
  };
  ASSERT_TRUE(eventually([&] { return brightness() > 160; })) << brightness();
  bus.set_setting("org.freedesktop.appearance", "color-scheme", "uint32:1");
  EXPECT_TRUE(eventually([&] { return brightness() >= 0 && brightness() < 96; }))
      << brightness() << "\n"
      << slurp(p.err);
  bus.sleep(true);
  bus.sleep(false);
  EXPECT_FALSE(p.wait(1s)) << slurp(p.err);
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(kExitLimit), 0) << slurp(p.err);
  EXPECT_EQ(own_lines(p.err), "");
}

TEST_F(Companion, AKilledRunIsRecordedAtTheNextStartAndNoTrayMeansNoRun) {
  ASSERT_FALSE(x_.display().empty());
  std::string marker;
  {
    test::DesktopBus bus({});
    ASSERT_TRUE(bus.ready()) << bus.error();
    Process app = launch({"--autostart"}, "first.err");
    ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
    marker = slurp(data_dir() / crash::kMarkerName);
    ::kill(app.pid(), SIGKILL);
    EXPECT_EQ(app.wait(kExitLimit), 128 + SIGKILL);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(marker, m, std::regex("\"startedAtMs\":(\\d+)")));
  const std::string started = m[1].str();

  // A start at login that finds no tray, once it has waited for one, refuses before it looks
  // back: the killed run is recorded by the next start that runs.
  {
    test::DesktopBus no_tray({.tray = false});
    ASSERT_TRUE(no_tray.ready()) << no_tray.error();
    Process again({CORVANE_APP_EXE, "--autostart"}, with(env(), kShortTrayWait),
                  tmp_.path() / "again.err");
    EXPECT_EQ(again.wait(kExitLimit), 1);
    EXPECT_NE(slurp(again.err).find(
                  "Corvane Molvend could not create its tray icon; refusing to run invisibly.\n"),
              std::string::npos)
        << slurp(again.err);
    EXPECT_EQ(slurp(data_dir() / crash::kMarkerName), marker);
  }
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process runs = launch({"--autostart"}, "runs.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(runs.err);
  const std::string record = slurp(data_dir() / crash::kRecordName);
  EXPECT_NE(record.find("\"reason\":\"unclean_exit\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"sessionStartedAtMs\":" + started + "}"), std::string::npos) << record;
  ::kill(runs.pid(), SIGTERM);
  EXPECT_EQ(runs.wait(kExitLimit), 0) << slurp(runs.err);
}

// At login the desktop starts the companion beside its panel, which may take its place on the
// bus seconds later. A start at login waits for the panel's tray, registering nothing and
// recording no session meanwhile (a login ended then leaves no crash to report), and refuses
// only once its wait is over.
TEST_F(Companion, AStartAtLoginWaitsForAPanelThatComesLate) {
  ASSERT_FALSE(x_.display().empty());
  const auto nothing_registered = [&] {
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite"));
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(fs::exists(link_entry()));
    EXPECT_FALSE(fs::exists(home_ / "config" / "mimeapps.list"));
  };
  {
    SCOPED_TRACE("no panel comes");
    test::DesktopBus no_tray({.tray = false});
    ASSERT_TRUE(no_tray.ready()) << no_tray.error();
    const auto started = std::chrono::steady_clock::now();
    Process p({CORVANE_APP_EXE, "--autostart"}, with(env(), kShortTrayWait),
              tmp_.path() / "none.err");
    EXPECT_EQ(p.wait(kExitLimit), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(own_lines(p.err),
              "Corvane Molvend could not create its tray icon; refusing to run invisibly.\n");
    nothing_registered();
    EXPECT_EQ(socket_dirs(), 0u);
    EXPECT_EQ(data_files(), (std::map<std::string, std::uintmax_t>{{"instance.lock", 0}}));
  }
  // The login ends during the wait: the session's end quits it at once; a kill leaves no crash.
  for (const auto& [sig, status] : {std::pair{SIGTERM, 0}, std::pair{SIGKILL, 128 + SIGKILL}}) {
    SCOPED_TRACE(::strsignal(sig));
    test::DesktopBus no_tray({.tray = false});
    ASSERT_TRUE(no_tray.ready()) << no_tray.error();
    Process p = launch({"--autostart"}, "ended.err");
    // The start's first connection to the bus is the wait's, a minute long here; no session is
    // recorded before it ends.
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; ++i) {
      waiting = on_bus(no_tray, p.pid());
      if (!waiting) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(waiting) << slurp(p.err);
    EXPECT_EQ(socket_dirs(), 1u);
    ::kill(p.pid(), sig);
    EXPECT_EQ(p.wait(kExitLimit), status) << slurp(p.err);
    nothing_registered();
  }
  SCOPED_TRACE("the panel comes 2 s after the start");
  test::DesktopBus late({.tray_after = 2s});
  ASSERT_TRUE(late.ready()) << late.error();
  Process app = launch({"--autostart"}, "late.err");
  ASSERT_TRUE(late.wait_for_item()) << slurp(app.err);
  EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName)) << slurp(app.err);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
}

// Started from the desktop's menu where the panel shows no tray (GNOME without its extension),
// the companion says why it does not run in a window of its own: nobody reads standard error
// there. Closing the window ends the start, which has registered nothing.
TEST_F(Companion, AStartWithoutATrayHostRefusesAndRegistersNothing) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus no_tray({.tray = false});
  ASSERT_TRUE(no_tray.ready()) << no_tray.error();
  const std::string sentence =
      "Corvane Molvend could not create its tray icon; refusing to run invisibly.";
  // Closed by the person, then by the end of the login (a signal).
  for (const bool by_person : {true, false}) {
    SCOPED_TRACE(by_person ? "closed" : "logged out");
    Process p = launch({}, "window.err");
    std::string window;
    for (int i = 0; i < 500 && window.empty(); ++i) {
      window = run_output({"xdotool", "search", "--onlyvisible", "--name", "^Corvane Molvend$"});
      if (window.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(window.empty()) << slurp(p.err);
    window.erase(window.find('\n'));
    EXPECT_FALSE(p.wait(0ms));  // it waits for the person
    if (by_person) {
      EXPECT_EQ(copied_from(window, sentence), sentence);
      EXPECT_EQ(close_refusal(p, window), 1) << slurp(p.err);
    } else {
      ::kill(p.pid(), SIGTERM);
      EXPECT_EQ(p.wait(kExitLimit), 1) << slurp(p.err);
    }
    EXPECT_EQ(own_lines(p.err), sentence + "\n");
    // The first-run switch-on of start at login lives in the local store: not even created.
    expect_nothing_registered();
    // The locks of the instance and of the local history, which the start held, and nothing else.
    EXPECT_EQ(data_files(),
              (std::map<std::string, std::uintmax_t>{{"instance.lock", 0}, {"sessions.lock", 0}}));
  }
}

// At login the start waits for the desktop's tray, which on GNOME without its AppIndicator
// extension never comes. A person who starts the companion from the menu meanwhile is answered
// by that start at once, as their own start would be: the refusal window while no tray is
// there, and the companion's window once one comes.
TEST_F(Companion, APersonsStartDuringTheLoginWaitIsAnsweredAtOnce) {
  ASSERT_FALSE(x_.display().empty());
  const std::string sentence =
      "Corvane Molvend could not create its tray icon; refusing to run invisibly.";
  // A wait far longer than the test: only the person's start ends it.
  const std::string long_wait = "CORVANE_TEST_TRAY_HOST_WAIT_MS=600000";
  // A person's start, 3 s into the wait of the start at login on `bus`: handed over, it ends.
  const auto person_during_wait = [&](test::DesktopBus& bus, const Process& login) {
    // The start's first connection to the bus is the wait's.
    EXPECT_TRUE(eventually([&] { return on_bus(bus, login.pid()); })) << slurp(login.err);
    std::this_thread::sleep_for(3s);
    Process person = launch({}, "person.err");
    EXPECT_EQ(person.wait(kExitLimit), 0) << slurp(person.err);
  };
  {
    SCOPED_TRACE("no tray comes");
    test::DesktopBus no_tray({.tray = false});
    ASSERT_TRUE(no_tray.ready()) << no_tray.error();
    Process login({CORVANE_APP_EXE, "--autostart"}, with(env(), long_wait),
                  tmp_.path() / "none.err");
    person_during_wait(no_tray, login);
    const std::string window = visible_window();
    ASSERT_FALSE(window.empty()) << slurp(login.err);
    EXPECT_FALSE(login.wait(0ms));  // it waits for the person
    EXPECT_EQ(close_refusal(login, window), 1) << slurp(login.err);
    EXPECT_EQ(own_lines(login.err), sentence + "\n");
    expect_nothing_registered();
  }
  SCOPED_TRACE("the tray comes after the person's start");
  test::DesktopBus late({.tray_on_request = true});
  ASSERT_TRUE(late.ready()) << late.error();
  Process login({CORVANE_APP_EXE, "--autostart"}, with(env(), long_wait), tmp_.path() / "late.err");
  person_during_wait(late, login);
  const std::string refusal = visible_window();
  ASSERT_FALSE(refusal.empty()) << slurp(login.err);
  late.show_tray();
  EXPECT_TRUE(late.wait_for_item()) << slurp(login.err);
  // The refusal window goes; the companion's window shows, and the start runs.
  EXPECT_TRUE(eventually([&] { return run_output({"xwininfo", "-id", refusal}).empty(); }));
  EXPECT_EQ(window_size(), "420x500") << slurp(login.err);
  EXPECT_TRUE(fs::exists(data_dir() / crash::kMarkerName));
  ::kill(login.pid(), SIGTERM);
  EXPECT_EQ(login.wait(kExitLimit), 0) << slurp(login.err);
  EXPECT_EQ(own_lines(login.err), "");
  EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
  EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
}

// A person's start that comes as a start at login gives up its wait for the tray is not lost:
// that start refuses it, or leaves it unanswered, and it runs once that start has ended, with
// the window a start from the menu shows (here the refusal, there being no tray). Two launches
// that say nothing hold the login start's socket for their 2 s each, past the end of its wait,
// so that the person's start is queued behind them as the wait gives up. They come while the
// test holds the start before its wait, however slow the start is to get there; the wait may
// still end later, and then takes the person's start, which shows the same window.
TEST_F(Companion, APersonsStartAsTheLoginWaitGivesUpShowsItsWindow) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus no_tray({.tray = false});
  ASSERT_TRUE(no_tray.ready()) << no_tray.error();
  StepHold hold(tmp_.path() / "wait-hold");
  Process login({CORVANE_APP_EXE, "--autostart"},
                with(with(env(), "CORVANE_TEST_TRAY_HOST_WAIT_MS=3000"),
                     hold.variable("CORVANE_TEST_LOGIN_WAIT_HOLD")),
                tmp_.path() / "login.err");
  ASSERT_TRUE(hold.reached(test::time_left())) << slurp(login.err);
  ASSERT_EQ(socket_dirs(), 1u);
  const sockaddr_un addr = test::unix_address(instance::socket_name(data_dir()));
  int silent[2];
  for (int& fd : silent) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  hold.release();
  std::this_thread::sleep_for(1s);
  Process person = launch({}, "person.err");
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty()) << slurp(person.err) << slurp(login.err);
  const bool persons =
      run_output({"xdotool", "getwindowpid", window}) == std::to_string(person.pid()) + "\n";
  // The start that shows the refusal ends once it is closed; a start handed over ends at once.
  EXPECT_EQ(close_refusal(persons ? person : login, window), 1);
  Process& other = persons ? login : person;
  EXPECT_EQ(other.wait(kExitLimit), persons ? 1 : 0) << slurp(other.err);
  const std::string sentence =
      "Corvane Molvend could not create its tray icon; refusing to run invisibly.\n";
  EXPECT_EQ(own_lines(login.err), sentence);
  EXPECT_EQ(own_lines(person.err), persons ? sentence : "");
  for (int fd : silent) ::close(fd);
}

// The refusal window, minimised or covered by another window, is easily lost: starting the
// companion again brings it back to the front, active, as a running companion brings its window.
TEST_F(Companion, AStartWhileTheRefusalWindowIsOpenBringsItToTheFront) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  test::DesktopBus no_tray({.tray = false});
  ASSERT_TRUE(no_tray.ready()) << no_tray.error();
  Process p = launch({}, "refused.err");
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty()) << slurp(p.err);
  ASSERT_TRUE(eventually([&] { return active(window); }));

  // Another program's window, mapped over it, takes the focus.
  xcb_connection_t* other = xcb_connect(x_.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_window_t cover = xcb_generate_id(other);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
  xcb_create_window(other, XCB_COPY_FROM_PARENT, cover, screen->root, 0, 0, 320, 240, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);

  const std::pair<const char*, std::function<void()>> lost[] = {
      {"minimised",
       [&] {
         run_output({"xdotool", "windowminimize", window});
       }},
      {"behind another window",
       [&] {
         xcb_map_window(other, cover);
         xcb_flush(other);
       }},
  };
  for (const auto& [how, lose] : lost) {
    SCOPED_TRACE(how);
    lose();
    ASSERT_TRUE(eventually([&] { return !active(window); })) << how;
    Process again = launch({}, "again.err");
    EXPECT_EQ(again.wait(kExitLimit), 0) << slurp(again.err);
    EXPECT_TRUE(eventually([&] { return viewable(window) && active(window); }))
        << run_output({"xwininfo", "-id", window});
    EXPECT_FALSE(p.wait(0ms));
  }
  xcb_disconnect(other);
  EXPECT_EQ(close_refusal(p, window), 1) << slurp(p.err);
  expect_nothing_registered();
}

// A minimised window is as easily lost: starting the companion again from the menu brings it
// back to the front, active.
TEST_F(Companion, AStartWhileTheWindowIsMinimisedBringsItBack) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process app = launch({}, "app.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty()) << slurp(app.err);
  ASSERT_TRUE(eventually([&] { return active(window); }));
  run_output({"xdotool", "windowminimize", window});
  ASSERT_TRUE(eventually([&] { return !viewable(window) && !active(window); }));
  Process again = launch({}, "again.err");
  EXPECT_EQ(again.wait(kExitLimit), 0) << slurp(again.err);
  EXPECT_TRUE(eventually([&] { return viewable(window) && active(window); }))
      << run_output({"xwininfo", "-id", window});
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
  EXPECT_EQ(own_lines(app.err), "");
}

// What a person sees first of a process's window: watches the X server, through a connection of
// its own made before the process starts, for the process's first window to come on the screen,
// and reads its pixels at once.
class FirstSight {
 public:
  explicit FirstSight(const std::string& display) : x_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(x_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_)).data;
    root_ = screen->root;
    screen_ = {screen->width_in_pixels, screen->height_in_pixels};
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x_, root_, XCB_CW_EVENT_MASK, &mask);
    constexpr std::string_view kPid = "_NET_WM_PID";
    auto* atom = xcb_intern_atom_reply(
        x_, xcb_intern_atom(x_, 0, static_cast<std::uint16_t>(kPid.size()), kPid.data()), nullptr);
    if (atom) pid_atom_ = atom->atom;
    std::free(atom);
  }
  ~FirstSight() { xcb_disconnect(x_); }
  FirstSight(const FirstSight&) = delete;
  FirstSight& operator=(const FirstSight&) = delete;

  // The pixels (0xRRGGBB) of the part on the screen of the first window of `pid` that comes on
  // it (a window manager maps it in its frame), read as soon as it is viewable; empty where
  // none came in the test's time.
  std::vector<std::uint32_t> pixels(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + test::time_left();
    const auto left = [&] {
      return static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now())
                 .count()));
    };
    xcb_window_t window = XCB_NONE;
    while (window == XCB_NONE && pid_atom_ != XCB_NONE && left() > 0) {
      pollfd readable{.fd = xcb_get_file_descriptor(x_), .events = POLLIN, .revents = 0};
      ::poll(&readable, 1, left());
      while (xcb_generic_event_t* event = xcb_poll_for_event(x_)) {
        const int type = event->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
          // A window made on the top level is followed, to see it mapped before its window
          // manager's frame is (where this comes too late for that, the frame's map below does).
          const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          xcb_change_window_attributes(x_,
                                       reinterpret_cast<xcb_create_notify_event_t*>(event)->window,
                                       XCB_CW_EVENT_MASK, &mask);
          xcb_flush(x_);
        } else if (type == XCB_MAP_NOTIFY && window == XCB_NONE) {
          // The process's window mapped; or a window on the top level (a window manager's frame,
          // or the window itself without one) that may hold it.
          const auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event);
          window =
              of(static_cast<std::uint32_t>(pid), mapped->window, mapped->event == root_ ? 3 : 0);
        }
        std::free(event);
      }
      if (xcb_connection_has_error(x_)) return {};
    }
    if (window == XCB_NONE) return {};
    // Mapped in a frame mapped just now: on the screen once both are.
    for (bool viewable = false; !viewable && left() > 0;) {
      auto* attributes =
          xcb_get_window_attributes_reply(x_, xcb_get_window_attributes(x_, window), nullptr);
      if (!attributes) return {};
      viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
    }
    window_ = window;
    return now();
  }

  // The same window's pixels as they are now.
  std::vector<std::uint32_t> now() {
    const xcb_window_t window = window_;
    if (window == XCB_NONE) return {};
    // The test's screen is smaller than the window: only what lies on it can be read.
    auto* geometry = xcb_get_geometry_reply(x_, xcb_get_geometry(x_, window), nullptr);
    auto* at = xcb_translate_coordinates_reply(
        x_, xcb_translate_coordinates(x_, window, root_, 0, 0), nullptr);
    std::vector<std::uint32_t> out;
    if (geometry && at) {
      const int left_edge = std::max(0, -at->dst_x);
      const int top_edge = std::max(0, -at->dst_y);
      const int right_edge = std::min<int>(geometry->width, screen_.first - at->dst_x);
      const int bottom_edge = std::min<int>(geometry->height, screen_.second - at->dst_y);
      if (right_edge > left_edge && bottom_edge > top_edge) {
        auto* image = xcb_get_image_reply(
            x_,
            xcb_get_image(x_, XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                          static_cast<std::int16_t>(left_edge), static_cast<std::int16_t>(top_edge),
                          static_cast<std::uint16_t>(right_edge - left_edge),
                          static_cast<std::uint16_t>(bottom_edge - top_edge), ~0u),
            nullptr);
        out = rgb_of(image);
        std::free(image);
      }
    }
    std::free(at);
    std::free(geometry);
    return out;
  }

 private:
  // `window`, or the first window within `depth` levels under it, that the process `pid` made.
  xcb_window_t of(std::uint32_t pid, xcb_window_t window, int depth) {
    if (pid_of(window) == pid) return window;
    if (depth == 0) return XCB_NONE;
    auto* tree = xcb_query_tree_reply(x_, xcb_query_tree(x_, window), nullptr);
    xcb_window_t found = XCB_NONE;
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
        found = of(pid, children[i], depth - 1);
      }
    }
    std::free(tree);
    return found;
  }

  std::uint32_t pid_of(xcb_window_t window) {
    auto* property = xcb_get_property_reply(
        x_, xcb_get_property(x_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::uint32_t pid = 0;
    if (property && xcb_get_property_value_length(property) == 4) {
      std::memcpy(&pid, xcb_get_property_value(property), 4);
    }
    std::free(property);
    return pid;
  }

  xcb_connection_t* x_;
  xcb_window_t root_ = XCB_NONE;
  std::pair<int, int> screen_;
  xcb_atom_t pid_atom_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
};

// The colour most of `pixels` have.
std::uint32_t most_common(const std::vector<std::uint32_t>& pixels) {
  std::map<std::uint32_t, std::size_t> colours;
  for (const std::uint32_t pixel : pixels) ++colours[pixel];
  return std::max_element(colours.begin(), colours.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// A window the desktop maps before it has anything in it shows the X server's black (or whatever
// the screen held there) until its first frame comes, a moment later. What a person sees first
// of a start's window, the companion's or its refusal's, in either look, is its content's
// background, or its content: never black.
TEST_F(Companion, AWindowShowsItsBackgroundFromItsFirstInstantNeverBlack) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  const struct {
    const char* name;
    bool dark;
    bool tray;
  } rows[] = {
      {"the companion's window", false, true},
      {"the companion's window, dark", true, true},
      {"a refusal window", false, false},
      {"a refusal window, dark", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::DesktopBus bus({.tray = row.tray, .dark = row.dark});
    ASSERT_TRUE(bus.ready()) << bus.error();
    FirstSight sight(x_.display());
    Process app = launch({}, "app.err");
    const std::vector<std::uint32_t> first = sight.pixels(app.pid());
    ASSERT_FALSE(first.empty()) << slurp(app.err);
    // Its content, once its first frame has come (unless it had come already).
    std::vector<std::uint32_t> content;
    eventually([&] { return (content = sight.now()) != first; }, 3s);
    EXPECT_EQ(most_common(first), most_common(content))
        << std::hex << most_common(first) << " then " << most_common(content);
    // No more black than the content has (a refusal's text is black), give or take a focus mark.
    const auto black = [](const std::vector<std::uint32_t>& pixels) {
      return std::count(pixels.begin(), pixels.end(), 0x000000u);
    };
    EXPECT_LE(black(first), black(content) + std::ssize(first) / 100);
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(kExitLimit), row.tray ? 0 : 1) << slurp(app.err);
  }
}

// A quick click in the window's top area, a press and a release with no time between them as a
// touchpad's tap gives, leaves the window where it is when the pointer moves on; on X11 the
// window manager took the move asked at the press only after the release had gone to the
// window, and moved it with the pointer until the next click. A drag from there still moves it,
// and its release ends the move.
TEST_F(Companion, AQuickClickInTheTopAreaLeavesTheWindowWhereItIs) {
  ASSERT_FALSE(x_.display().empty());
  test::WindowManager wm(x_.display());
  ASSERT_TRUE(wm.ready());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process app = launch({}, "app.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty()) << slurp(app.err);
  ASSERT_TRUE(eventually([&] { return active(window); }));
  const auto position = [&] { return position_of(window); };
  // Whether the window stays at `at` for a while, the time a window manager that moves it would
  // take to show it many times over.
  const auto stays_at = [&](const std::string& at) {
    return !eventually([&] { return position() != at; }, 2s);
  };
  // Where the window comes to rest: a move may still be catching up with the pointer.
  const auto settled = [&] {
    std::string at = position();
    for (int i = 0; i < 20 && !stays_at(at); ++i) at = position();
    return at;
  };
  // The first window is larger than the test's screen, centred on it with its top above the
  // screen: its top area comes onto the screen.
  run_output({"xdotool", "windowmove", window, "0", "0"});
  ASSERT_TRUE(eventually([&] {
    const std::string at = position();
    return !at.empty() && at.front() != '-' && at.find(",-") == std::string::npos;
  })) << position();
  const std::string start = settled();
  // Clicks apart enough not to make a double click, each in the top area of the first window.
  for (const char* x : {"120", "200", "280"}) {
    run_output({"xdotool", "mousemove", "--window", window, x, "18", "click", "1"});
    run_output({"xdotool", "mousemove_relative", "60", "40"});
    EXPECT_TRUE(stays_at(start)) << "clicked at " << x << ", now at " << position();
  }
  // A press that slides a little and is let go at once: the window may have begun to move, but
  // the release ends the move, whether or not the window manager had taken the pointer by then.
  for (const char* x : {"60", "180"}) {
    run_output({"xdotool", "mousemove", "--window", window, x, "18", "mousedown", "1",
                "mousemove_relative", "20", "0", "mouseup", "1"});
    run_output({"xdotool", "mousemove_relative", "60", "40"});
    const std::string released = settled();
    run_output({"xdotool", "mousemove_relative", "--", "-40", "-30"});
    EXPECT_TRUE(stays_at(released)) << "slid from " << x << ", now at " << position();
  }
  // A drag moves the window as far as the pointer goes from the press, the spot pressed staying
  // under the pointer, although the move begins only once the pointer has gone the drag distance.
  const auto xy = [](const std::string& text, const char* x_key, const char* y_key) {
    const auto x = text.find(x_key), y = text.find(y_key);
    if (x == std::string::npos || y == std::string::npos) return std::pair{-100000, -100000};
    return std::pair{std::atoi(text.c_str() + x + std::strlen(x_key)),
                     std::atoi(text.c_str() + y + std::strlen(y_key))};
  };
  const auto pointer = [&] { return xy(run_output({"xdotool", "getmouselocation"}), "x:", "y:"); };
  const auto moved = [](std::pair<int, int> from, std::pair<int, int> to) {
    return std::pair{to.first - from.first, to.second - from.second};
  };
  const std::string before = settled();
  run_output({"xdotool", "mousemove", "--window", window, "160", "18"});
  const auto pressed_at = pointer();
  run_output({"xdotool", "mousedown", "1"});
  EXPECT_TRUE(eventually([&] {
    run_output({"xdotool", "mousemove_relative", "4", "3"});
    return position() != before;
  })) << "a drag left the window where it was";
  for (int i = 0; i < 8; ++i) run_output({"xdotool", "mousemove_relative", "5", "4"});
  const std::string held = settled();
  EXPECT_EQ(moved(xy(before, "", ","), xy(held, "", ",")), moved(pressed_at, pointer()))
      << "from " << before << " to " << held;
  run_output({"xdotool", "mouseup", "1"});
  const std::string dropped = settled();
  EXPECT_EQ(dropped, held);
  run_output({"xdotool", "mousemove_relative", "60", "40"});
  EXPECT_TRUE(stays_at(dropped)) << "released at " << dropped << ", now at " << position();
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
  EXPECT_EQ(own_lines(app.err), "");
}

// The panel's tray host goes away while the companion starts: the tray fails once the window
// has painted its first frame (or at once for a start at login), after the start got past its
// first look for a tray host. That start refuses too, and still registers nothing.
TEST_F(Companion, ATrayLostDuringTheStartRefusesAndRegistersNothing) {
  ASSERT_FALSE(x_.display().empty());
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--autostart"}}) {
    SCOPED_TRACE(args.empty() ? "with its window" : "at login");
    test::DesktopBus bus({.tray_host_leaves = true});
    ASSERT_TRUE(bus.ready()) << bus.error();
    Process p = launch(args, "late.err");
    EXPECT_EQ(p.wait(kExitLimit), 1) << slurp(p.err);
    EXPECT_EQ(own_lines(p.err),
              "Corvane Molvend could not create its tray icon; refusing to run invisibly.\n");
    EXPECT_TRUE(fs::exists(data_dir() / "local.sqlite"));  // past the first look
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(fs::exists(link_entry()));
    EXPECT_FALSE(fs::exists(home_ / "config" / "mimeapps.list"));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
  }
}

// A call to the tray watcher on the test's bus, as the toolkit makes one as it makes its icon:
// while it is pending, a watcher that hangs has held its callers for less than the bus's default
// time-out (25 s), the wait a panel that hangs would cost the toolkit's caller.
struct WatcherCall : test::ChildProcess {
  WatcherCall()
      : test::ChildProcess(
            test::Spawn{.argv = {"dbus-send", "--session", "--print-reply",
                                 "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.freedesktop.DBus.Introspectable.Introspect"},
                        .io = {test::Io::null(1), test::Io::null(2)}}) {}
  bool pending() { return !wait(0ms); }
};

// A panel that hangs (its tray watcher stopped) freezes nothing and holds no quit back, whenever
// it hangs: before the start asks it; once the start has found it, before the companion asks it
// again (no window shows while it gives no answer); or as the window maps, once the icon is made
// (the window answers the keyboard). A signal quits as the tray's Quit does, a game's session
// closed by the companion, each well before a call to that panel sent as it hung would give up.
// The start's wait for the panel is lengthened, so that the quit, not its end, is what ends it.
// The test holds the companion where the panel has answered and the icon is yet to be made, and
// stops the panel there where a window has mapped by then.
TEST_F(Companion, ATrayHostThatHangsFreezesNothingAndASignalQuits) {
  ASSERT_FALSE(x_.display().empty());
  const fs::path game_program =
      test::make_steam_game(home_, 4242, "Star Quarry", "StarQuarry", "starquarry");
  test::ChildProcess game({game_program.string(), "600"});
  const fs::path store = data_dir() / "local.sqlite";
  enum class Hung { before_start, before_window, as_window_maps };
  const struct {
    const char* name;
    Hung when;
  } cases[] = {{"hung before the start", Hung::before_start},
               {"hung once the start found it", Hung::before_window},
               {"hung as the window maps", Hung::as_window_maps}};
  std::int64_t sessions = 0;  // closed by the companion
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DesktopBus bus({});
    ASSERT_TRUE(bus.ready()) << bus.error();
    StepHold services(tmp_.path() / "services-hold");
    StepHold tray(tmp_.path() / "tray-hold");
    std::optional<WatcherCall> hung;
    const auto hang = [&] {
      if (hung) return;
      bus.hang(true);
      hung.emplace();
      // Its call goes out before the companion asks anything more: once on the bus, the caller
      // sends it at once.
      EXPECT_TRUE(eventually([&] { return on_bus(bus, hung->pid()) || !hung->pending(); }));
    };
    if (c.when == Hung::before_start) hang();
    Process app({CORVANE_APP_EXE},
                with(with(with(env(), "CORVANE_TEST_TRAY_ANSWER_MS=600000"),
                          services.variable("CORVANE_TEST_SERVICES_HOLD")),
                     tray.variable("CORVANE_TEST_TRAY_HOLD")),
                tmp_.path() / "app.err");
    if (c.when == Hung::before_start) {
      // The run's session is recorded just before the start waits for the panel's answer.
      ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / crash::kMarkerName); },
                             test::time_left()))
          << slurp(app.err);
    } else {
      ASSERT_TRUE(services.reached(test::time_left())) << slurp(app.err);
      if (c.when == Hung::before_window) hang();
      services.release();
      std::string window;
      if (c.when == Hung::as_window_maps) {
        ASSERT_TRUE(tray.reached(test::time_left())) << slurp(app.err);
        if (!window_of(app.pid(), /*once=*/true).empty()) hang();
        tray.release();
        window = window_of(app.pid());
        ASSERT_FALSE(window.empty()) << slurp(app.err);
        hang();
      }
      // The game's session starts once the work held for the first frame is let go, or at the
      // hold's limit where no window paints.
      ASSERT_TRUE(eventually(
          [&] {
            return store_int(store, "SELECT count(*) FROM active_session") == 1 || ended(app.pid());
          },
          test::time_left()))
          << "the game's session never started\n"
          << slurp(app.err);
      ASSERT_FALSE(ended(app.pid())) << "the start ended before the game's session\n"
                                     << slurp(app.err);
      if (c.when == Hung::before_window) {
        EXPECT_EQ(window_of(app.pid(), /*once=*/true), "") << "a window showed without a tray";
      } else {
        // Ctrl+W closes the window; pressed again should the press go unheard.
        bool closed = false;
        while (!closed && hung->pending()) {
          if (run_output({"xdotool", "getwindowfocus"}) == window + "\n") {
            run_output({"xdotool", "key", "ctrl+w"});
          }
          closed =
              eventually([&] { return window_of(app.pid(), 1).empty(); }, 1s) && !ended(app.pid());
        }
        EXPECT_TRUE(closed) << slurp(app.err);
        EXPECT_TRUE(hung->pending()) << "the window answered only once a call to the panel gave up";
      }
    }
    ::kill(app.pid(), SIGTERM);
    WatcherCall at_quit;
    std::optional<int> status;
    while (!(status = app.wait(20ms)) && at_quit.pending()) {
    }
    EXPECT_EQ(status, 0) << "the quit ended only once a call to the panel gave up\n"
                         << slurp(app.err);
    if (!status) (void)app.wait(kExitLimit);  // ended before what it left is looked at
    EXPECT_EQ(own_lines(app.err), "");
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_EQ(socket_dirs(), 0u);
    if (c.when == Hung::before_start) {
      expect_nothing_registered();
    } else {
      EXPECT_EQ(store_int(store,
                          "SELECT count(*) FROM sessions WHERE end_reason = "
                          "'companion_closed'"),
                ++sessions);
      EXPECT_EQ(store_int(store, "SELECT count(*) FROM active_session"), 0);
    }
  }
}

// The window follows the tray icon: a start from the menu that reaches a companion started at
// login while the panel has yet to answer it is taken, and its window opens with the icon, once
// the panel answers.
TEST_F(Companion, AWindowAskedForBeforeThePanelAnswersOpensWithTheTrayIcon) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  StepHold services(tmp_.path() / "services-hold");
  Process app({CORVANE_APP_EXE, "--autostart"},
              with(with(env(), "CORVANE_TEST_TRAY_ANSWER_MS=600000"),
                   services.variable("CORVANE_TEST_SERVICES_HOLD")),
              tmp_.path() / "app.err");
  ASSERT_TRUE(services.reached(test::time_left())) << slurp(app.err);
  bus.hang(true);
  services.release();
  Process menu = launch({}, "menu.err");
  EXPECT_EQ(menu.wait(kExitLimit), 0) << slurp(menu.err);
  // Given the time a window takes to show here, none shows while the panel is silent.
  EXPECT_FALSE(eventually([&] { return !window_of(app.pid(), /*once=*/true).empty(); }, 2s))
      << "a window showed without a tray";
  bus.hang(false);
  EXPECT_TRUE(bus.wait_for_item()) << slurp(app.err);
  EXPECT_NE(window_of(app.pid()), "") << slurp(app.err);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
  EXPECT_EQ(own_lines(app.err), "");
}

// Over ssh, from a service or in a session without X: the start refuses before it records a
// session, so the next start has no crash to report.
TEST_F(Companion, AStartWithoutADisplayRefusesAndLeavesNothingBehind) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  // Each case's variables come on top of the companion's environment without DISPLAY,
  // WAYLAND_DISPLAY and QT_QPA_PLATFORM.
  const std::vector<std::string> cases[] = {
      {},
      {"QT_QPA_PLATFORM=xcb"},
      {"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-0"},
      {"QT_QPA_PLATFORM=xcb", "DISPLAY=unix:65000"},  // a display no server holds
      // A Wayland session without XWayland, where the toolkit has no Wayland platform.
      {"WAYLAND_DISPLAY=wayland-0"},
  };
  const std::vector<std::string> without =
      env_without({"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  for (const auto& vars : cases) {
    SCOPED_TRACE(vars.empty() ? "nothing" : vars.back());
    std::vector<std::string> e = without;
    e.insert(e.end(), vars.begin(), vars.end());
    Process p({CORVANE_APP_EXE}, e, tmp_.path() / "no-display.err", /*inherit=*/false);
    EXPECT_EQ(p.wait(kExitLimit), 1);
    EXPECT_EQ(own_lines(p.err),
              "Corvane Molvend could not reach a display; refusing to run invisibly.\n");
    EXPECT_EQ(data_files(), (std::map<std::string, std::uintmax_t>{{"instance.lock", 0}}));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
    EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName));
    EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite"));
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(fs::exists(link_entry()));
    EXPECT_EQ(socket_dirs(), 0u);
  }

  // The next start, with its display, finds a clean end before it.
  Process app = launch({"--autostart"}, "app.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
  EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName)) << slurp(app.err);
  // A launch without a display hands over to the running companion, as any second launch does.
  Process second({CORVANE_APP_EXE}, without, tmp_.path() / "second.err", /*inherit=*/false);
  EXPECT_EQ(second.wait(kExitLimit), 0) << slurp(second.err);
  EXPECT_EQ(window_size(), "420x500") << slurp(app.err);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
}

// A start from a shell without the desktop's runtime folder (ssh, su, cron) and one from the
// desktop's login with it meet one companion, in either order: the second hands its launch over
// at once, with nothing said.
TEST_F(Companion, StartsWithAndWithoutTheRuntimeFolderMeetOneCompanion) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const std::vector<std::string> login = test::environment_with(env());
  const std::vector<std::string> shell = env_without({"XDG_RUNTIME_DIR="});
  const struct {
    const char* name;
    const std::vector<std::string>& first;
    const std::vector<std::string>& second;
  } orders[] = {{"login, then a shell", login, shell}, {"shell, then a login", shell, login}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    Process running({CORVANE_APP_EXE, "--autostart"}, order.first, tmp_.path() / "first.err",
                    /*inherit=*/false);
    ASSERT_TRUE(bus.wait_for_item()) << slurp(running.err);
    Process second({CORVANE_APP_EXE}, order.second, tmp_.path() / "second.err",
                   /*inherit=*/false);
    EXPECT_EQ(second.wait(kExitLimit), 0) << slurp(second.err);
    EXPECT_EQ(own_lines(second.err), "");
    EXPECT_EQ(window_size(), "420x500") << slurp(running.err);
    EXPECT_EQ(socket_dirs(), 1u);
    ::kill(running.pid(), SIGTERM);
    EXPECT_EQ(running.wait(kExitLimit), 0) << slurp(running.err);
    EXPECT_EQ(socket_dirs(), 0u);
  }
}

// Without /proc (a container or chroot that lacks it) the instance's socket cannot be reached, and
// the refusal says that /proc is what is missing.
TEST_F(Companion, AStartWithoutProcSaysSo) {
  const auto unshared = test::run({.argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                            "/bin/sh", "-c", "mount -t tmpfs none /proc"}});
  if (unshared.status != 0) GTEST_SKIP() << "cannot mount over /proc in a mount namespace here";
  const std::vector<std::string> without = env_without({"DISPLAY=", "WAYLAND_DISPLAY="});
  for (const char* start : {"", "--autostart"}) {
    SCOPED_TRACE(start);
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "-m",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount -t tmpfs none /proc && exec \"$0\" \"$@\"",
                                     CORVANE_APP_EXE};
    if (*start != '\0') argv.push_back(start);
    Process p(argv, without, tmp_.path() / "no-proc.err", /*inherit=*/false);
    EXPECT_EQ(p.wait(kExitLimit), 1);
    EXPECT_EQ(own_lines(p.err), "Corvane Molvend: " + std::string(instance::kNoProc) + "\n");
    EXPECT_EQ(socket_dirs(), 0u);
    EXPECT_FALSE(fs::exists(data_dir() / "local.sqlite"));
  }
}

// The companion shows its window on this desktop: on X where an X display answers, or on
// Wayland where the toolkit has its Wayland platform and a compositor answers. A QT_QPA_PLATFORM
// naming other platforms the toolkit has (offscreen, exported in headless shells; minimal;
// eglfs...) or ones it lacks (a Wayland session's "wayland" without the Wayland platform) has
// those passed over: the start runs on X where X answers through a platform the variable names
// (or, naming none the toolkit has, the toolkit's default), and refuses as without a display
// otherwise, naming the variable where X answered. Never a crash or the toolkit's abort, with
// its crash record and a session marker that the next start would report.
TEST_F(Companion, AQtPlatformThatCannotShowADesktopWindowIsPassedOverOrRefused) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const std::vector<std::string> desktop =
      env_without({"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE="});
  // In the Wayland session no compositor answers (the runtime folder holds no wayland-0).
  const bool wayland_platform = ui::platform_installed("wayland");
  struct Row {
    std::optional<std::string> named;
    bool wayland_session;
    bool runs_with_x;
  };
  const Row rows[] = {
      {"wayland", true, !wayland_platform},  // named and there, its compositor silent: refused
      {"wayland;xcb", true, true},
      {"xcb", true, true},
      {std::nullopt, true, true},
      {"offscreen", false, false},
      {"minimal", false, false},
      {"minimalegl", false, false},
      {"eglfs", false, false},
      {"linuxfb", false, false},
      {"eglfs;xcb", false, true},
      {"offscreen;xcb", false, true},
  };
  for (const bool x_reachable : {true, false}) {
    for (const Row& row : rows) {
      const bool runs = x_reachable && row.runs_with_x;
      SCOPED_TRACE((row.named ? "QT_QPA_PLATFORM=" + *row.named : "QT_QPA_PLATFORM unset") +
                   (row.wayland_session ? " in a Wayland session" : "") +
                   (x_reachable ? ", X answers" : ", no X"));
      std::vector<std::string> e = desktop;
      e.push_back("DISPLAY=" + (x_reachable ? x_.display() : "unix:65000"));
      if (row.wayland_session) {
        e.insert(e.end(), {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"});
      }
      if (row.named) e.push_back("QT_QPA_PLATFORM=" + *row.named);
      Process p({CORVANE_APP_EXE}, e, tmp_.path() / "platform.err", /*inherit=*/false);
      if (runs) {
        ASSERT_TRUE(bus.wait_for_item()) << slurp(p.err);
        EXPECT_TRUE(window_size()) << slurp(p.err);  // on the X server
        ::kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait(kExitLimit), 0) << slurp(p.err);
      } else {
        EXPECT_EQ(p.wait(kExitLimit), 1) << slurp(p.err);  // not 134 (abort) nor 139 (SIGSEGV)
        // With X there, the refusal names the variable that passed it over.
        EXPECT_EQ(own_lines(p.err),
                  x_reachable ? "Corvane Molvend cannot show a window on the platforms "
                                "QT_QPA_PLATFORM names (" +
                                    row.named.value_or("") + "); refusing to run invisibly.\n"
                              : "Corvane Molvend could not reach a display; refusing to run "
                                "invisibly.\n");
      }
      EXPECT_FALSE(fs::exists(data_dir() / crash::kMarkerName));
      EXPECT_FALSE(fs::exists(data_dir() / crash::kRecordName)) << slurp(p.err);
    }
  }
}

// The images of the item's IconPixmap as dbus-send prints them: width, height and ARGB bytes.
struct IconImage {
  int width = 0, height = 0;
  std::vector<unsigned> argb;
};
std::vector<IconImage> icon_images(const std::string& reply) {
  std::vector<IconImage> images;
  test::Scan scan(reply);
  while (scan.skip_past("struct {")) {
    IconImage one;
    scan.skip_space();
    if (!scan.take("int32 ")) continue;
    one.width = static_cast<int>(scan.number().value_or(0));
    scan.skip_space();
    if (!scan.take("int32 ")) continue;
    one.height = static_cast<int>(scan.number().value_or(0));
    scan.skip_space();
    if (!scan.take("array of bytes [")) continue;
    const auto bytes = scan.until("]");
    if (!bytes) break;
    std::istringstream in{std::string(*bytes)};
    std::string word;
    while (in >> word) one.argb.push_back(static_cast<unsigned>(std::stoul(word, nullptr, 16)));
    images.push_back(std::move(one));
  }
  return images;
}

TEST_F(Companion, TheTrayClickOpensTheWindowAndTheBrowserHandsTheSignInBack) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({.dark = true});
  ASSERT_TRUE(bus.ready()) << bus.error();
  // The tray's glyph where the install puts it in the user's icon theme.
  const std::string symbolic = std::string(tray::kSymbolicIcon) + ".svg";
  fs::create_directories(home_ / "share/icons/hicolor/symbolic/apps");
  fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "resources/icons" / symbolic,
                home_ / "share/icons/hicolor/symbolic/apps" / symbolic);
  {
    Process app = launch({"--autostart"}, "app.err");
    auto item = bus.wait_for_item();
    ASSERT_TRUE(item) << slurp(app.err);
    auto get = [&](const std::string& property) {
      return bus.send({"--dest=" + item->first, item->second, "org.freedesktop.DBus.Properties.Get",
                       "string:org.kde.StatusNotifierItem", "string:" + property});
    };
    const auto title = get("Title");
    ASSERT_TRUE(title);
    EXPECT_NE(title->find("string \"Corvane Molvend\""), std::string::npos) << *title;
    // Panels that find the theme's glyph draw it in their own text colour.
    const auto name = get("IconName");
    ASSERT_TRUE(name);
    EXPECT_NE(name->find("string \"" + std::string(tray::kSymbolicIcon) + "\""), std::string::npos)
        << *name;
    // For the others, on a dark panel the glyph is drawn white, smoothly at every size.
    const auto pixmap = get("IconPixmap");
    ASSERT_TRUE(pixmap);
    const auto images = icon_images(*pixmap);
    ASSERT_FALSE(images.empty()) << *pixmap;
    for (const auto& [width, height, argb] : images) {
      SCOPED_TRACE(width);
      ASSERT_EQ(argb.size(), std::size_t(width) * height * 4);
      std::size_t ink = 0, partly = 0;
      for (std::size_t i = 0; i < argb.size(); i += 4) {
        if (argb[i] == 0) continue;
        ++ink;
        partly += argb[i] < 0xff;
        EXPECT_EQ(argb[i + 1] & argb[i + 2] & argb[i + 3], 0xffu) << i;
      }
      EXPECT_GT(ink, 0u);
      EXPECT_GT(partly * 4, ink);
    }

    // A middle click does nothing; a left click opens the window as the Open item does.
    auto click = [&](const std::string& method) {
      return bus.send({"--dest=" + item->first, item->second,
                       "org.kde.StatusNotifierItem." + method, "int32:0", "int32:0"});
    };
    ASSERT_TRUE(click("SecondaryActivate"));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(window_size(10, /*any=*/true)) << slurp(app.err);
    ASSERT_TRUE(click("Activate"));
    EXPECT_EQ(window_size(), "420x500") << slurp(app.err);

    // The first run turned start at login on, under the application's name.
    const std::string autostart = slurp(autostart_entry());
    EXPECT_NE(autostart.find("\nName=Corvane Molvend\n"), std::string::npos) << autostart;
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(kExitLimit), 0) << slurp(app.err);
  }

  // The desktop's own opener, in its generic mode (no desktop environment detected), hands a
  // sign-in callback to the registered entry, which forwards it to the running companion.
  Process app = launch({"--autostart"}, "again.err");
  ASSERT_TRUE(bus.wait_for_item()) << slurp(app.err);
  bool registered = false;
  for (int i = 0; i < 200 && !registered; ++i) {
    registered = run_output({"xdg-mime", "query", "default",
                             "x-scheme-handler/" + std::string(kBundleIdentifier)}) ==
                 std::string(kBundleIdentifier) + ".desktop\n";
    if (!registered) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(registered) << slurp(link_entry()) << slurp(app.err);
  EXPECT_FALSE(window_size(10, /*any=*/true));
  Process opener({"/usr/bin/xdg-open", std::string(kCallbackPrefix) + "token-from-the-browser"},
                 env(), tmp_.path() / "xdg-open.err");
  EXPECT_EQ(opener.wait(kExitLimit), 0) << slurp(opener.err);
  EXPECT_EQ(window_size(), "420x500") << slurp(app.err);
}

// A data directory that is a link leads to another installation's: a start through it is refused
// in a window that stays until the person closes it, its sentence said once, and hands nothing
// to a companion running there (neither a start from the menu nor a sign-in callback, whose token
// would go with it), nor makes anything in that companion's folder.
TEST_F(Companion, AStartThroughALinkedDataDirectoryHandsNothingToTheCompanionThere) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path other_home = tmp_.path() / "other";
  std::vector<std::string> other_env;
  for (const std::string& v : env()) {
    const bool homed = v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") ||
                       v.starts_with("XDG_CONFIG_HOME=");
    other_env.push_back(homed ? v.substr(0, v.find('=') + 1) + other_home.string() +
                                    v.substr(v.find('=') + 1 + home_.string().size())
                              : v);
  }
  Process other({CORVANE_APP_EXE, "--autostart"}, other_env, tmp_.path() / "other.err");
  ASSERT_TRUE(bus.wait_for_item(test::time_left())) << slurp(other.err);
  const fs::path target = other_home / "share" / std::string(kBundleIdentifier);
  const auto in_folder = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(instance::socket_directory(target))) {
      names.insert(e.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> served = {"s"};
  ASSERT_EQ(in_folder(), served);
  fs::create_directories(data_dir().parent_path());
  fs::create_directory_symlink(target, data_dir());
  const std::string line = "Corvane Molvend: " + std::string(instance::kDataRedirect) + "\n";
  for (const std::string& link : {std::string(), std::string(kCallbackPrefix) + "token-1"}) {
    SCOPED_TRACE(link.empty() ? "from the menu" : "a sign-in callback");
    Process p = launch(link.empty() ? std::vector<std::string>{} : std::vector{link}, "linked.err");
    EXPECT_EQ(refused_until_closed(p, line, [&] { EXPECT_EQ(in_folder(), served); }), 1);
    EXPECT_EQ(own_lines(p.err), line);
  }
  // Neither launch reached it: it shows no window.
  EXPECT_TRUE(window_of(other.pid(), 1).empty());
  EXPECT_EQ(in_folder(), served);
  ::kill(other.pid(), SIGTERM);
  EXPECT_EQ(other.wait(test::time_left()), 0) << slurp(other.err);
  EXPECT_EQ(own_lines(other.err), "");
}

// A refusal that only the person can lift (the instance's folder or lock, /proc) waits for no
// companion: its window stays until they close it, its sentence said once, and nothing is made,
// changed or opened through what it refused.
TEST_F(Companion, ARefusalOnlyThePersonCanLiftStaysUntilClosed) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path folder = instance::socket_directory(data_dir());
  const fs::path lock = data_dir() / "instance.lock";
  const fs::path target = tmp_.path() / "target";
  const std::string remove = ": remove it, then start Corvane Molvend again.";
  const std::vector<std::string> hide_proc = {"/usr/bin/unshare",
                                              "-m",
                                              "--propagation",
                                              "private",
                                              "/bin/sh",
                                              "-c",
                                              "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
  // ThreadSanitizer tells the known races of the toolkit's libraries (tools/tsan.supp) by the
  // library they are in, which it finds through /proc: without /proc it reports them.
#if defined(__SANITIZE_THREAD__)
  const bool proc_hidden = false;
#else
  const bool proc_hidden = test::run({.argv = {hide_proc[0], "-m", "--propagation", "private",
                                               "/bin/sh", "-c", "mount -t tmpfs none /proc"}})
                               .status == 0;
#endif
  const struct {
    const char* name;
    std::function<void()> make;
    std::string sentence;
    bool without_proc = false;
  } rows[] = {
      {"the instance's folder open to other users", [&] { ::mkdir(folder.c_str(), 0755); },
       "Native app socket directory " + folder.string() + " is open to other users" + remove},
      {"a file in the folder's place", [&] { std::ofstream(folder) << "kept"; },
       "Native app socket directory " + folder.string() + " is not a folder" + remove},
      {"a link in the folder's place", [&] { fs::create_directory_symlink(target, folder); },
       std::string(instance::kSocketRedirect) + " " + folder.string() + " is a link" + remove},
      {"a link in the lock's place",
       [&] {
         fs::remove(lock);
         fs::create_symlink(target / "lock", lock);
       },
       "Native app lock file " + lock.string() + " is a link" + remove},
      {"no /proc", [] {}, std::string(instance::kNoProc), true},
  };
  // What stands at a path, its kind and mode; none when nothing does.
  const auto standing = [](const fs::path& path) -> std::optional<mode_t> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.without_proc && !proc_hidden) continue;
    // The data directory of an earlier run.
    fs::create_directories(data_dir());
    std::ofstream(lock).flush();
    fs::create_directories(target);
    fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
    row.make();
    const auto files = data_files();
    const auto folder_was = standing(folder);
    std::vector<std::string> argv = {CORVANE_APP_EXE};
    if (row.without_proc) argv.insert(argv.begin(), hide_proc.begin(), hide_proc.end());
    Process p(argv, env(), tmp_.path() / "refused.err");
    const std::string line = "Corvane Molvend: " + row.sentence + "\n";
    EXPECT_EQ(refused_until_closed(p, line), 1);
    EXPECT_EQ(own_lines(p.err), line);
    EXPECT_EQ(data_files(), files);
    EXPECT_EQ(standing(folder), folder_was);
    EXPECT_TRUE(fs::is_empty(target));
    fs::remove_all(data_dir());
    fs::remove_all(target);
  }
}

// A start refused by a stopped companion waits for it; where the companion is killed instead and
// the instance it leaves free is refused to the start (its folder open to other users), the
// start says so in a window of its own, which stays until the person closes it.
TEST_F(Companion, AnInstanceRefusedOnceTheCompanionHasGoneIsShownUntilClosed) {
  ASSERT_FALSE(x_.display().empty());
  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  Process owner = launch({"--autostart"}, "owner.err");
  ASSERT_TRUE(bus.wait_for_item(test::time_left())) << slurp(owner.err);
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  Process refused = launch({}, "refused.err");
  const std::string no_answer = "Corvane Molvend: " + std::string(instance::kNoOwnerAnswer) + "\n";
  const std::string first = refusal_window(refused);
  ASSERT_FALSE(first.empty()) << slurp(refused.err);
  ASSERT_EQ(own_lines(refused.err), no_answer);
  const fs::path folder = instance::socket_directory(data_dir());
  fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  ASSERT_EQ(::kill(owner.pid(), SIGKILL), 0);
  EXPECT_TRUE(owner.wait(test::time_left()));
  const std::string lines = no_answer + "Corvane Molvend: Native app socket directory " +
                            folder.string() +
                            " is open to other users: remove it, then start Corvane Molvend "
                            "again.\n";
  // The first window goes, and the refusal's own shows.
  const std::string window = refusal_window(refused, first);
  ASSERT_FALSE(window.empty()) << slurp(refused.err);
  EXPECT_EQ(own_lines(refused.err), lines);
  EXPECT_FALSE(refused.wait(0ms));
  EXPECT_EQ(close_refusal(refused, window), 1) << slurp(refused.err);
  EXPECT_EQ(own_lines(refused.err), lines);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
}

}  // namespace
}  // namespace corvane::shell
