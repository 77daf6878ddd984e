// Reader of Steam's binary app cache (appcache/appinfo.vdf): the launch options, for this
// build's platform (on Linux also the Windows ones, which Proton runs), of the installed games
// the caller asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::steam_appinfo {

struct LaunchRecord {
  std::string executable;           // relative to the install directory, as stored
  std::optional<std::string> name;  // the app's common name, when usable
  uint32_t app_id = 0;

  bool operator==(const LaunchRecord&) const = default;
};

struct Value;
using Object = std::map<std::string, Value, std::less<>>;
struct Other {
  bool operator==(const Other&) const = default;
};
struct Value {
  std::variant<std::string, Object, Other> data;
};

// App id to install directory; only the ids matter here.
using Wanted = std::map<uint32_t, std::string>;

inline constexpr uint32_t kMagic27 = 0x07564427;
inline constexpr uint32_t kMagic28 = 0x07564428;
inline constexpr uint32_t kMagic29 = 0x07564429;
inline constexpr std::size_t kMaxFileBytes = 67'108'864;

// Reads the file at `path` and returns the launch records of the wanted apps. Never fails:
// an unreadable, oversized or malformed file gives an empty list.
std::vector<LaunchRecord> launch_records(const std::filesystem::path& path, const Wanted& wanted);

// The same over the file's bytes.
std::vector<LaunchRecord> parse(std::span<const uint8_t> bytes, const Wanted& wanted);

// One key-value block and a read position.
class Cursor {
 public:
  // `strings` is the file's string table; null for the formats that write keys inline.
  Cursor(std::span<const uint8_t> bytes, const std::vector<std::string_view>* strings)
      : bytes_(bytes), strings_(strings) {}

  std::optional<Object> object(int depth, std::size_t& nodes);
  // The same checks, keeping only the branches that launch options live in ("appinfo",
  // "common", "config", "launch" and the options themselves); the rest is validated unbuilt.
  std::optional<Object> launch_branches(int depth, std::size_t& nodes);
  std::optional<std::string_view> string();
  std::size_t position() const { return position_; }

 private:
  enum class Keep { kAll, kLaunchBranches, kLaunchOptions, kNone };
  std::optional<Object> read_object(int depth, std::size_t& nodes, Keep keep);
  // Validates one object as read_object would, building nothing.
  bool skim(int depth, std::size_t& nodes);
  std::optional<std::string_view> key();
  bool skip(std::size_t count);
  std::vector<std::string_view> keys_;  // the open objects' keys while skimming

  std::span<const uint8_t> bytes_;
  const std::vector<std::string_view>* strings_;
  std::size_t position_ = 0;
};

// The key's value when it is a string (keys are lower case once read).
std::optional<std::string_view> text(const Object& map, std::string_view key);

}  // namespace corvane::steam_appinfo
