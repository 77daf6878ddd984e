/*
 * Turns start at login on, off and reads it back through one desktop entry file. A registration
 * pairs an executable with an entry path; creating it checks the executable, and setting it either
 * writes the entry or unlinks it. Reading back parses the file and compares its command with the
 * executable, so an entry for another program counts as off. These operations look at the path
 * itself before acting and refuse a symbolic link there, and failures come back as sentences from
 * the constants below.
 */
#include "platform/desktop/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"
#include "platform/desktop/desktop_entry.hpp"

namespace corvane::desktop::autostart {
namespace {

namespace files = common::files;

constexpr char kLocate[] = "Could not locate the executable for start at login.";
constexpr char kNotInstalled[] = "Start at login requires an installed absolute executable path.";
constexpr char kNoHome[] = "Could not locate the home directory.";
constexpr char kBadPath[] = "The executable path cannot be registered for start at login.";
constexpr char kNotAbsolute[] = "Start at login requires an absolute executable path.";
constexpr char kDirUnavailable[] = "The autostart directory is unavailable.";
constexpr char kDirCreate[] = "Could not create the autostart directory.";
constexpr char kDirInspect[] = "Could not inspect the autostart directory.";
constexpr char kDirUnsafe[] = "The autostart path is unsafe.";
constexpr char kLinked[] = "The start-at-login registration is an unsafe symbolic link.";
constexpr char kStaging[] = "Could not safely stage the start-at-login registration.";
constexpr char kChange[] = "Could not change the OS start-at-login setting.";
constexpr char kRead[] = "Could not read the OS start-at-login setting.";
constexpr std::size_t kMaxEntryBytes = 65'536;
constexpr std::string_view kInstalledIdentity = "--installed-identity";
// Written after the identity flag, but also accepted alone when the entry is read back.
constexpr std::string_view kAutostart = "--autostart";

// Missing is kept apart from Error because an absent entry is a normal state, while a failed look
// must be reported.
enum class Kind { Missing, Directory, Regular, Link, Other, Error };

Kind inspect(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a final link, so a link to a directory is a Link and not a Directory.
  // Only ENOENT counts as missing; EACCES, for example, gives Error.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::Missing : Kind::Error;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  return Kind::Other;
}

}  // namespace

std::optional<std::filesystem::path> entry_path(const char* xdg_config_home, const char* home) {
  std::filesystem::path base;
  // Null and empty are ruled out before the first character is read. A relative value such as
  // "cfg" is ignored and HOME is tried instead.
  if (xdg_config_home && *xdg_config_home && xdg_config_home[0] == '/') {
    base = xdg_config_home;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / kEntryName;
}

std::string exec_value(std::string_view executable, const std::vector<std::string>& arguments) {
  // Two layers apply in this order: command quoting for each argument, then the escaping of a
  // desktop-entry value. parse_exec undoes them in reverse, and a failure in either layer gives no
  // list.
  return desktop_entry::escape_value(desktop_entry::exec_command(executable, arguments));
}

std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  const std::optional<std::string> command = desktop_entry::unescape_value(value);
  if (!command) return std::nullopt;
  return desktop_entry::parse_exec(*command);
}

std::expected<Registration, std::string> Registration::create(std::filesystem::path executable,
                                                              std::filesystem::path entry) {
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file passes. With ec, a missing file
  // yields false instead of an exception.
  if (!executable.is_absolute() || !std::filesystem::is_regular_file(executable, ec)) {
    return std::unexpected(std::string(kNotInstalled));
  }
  return Registration(std::move(executable), std::move(entry));
}

std::expected<Registration, std::string> Registration::for_this_process() {
  std::error_code ec;
  // The kernel's link names the file that is running. If that file has been deleted, Linux adds "
  // (deleted)" to the target, and create() then normally finds no such file.
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return std::unexpected(std::string(kLocate));
  // Either variable may be unset; entry_path accepts null for both.
  const auto entry = entry_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (!entry) return std::unexpected(std::string(kNoHome));
  return create(std::move(executable), *entry);
}

std::expected<void, std::string> Registration::set(bool enabled) const {
  return enabled ? write() : remove();
}

// The text is rendered before the disk is touched, so a path that cannot be expressed leaves no
// new directory behind. Then the directory, the entry and the staging name are checked in turn.
std::expected<void, std::string> Registration::write() const {
  const std::string& path = executable_.native();
  // Desktop entries are UTF-8 text, and a NUL byte would cut the path short wherever it is used as
  // a C string.
  if (!common::unicode::is_valid_utf8(path) || path.find('\0') != std::string::npos) {
    return std::unexpected(std::string(kBadPath));
  }
  if (!executable_.is_absolute()) return std::unexpected(std::string(kNotAbsolute));
  const auto text = desktop_entry::render(
      {{"Type", "Application"},
       {"Name", std::string(kName)},
       {"Exec", desktop_entry::exec_command(
                    path, {std::string(kInstalledIdentity), std::string(kAutostart)})},
       {"Terminal", "false"}});
  if (!text) return std::unexpected(std::string(kBadPath));

  const std::filesystem::path dir = entry_.parent_path();
  // An entry given as a bare file name has an empty parent path.
  if (dir.empty()) return std::unexpected(std::string(kDirUnavailable));
  switch (inspect(dir)) {
    case Kind::Missing: {
      std::error_code ec;
      // Creates missing parents as well, such as .config in a new home directory.
      std::filesystem::create_directories(dir, ec);
      if (ec) return std::unexpected(std::string(kDirCreate));
      break;
    }
    case Kind::Error:
      return std::unexpected(std::string(kDirInspect));
    case Kind::Directory:
      break;
    // Takes in a regular file, a link and any other kind, so even a link to a real directory is
    // refused.
    default:
      return std::unexpected(std::string(kDirUnsafe));
  }
  if (inspect(entry_) == Kind::Link) return std::unexpected(std::string(kLinked));

  // Process 4321 gets ".CorVane Molvend.4321.tmp". It lies in the entry's own directory because a
  // rename works only within one filesystem.
  const std::filesystem::path staging =
      dir / ("." + std::string(kLabel) + "." + std::to_string(::getpid()) + ".tmp");
  // Anything already under this name stops the write and is left as it is, so a leftover must be
  // removed before a process with the same id can register.
  if (inspect(staging) != Kind::Missing) return std::unexpected(std::string(kStaging));
  if (!desktop_entry::write(entry_, *text, staging.filename().native())) {
    return std::unexpected(std::string(kChange));
  }
  return {};
}

std::expected<void, std::string> Registration::remove() const {
  switch (inspect(entry_)) {
    // Turning off what is already off succeeds.
    case Kind::Missing:
      return {};
    case Kind::Error:
      return std::unexpected(std::string(kChange));
    case Kind::Link:
      return std::unexpected(std::string(kLinked));
    default:
      break;
  }
  // ENOENT here means the entry vanished after the look above, which is the wanted result. A
  // directory in its place makes unlink fail and is reported.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::string(kChange));
  }
  return {};
}

// An error means the state could not be determined or the entry is a link; a readable entry that
// does not start this executable is just false.
std::expected<bool, std::string> Registration::enabled() const {
  switch (inspect(entry_)) {
    case Kind::Missing:
      return false;
    case Kind::Error:
      return std::unexpected(std::string(kRead));
    case Kind::Link:
      return std::unexpected(std::string(kLinked));
    case Kind::Regular:
      break;
    // A directory or special file is not opened, since it cannot be a registration.
    default:
      return false;
  }
  const auto text = files::read_bounded(entry_, kMaxEntryBytes);
  if (!text) return std::unexpected(std::string(kRead));
  const auto entry = desktop_entry::parse(*text);
  // A malformed entry, one with a duplicate or one marked hidden counts as off. An absent Hidden
  // key compares unequal to "true" and passes.
  if (!entry || entry->duplicate || entry->get("Hidden") == "true") return false;
  const auto exec = entry->get("Exec");
  if (!exec) return false;
  const auto arguments = desktop_entry::parse_exec(*exec);
  // The empty check must come before the first element is read.
  if (!arguments || arguments->empty() || (*arguments)[0] != executable_.native()) return false;
  const std::vector<std::string> installed{executable_.native(), std::string(kInstalledIdentity),
                                           std::string(kAutostart)};
  const std::vector<std::string> plain{executable_.native(), std::string(kAutostart)};
  // Whole lists are compared, so order and count matter: the executable with "--autostart" passes,
  // but alone, or with "--autostart --extra", it does not.
  return *arguments == installed || *arguments == plain;
}

}  // namespace corvane::desktop::autostart
