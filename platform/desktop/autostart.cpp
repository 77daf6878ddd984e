#include "platform/desktop/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"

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
constexpr std::string_view kAutostart = "--autostart";

// Characters that oblige an Exec argument to be quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted argument.
constexpr std::string_view kQuotedEscapes = "\"`$\\";

std::string quote_argument(std::string_view argument) {
  std::string out;
  const bool quoted =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  if (quoted) out += '"';
  for (const char c : argument) {
    if (quoted && kQuotedEscapes.find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  return out;
}

// The string-value escapes of a desktop entry, applied after the Exec quoting.
std::string escape_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

struct Entry {
  std::optional<std::string> exec;
  bool hidden = false;
  bool duplicate = false;
};

// The keys of the "Desktop Entry" group that decide whether the entry runs us.
std::optional<Entry> parse_entry(std::string_view text) {
  Entry entry;
  bool in_group = false;
  bool seen_group = false;
  bool seen_hidden = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (!seen_group && line != "[Desktop Entry]") return std::nullopt;
      in_group = !seen_group;
      seen_group = true;
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Exec") {
      if (entry.exec) entry.duplicate = true;
      entry.exec = std::string(value);
    } else if (key == "Hidden") {
      if (seen_hidden) entry.duplicate = true;
      seen_hidden = true;
      entry.hidden = value == "true";
    }
  }
  if (!seen_group) return std::nullopt;
  return entry;
}

std::string entry_text(const std::string& exec) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += kLabel;
  text += "\nExec=" + exec + "\nTerminal=false\n";
  return text;
}

enum class Kind { Missing, Directory, Regular, Link, Other, Error };

Kind inspect(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::Missing : Kind::Error;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  return Kind::Other;
}

}  // namespace

std::optional<std::filesystem::path> entry_path(const char* xdg_config_home, const char* home) {
  std::filesystem::path base;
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
  std::string exec = quote_argument(executable);
  for (const auto& argument : arguments) exec += ' ' + quote_argument(argument);
  return escape_value(exec);
}

std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  const std::optional<std::string> unescaped = unescape_value(value);
  if (!unescaped) return std::nullopt;
  const std::string_view text = *unescaped;
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string argument;
    const bool quoted = text[i] == '"';
    if (quoted) ++i;
    bool closed = !quoted;
    while (i < text.size()) {
      const char c = text[i];
      if (quoted && c == '"') {
        closed = true;
        ++i;
        break;
      }
      if (!quoted && c == ' ') break;
      if (!quoted && kReserved.find(c) != std::string_view::npos) return std::nullopt;
      if (quoted && c == '\\') {
        if (i + 1 == text.size() || kQuotedEscapes.find(text[i + 1]) == std::string_view::npos) {
          return std::nullopt;
        }
        argument += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '%') {
        // Only "%%" is ours; any field code means the entry was not written by us.
        if (i + 1 == text.size() || text[i + 1] != '%') return std::nullopt;
        argument += '%';
        i += 2;
        continue;
      }
      argument += c;
      ++i;
    }
    if (!closed) return std::nullopt;
    if (quoted && i < text.size() && text[i] != ' ') return std::nullopt;
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::expected<Registration, std::string> Registration::create(std::filesystem::path executable,
                                                              std::filesystem::path entry) {
  std::error_code ec;
  if (!executable.is_absolute() || !std::filesystem::is_regular_file(executable, ec)) {
    return std::unexpected(std::string(kNotInstalled));
  }
  return Registration(std::move(executable), std::move(entry));
}

std::expected<Registration, std::string> Registration::for_this_process() {
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return std::unexpected(std::string(kLocate));
  const auto entry = entry_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (!entry) return std::unexpected(std::string(kNoHome));
  return create(std::move(executable), *entry);
}

std::expected<void, std::string> Registration::set(bool enabled) const {
  return enabled ? write() : remove();
}

std::expected<void, std::string> Registration::write() const {
  const std::string& path = executable_.native();
  if (!common::unicode::is_valid_utf8(path) || path.find('\0') != std::string::npos) {
    return std::unexpected(std::string(kBadPath));
  }
  if (!executable_.is_absolute()) return std::unexpected(std::string(kNotAbsolute));
  const std::string text =
      entry_text(exec_value(path, {std::string(kInstalledIdentity), std::string(kAutostart)}));

  const std::filesystem::path dir = entry_.parent_path();
  if (dir.empty()) return std::unexpected(std::string(kDirUnavailable));
  switch (inspect(dir)) {
    case Kind::Missing: {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return std::unexpected(std::string(kDirCreate));
      break;
    }
    case Kind::Error:
      return std::unexpected(std::string(kDirInspect));
    case Kind::Directory:
      break;
    default:
      return std::unexpected(std::string(kDirUnsafe));
  }
  if (inspect(entry_) == Kind::Link) return std::unexpected(std::string(kLinked));

  const std::filesystem::path staging =
      dir / ("." + std::string(kLabel) + "." + std::to_string(::getpid()) + ".tmp");
  if (inspect(staging) != Kind::Missing) return std::unexpected(std::string(kStaging));
  auto fd = files::create_exclusive(staging, 0600);
  if (!fd) {
    ::unlink(staging.c_str());
    return std::unexpected(std::string(kChange));
  }
  const bool written =
      files::write_all(fd->get(), text, staging).has_value() && ::fsync(fd->get()) == 0;
  fd->reset();
  if (!written || ::rename(staging.c_str(), entry_.c_str()) != 0) {
    ::unlink(staging.c_str());
    return std::unexpected(std::string(kChange));
  }
  (void)files::sync_directory(dir);
  return {};
}

std::expected<void, std::string> Registration::remove() const {
  switch (inspect(entry_)) {
    case Kind::Missing:
      return {};
    case Kind::Error:
      return std::unexpected(std::string(kChange));
    case Kind::Link:
      return std::unexpected(std::string(kLinked));
    default:
      break;
  }
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::string(kChange));
  }
  return {};
}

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
    default:
      return false;
  }
  const auto text = files::read_bounded(entry_, kMaxEntryBytes);
  if (!text) return std::unexpected(std::string(kRead));
  const auto entry = parse_entry(*text);
  if (!entry || entry->duplicate || entry->hidden || !entry->exec) return false;
  const auto arguments = parse_exec(*entry->exec);
  if (!arguments || arguments->empty() || (*arguments)[0] != executable_.native()) return false;
  const std::vector<std::string> installed{executable_.native(), std::string(kInstalledIdentity),
                                           std::string(kAutostart)};
  const std::vector<std::string> plain{executable_.native(), std::string(kAutostart)};
  return *arguments == installed || *arguments == plain;
}

}  // namespace corvane::desktop::autostart
