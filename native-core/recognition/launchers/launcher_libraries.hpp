// The launcher library index: which directories hold installed Steam and Epic packages, which
// executables a launcher starts for a game, and the title and Steam app id of each install
// directory. Filled by an incremental crawl (at most 128 launcher files per refresh) of the
// user's own launcher files below the home directory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native-core/recognition/launchers/launcher_evidence.hpp"

namespace corvane::launcher_libraries {

inline constexpr std::size_t kFilesPerRefresh = 128;
inline constexpr std::chrono::seconds kReenumerateAfter{300};
// Where Steam keeps its files below the home directory, in the order they are looked at: its
// own folder, the link Steam keeps to it, and the folder of Steam installed from Flatpak.
inline constexpr std::array<std::string_view, 3> kSteamRoots = {
    ".local/share/Steam", ".steam/steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"};
inline constexpr std::string_view kEpicManifests =
    "Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests";
// Epic games installed on Linux by Legendary and by the Heroic launcher: one list each.
inline constexpr std::array<std::string_view, 2> kLegendaryLists = {
    ".config/legendary/installed.json", ".config/heroic/legendaryConfig/legendary/installed.json"};

struct SteamInstallation {
  std::filesystem::path appinfo;
  // app id -> install directory -> manifest name
  std::map<std::uint32_t, std::map<std::filesystem::path, std::optional<std::string>>> apps;
};

struct SteamItem {
  std::filesystem::path common;
  std::vector<std::size_t> installations;
};
struct EpicItem {};
// Legendary's installed.json: an object of installed apps, each read like an Epic manifest.
struct LegendaryItem {};

struct QueueItem {
  std::filesystem::path path;
  std::variant<SteamItem, EpicItem, LegendaryItem> kind;
};

class Libraries {
 public:
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

  // `home`: the user's home directory (none: nothing to index); `now`: the monotonic clock.
  Libraries(std::optional<std::filesystem::path> home, MonotonicNow now);
  // The user's own home ($HOME) and the steady clock.
  static Libraries system();

  // One step of the crawl.
  void refresh();
  std::optional<Evidence> evidence(const std::filesystem::path& executable) const;

  std::size_t queued() const { return queue_.size(); }
  bool appinfo_done() const { return appinfo_done_; }
  // Counts the refreshes that changed the index: a copy taken at one count answers like the
  // index until the count moves.
  std::uint64_t generation() const { return generation_; }
  const std::vector<SteamInstallation>& installations() const { return installations_; }

 private:
  void enumerate();
  void ingest_steam(const std::filesystem::path& path, const SteamItem& item);
  void ingest_epic(const std::filesystem::path& path);
  void ingest_legendary(const std::filesystem::path& path);
  // One installed Epic app: its install location, launch executable (relative to it), whether
  // it is a game and its usable display name.
  void record_epic(std::string_view location, std::string_view launch, bool game,
                   std::optional<std::string> display);
  void appinfo_step();

  std::optional<std::filesystem::path> home_;
  MonotonicNow now_;
  std::deque<QueueItem> queue_;
  std::vector<std::pair<std::filesystem::path, std::string_view>> roots_;
  std::vector<SteamInstallation> installations_;
  std::optional<std::chrono::steady_clock::time_point> enumerated_at_;
  std::map<std::filesystem::path, std::string_view> executables_;
  std::map<std::filesystem::path, std::string> titles_;
  std::map<std::filesystem::path, std::uint32_t> app_ids_;
  bool appinfo_done_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace corvane::launcher_libraries
