// The program a running process or a desktop entry's command stands for. Most processes run
// their own executable. A Wine loader (wine, wine64, wine-preloader, wine64-preloader, on the
// system or inside a Proton install) runs the Windows program named by its first argument, and
// recognition reads that program instead: the Windows path mapped to its file through the
// prefix's "dosdevices" links. An interpreter (python3, perl, java -jar, mono, sh, ...) runs the
// script named by its first argument, and that script is the program; an interpreter running
// inline code is no program of its own.
//
//   auto program = application_metadata::program_of(table, process, home);
//   program.executable;    // the file recognition reads
//   program.windows_path;  // "C:\Games\Quarry\quarry.exe" for a Wine program, else nothing
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/process_table.hpp"

namespace corvane::application_metadata {

struct Program {
  std::filesystem::path executable;
  // The Windows path the loader was given, as written; the catalogue looks it up as a Windows
  // executable.
  std::optional<std::string> windows_path;

  bool operator==(const Program&) const = default;
};

// The file names of Wine's loaders.
bool wine_loader(std::string_view file_name);
// Interpreters whose first argument names the program they run (python*, perl*, ruby*, node,
// java, mono, sh, bash, dash, zsh).
bool interpreter(std::string_view file_name);
// Commands that start something else in a way not read here (flatpak, snap, steam, xdg-open,
// gio, gtk-launch, lutris, heroic, legendary) or that only wrap a command (env and the like).
bool launcher_command(std::string_view file_name);

// What a command line names as its program (argv as split from a command): a wrapper such as
// env (with its options and VAR=value settings), gamemoderun or mangohud is skipped; an
// interpreter gives its script; a Wine loader gives its Windows or Unix program as written;
// any other launcher command gives nothing; otherwise the first argument. `interpreted` tells
// whether an interpreter or a loader stood before the program.
struct NamedProgram {
  std::string program;
  bool interpreted = false;
};
std::optional<NamedProgram> named_program(const std::vector<std::string>& argv);

// The file a Windows path names inside a Wine prefix: "X:\..." through the prefix's
// "dosdevices/x:" link, an absolute Unix path as it stands. Nothing unless it is a regular file.
std::optional<std::filesystem::path> map_windows_path(const std::filesystem::path& prefix,
                                                      std::string_view path);

// The prefix a Wine process runs in: its WINEPREFIX; for Proton, the "pfx" folder of its
// STEAM_COMPAT_DATA_PATH, or steamapps/compatdata/<SteamAppId>/pfx of the library holding the
// Proton install; otherwise ~/.wine. Only these variables of the environment are read.
std::optional<std::filesystem::path> wine_prefix(desktop::ProcessTable& table,
                                                 const desktop::ProcessInfo& process,
                                                 const std::optional<std::filesystem::path>& home);

// The process's program: the Windows program of a Wine loader when it maps to a file, the
// process's own executable otherwise (a loader whose program cannot be mapped is a plain
// process). Nothing for a process without an executable.
std::optional<Program> program_of(desktop::ProcessTable& table, const desktop::ProcessInfo& process,
                                  const std::optional<std::filesystem::path>& home);

}  // namespace corvane::application_metadata
