// GLib's launcher, the one GNOME's menu and gtk-launch use, as the second reader of desktop
// entries: it starts each entry as a menu does, with no files or URLs, and the entry's program,
// a recorder the test made, writes down the argv it was given.
//
//   test::make_recorder(dir / "bin/game");
//   auto starts = test::glib_start_files({entry}, dir / "records");
//   starts[0].argv;   // {"/tmp/.../bin/game", "--profile=main"}, or none
//   auto menu = test::glib_start_menu(dir / "records", {"XDG_DATA_HOME=...", "XDG_DATA_DIRS=..."});
//   auto id = test::glib_default("x-scheme-handler/https", {"XDG_CONFIG_HOME=...", ...});
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// An executable that writes the path it was started at and its arguments (NUL-separated) to the
// file the start names.
void make_recorder(const std::filesystem::path& file);

struct GlibStart {
  std::string entry;  // the entry file given, or the desktop-file id the menu lists
  // The path the recorder was started at, then its arguments; none when GLib refused the entry
  // or started nothing.
  std::optional<std::vector<std::string>> argv;
};

// Each entry file loaded and started as GLib does; `records` is an empty folder for the records,
// `environment` ("NAME=value") the launcher's (PATH, for one).
std::vector<GlibStart> glib_start_files(const std::vector<std::filesystem::path>& entries,
                                        const std::filesystem::path& records,
                                        const std::vector<std::string>& environment = {});
// Every application GLib's menu lists from the XDG data folders `environment` names.
std::vector<GlibStart> glib_start_menu(const std::filesystem::path& records,
                                       const std::vector<std::string>& environment);

// The desktop-file id of GLib's default application for the MIME type `type`
// (g_app_info_get_default_for_type) in `environment`, or none.
std::optional<std::string> glib_default(const std::string& type,
                                        const std::vector<std::string>& environment);

}  // namespace corvane::test
