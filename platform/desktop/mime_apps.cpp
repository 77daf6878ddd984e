#include "platform/desktop/mime_apps.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/common/files.hpp"
#include "platform/desktop/desktop_entry.hpp"

namespace corvane::desktop::mime_apps {
namespace {

namespace fs = std::filesystem;
namespace files = common::files;

// Far above any real mimeapps.list or desktop entry, so that nothing real is passed over.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// What GLib's key-file reader skips before a line and around a key's '='.
constexpr std::string_view kSpace = " \t\f\r";

using Lists = std::map<std::string, std::vector<std::string>, std::less<>>;

// The three groups of one mimeapps.list that name applications.
struct MimeAppsList {
  bool desktop_specific = false;  // such a file names defaults only
  Lists defaults, added, removed;
};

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

// The whole file, read through links but never from anything other than a regular file.
std::optional<std::string> read_file(const fs::path& path) {
  const auto real = files::canonical_path(path);
  if (!real) return std::nullopt;
  auto text = files::read_bounded(*real, kMaxFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A string list value as the key file has it: items end at an unescaped ';', escapes undone.
std::vector<std::string> list_items(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ';') {
      items.push_back(std::move(item));
      item.clear();
    } else if (c == '\\' && i + 1 < value.size()) {
      switch (const char next = value[++i]) {
        case 's':
          item += ' ';
          break;
        case 'n':
          item += '\n';
          break;
        case 't':
          item += '\t';
          break;
        case 'r':
          item += '\r';
          break;
        default:
          item += next;
      }
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// The groups that name applications; none for a file a key-file reader refuses whole (a line
// that is neither a group, a key nor a comment, or a key before the first group), which desktops
// then pass over. A key given twice takes its later value.
std::optional<MimeAppsList> parse_list(std::string_view text, bool desktop_specific) {
  MimeAppsList parsed{.desktop_specific = desktop_specific};
  Lists* group = nullptr;
  bool in_group = false;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    line.remove_prefix(std::min(line.find_first_not_of(kSpace), line.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      line.remove_suffix(line.size() - std::min(line.find_last_not_of(kSpace) + 1, line.size()));
      if (line.back() != ']') return std::nullopt;
      const std::string_view name = line.substr(1, line.size() - 2);
      group = name == "Default Applications"   ? &parsed.defaults
              : name == "Added Associations"   ? &parsed.added
              : name == "Removed Associations" ? &parsed.removed
                                               : nullptr;
      in_group = true;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    key.remove_suffix(key.size() - std::min(key.find_last_not_of(kSpace) + 1, key.size()));
    value.remove_prefix(std::min(value.find_first_not_of(kSpace), value.size()));
    if (key.empty()) return std::nullopt;
    if (group) (*group)[std::string(key)] = list_items(value);
  }
  if (parsed.desktop_specific) {
    parsed.added.clear();
    parsed.removed.clear();
  }
  return parsed;
}

bool names(const Lists& lists, std::string_view type, std::string_view id) {
  const auto found = lists.find(type);
  return found != lists.end() &&
         std::find(found->second.begin(), found->second.end(), id) != found->second.end();
}

// The file of desktop-file id `id` below `dir`: "a-b.desktop" is "a-b.desktop" or "a/b.desktop".
std::optional<fs::path> entry_file(const fs::path& dir, std::string_view id) {
  std::error_code ec;
  const fs::path flat = dir / id;
  if (fs::exists(flat, ec)) return flat;
  for (std::size_t dash = id.find('-'); dash != std::string_view::npos;
       dash = id.find('-', dash + 1)) {
    const std::string_view folder = id.substr(0, dash);
    if (folder == "." || folder == ".." || !fs::is_directory(dir / folder, ec)) continue;
    if (auto found = entry_file(dir / folder, id.substr(dash + 1))) return found;
  }
  return std::nullopt;
}

struct Installed {
  std::size_t data_index;  // the data folder it was found in
  desktop_entry::Parsed entry;
};

// The application's entry of `id` in the first data folder that has a file of that id; none
// when that file is not an application's entry.
std::optional<Installed> installed(const Folders& folders, std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || !id.ends_with(".desktop")) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < folders.data.size(); ++i) {
    const auto file = entry_file(folders.data[i] / "applications", id);
    if (!file) continue;
    const auto text = read_file(*file);
    auto entry = text ? desktop_entry::parse(*text, desktop_entry::Origin::System) : std::nullopt;
    if (!entry || entry->get("Type") != "Application") return std::nullopt;
    return Installed{i, std::move(*entry)};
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
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (!name.empty()) folders.desktops.push_back(std::move(name));
    desktops.remove_prefix(std::min(end + 1, desktops.size()));
  }
  return folders;
}

std::optional<std::string> default_application(const Folders& folders, std::string_view type) {
  // The lists of each folder, config folders first, in the order they are consulted.
  std::vector<fs::path> levels = folders.config;
  for (const auto& dir : folders.data) levels.push_back(dir / "applications");
  std::vector<std::vector<MimeAppsList>> lists(levels.size());
  for (std::size_t level = 0; level < levels.size(); ++level) {
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& desktop : folders.desktops)
      names.emplace_back(desktop + "-mimeapps.list", true);
    names.emplace_back("mimeapps.list", false);
    for (const auto& [name, desktop_specific] : names) {
      const auto text = read_file(levels[level] / name);
      if (auto parsed = text ? parse_list(*text, desktop_specific) : std::nullopt) {
        lists[level].push_back(std::move(*parsed));
      }
    }
  }
  // An addition or removal applies to the entries of its own folder and of later ones: every
  // config folder's to all entries, a data folder's to those of that folder on. A removal holds
  // against later additions, not against earlier ones.
  auto associated = [&](std::string_view id, const Installed& app) {
    bool added = false, removed = false;
    for (std::size_t level = 0; level <= folders.config.size() + app.data_index; ++level) {
      for (const auto& list : lists[level]) {
        if (!removed && names(list.added, type, id)) added = true;
        if (names(list.removed, type, id)) removed = true;
      }
    }
    if (added) return true;
    const auto declared = list_items(app.entry.get("MimeType").value_or(""));
    return !removed && std::find(declared.begin(), declared.end(), type) != declared.end();
  };
  for (const auto& level : lists) {
    for (const auto& list : level) {
      const auto line = list.defaults.find(type);
      if (line == list.defaults.end()) continue;
      for (const auto& id : line->second) {
        const auto app = installed(folders, id);
        if (!app) continue;
        // GLib starts the first installed application the line names; the XDG mime-apps rules
        // pass over one that is hidden (deleted) or not associated with the type, and start
        // another. Desktops then differ, and none is the default of them all.
        if (app->entry.get("Hidden") == "true" || !associated(id, *app)) return std::nullopt;
        return id;
      }
    }
  }
  return std::nullopt;
}

}  // namespace corvane::desktop::mime_apps
