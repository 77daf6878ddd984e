#pragma once
// The desktop's default application for a MIME type (links: "x-scheme-handler/<scheme>"), read
// from the files desktops keep it in as GLib reads them (g_app_info_get_default_for_type), which
// is how GNOME and the browsers that ask GLib open a link. Each folder is read in turn, the XDG
// config folders before the data folders' "applications": its desktop-specific lists
// ("<desktop>-mimeapps.list", for each name in XDG_CURRENT_DESKTOP), its "mimeapps.list", and in
// a data folder "defaults.list" and "mimeinfo.cache" (the entries' MimeType lines). The
// applications the "[Default Applications]" lines name come first, in that order; then those
// associated with the type ("[Added Associations]", the cache), less those a "[Removed
// Associations]" line of the same or an earlier folder takes away. The default is the first of
// them that is installed: an entry of that desktop-file id in the data folders that GLib loads
// (an application whose TryExec and Exec programs are there). As with GLib, a removal does not
// take a default line's application away, and a hidden entry still opens links.
//
//   namespace mime_apps = corvane::desktop::mime_apps;
//   auto id = mime_apps::default_application(mime_apps::folders_from_environment(),
//                                            "x-scheme-handler/https");   // "firefox.desktop"
//
// Folders are taken as they are, blanks and all; nothing is run. Files are read whole up to a
// bound, through links (a dotfiles folder), never from a FIFO or device. The type's parent types
// (a scheme has none) are not looked at.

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
  // $PATH, where a TryExec or Exec program named without a slash is looked for.
  std::string program_path = "/bin:/usr/bin:.";
};

// The folders of this process's environment, with the XDG defaults where a variable is unset or
// empty (~/.config, /etc/xdg, ~/.local/share, /usr/local/share and /usr/share); a relative path
// in any of them is passed over, as is a desktop name other than letters, digits, '-' and '_'.
Folders folders_from_environment();

// The desktop-file id of the default application of `type`; none when no installed application
// is named for it or associated with it.
std::optional<std::string> default_application(const Folders& folders, std::string_view type);

}  // namespace corvane::desktop::mime_apps
