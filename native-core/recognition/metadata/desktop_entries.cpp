#include "native-core/recognition/metadata/desktop_entries.hpp"

#include <unistd.h>

#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "native-core/recognition/metadata/programs.hpp"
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

bool field_code(std::string_view arg) {
  return arg.size() == 2 && arg[0] == '%' &&
         std::string_view("fFuUdDnNickvm").find(arg[1]) != std::string_view::npos;
}

}  // namespace

std::string unescape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      switch (value[i + 1]) {
        case 's':
          c = ' ';
          break;
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case 'r':
          c = '\r';
          break;
        case '\\':
          c = '\\';
          break;
        default:
          out += c;
          continue;
      }
      ++i;
    }
    out += c;
  }
  return out;
}

std::optional<std::vector<std::string>> exec_arguments(std::string_view exec) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i >= exec.size()) break;
    std::string arg;
    bool quoted = false;
    if (exec[i] == '"') {
      quoted = true;
      bool closed = false;
      for (++i; i < exec.size(); ++i) {
        char c = exec[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < exec.size() &&
            std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
          c = exec[++i];
        }
        arg += c;
      }
      if (!closed) return std::nullopt;
      if (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') return std::nullopt;
    } else {
      while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') arg += exec[i++];
    }
    if (!quoted && field_code(arg)) continue;
    if (!quoted) {
      // "%%" is a literal percent sign.
      std::string literal;
      for (std::size_t k = 0; k < arg.size(); ++k) {
        literal += arg[k];
        if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
      }
      arg = std::move(literal);
    }
    out.push_back(std::move(arg));
  }
  return out;
}

namespace {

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
    if (key == "Name" && !entry.name) {
      entry.name = std::string(value);
    } else if (key == "TryExec") {
      entry.try_exec = unescape_string_value(value);
    } else if (key == "Exec") {
      entry.exec_program.reset();
      if (auto argv = exec_arguments(unescape_string_value(value))) {
        entry.exec_program = named_program(*argv);
      }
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
  for (const auto& dir : dirs_) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    std::vector<fs::path> files;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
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
