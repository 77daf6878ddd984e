/*
 * Builds the metadata record of a running executable. observe() first confirms that a pid still
 * belongs to the process asked about, resolves its program and passes it to process_metadata().
 * That tries the bundle, desktop entry or Wine file, chosen by the program's kind and path, and
 * turns to the launcher index only when these give nothing. A record that lacks enriching facts is
 * keyed by its local file, computed once the other fields are filled in. Sources carries the
 * platform pieces through all of this, and most of them may be null, which means that their facts
 * are left out.
 */
#include "native-core/recognition/metadata/application_metadata.hpp"

#include <cstdlib>

#include "native-core/recognition/catalog/catalog.hpp"
#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "native-core/recognition/metadata/desktop_entries.hpp"
#include "native-core/recognition/metadata/info_plist.hpp"
#include "native-core/recognition/metadata/signer.hpp"
#include "platform/common/build_info.hpp"
#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::application_metadata {
namespace {

namespace fs = std::filesystem;
namespace uni = common::unicode;

// An identifier is refused whole, not repaired: "org.example.NebulaRacer" passes, while one with a
// blank, a non-ASCII byte or fewer than three bytes gives nothing.
std::optional<std::string> bundle_identifier(const std::optional<std::string>& raw) {
  if (!raw || raw->size() < 3) return std::nullopt;
  for (char c : *raw) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return field(*raw);
}

std::optional<std::string> field_of(const std::optional<std::string>& raw) {
  return raw ? field(*raw) : std::nullopt;
}

// The executable's own name, cleaned; nothing when it is not valid UTF-8 or fails the rule.
std::optional<std::string> executable_field(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().string();
  if (!uni::is_valid_utf8(name)) return std::nullopt;
  return field(name);
}

std::optional<Metadata> bundle_metadata(const Sources& sources, const fs::path& path,
                                        std::string executable) {
  // For X.app/Contents/MacOS/X this is X.app/Contents, and its parent is the bundle itself. The
  // caller has already checked that the path has this shape.
  fs::path contents = path.parent_path().parent_path();
  Metadata record;
  record.executable = std::move(executable);
  auto info = read_info_plist(contents / "Info.plist");
  if (!info) return std::nullopt;
  // The plist describes its main executable only. A helper beside it in the MacOS folder gets no
  // record, so it cannot pass for the application.
  if (!info->executable || *info->executable != record.executable) return std::nullopt;
  record.bundle_id = bundle_identifier(info->identifier);
  record.product = field_of(info->name);
  record.app_version = field_of(info->version);
  record.games_category = info->category && games_category(*info->category);
  // Signature facts are looked up only for a bundle with a valid identifier. When there are none,
  // the record is still returned, without a publisher.
  if (record.bundle_id && sources.signer) {
    if (auto facts = sources.signer->cached(contents.parent_path(), path)) {
      record.publisher = facts->publisher;
      // declares_game is given the record as filled so far, publisher included, so this stays the
      // last step.
      record.signed_game_declaration = facts->declares_game(record, path);
    }
  }
  return record;
}

// A Windows program run by Wine: its desktop entry, when one names its file, gives its name, id
// and category; otherwise its product is its file name's stem. Without a publisher the record is
// keyed by its file.
std::optional<Metadata> wine_metadata(const Sources& sources, const fs::path& path) {
  auto executable = executable_field(path);
  if (!executable) return std::nullopt;
  Metadata record;
  record.platform = std::string(game_catalog::platform_text(game_catalog::Platform::Windows));
  record.executable = std::move(*executable);
  std::optional<DesktopEntry> entry;
  if (sources.desktop_entries) {
    // The entries are indexed by canonical path, so a path through a symbolic link would miss
    // without this.
    if (auto canonical = common::files::canonical_path(path)) {
      entry = sources.desktop_entries->find(*canonical);
    }
  }
  if (entry) {
    record.product = field_of(entry->name);
    record.bundle_id = bundle_identifier(entry->id);
    record.games_category = entry->game;
  }
  std::string stem = path.stem().string();
  // Also covers an entry whose name is absent or refused: StarQuarry.exe then gets the product
  // "StarQuarry".
  if (!record.product && uni::is_valid_utf8(stem)) record.product = field(stem);
  record.local_file_identity = local_file_identity(path, record);
  return record;
}

std::optional<Metadata> desktop_metadata(const Sources& sources, const fs::path& path,
                                         std::string executable) {
  // Unlike the Wine case there is no falling back on the file name: without an entry there is no
  // record, which lets process_metadata try the launcher index.
  if (!sources.desktop_entries) return std::nullopt;
  auto exe = common::files::canonical_path(path);
  if (!exe) return std::nullopt;
  auto entry = sources.desktop_entries->find(*exe);
  if (!entry) return std::nullopt;
  Metadata record;
  record.platform = std::string(build::platform());
  record.executable = std::move(executable);
  record.product = field_of(entry->name);
  record.bundle_id = bundle_identifier(entry->id);
  record.games_category = entry->game;
  return record;
}

}  // namespace

// observe() decodes the table's name in the same way before comparing; comparing raw bytes would
// fail for a name that is not valid UTF-8.
session_core::ProcessIdentity process_identity(const desktop::ProcessInfo& process) {
  return session_core::ProcessIdentity{uni::lossy_utf8(process.name), process.start_time_ms,
                                       process.pid};
}

std::optional<Metadata> metadata(const Sources& sources, const fs::path& path) {
  auto executable = executable_field(path);
  if (!executable) return std::nullopt;
  std::optional<Metadata> record;
  fs::path parent = path.parent_path();
  // The path's shape alone picks the source. A bundle whose plist is missing or names another
  // executable is not tried again as a desktop entry.
  if (parent.filename() == "MacOS" && parent.parent_path().filename() == "Contents") {
    record = bundle_metadata(sources, path, std::move(*executable));
  } else {
    record = desktop_metadata(sources, path, std::move(*executable));
  }
  if (record && !record->enriched())
    record->local_file_identity = local_file_identity(path, *record);
  return record;
}

std::optional<Metadata> metadata(const Sources& sources, const Program& program) {
  if (program.windows_path) return wine_metadata(sources, program.executable);
  return metadata(sources, program.executable);
}

std::optional<Program> program_of(const Sources& sources, desktop::ProcessTable& table,
                                  const desktop::ProcessInfo& process) {
  return application_metadata::program_of(table, process, sources.home);
}

std::optional<game_catalog::Match> catalog_match(const Sources& sources, const Program& program) {
  if (!sources.catalog) return std::nullopt;
  // The Windows path is looked up, not the host path of the file, since the latter depends on
  // where the Wine prefix lies.
  if (program.windows_path) {
    return sources.catalog->lookup_path(game_catalog::Platform::Windows, *program.windows_path);
  }
  return sources.catalog->lookup_path(program.executable.string());
}

std::optional<Metadata> process_metadata(const Sources& sources, const Program& program,
                                         const launcher_libraries::Libraries* libraries) {
  if (auto record = metadata(sources, program)) return record;
  const fs::path& path = program.executable;
  if (!libraries) return std::nullopt;
  auto evidence = libraries->evidence(path);
  // Being known to a launcher is not enough; the evidence must include a launch match.
  if (!evidence || !evidence->launch_match) return std::nullopt;
  auto executable = executable_field(path);
  if (!executable) return std::nullopt;
  Metadata record;
  record.platform = std::string(build::platform());
  record.executable = std::move(*executable);
  record.local_file_identity = local_file_identity(path, record);
  // This record has no product, publisher or bundle id, so without a local file identity nothing
  // would be left to key it by.
  if (!record.local_file_identity) return std::nullopt;
  return record;
}

std::optional<Metadata> observe(const Sources& sources,
                                const session_core::ProcessIdentity& process,
                                const launcher_libraries::Libraries* libraries) {
  auto table = sources.process_table();
  if (!table) return std::nullopt;
  auto info = (*table)->process(process.pid);
  // Pids are reused. If the caller saw pid 14 start at 4000 and the table now says 5000, it is
  // another process and its metadata must not be returned.
  if (!info || info->start_time_ms != process.start_time) return std::nullopt;
  // On Linux a process that calls exec keeps its pid and start time, so the name is compared as
  // well.
  if (uni::lossy_utf8(info->name) != process.name) return std::nullopt;
  auto program = program_of(sources, **table, *info);
  if (!program) return std::nullopt;
  return process_metadata(sources, *program, libraries);
}

namespace {

// The user's folder comes first because DesktopEntries lets the first folder holding an id decide
// it. Relative paths are skipped, and a relative XDG_DATA_HOME gives way to HOME.
std::vector<fs::path> xdg_application_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/') {
    dirs.emplace_back(fs::path(data_home) / "applications");
  } else if (home && *home == '/') {
    dirs.emplace_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  // An empty variable counts as unset, so the default folders apply in both cases.
  std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/')
      dirs.emplace_back(fs::path(std::string(dir)) / "applications");
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last folder forever.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace

std::shared_ptr<const Sources> Sources::system() {
  // Built once, on the first call, even when threads race for it. Later changes to PATH, HOME or
  // the XDG variables are not seen, and all callers share one signer cache and one entry index.
  static const std::shared_ptr<const Sources> sources = [] {
    auto s = std::make_shared<Sources>();
    s->process_table = desktop::system_process_table;
    s->workspace = desktop::x11_workspace();
    s->signer = std::make_shared<SignerCache>(desktop::system_signature_reader());
    const char* path = std::getenv("PATH");
    s->desktop_entries = std::make_shared<DesktopEntries>(
        xdg_application_dirs(), path ? path : "/usr/local/bin:/usr/bin:/bin");
    s->own_pid = desktop::own_pid();
    // Without an absolute HOME, home stays empty and program_of passes it on that way.
    if (const char* home = std::getenv("HOME"); home && *home == '/') s->home = fs::path(home);
    return s;
  }();
  return sources;
}

}  // namespace corvane::application_metadata
