// What recognition knows of one running executable: its metadata record, read from the
// application bundle around it, from the desktop entry that launches it, or for a Windows program
// run by Wine from its file; and the platform pieces it is read from.
//
//   auto sources = application_metadata::Sources::system();
//   std::optional<Metadata> m = application_metadata::metadata(*sources, exe_path);
//   std::string key = m->identity();
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/recognition/metadata/metadata.hpp"
#include "native-core/recognition/metadata/programs.hpp"
#include "platform/desktop/code_signature.hpp"
#include "platform/desktop/foreground.hpp"
#include "platform/desktop/process_table.hpp"
#include "session-core/records.hpp"

namespace corvane::launcher_libraries {
class Libraries;
}
namespace corvane::game_catalog {
class Catalog;
struct Match;
}  // namespace corvane::game_catalog

namespace corvane::application_metadata {

class SignerCache;
class DesktopEntries;

// The running process as recognition names it: the process table's name decoded as lossy UTF-8,
// its start time and pid. The one conversion every subsystem uses.
session_core::ProcessIdentity process_identity(const desktop::ProcessInfo& process);

// The platform pieces recognition reads. `system()` gives this machine's, without a game
// catalogue (the hub adds the one it maintains); tests and benchmarks build their own.
struct Sources {
  // A fresh process table; an error when none can be had.
  std::function<std::expected<std::shared_ptr<desktop::ProcessTable>, std::string>()> process_table;
  std::shared_ptr<desktop::Workspace> workspace;
  // Signature facts through their cache.
  std::shared_ptr<SignerCache> signer;
  // The installed desktop entries.
  std::shared_ptr<DesktopEntries> desktop_entries;
  // The companion's own pid, never a candidate.
  std::uint32_t own_pid = 0;
  // The installed game catalogue; no executable or title is known to it when null.
  std::shared_ptr<const game_catalog::Catalog> catalog;
  // The user's home directory: Wine's default prefix is ~/.wine.
  std::optional<std::filesystem::path> home;

  static std::shared_ptr<const Sources> system();
};

// Metadata of the executable at `path`; nothing for an executable outside a bundle and without
// a desktop entry.
std::optional<Metadata> metadata(const Sources& sources, const std::filesystem::path& path);
// The metadata of a process's program: for a Windows program run by Wine, a "windows" record of
// its file, whose product is its file name's stem.
std::optional<Metadata> metadata(const Sources& sources, const Program& program);
// The same, and for a native game that its launcher library starts (launch match) but that has
// neither bundle nor desktop entry, a record of the executable alone keyed by its local file.
std::optional<Metadata> process_metadata(const Sources& sources, const Program& program,
                                         const launcher_libraries::Libraries* libraries);
// The program of a process of this machine's table (see program_of).
std::optional<Program> program_of(const Sources& sources, desktop::ProcessTable& table,
                                  const desktop::ProcessInfo& process);
// The catalogue's answer for a program: a Windows program by its Windows path, anything else
// as a macOS bundle path.
std::optional<game_catalog::Match> catalog_match(const Sources& sources, const Program& program);
// Fresh metadata of a process that is still the same process (`process_metadata` of its
// executable).
std::optional<Metadata> observe(const Sources& sources,
                                const session_core::ProcessIdentity& process,
                                const launcher_libraries::Libraries* libraries);

}  // namespace corvane::application_metadata
