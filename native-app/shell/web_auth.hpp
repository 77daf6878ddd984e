#pragma once
// Browser sign-in on the desktop. The sign-in page opens in the user's browser (xdg-open); it
// returns through the callback URL scheme, which the desktop hands to a new launch of the
// companion (the scheme handler's desktop entry below), which forwards it to the running one.
//
//   services::NativeServices::start_with_browser(..., web_auth::browser_session());
//   runtime->spawn(web_auth::register_link_handler_in_time(apps, exe, session));  // or, once:
//   auto registered = co_await web_auth::register_link_handler(apps, exe);

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native-core/auth/browser_sign_in.hpp"

namespace corvane::shell::web_auth {

// How a browser session ended without a URL.
enum class SessionError { UserCanceled, Other };

// The browser's outcome as the account service takes it: the user cancelling is Canceled, any
// other error or a URL that is not a valid sign-in callback is Failed.
auth::browser::BrowserResult callback_result(const std::optional<std::string>& url,
                                             std::optional<SessionError> error);

std::shared_ptr<auth::browser::DesktopBrowserSession> browser_session();

inline constexpr char kSchemeEntryName[] = "rid.eradovaruriror.ozodizu.desktop";
// The link the install leaves beside the bundle, to its executable, under a name that needs no
// quotes: the installed bundle's own path holds a space.
inline constexpr char kCommandLinkName[] = "corvane-molvend";

// $XDG_DATA_HOME/applications (~/.local/share/applications when unset).
std::expected<std::filesystem::path, std::string> applications_directory();
// The command the scheme's entry runs: the install's link beside the bundle when it leads to
// `executable`, else `executable` itself. Without a desktop environment xdg-open takes the first
// word of Exec as it stands, so a path that needs quotes (the bundle's "Corvane Molvend.app") never
// runs from there.
std::filesystem::path handler_command(const std::filesystem::path& executable);
// The desktop entry that makes `executable` the handler of the callback scheme, or why it
// cannot be written.
std::expected<std::string, std::string> scheme_entry_text(const std::filesystem::path& executable);
// Writes the entry for `handler_command(executable)` when it is missing or differs (another
// executable), privately and atomically,
// never through a link; true when it was written.
std::expected<bool, std::string> ensure_scheme_handler(const std::filesystem::path& applications,
                                                       const std::filesystem::path& executable);
// Why the registration of the callback scheme did not end with the desktop handing the scheme to
// the entry.
enum class LinkHandlerError {
  not_saved,       // the entry could not be written
  not_registered,  // `xdg-mime default` failed
  not_default,     // the desktop's default is another handler, or none
  no_answer,       // xdg-mime or the desktop's default did not come in time: whether the entry is
                   // the default is not known
};
// The sentence for standard error.
std::string_view link_handler_sentence(LinkHandlerError error);

// Whether the desktop hands the callback scheme to the entry `kSchemeEntryName`. A task, so that a
// reading that never ends (a stuck disk) can be given up on.
using DefaultQuery = std::function<runtime::Task<bool>()>;
// The desktop's own answer: its mimeapps.list files read as GLib reads them
// (platform/desktop/mime_apps.hpp), on the blocking pool. Not `xdg-mime query default`: without a
// desktop environment it cuts its folders at blanks, and a quoted Exec path at its first space,
// and so answers nothing in a home whose path holds one, though the default `xdg-mime default`
// saved is there for GLib, KDE and the browsers that ask them.
DefaultQuery desktop_default_query();

// How long each run of xdg-mime, and each reading of the desktop's default, may take: xdg-mime is
// a script that starts others, and a busy machine has taken more than 10 s for one.
inline constexpr std::chrono::seconds kXdgMimeLimit{10};

// The whole registration of the callback scheme: the entry as above, then, unless the desktop
// already hands the scheme to it, `xdg-mime default`. Succeeds only when the desktop's default then
// is the entry. Each run of xdg-mime and each question to `is_default` is given `limit`; one that
// has not ended by then answers nothing (no_answer). The blocking steps run on the runtime's
// blocking pool.
runtime::Task<std::expected<void, LinkHandlerError>> register_link_handler(
    std::filesystem::path applications, std::filesystem::path executable,
    std::chrono::milliseconds limit = kXdgMimeLimit,
    DefaultQuery is_default = desktop_default_query());

// How the registration is tried when the desktop does not answer in time.
struct LinkHandlerTries {
  std::chrono::milliseconds limit = kXdgMimeLimit;  // for each run of xdg-mime and each question
  std::chrono::milliseconds again = std::chrono::seconds(60);  // before the next try
  int tries = 3;
  DefaultQuery is_default = desktop_default_query();
};

// The registration, telling `session` whether the page can return by itself. A try that was not
// answered in time tells it nothing: the registration is tried again later, and when no try was
// answered, `session` stays as it was. What the last try found.
runtime::Task<std::expected<void, LinkHandlerError>> register_link_handler_in_time(
    std::filesystem::path applications, std::filesystem::path executable,
    std::shared_ptr<auth::browser::DesktopBrowserSession> session, LinkHandlerTries tries = {});

}  // namespace corvane::shell::web_auth
