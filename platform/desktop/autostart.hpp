// Start at login on a Linux desktop: an XDG autostart entry that runs the installed executable
// with "--installed-identity --autostart".
//
//   auto reg = desktop::autostart::Registration::for_this_process();   // or the error sentence
//   reg->set(true);          // writes
//   $XDG_CONFIG_HOME/autostart/rid.eradovaruriror.ozodizu.desktop bool on = *reg->enabled();
//   reg->set(false);         // removes it
//
// The entry is written by the one desktop-entry writer (desktop_entry.hpp): a 0600 staging file
// beside it, fsync and rename, never through a symbolic link; it reads as enabled only when its
// Exec runs this executable with one of the two accepted argument lists and it is not hidden.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::autostart {

inline constexpr std::string_view kEntryName = "rid.eradovaruriror.ozodizu.desktop";
// The entry's Name, as menus and session managers list it.
inline constexpr std::string_view kName = "Corvane Molvend";
// The label of the registration's staging file.
inline constexpr std::string_view kLabel = "CorVane Molvend";

// $XDG_CONFIG_HOME/autostart/<entry> (an absolute XDG_CONFIG_HOME only), else
// $HOME/.config/autostart/<entry>; none without either.
std::optional<std::filesystem::path> entry_path(const char* xdg_config_home, const char* home);

// The Exec value that runs `executable` with the given arguments, quoted and escaped by the
// Desktop Entry rules, so that no byte of the path can change what runs.
std::string exec_value(std::string_view executable, const std::vector<std::string>& arguments);
// The argument list of an Exec value; none when it is malformed or uses a field code.
std::optional<std::vector<std::string>> parse_exec(std::string_view value);

class Registration {
 public:
  // `executable` must be an absolute path of an existing file.
  static std::expected<Registration, std::string> create(std::filesystem::path executable,
                                                         std::filesystem::path entry);
  // The running executable (/proc/self/exe) and the entry of the current user's environment.
  static std::expected<Registration, std::string> for_this_process();

  std::expected<void, std::string> set(bool enabled) const;
  std::expected<bool, std::string> enabled() const;

  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& entry() const { return entry_; }

 private:
  Registration(std::filesystem::path executable, std::filesystem::path entry)
      : executable_(std::move(executable)), entry_(std::move(entry)) {}
  std::expected<void, std::string> write() const;
  std::expected<void, std::string> remove() const;

  std::filesystem::path executable_;
  std::filesystem::path entry_;
};

}  // namespace corvane::desktop::autostart
