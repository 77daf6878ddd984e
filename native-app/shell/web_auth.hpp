#pragma once
// Browser sign-in on the desktop. The sign-in page opens in the user's browser (xdg-open); it
// returns through the callback URL scheme, which the desktop hands to a new launch of the
// companion (the scheme handler's desktop entry below), which forwards it to the running one.
//
//   services::NativeServices::start_with_browser(..., web_auth::browser_session());
//   web_auth::register_link_handler(web_auth::applications_directory().value(), exe);

#include <expected>
#include <filesystem>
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
// The whole registration of the callback scheme: the entry as above, then, unless the desktop
// already hands the scheme to it, `xdg-mime default`. Succeeds only when `xdg-mime query` then
// names the entry; blocks for the child processes (seconds at worst), so run it off the UI thread.
std::expected<void, std::string> register_link_handler(const std::filesystem::path& applications,
                                                       const std::filesystem::path& executable);

}  // namespace corvane::shell::web_auth
