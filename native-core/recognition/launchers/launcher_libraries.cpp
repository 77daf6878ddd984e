/*
 * Builds an in-memory index of installed games from launcher files and answers lookups from it. A
 * refresh lists the files into a queue when the index is due, then reads a bounded batch; the
 * ingest methods turn them into install roots, titles and launch executables. Steam needs a second
 * pass: manifests give app ids and directories, and once the queue is empty the appinfo step joins
 * them with launch records. A lookup before the crawl ends sees just what has been read so far.
 */
#include "native-core/recognition/launchers/launcher_libraries.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "native-core/recognition/launchers/helper_processes.hpp"
#include "native-core/recognition/launchers/steam_appinfo.hpp"
#include "native-core/recognition/launchers/vdf.hpp"
#include "native-core/recognition/metadata/info_plist.hpp"
#include "native-core/recognition/user_files.hpp"
#include "platform/common/files.hpp"
#include "platform/common/json.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::launcher_libraries {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using user_files::inside;
using user_files::read;
using user_files::within;

// The error_code overload turns a failed query into false instead of an exception.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Counts path components, so that of two nested directories the inner one has the larger value.
std::size_t depth(const fs::path& path) {
  return std::distance(path.begin(), path.end());
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1 to 160 bytes without control characters.
std::optional<std::string> usable_name(std::string_view text) {
  if (text.empty() || text.size() > 160) return std::nullopt;
  // Decoding first matters: the bytes 0x80 to 0x9F also occur inside ordinary UTF-8 characters,
  // and only as scalars do they mean control characters.
  for (char32_t c : common::unicode::to_scalars(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  return std::string(text);
}

// A directory that can't be opened gives an empty list; an error part-way keeps the entries found
// before it.
std::vector<fs::path> list(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// Returns the root itself plus the folders its libraryfolders.vdf names, as existing canonical
// directories. A missing or unreadable list leaves just the root.
std::vector<fs::path> steam_libraries(const fs::path& root) {
  std::vector<fs::path> raw{root};
  if (auto list_text = read(root / "steamapps" / "libraryfolders.vdf")) {
    if (auto doc = vdf(*list_text)) {
      if (const Object* folders = object(*doc, "libraryfolders")) {
        for (const auto& [key, value] : *folders) {
          if (!all_digits(key)) continue;
          std::optional<std::string> folder;
          // A library entry is either the path itself or an object with the path under "path".
          if (value.is_string()) {
            folder = std::get<std::string>(value.data);
          } else {
            folder = text(std::get<Object>(value.data), "path");
          }
          if (folder && fs::path(*folder).is_absolute()) raw.emplace_back(*folder);
        }
      }
    }
  }
  std::vector<fs::path> out;
  for (const auto& p : raw) {
    auto c = common::files::canonical_path(p);
    if (c && is_dir(*c)) out.push_back(*c);
  }
  // unique removes only neighbours, so the sort must come first. The result is in path order, not
  // in the order of the list.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The executable a launch record names inside an install directory: a file, or an ".app"
// bundle's main executable.
std::optional<fs::path> launch_executable(const fs::path& install, std::string_view relative) {
  auto candidate = within(install, relative);
  if (!candidate) return std::nullopt;
  if (is_file(*candidate)) return candidate;
  if (!is_dir(*candidate) || candidate->extension() != ".app") return std::nullopt;
  auto info = application_metadata::read_info_plist(*candidate / "Contents" / "Info.plist");
  if (!info || !info->executable) return std::nullopt;
  const std::string& name = *info->executable;
  // The name comes from the bundle's own plist and must be a single file name; a separator could
  // lead out of Contents/MacOS.
  if (name.size() > 160 || name.find_first_of("/:\\") != std::string::npos) return std::nullopt;
  auto executable = within(*candidate, "Contents/MacOS/" + name);
  if (!executable || !is_file(*executable)) return std::nullopt;
  return executable;
}

}  // namespace

Libraries::Libraries(std::optional<fs::path> home, MonotonicNow now)
    : home_(std::move(home)), now_(std::move(now)) {}

Libraries Libraries::system() {
  std::optional<fs::path> home;
  // An unset or empty HOME leaves the index without a home, and enumerate then queues nothing.
  if (const char* h = std::getenv("HOME"); h && *h) home = fs::path(h);
  return Libraries(std::move(home), [] { return std::chrono::steady_clock::now(); });
}

// Continues a crawl under way before thinking of a new one: the clock is read only when the queue
// is empty. The age counts from the enumeration, not from the end of the crawl, and exactly 300
// seconds is old enough.
void Libraries::refresh() {
  // Taken before the queue is drained, so the call that reads the last files still counts as a
  // change.
  bool changed = !queue_.empty();
  if (queue_.empty()) {
    auto now = now_();
    if (!enumerated_at_ || now - *enumerated_at_ >= kReenumerateAfter) {
      changed = true;
      enumerated_at_ = now;
      // The old index goes before the new files are read, so a long crawl answers from a partial
      // index until it is through.
      roots_.clear();
      executables_.clear();
      installations_.clear();
      titles_.clear();
      app_ids_.clear();
      appinfo_done_ = false;
      enumerate();
    }
  }
  for (std::size_t n = 0; n < kFilesPerRefresh && !queue_.empty(); ++n) {
    // The item is moved out first because pop_front destroys the element.
    QueueItem item = std::move(queue_.front());
    queue_.pop_front();
    if (const auto* steam = std::get_if<SteamItem>(&item.kind)) {
      ingest_steam(item.path, *steam);
    } else if (std::holds_alternative<EpicItem>(item.kind)) {
      ingest_epic(item.path);
    } else {
      ingest_legendary(item.path);
    }
  }
  // Launch records are matched against the apps of the manifests, so this waits until the last one
  // is read. The flag makes it run once per enumeration, even if it finds nothing.
  if (queue_.empty() && !appinfo_done_) {
    appinfo_done_ = true;
    appinfo_step();
  }
  if (changed) ++generation_;
}

// Finds launcher files and queues them without reading their contents. It also creates the Steam
// installations, since the queued manifests refer to them by index.
void Libraries::enumerate() {
  if (!home_) return;
  // Each canonical root once: ~/.steam/steam is usually a link to the first.
  std::vector<fs::path> roots;
  for (std::string_view relative : kSteamRoots) {
    fs::path candidate = *home_ / fs::path(std::string(relative));
    if (!candidate.is_absolute()) continue;
    auto root = common::files::canonical_path(candidate);
    if (!root || !is_dir(*root)) continue;
    if (std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(*root);
  }
  // Keyed by manifest path: a library shared by two Steam roots has its manifests read once, with
  // the indices of both installations.
  std::map<fs::path, SteamItem> manifests;
  for (const auto& root : roots) {
    // The index this root's installation will have if it is added below; nothing else may be
    // appended to installations_ in between.
    std::size_t index = installations_.size();
    bool any = false;
    for (const auto& library : steam_libraries(root)) {
      fs::path steamapps = library / "steamapps";
      for (const auto& entry : list(steamapps)) {
        if (entry.extension() != ".acf") continue;
        std::string stem = entry.stem().string();
        if (!common::unicode::is_valid_utf8(stem) || stem.size() < 12 ||
            !stem.starts_with("appmanifest_") || !is_file(entry)) {
          continue;
        }
        auto [it, fresh] = manifests.try_emplace(entry, SteamItem{steamapps / "common", {}});
        auto& indices = it->second.installations;
        if (std::find(indices.begin(), indices.end(), index) == indices.end()) {
          indices.push_back(index);
        }
        any = true;
      }
    }
    // A root without manifests adds no installation, and the next root takes over its index.
    if (any) installations_.push_back(SteamInstallation{root / "appcache" / "appinfo.vdf", {}});
  }
  for (auto& [path, item] : manifests) queue_.push_back(QueueItem{path, std::move(item)});
  for (const auto& entry : list(*home_ / fs::path(std::string(kEpicManifests)))) {
    if (entry.extension() == ".item") queue_.push_back(QueueItem{entry, EpicItem{}});
  }
  for (std::string_view relative : kLegendaryLists) {
    fs::path file = *home_ / fs::path(std::string(relative));
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is queued even if its target is missing;
    // the read decides what becomes of it.
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
      queue_.push_back(QueueItem{file, LegendaryItem{}});
    }
  }
}

// Records the install directory as a package root and, for each installation that lists the
// manifest, its app id and name. A failed check before that drops the whole manifest.
void Libraries::ingest_steam(const fs::path& path, const SteamItem& item) {
  auto text = read(path);
  if (!text) return;
  auto doc = vdf(*text);
  if (!doc) return;
  const Object* state = object(*doc, "AppState");
  if (!state) return;
  auto appid = launcher_libraries::text(*state, "appid");
  if (!appid || !all_digits(*appid)) return;
  std::string stem = path.stem().string();
  // File name and content must agree to the letter: appmanifest_07.acf with the app id "7" is
  // refused.
  if (!common::unicode::is_valid_utf8(stem) || stem != "appmanifest_" + *appid) return;
  auto installdir = launcher_libraries::text(*state, "installdir");
  if (!installdir) return;
  auto install = within(item.common, *installdir);
  if (!install || !is_dir(*install)) return;
  std::uint64_t id = 0;
  // Ten digits can still exceed 32 bits, so 4294967295 passes and 4294967296 doesn't. A longer
  // number may wrap in the loop, but its result is not used.
  bool fits = appid->size() <= 10;
  for (char c : *appid) id = id * 10 + static_cast<std::uint64_t>(c - '0');
  if (fits && id <= 0xFFFF'FFFFu) {
    std::optional<std::string> name;
    if (auto n = launcher_libraries::text(*state, "name")) name = usable_name(*n);
    for (std::size_t index : item.installations) {
      if (index < installations_.size()) {
        installations_[index].apps[static_cast<std::uint32_t>(id)][*install] = name;
      }
    }
  }
  // Reached even when the id doesn't fit: the directory is still an installed package, only
  // without a title or app id from Steam.
  roots_.emplace_back(*install, label::kSteamInstalledPackage);
}

void Libraries::ingest_epic(const fs::path& path) {
  auto text = read(path);
  if (!text) return;
  auto doc = json::parse(*text, {.max_bytes = user_files::kMaxFileBytes});
  if (!doc || !doc->is_object()) return;
  const json::Value* launch = doc->find("LaunchExecutable");
  const json::Value* location = doc->find("InstallLocation");
  if (!launch || !launch->as_string() || !location || !location->as_string()) return;
  // Without AppCategories the app is not taken for a game, and only its install directory is
  // recorded.
  bool game = false;
  if (const json::Value* categories = doc->find("AppCategories")) {
    const json::Array* array = categories->as_array();
    if (!array) return;
    for (const auto& v : *array) {
      if (!v.as_string()) return;
      if (*v.as_string() == "games") game = true;
    }
  }
  // An unfinished install, or a flag that is no boolean, drops the manifest.
  if (const json::Value* incomplete = doc->find("bIsIncompleteInstall")) {
    if (!incomplete->as_bool()) return;
    if (*incomplete->as_bool()) return;
  }
  std::optional<std::string> display;
  if (const json::Value* name = doc->find("DisplayName")) {
    if (!name->is_null() && !name->as_string()) return;
    // A null or unusable name costs only the title; the install is still recorded.
    if (name->as_string()) display = usable_name(*name->as_string());
  }
  record_epic(*location->as_string(), *launch->as_string(), game, std::move(display));
}

// Legendary's list: {"<app name>": {"app_name": ..., "title": ..., "install_path": ...,
// "executable": ..., "is_dlc": ...}, ...}. An entry whose members are missing or of the wrong
// type is skipped; the others are read. A DLC is installed content but no game of its own.
void Libraries::ingest_legendary(const fs::path& path) {
  auto text = read(path);
  if (!text) return;
  auto doc = json::parse(*text, {.max_bytes = user_files::kMaxFileBytes});
  if (!doc || !doc->is_object()) return;
  for (const json::Member& member : *doc->as_object()) {
    const json::Value& app = member.value;
    if (!app.is_object()) continue;
    const json::Value* app_name = app.find("app_name");
    const json::Value* location = app.find("install_path");
    const json::Value* launch = app.find("executable");
    if (!app_name || !app_name->as_string() || app_name->as_string()->empty()) continue;
    if (!location || !location->as_string() || !launch || !launch->as_string()) continue;
    // A missing is_dlc means a game, while one of the wrong type skips the entry.
    bool dlc = false;
    if (const json::Value* is_dlc = app.find("is_dlc")) {
      if (!is_dlc->as_bool()) continue;
      dlc = *is_dlc->as_bool();
    }
    std::optional<std::string> display;
    if (const json::Value* title = app.find("title")) {
      if (!title->is_null() && !title->as_string()) continue;
      if (title->as_string()) display = usable_name(*title->as_string());
    }
    record_epic(*location->as_string(), *launch->as_string(), !dlc, std::move(display));
  }
}

// Shared end of both Epic formats. The launch executable must exist inside the install directory
// even for a non-game; otherwise nothing is recorded.
void Libraries::record_epic(std::string_view location, std::string_view launch, bool game,
                            std::optional<std::string> display) {
  fs::path location_path{std::string(location)};
  if (!location_path.is_absolute()) return;
  auto install = common::files::canonical_path(location_path);
  if (!install || !is_dir(*install)) return;
  auto executable = within(*install, launch);
  if (!executable || !is_file(*executable)) return;
  if (game) {
    if (display) titles_[*install] = *display;
    std::optional<std::string> title;
    // Looked up rather than taken from display, so a title stored by an earlier record of the same
    // directory still serves the helper check.
    if (auto it = titles_.find(*install); it != titles_.end()) title = it->second;
    // A helper gets no launch entry, but its directory still becomes a package root below.
    if (!helper_processes::is_helper(*executable, title))
      executables_[*executable] = label::kEpicLaunchExecutable;
  }
  roots_.emplace_back(*install, label::kEpicInstalledPackage);
}

// Joins each installation's launch records with the directories from its manifests. App id and
// title are stored only for a directory where the record's executable is found.
void Libraries::appinfo_step() {
  for (const auto& installation : installations_) {
    steam_appinfo::Wanted wanted;
    for (const auto& [id, dirs] : installation.apps) {
      // One directory stands for the app here, the first in path order; the loop below tries each
      // record in all of the app's directories.
      if (!dirs.empty()) wanted.emplace(id, dirs.begin()->first.string());
    }
    if (wanted.empty()) continue;
    for (const auto& record : steam_appinfo::launch_records(installation.appinfo, wanted)) {
      auto app = installation.apps.find(record.app_id);
      if (app == installation.apps.end()) continue;
      for (const auto& [install, manifest_name] : app->second) {
        auto executable = launch_executable(install, record.executable);
        if (!executable) continue;
        app_ids_[install] = record.app_id;
        // The record's name goes before the manifest's. With several records for one app, the last
        // name found stays.
        std::optional<std::string> title = record.name ? record.name : manifest_name;
        if (title) titles_[install] = *title;
        if (is_file(*executable) && !helper_processes::is_helper(*executable, title)) {
          executables_[*executable] = label::kSteamLaunchExecutable;
        }
      }
    }
  }
}

// Chooses the deepest install root around the executable, then takes title and app id from that
// root alone; an outer root never fills gaps.
std::optional<Evidence> Libraries::evidence(const fs::path& executable) const {
  auto path = common::files::canonical_path(executable);
  if (!path) return std::nullopt;
  const std::pair<fs::path, std::string_view>* chosen = nullptr;
  std::size_t best = 0;
  for (const auto& root : roots_) {
    if (!inside(root.first, *path)) continue;
    std::size_t d = depth(root.first);
    // On equal depth the later entry wins. Steam manifests are queued first, so a directory known
    // to both launchers gets the Epic package label.
    if (!chosen || d >= best) {
      chosen = &root;
      best = d;
    }
  }
  auto listed = executables_.find(*path);
  if (!chosen) {
    if (listed == executables_.end()) return std::nullopt;
    // A launch executable outside the known roots keeps its label but has no directory to take a
    // title from.
    return Evidence{std::nullopt, std::nullopt, listed->second, true, false};
  }
  Evidence out;
  if (auto t = titles_.find(chosen->first); t != titles_.end()) out.title = t->second;
  if (auto a = app_ids_.find(chosen->first); a != app_ids_.end()) out.steam_app_id = a->second;
  // The match is on the exact path: other files in the directory get the package label.
  if (listed != executables_.end()) {
    out.label = listed->second;
    out.launch_match = true;
  } else {
    out.label = chosen->second;
  }
  return out;
}

}  // namespace corvane::launcher_libraries
