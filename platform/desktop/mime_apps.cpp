#include "platform/desktop/mime_apps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"
#include "platform/desktop/desktop_entry.hpp"

namespace corvane::desktop::mime_apps {
namespace {

namespace fs = std::filesystem;
namespace files = common::files;

// Far above any real mimeapps.list or desktop entry, so that nothing real is passed over.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// GLib's ASCII blanks, which its key-file reader skips before a line and around a key's '=' (a
// vertical tab is not one of them).
constexpr std::string_view kSpace = " \t\n\f\r";
constexpr std::string_view kEntryGroup = "Desktop Entry";
constexpr std::string_view kAddedGroup = "Added Associations";

using Group = std::map<std::string, std::string, std::less<>>;

// A key file as GLib's reader holds it: each group's keys with their values as written (a group
// given twice is one group, a key given twice keeps its later value), and the first group's name.
struct KeyFile {
  std::map<std::string, Group, std::less<>> groups;
  std::string start_group;

  const std::string* value(std::string_view group, std::string_view key) const {
    const auto g = groups.find(group);
    if (g == groups.end()) return nullptr;
    const auto k = g->second.find(key);
    return k == g->second.end() ? nullptr : &k->second;
  }
};

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// A key as GLib takes one: no '[' or ']' but around a locale ("Name[pt_BR]"), no space at
// either end of the name.
bool valid_key(std::string_view key) {
  const std::size_t end = std::min(key.find_first_of("[]"), key.size());
  if (end == 0 || key[end - 1] == ' ') return false;
  if (end == key.size()) return true;
  if (key[end] != '[') return false;
  std::size_t i = end + 1;
  while (i < key.size() && (std::isalnum(static_cast<unsigned char>(key[i])) ||
                            std::string_view("-_.@").find(key[i]) != std::string_view::npos ||
                            static_cast<unsigned char>(key[i]) >= 0x80)) {
    ++i;
  }
  return i + 1 == key.size() && key[i] == ']';
}

// The file as GLib's key-file reader reads it; none where it refuses the file whole (a line that
// is neither a group, a key nor a comment, a key before the first group, a group or key name it
// does not take), which desktops then pass over.
std::optional<KeyFile> parse_key_file(std::string_view text) {
  KeyFile file;
  Group* group = nullptr;
  const Group* start = nullptr;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      // The '\r' of a "\r\n" line end.
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // A line is read as a C string.
    line = line.substr(0, line.find('\0'));
    line.remove_prefix(std::min(line.find_first_not_of(kSpace), line.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close != std::string_view::npos &&
          line.find_first_not_of(" \t", close + 1) == std::string_view::npos) {
        const std::string_view name = line.substr(1, close - 1);
        if (name.empty() || std::any_of(name.begin(), name.end(),
                                        [](char c) { return c == '[' || is_control(c); })) {
          return std::nullopt;
        }
        group = &file.groups[std::string(name)];
        if (!start) {
          start = group;
          file.start_group = name;
        }
        continue;
      }
    }
    const std::size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos || !group) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    key.remove_suffix(key.size() - (key.find_last_not_of(kSpace) + 1));
    if (!valid_key(key)) return std::nullopt;
    std::string_view value = line.substr(eq + 1);
    value.remove_prefix(std::min(value.find_first_not_of(kSpace), value.size()));
    if (group == start && key == "Encoding" &&
        !std::ranges::equal(value, std::string_view("UTF-8"), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(b);
        })) {
      return std::nullopt;
    }
    group->insert_or_assign(std::string(key), std::string(value));
  }
  return file;
}

// What an escape ("\s", "\n", "\t", "\r", "\\") stands for.
std::optional<char> escaped(char c) {
  switch (c) {
    case 's':
      return ' ';
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case '\\':
      return '\\';
    default:
      return std::nullopt;
  }
}

// A string value as g_key_file_get_string gives it: escapes undone, a backslash before another
// character kept with it, one that ends the value dropped; none when it is not UTF-8.
std::optional<std::string> string_value(std::string_view raw) {
  if (!common::unicode::is_valid_utf8(raw)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
    } else if (i + 1 < raw.size()) {
      const char next = raw[++i];
      if (const auto c = escaped(next)) {
        out += *c;
      } else {
        out += '\\';
        out += next;
      }
    }
  }
  return out;
}

// A list value as g_key_file_get_string_list gives it: items end at an unescaped ';' (the last one
// counts only when it is not empty), escapes undone and "\;" a ';' of an item; none when it is not
// UTF-8 or holds another escape or ends in a backslash.
std::optional<std::vector<std::string>> list_value(std::string_view raw) {
  if (!common::unicode::is_valid_utf8(raw)) return std::nullopt;
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == ';') {
      items.push_back(std::move(item));
      item.clear();
    } else if (c != '\\') {
      item += c;
    } else if (i + 1 == raw.size()) {
      return std::nullopt;
    } else if (const auto e = escaped(raw[++i])) {
      item += *e;
    } else if (raw[i] == ';') {
      item += ';';
    } else {
      return std::nullopt;
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// The whole file, read through links but never from anything other than a regular file.
std::optional<std::string> read_file(const fs::path& path) {
  const auto real = files::canonical_path(path);
  if (!real) return std::nullopt;
  auto text = files::read_bounded(*real, kMaxFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The applications one kind of line names for the type in a folder; none until a line does.
using Ids = std::optional<std::vector<std::string>>;

// A line merged into what the folder's earlier lines said, as GLib merges it: the first line is
// taken whole; a later one adds the applications not yet there, nor in `blocked`.
void merge(Ids& ids, std::vector<std::string> added, const Ids& blocked) {
  if (!ids) {
    ids = std::move(added);
    return;
  }
  for (auto& id : added) {
    if (contains(*ids, id) || (blocked && contains(*blocked, id))) continue;
    ids->push_back(std::move(id));
  }
}

// What one folder's lists say of the type.
struct Tweaks {
  Ids added, removed, defaults;
};

// One list of a folder read into `tweaks`: its associations only where `associates` (a
// desktop's own list names defaults only), then its defaults.
void read_list(const fs::path& path, std::string_view added_group, bool associates,
               std::string_view type, Tweaks& tweaks) {
  const auto text = read_file(path);
  const auto file = text ? parse_key_file(*text) : std::nullopt;
  if (!file) return;
  const auto line = [&](std::string_view group) -> Ids {
    const std::string* raw = file->value(group, type);
    return raw ? list_value(*raw) : std::nullopt;
  };
  if (associates) {
    if (auto added = line(added_group)) merge(tweaks.added, std::move(*added), tweaks.removed);
    if (auto removed = line("Removed Associations")) {
      merge(tweaks.removed, std::move(*removed), tweaks.added);
    }
  }
  if (auto defaults = line("Default Applications")) {
    merge(tweaks.defaults, std::move(*defaults), std::nullopt);
  }
}

// The file of desktop-file id `id` below `dir` as GLib finds it: "a-b.desktop" is a file of any
// kind named so, or "a/b.desktop" for a folder "a".
std::optional<fs::path> entry_file(const fs::path& dir, std::string_view id) {
  if (id.find('/') != std::string_view::npos || !id.ends_with(".desktop")) return std::nullopt;
  std::error_code ec;
  const fs::path flat = dir / id;
  if (const auto type = fs::symlink_status(flat, ec).type();
      type != fs::file_type::not_found && type != fs::file_type::none) {
    return flat;
  }
  for (std::size_t dash = id.find('-'); dash != std::string_view::npos;
       dash = id.find('-', dash + 1)) {
    const std::string_view folder = id.substr(0, dash);
    if (folder == "." || folder == ".." || folder.ends_with(".desktop") ||
        !fs::is_directory(dir / folder, ec)) {
      continue;
    }
    if (auto found = entry_file(dir / folder, id.substr(dash + 1))) return found;
  }
  return std::nullopt;
}

// Whether `path` names a program GLib would run (g_find_program_in_path's test): executable and
// not a folder.
bool executable(const std::string& path) {
  struct stat st {};
  if (::access(path.c_str(), X_OK) != 0 || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return false;
  }
  // access() lets root run any file; GLib asks for an execute bit then.
  return ::getuid() != 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Whether `program` is there: itself where it names a folder, else in a folder of
// `program_path` (an empty one is the current folder).
bool find_program(const std::string& program, std::string_view program_path) {
  if (program.find('/') != std::string::npos) return executable(program);
  for (;;) {
    const std::size_t colon = program_path.find(':');
    const std::string_view dir = program_path.substr(0, colon);
    if (executable(dir.empty() ? program : std::string(dir) + "/" + program)) return true;
    if (colon == std::string_view::npos) return false;
    program_path.remove_prefix(colon + 1);
  }
}

// Whether GLib loads the entry as an application it can start: its first group is the entry's,
// its Type is Application, and the programs its TryExec and Exec name are there.
bool loads(const fs::path& path, std::string_view program_path) {
  const auto text = read_file(path);
  const auto file = text ? parse_key_file(*text) : std::nullopt;
  if (!file || file->start_group != kEntryGroup) return false;
  const auto get = [&](std::string_view key) -> std::optional<std::string> {
    const std::string* raw = file->value(kEntryGroup, key);
    return raw ? string_value(*raw) : std::nullopt;
  };
  if (get("Type") != "Application") return false;
  if (const auto try_exec = get("TryExec");
      try_exec && !try_exec->empty() && !find_program(*try_exec, program_path)) {
    return false;
  }
  if (const auto exec = get("Exec"); exec && !exec->empty()) {
    const auto words = desktop_entry::shell_words(*exec);
    if (!words || !find_program(words->front(), program_path)) return false;
  }
  return true;
}

std::vector<fs::path> absolute_paths(const char* list, std::string_view fallback) {
  std::string_view text = list && *list ? std::string_view(list) : fallback;
  std::vector<fs::path> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(':'), text.size());
    if (text.substr(0, end).starts_with('/')) out.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

std::optional<fs::path> home_folder(const char* variable, const char* below_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return fs::path(value);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return fs::path(home) / below_home;
  }
  return std::nullopt;
}

}  // namespace

Folders folders_from_environment() {
  Folders folders;
  if (auto home = home_folder("XDG_CONFIG_HOME", ".config")) folders.config.push_back(*home);
  for (auto& dir : absolute_paths(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg")) {
    folders.config.push_back(std::move(dir));
  }
  if (auto home = home_folder("XDG_DATA_HOME", ".local/share")) folders.data.push_back(*home);
  for (auto& dir : absolute_paths(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) {
    folders.data.push_back(std::move(dir));
  }
  std::string_view desktops =
      std::getenv("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : "";
  while (!desktops.empty()) {
    const std::size_t end = std::min(desktops.find(':'), desktops.size());
    std::string name(desktops.substr(0, end));
    desktops.remove_prefix(std::min(end + 1, desktops.size()));
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (!valid) continue;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    folders.desktops.push_back(std::move(name));
  }
  if (const char* path = std::getenv("PATH")) folders.program_path = path;
  return folders;
}

std::optional<std::string> default_application(const Folders& folders, std::string_view type) {
  // Each folder with what its lists say, config folders first, in the order they are consulted.
  struct Level {
    fs::path dir;
    bool data = false;  // a data folder's "applications", where entries are
    Tweaks tweaks;
  };
  std::vector<Level> levels;
  for (const auto& dir : folders.config) levels.push_back({dir});
  for (const auto& dir : folders.data) levels.push_back({dir / "applications", true});
  for (Level& level : levels) {
    for (const auto& desktop : folders.desktops) {
      read_list(level.dir / (desktop + "-mimeapps.list"), kAddedGroup, false, type, level.tweaks);
    }
    read_list(level.dir / "mimeapps.list", kAddedGroup, true, type, level.tweaks);
    if (!level.data) continue;
    read_list(level.dir / "defaults.list", kAddedGroup, false, type, level.tweaks);
    read_list(level.dir / "mimeinfo.cache", "MIME Cache", true, type, level.tweaks);
  }
  const auto entry = [&](std::size_t level, std::string_view id) -> std::optional<fs::path> {
    if (!levels[level].data) return std::nullopt;
    return entry_file(levels[level].dir, id);
  };
  // A folder's association speaks only of an application no earlier folder has an entry of.
  const auto masked = [&](std::size_t level, std::string_view id) {
    for (std::size_t before = 0; before < level; ++before) {
      if (entry(before, id)) return true;
    }
    return false;
  };
  // The defaults in order, then the associated applications not removed before.
  std::vector<std::string> candidates, removed;
  for (const Level& level : levels) {
    for (const auto& id : level.tweaks.defaults.value_or(std::vector<std::string>{})) {
      if (!contains(candidates, id)) candidates.push_back(id);
    }
  }
  for (std::size_t level = 0; level < levels.size(); ++level) {
    const Tweaks& tweaks = levels[level].tweaks;
    const auto take = [&](const Ids& ids, std::vector<std::string>& into) {
      for (const auto& id : ids.value_or(std::vector<std::string>{})) {
        if (!masked(level, id) && !contains(removed, id) && !contains(candidates, id)) {
          into.push_back(id);
        }
      }
    };
    take(tweaks.added, candidates);
    take(tweaks.removed, removed);
  }
  // The first that is installed: an entry of its id that loads, in the first folder that has one
  // (a later folder's where an earlier one's does not load).
  for (const auto& id : candidates) {
    for (std::size_t level = 0; level < levels.size(); ++level) {
      const auto file = entry(level, id);
      if (file && loads(*file, folders.program_path)) return id;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::desktop::mime_apps
