#include "native-core/recognition/metadata/desktop_entries.hpp"

#include <unistd.h>

#include <set>

#include "native-core/recognition/metadata/programs.hpp"
#include "native-core/recognition/user_files.hpp"
#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"
#include "platform/desktop/desktop_entry.hpp"

namespace corvane::application_metadata {
namespace {

namespace fs = std::filesystem;
namespace entry_file = desktop::desktop_entry;

// What one entry file says about the program it launches (unresolved): for a command run through
// an interpreter or launcher, the script or program it names, if any.
struct ParsedEntry {
  std::optional<std::string> name;
  std::optional<std::string> try_exec;
  std::optional<NamedProgram> exec_program;
  bool game = false;
  bool application = false;
};

// A key-file boolean as GLib reads it: "true" or "1", blanks after it allowed.
bool is_true(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string_view word =
      std::string_view(*value).substr(0, value->find_last_not_of(" \t\f\r") + 1);
  return word == "true" || word == "1";
}

std::optional<ParsedEntry> parse_entry(std::string_view text, const fs::path& file) {
  const auto keys = entry_file::parse(text, entry_file::Origin::System);
  if (!keys) return std::nullopt;
  ParsedEntry entry;
  // A hidden entry is a deleted one: it launches nothing.
  entry.application = keys->get("Type") == "Application" && !is_true(keys->get("Hidden"));
  entry.name = keys->get("Name");
  entry.try_exec = keys->get("TryExec");
  if (const auto exec = keys->get("Exec")) {
    const entry_file::LaunchFacts facts{keys->get("Icon"), entry.name, file.string()};
    if (const auto argv = entry_file::parse_system_exec(*exec, facts)) {
      entry.exec_program = named_program(*argv);
    }
  }
  // Categories is a list of names, each ended by ';'.
  const std::string categories = keys->get("Categories").value_or("");
  for (std::string_view rest = categories; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    if (common::unicode::trim(rest.substr(0, semi)) == "Game") entry.game = true;
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
  return entry;
}

std::optional<fs::file_time_type> stamp(const fs::path& dir) {
  std::error_code ec;
  auto t = fs::last_write_time(dir, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

DesktopEntries::DesktopEntries(std::vector<fs::path> dirs, std::string path)
    : dirs_(std::move(dirs)) {
  std::string_view list = path;
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') search_.emplace_back(std::string(dir));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

void DesktopEntries::rebuild(State& state) {
  state.by_executable.clear();
  // A program by its path or found through PATH; a script an interpreter runs only by its path.
  // An interpreter or launcher is never an entry's program: it runs every other program too.
  auto resolve = [&](const std::string& program, bool interpreted) -> std::optional<fs::path> {
    fs::path p(program);
    std::string base = p.filename().string();
    if (interpreter(base) || wine_loader(base) || launcher_command(base)) return std::nullopt;
    if (p.is_absolute()) return common::files::canonical_path(p);
    if (interpreted || program.find('/') != std::string::npos) return std::nullopt;
    for (const auto& dir : search_) {
      fs::path candidate = dir / p;
      if (::access(candidate.c_str(), X_OK) == 0) return common::files::canonical_path(candidate);
    }
    return std::nullopt;
  };
  // The first folder holding a desktop-file id decides what it is, as in the menu: an entry of
  // the user's hides (or, hidden, deletes) the system's entry of that id.
  std::set<std::string> ids;
  for (const auto& dir : dirs_) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    std::vector<fs::path> files;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // The desktop-file id: the path below the folder, "/" replaced by "-", without ".desktop".
      std::string id = file.lexically_relative(dir).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (!ids.insert(id).second) continue;
      auto text = user_files::read(file);
      if (!text) continue;
      auto parsed = parse_entry(*text, file);
      if (!parsed || !parsed->application) continue;
      DesktopEntry entry{id, parsed->name, parsed->game};
      if (parsed->try_exec) {
        if (auto exe = resolve(*parsed->try_exec, false))
          state.by_executable.try_emplace(*exe, entry);
      }
      if (const auto& named = parsed->exec_program) {
        if (auto exe = resolve(named->program, named->interpreted)) {
          state.by_executable.try_emplace(*exe, entry);
        }
      }
    }
  }
}

void DesktopEntries::refresh(State& state) {
  std::vector<std::optional<fs::file_time_type>> stamps;
  for (const auto& dir : dirs_) stamps.push_back(stamp(dir));
  if (!state.built || stamps != state.stamps) {
    rebuild(state);
    state.stamps = std::move(stamps);
    state.built = true;
    ++state.generation;
  }
}

std::uint64_t DesktopEntries::generation() {
  auto guard = state_.lock();
  if (!guard) return 0;
  refresh(**guard);
  return (*guard)->generation;
}

std::optional<DesktopEntry> DesktopEntries::find(const fs::path& canonical_executable) {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  State& state = **guard;
  refresh(state);
  auto it = state.by_executable.find(canonical_executable);
  if (it == state.by_executable.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::application_metadata
