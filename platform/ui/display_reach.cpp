#include "platform/ui/display_reach.hpp"

#include <xcb/xcb.h>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ranges>
#include <system_error>

#include "platform/common/x_connect.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace corvane::ui {
namespace {

// How soon a line still up is looked at again once its connection had something to read.
constexpr std::chrono::milliseconds kLineLookAgain{100};

// What a platform plugin declares itself to be; the toolkit lists only plugins that say so.
constexpr char kPlatformIid[] = "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An entry's platform name as the toolkit reads it: the first non-empty part before a colon,
// in lower case; empty for an entry it skips.
std::string platform_name(std::string_view entry) {
  for (const auto part : std::views::split(entry, ':')) {
    if (!part.empty()) return lower(std::string_view(part.begin(), part.end()));
  }
  return {};
}

// The platform names the toolkit's plugins declare, in lower case.
QStringList installed_platforms() {
  QStringList folders;
  for (const QString& path : QCoreApplication::libraryPaths()) folders << path + "/platforms";
  // The program's own folder joins those once the App exists.
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) folders << QString::fromStdString((program.parent_path() / "platforms").string());
  if (const QString extra = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !extra.isEmpty()) {
    folders << extra;
  }
  QStringList names;
  for (const QString& folder : folders) {
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
      // Read from the file's metadata; nothing is loaded.
      const QJsonObject meta = QPluginLoader(file.absoluteFilePath()).metaData();
      if (meta.value("IID").toString() != QLatin1String(kPlatformIid)) continue;
      for (const auto key : meta.value("MetaData").toObject().value("Keys").toArray()) {
        names << key.toString().toLower();
      }
    }
  }
  return names;
}

bool x_display_answers(HeldDisplay& held) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* connection =
      common::in_x_connect_turn([] { return xcb_connect(nullptr, nullptr); });
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  held = HeldDisplay(connection);
  return true;
}

// The toolkit's Wayland platforms, each a client of the session's compositor: "wayland",
// "wayland-egl", "wayland-xcomposite-glx", ...
bool wayland_platform(std::string_view name) {
  return name == "wayland" || name.starts_with("wayland-");
}

// Whether the connection the Wayland client library is handed in WAYLAND_SOCKET (a descriptor's
// number, read as the library reads it) is open to a peer: a connected local stream socket
// whose peer has not hung up. Only looked at: the toolkit's client takes that descriptor later.
bool handed_connection_open(const char* number) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(number, &end, 10);
  if (errno != 0 || end == number || *end != '\0') return false;
  const int fd = static_cast<int>(parsed);  // narrowed as the library narrows it
  if (::fcntl(fd, F_GETFD) == -1) return false;
  int type = 0;
  int domain = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return false;
  }
  size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
    return false;
  }
  sockaddr_un peer{};
  socklen_t peer_size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return false;
  pollfd hung{.fd = fd, .events = POLLRDHUP, .revents = 0};
  if (::poll(&hung, 1, 0) < 0) return false;
  return (hung.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace

HeldDisplay::~HeldDisplay() {
  if (connection_) xcb_disconnect(connection_);
}

HeldDisplay& HeldDisplay::operator=(HeldDisplay&& other) noexcept {
  if (this != &other) {
    if (connection_) xcb_disconnect(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

int HeldDisplay::descriptor() const {
  return connection_ ? xcb_get_file_descriptor(connection_) : -1;
}

void DisplayLine::watch(int fd) {
  const std::lock_guard lock(mutex_);
  fd_ = fd;
}

void DisplayLine::stop() {
  const std::lock_guard lock(mutex_);
  fd_ = -1;
}

bool DisplayLine::gone() const {
  const std::lock_guard lock(mutex_);
  if (gone_ || fd_ < 0) return gone_;
  // The server sends nothing unasked on a connection that asked for nothing since its setup:
  // what comes is its end.
  pollfd line{.fd = fd_, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&line, 1, 0) > 0 && (line.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    gone_ = true;
  }
  return gone_;
}

runtime::Task<void> DisplayLine::ended() const {
  int fd = -1;
  {
    const std::lock_guard lock(mutex_);
    fd = fd_;
  }
  auto wake = std::make_shared<runtime::Notify>();
  if (fd < 0) {
    co_await wake->notified();  // never notified
    co_return;
  }
  while (!gone()) {
    const runtime::FdWake woke =
        co_await runtime::wait_fd(fd, runtime::FdInterest::readable, wake, std::nullopt);
    // Readable with the line still up: bytes the connection was not meant to get, left unread;
    // looked at again a little later rather than at once.
    if (woke == runtime::FdWake::ready && !gone()) co_await runtime::sleep(kLineLookAgain);
  }
}

bool wayland_compositor_answers(std::chrono::milliseconds limit) {
  // As the Wayland client library finds its compositor. A connection handed down in
  // WAYLAND_SOCKET is the only one it uses where that is set.
  if (const char* handed = std::getenv("WAYLAND_SOCKET")) return handed_connection_open(handed);
  // An unset WAYLAND_DISPLAY means wayland-0; an empty one names the runtime folder itself.
  const char* display = std::getenv("WAYLAND_DISPLAY");
  std::string path = display ? display : "wayland-0";
  if (!path.starts_with('/')) {
    // A relative runtime folder is refused, not taken from the working folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return false;
    path = std::string(runtime) + '/' + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A compositor that stopped accepting leaves its queue full, where a connect waits for
  // room for ever; a local socket's connect waits no longer than its send timeout.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool connected = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const timeval timeout{.tv_sec = static_cast<time_t>(left.count() / 1'000'000),
                          .tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      connected = true;
      break;
    }
    if (errno != EINTR) break;
  }
  ::close(fd);
  return connected;
}

std::expected<std::string, NoWindow> reachable_platforms(const PlatformFacts& facts) {
  // Each display is asked once, for the choice and for the wording of a refusal alike.
  std::optional<bool> x_reachable;
  std::optional<bool> wayland_reachable;
  const auto x = [&] {
    if (!x_reachable) x_reachable = facts.x_reachable();
    return *x_reachable;
  };
  const auto wayland = [&] {
    if (!wayland_reachable) wayland_reachable = facts.wayland_reachable();
    return *wayland_reachable;
  };
  // The entries of `named` kept, or empty.
  const auto choose = [&](std::string_view named) {
    std::string kept;
    bool any_installed = false;
    for (const auto part : std::views::split(named, ';')) {
      const std::string_view entry(part.begin(), part.end());
      const std::string name = platform_name(entry);
      if (name.empty() || !facts.installed(name)) continue;
      any_installed = true;
      if (name == "xcb") {
        if (!x()) continue;
      } else if (wayland_platform(name)) {
        if (!wayland()) continue;
      } else {
        // Offscreen, minimal, eglfs, linuxfb, vnc...: no window on this desktop, and some of
        // them end the process in their own start where a desktop runs.
        continue;
      }
      if (!kept.empty()) kept += ';';
      kept += entry;
    }
    // A variable that names only platforms the toolkit lacks (a Wayland session's
    // QT_QPA_PLATFORM=wayland without the Wayland plugin) would end the toolkit; X, where it
    // answers, is what such a session offers through XWayland.
    if (kept.empty() && !any_installed && facts.installed("xcb") && x()) kept = "xcb";
    return kept;
  };
  // The toolkit's own order where nothing is named (Qt 6.4): a Wayland session tries Wayland
  // first and goes to X without it.
  const std::string_view toolkit_default = facts.wayland_session ? "wayland;xcb" : "xcb";
  std::string kept = choose(facts.named.empty() ? toolkit_default : facts.named);
  if (!kept.empty()) return kept;
  // Refused: for want of a display, or because the variable passes over the one there is.
  if (!facts.named.empty() && !choose(toolkit_default).empty()) {
    return std::unexpected(NoWindow::named_platforms);
  }
  return std::unexpected(NoWindow::no_display);
}

std::expected<std::string, NoWindow> reachable_platforms(HeldDisplay& held) {
  const char* named = std::getenv("QT_QPA_PLATFORM");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return reachable_platforms(PlatformFacts{
      .named = named ? named : "",
      .wayland_session =
          std::getenv("WAYLAND_DISPLAY") || (session && std::string_view(session) == "wayland"),
      .installed =
          [names = std::optional<QStringList>()](std::string_view name) mutable {
            if (!names) names = installed_platforms();
            return names->contains(QString::fromStdString(lower(name)));
          },
      .x_reachable = [&held] { return x_display_answers(held); },
      .wayland_reachable = [] { return wayland_compositor_answers(); },
  });
}

bool platform_installed(std::string_view name) {
  return installed_platforms().contains(QString::fromStdString(lower(name)));
}

}  // namespace corvane::ui
