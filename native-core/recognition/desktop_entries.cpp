/*
 * Answers which desktop entry launches a given executable. A lookup takes the lock, stamps the
 * entry folders with their modification times, and rebuilds the whole index when it was never
 * built or a stamp differs; otherwise it goes straight to the map. A rebuild walks each folder,
 * parses its .desktop files, resolves their programs to canonical paths and stores the entry under
 * each path. The first entry to claim a path keeps it, so folder order, then sorted file order,
 * decides between rivals.
 */
#include "native-core/recognition/desktop_entries.hpp"

#include <unistd.h>

#include "native-core/recognition/launcher_libraries.hpp"
#include "platform/common/files.hpp"

namespace corvane::application_metadata {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The first word of an Exec line: quoted ("...") with backslash escapes, or up to a space.
std::optional<std::string> exec_program(std::string_view exec) {
  exec = trim(exec);
  if (exec.empty()) return std::nullopt;
  std::string out;
  // The line "/opt/a b/run" %U, quoted so, yields /opt/a b/run; a quote that never closes yields
  // nothing.
  if (exec.front() == '"') {
    for (std::size_t i = 1; i < exec.size(); ++i) {
      char c = exec[i];
      if (c == '"') return out.empty() ? std::nullopt : std::optional<std::string>(out);
      if (c == '\\' && i + 1 < exec.size()) c = exec[++i];
      out += c;
    }
    return std::nullopt;
  }
  // Without a blank, end is npos and substr takes the whole text.
  auto end = exec.find_first_of(" \t");
  out = std::string(exec.substr(0, end));
  // "env" style wrappers and field codes are not programs of their own.
  if (out.find('=') != std::string::npos || out.starts_with("%")) return std::nullopt;
  return out;
}

// A folder that cannot be read has an empty stamp, and two empty stamps compare equal: a folder
// that stays missing causes no rebuild, but its appearance does.
std::optional<fs::file_time_type> stamp(const fs::path& dir) {
  std::error_code ec;
  auto t = fs::last_write_time(dir, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

std::optional<ParsedEntry> parse_desktop_entry(std::string_view text) {
  ParsedEntry entry;
  bool in_group = false;
  bool seen_group = false;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      if (in_group) {
        // A second [Desktop Entry] group rejects the whole text, not just the repeat.
        if (seen_group) return std::nullopt;
        seen_group = true;
      }
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // The first Name wins, while a later TryExec, Exec or Type replaces an earlier one. Translated
    // keys such as Name[de] do not equal "Name" and are passed over.
    if (key == "Name" && !entry.name) {
      entry.name = std::string(value);
    } else if (key == "TryExec") {
      entry.try_exec = std::string(value);
    } else if (key == "Exec") {
      entry.exec_program = exec_program(value);
    } else if (key == "Type") {
      entry.application = value == "Application";
    } else if (key == "Categories") {
      while (!value.empty()) {
        auto semi = value.find(';');
        if (trim(value.substr(0, semi)) == "Game") entry.game = true;
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
      }
    }
  }
  if (!seen_group) return std::nullopt;
  return entry;
}

DesktopEntries::DesktopEntries(std::vector<fs::path> dirs, std::string path)
    : dirs_(std::move(dirs)) {
  std::string_view list = path;
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    // Empty and relative PATH items are dropped, so a bare program name is never looked up in the
    // current directory.
    if (!dir.empty() && dir.front() == '/') search_.emplace_back(std::string(dir));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

void DesktopEntries::rebuild(State& state) {
  state.by_executable.clear();
  auto resolve = [&](const std::string& program) -> std::optional<fs::path> {
    fs::path p(program);
    if (p.is_absolute()) return common::files::canonical_path(p);
    // A relative path with a slash has no folder to start from, and PATH applies only to bare
    // names.
    if (program.find('/') != std::string::npos) return std::nullopt;
    for (const auto& dir : search_) {
      fs::path candidate = dir / p;
      if (::access(candidate.c_str(), X_OK) == 0) return common::files::canonical_path(candidate);
    }
    return std::nullopt;
  };
  for (const auto& dir : dirs_) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    std::vector<fs::path> files;
    // An error ends the walk of this folder, but the files collected so far are still indexed.
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Directory iteration has no fixed order; sorting makes the winner between rival entries
    // repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      auto text = launcher_libraries::read(file);
      if (!text) continue;
      auto parsed = parse_desktop_entry(*text);
      if (!parsed || !parsed->application) continue;
      // The desktop-file id: the path below the folder, "/" replaced by "-", without ".desktop".
      std::string id = file.lexically_relative(dir).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      DesktopEntry entry{id, parsed->name, parsed->game};
      for (const auto& program : {parsed->try_exec, parsed->exec_program}) {
        if (!program) continue;
        if (auto exe = resolve(*program)) state.by_executable.try_emplace(*exe, entry);
      }
    }
  }
}

std::optional<DesktopEntry> DesktopEntries::find(const fs::path& canonical_executable) {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  State& state = **guard;
  std::vector<std::optional<fs::file_time_type>> stamps;
  // Stamps are taken before the rebuild, so a change made while files are being read can still
  // show as a difference at the next call.
  for (const auto& dir : dirs_) stamps.push_back(stamp(dir));
  if (!state.built || stamps != state.stamps) {
    rebuild(state);
    state.stamps = std::move(stamps);
    state.built = true;
  }
  auto it = state.by_executable.find(canonical_executable);
  if (it == state.by_executable.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::application_metadata
