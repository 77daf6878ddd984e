#include "native-app/shell/web_auth.hpp"

#include <cstdlib>

#include "native-app/shell/launch.hpp"
#include "platform/common/files.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/launcher.hpp"

namespace corvane::shell::web_auth {

namespace fs = std::filesystem;
namespace files = common::files;
using auth::browser::BrowserResult;

namespace {

constexpr std::size_t kMaxEntryBytes = 16 * 1024;
constexpr std::chrono::seconds kXdgMimeLimit{10};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

fs::path data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return fs::path(home) / ".local" / "share";
  }
  return {};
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

std::shared_ptr<auth::browser::DesktopBrowserSession> browser_session() {
  return std::make_shared<auth::browser::DesktopBrowserSession>();
}

std::expected<fs::path, std::string> applications_directory() {
  const fs::path base = data_home();
  if (base.empty()) return std::unexpected(std::string(kDataDirectoryUnavailable));
  return base / "applications";
}

fs::path handler_command(const fs::path& executable) {
  // <install>/Corvane Molvend.app/Contents/MacOS/<executable>, and the link in <install>.
  const fs::path link =
      executable.parent_path().parent_path().parent_path().parent_path() / kCommandLinkName;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::equivalent(link, executable, ec)) {
    return link;
  }
  return executable;
}

std::expected<std::string, std::string> scheme_entry_text(const fs::path& executable) {
  return desktop::desktop_entry::render(
      {{"Type", "Application"},
       {"Name", std::string(kDisplayName)},
       {"Exec", desktop::desktop_entry::exec_command(executable.native(), {}, "%u")},
       {"Terminal", "false"},
       {"NoDisplay", "true"},
       {"MimeType", "x-scheme-handler/" + std::string(kBundleIdentifier) + ";"}});
}

std::expected<bool, std::string> ensure_scheme_handler(const fs::path& applications,
                                                       const fs::path& executable) {
  const auto wanted = scheme_entry_text(handler_command(executable));
  if (!wanted) return std::unexpected(wanted.error());
  const fs::path entry = applications / kSchemeEntryName;
  if (auto current = files::read_bounded(entry, kMaxEntryBytes); current && *current == *wanted) {
    return false;
  }
  // Desktop directories may be links (a moved home, a synced share); only the entry itself is
  // never written through one.
  std::error_code ec;
  fs::create_directories(applications, ec);
  if (ec) return std::unexpected(ec.message() + ".");
  // A link standing at the entry is replaced by the rename; its target is never written.
  if (auto written = desktop::desktop_entry::write(entry, *wanted); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

std::expected<void, std::string> register_link_handler(const fs::path& applications,
                                                       const fs::path& executable) {
  auto written = ensure_scheme_handler(applications, executable);
  if (!written) return std::unexpected("The sign-in link handler could not be saved.");
  const std::string scheme = "x-scheme-handler/" + std::string(kBundleIdentifier);
  auto handler = [&] {
    return desktop::run_program("xdg-mime", {"query", "default", scheme}, kXdgMimeLimit);
  };
  auto current = handler();
  auto ours = [&] { return current && trimmed(*current) == kSchemeEntryName; };
  if (*written || !ours()) {
    if (!desktop::run_program("xdg-mime", {"default", kSchemeEntryName, scheme}, kXdgMimeLimit)) {
      return std::unexpected("The sign-in link handler could not be registered.");
    }
    current = handler();
  }
  if (!ours()) return std::unexpected("The sign-in link handler is not the desktop's default.");
  return {};
}

}  // namespace corvane::shell::web_auth
