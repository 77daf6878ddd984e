/*
 * Ties the callback URL scheme to this executable on a freedesktop desktop, and turns the end of a
 * browser session into a BrowserResult. Registration runs in layers: the command is chosen,
 * rendered into a desktop entry, written to disk if it changed, and then made the default through
 * xdg-mime. The coroutines keep file work and the external program on the blocking pool, and put a
 * limit on each question about the default. The outer coroutine repeats the whole sequence while
 * no answer comes, and passes a definite outcome to the browser session.
 */
#include "native-app/shell/web_auth.hpp"

#include <cstdlib>

#include "native-app/shell/launch.hpp"
#include "platform/common/files.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/launcher.hpp"
#include "platform/desktop/mime_apps.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::shell::web_auth {

namespace fs = std::filesystem;
namespace files = common::files;
using auth::browser::BrowserResult;

namespace {

// An existing entry that cannot be read within this bound counts as different, so it is written
// anew.
constexpr std::size_t kMaxEntryBytes = 16 * 1024;

std::string scheme_type() {
  return "x-scheme-handler/" + std::string(kBundleIdentifier);
}

// Only absolute values count: with XDG_DATA_HOME=share and HOME=/home/a the result is
// /home/a/.local/share. When neither variable is absolute the path is empty, which
// applications_directory() turns into an error.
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
  // An error outranks a URL, so a callback that arrives together with one is not used.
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

// Four steps up from /opt/c/Corvane Molvend.app/Contents/MacOS/app lead to /opt/c, where the link
// is looked for.
fs::path handler_command(const fs::path& executable) {
  // <install>/Corvane Molvend.app/Contents/MacOS/<executable>, and the link in <install>.
  const fs::path link =
      executable.parent_path().parent_path().parent_path().parent_path() / kCommandLinkName;
  std::error_code ec;
  // symlink_status looks at the link itself, while equivalent follows it to compare the files.
  // With the error_code overloads a missing or dangling link does not throw, and the executable's
  // own path is returned.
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
  // The comparison covers the whole text, so a changed display name or command also causes a
  // rewrite. The false returned here lets register_link_handler skip xdg-mime when the default is
  // already right.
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

std::string_view link_handler_sentence(LinkHandlerError error) {
  switch (error) {
    case LinkHandlerError::not_saved:
      return "The sign-in link handler could not be saved.";
    case LinkHandlerError::not_registered:
      return "The sign-in link handler could not be registered.";
    case LinkHandlerError::not_default:
      return "The sign-in link handler is not the desktop's default.";
    case LinkHandlerError::no_answer:
      return "Whether the sign-in link handler is the desktop's default could not be told: "
             "the desktop did not answer in time.";
  }
  return {};
}

DefaultQuery desktop_default_query() {
  return [] {
    // The environment and the files are read anew on each call, so a question asked after xdg-mime
    // has run sees what it saved.
    return runtime::blocking([] {
      namespace mime_apps = desktop::mime_apps;
      return mime_apps::default_application(mime_apps::folders_from_environment(), scheme_type()) ==
             kSchemeEntryName;
    });
  };
}

runtime::Task<std::expected<void, LinkHandlerError>> register_link_handler(
    fs::path applications, fs::path executable, std::chrono::milliseconds limit,
    DefaultQuery is_default) {
  // The entry is saved before the default is asked for or set, since both refer to it by file
  // name. The lambda holds its own copies of the paths for the pool thread.
  auto save = runtime::blocking(
      [applications, executable] { return ensure_scheme_handler(applications, executable); });
  const auto written = co_await std::move(save);
  if (!written) co_return std::unexpected(LinkHandlerError::not_saved);
  // A question that was not answered in time said nothing of the handler: it is taken neither for
  // another's nor for the entry.
  auto ask = runtime::timeout(limit, is_default());
  auto ours = co_await std::move(ask);
  if (!ours) co_return std::unexpected(LinkHandlerError::no_answer);
  // A freshly written entry goes through xdg-mime even if the desktop already names it as the
  // default.
  if (*written || !*ours) {
    auto set = runtime::blocking([limit] {
      return desktop::run_program("xdg-mime", {"default", kSchemeEntryName, scheme_type()}, limit);
    });
    const auto saved = co_await std::move(set);
    if (!saved && saved.error().kind == desktop::ProgramError::Kind::timed_out) {
      co_return std::unexpected(LinkHandlerError::no_answer);
    }
    if (!saved) co_return std::unexpected(LinkHandlerError::not_registered);
    // A successful xdg-mime run is not proof enough: the default is asked for again, and that
    // second answer decides.
    auto ask_again = runtime::timeout(limit, is_default());
    ours = co_await std::move(ask_again);
    if (!ours) co_return std::unexpected(LinkHandlerError::no_answer);
  }
  if (!*ours) co_return std::unexpected(LinkHandlerError::not_default);
  co_return std::expected<void, LinkHandlerError>{};
}

runtime::Task<std::expected<void, LinkHandlerError>> register_link_handler_in_time(
    fs::path applications, fs::path executable,
    std::shared_ptr<auth::browser::DesktopBrowserSession> session, LinkHandlerTries tries) {
  std::expected<void, LinkHandlerError> registered;
  for (int tried = 0; tried < tries.tries; ++tried) {
    // With the defaults, a try can spend about 10 s on each of its three limited steps, so three
    // unanswered tries with two 60 s pauses take up to roughly 210 s, plus the time to save the
    // entry.
    if (tried > 0) co_await runtime::sleep(tries.again);
    // The job is a named object: g++ 12 destroys temporaries of a co_await expression twice.
    auto job = register_link_handler(applications, executable, tries.limit, tries.is_default);
    registered = co_await std::move(job);
    // The other errors are definite answers, so they end the tries at once and the session is told
    // false.
    if (registered || registered.error() != LinkHandlerError::no_answer) {
      session->set_callback_registered(registered.has_value());
      co_return registered;
    }
  }
  co_return registered;
}

}  // namespace corvane::shell::web_auth
