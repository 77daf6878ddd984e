#include "native-app/shell/web_auth.hpp"

#include <unistd.h>

#include <cstdlib>

#include "native-app/shell/launch.hpp"
#include "platform/common/files.hpp"
#include "platform/common/log.hpp"
#include "platform/desktop/launcher.hpp"

namespace corvane::shell::web_auth {

namespace fs = std::filesystem;
namespace files = common::files;
using auth::browser::BrowserResult;

namespace {

constexpr std::size_t kMaxEntryBytes = 16 * 1024;

// Desktop Entry quoting: the argument in double quotes with `"`, `` ` ``, `$` and `\` escaped,
// `%` doubled, then the string escapes of the key file (each `\` doubled again).
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

fs::path data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return fs::path(home) / ".local" / "share";
  }
  return {};
}

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

BrowserResult callback_result(const std::optional<std::string>& url,
                              std::optional<SessionError> error) {
  if (error) {
    return *error == SessionError::UserCanceled ? BrowserResult::canceled()
                                                : BrowserResult::failed();
  }
  if (url && CallbackUrl::parse(*url)) return BrowserResult::callback(*url);
  return BrowserResult::failed();
}

std::shared_ptr<auth::browser::BrowserSession> browser_session() {
  return std::make_shared<auth::browser::DesktopBrowserSession>();
}

std::expected<fs::path, std::string> applications_directory() {
  const fs::path base = data_home();
  if (base.empty()) return std::unexpected(std::string(kDataDirectoryUnavailable));
  return base / "applications";
}

std::string scheme_entry_text(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(kDisplayName) +
         "\n"
         "Exec=" +
         exec_argument(executable.native()) +
         " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" +
         std::string(kBundleIdentifier) + ";\n";
}

std::expected<bool, std::string> ensure_scheme_handler(const fs::path& applications,
                                                       const fs::path& executable) {
  const std::string wanted = scheme_entry_text(executable);
  const fs::path entry = applications / kSchemeEntryName;
  if (auto current = files::read_bounded(entry, kMaxEntryBytes); current && *current == wanted) {
    return false;
  }
  // Desktop directories may be links (a moved home, a synced share); only the entry itself is
  // never written through one.
  std::error_code ec;
  fs::create_directories(applications, ec);
  if (ec) return std::unexpected(ec.message() + ".");
  // A link standing at the entry is replaced by the rename; its target is never written.
  if (auto written = files::write_private_file(entry, wanted); !written) {
    return std::unexpected(written.error().message);
  }
  return true;
}

void register_scheme_handler() {
  auto xdg_mime = find_program("xdg-mime");
  if (!xdg_mime) {
    log::line("The sign-in link handler could not be registered: xdg-mime is missing.");
    return;
  }
  auto started = desktop::start_detached(
      *xdg_mime,
      {"default", kSchemeEntryName, "x-scheme-handler/" + std::string(kBundleIdentifier)});
  if (!started) log::line("The sign-in link handler could not be registered.");
}

}  // namespace corvane::shell::web_auth
