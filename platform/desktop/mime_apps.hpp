#pragma once
// The desktop's default application for a MIME type (links: "x-scheme-handler/<scheme>"), read
// from the files desktops keep it in, as GLib, KDE and xdg-utils read them: the mimeapps.list
// files of the XDG config folders, then of the data folders' "applications", each folder's
// desktop-specific ones ("<desktop>-mimeapps.list", for each name in XDG_CURRENT_DESKTOP) before
// its plain one. The first "[Default Applications]" line of the type that names an installed
// application (an application's entry of that desktop-file id in the data folders) names the
// default: the first such application on the line, as GLib takes it, provided the XDG mime-apps
// rules take it too (it is not hidden, and it is associated with the type: by its MimeType or
// "[Added Associations]", less "[Removed Associations]").
//
//   namespace mime_apps = corvane::desktop::mime_apps;
//   auto id = mime_apps::default_application(mime_apps::folders_from_environment(),
//                                            "x-scheme-handler/https");   // "firefox.desktop"
//
// Folders are taken as they are, blanks and all; nothing is run. Files are read whole up to a
// bound, through links (a dotfiles folder), never from a FIFO or device.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::mime_apps {

struct Folders {
  std::vector<std::filesystem::path> config;  // $XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS
  std::vector<std::filesystem::path> data;    // $XDG_DATA_HOME, then $XDG_DATA_DIRS
  std::vector<std::string> desktops;          // the names in $XDG_CURRENT_DESKTOP, lowercase
};

// The folders of this process's environment, with the XDG defaults where a variable is unset or
// empty (~/.config, /etc/xdg, ~/.local/share, /usr/local/share and /usr/share); a relative path
// in any of them is passed over.
Folders folders_from_environment();

// The desktop-file id of the default application of `type`; none when no mimeapps.list names an
// installed application for it (a desktop then picks one of the applications that merely declare
// the type), or when desktops differ on the one it names.
std::optional<std::string> default_application(const Folders& folders, std::string_view type);

}  // namespace corvane::desktop::mime_apps
