#pragma once
// The step bridge: hands the walking pad's step count to a game addon by rewriting one Lua
// payload file per slot directory that the addon's generator created.
//
//   auto publisher = wow_bridge::Publisher::open(dir);    // checks the layout, takes the lock
//   publisher->publish(pad.snapshot(), clock.unix_seconds());
//
// Every operation is blocking file-system work; callers run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/devices/walking_pad/walking_pad.hpp"

namespace corvane::wow_bridge {

inline constexpr std::string_view kAddonName = "CorvaneMolvend";
inline constexpr std::string_view kManifestName = "step-bridge-manifest.json";
inline constexpr std::string_view kLockName = ".corvane-step-publisher.lock";
inline constexpr std::string_view kSlotPrefix = "CorvaneMolvendSlot";
inline constexpr std::string_view kPayloadName = "Payload.lua";

struct Manifest {
  std::uint8_t schema_version = 0;
  std::uint32_t slots = 0;
  std::uint64_t interval_seconds = 0;
  std::uint64_t stale_seconds = 0;
  std::uint32_t interface = 0;
};

// Reads the manifest text: "Invalid step bridge manifest." when it is not exactly the expected
// object, "Unsupported step bridge manifest." when a value is out of its accepted range.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// Refuses a path when it, or any ancestor up to the root, is missing or a symbolic link.
std::expected<void, std::string> reject_symlinks(const std::filesystem::path& path);

// The slot directory's name, e.g. "CorvaneMolvendSlot0001".
std::string slot_directory_name(std::uint32_t slot);

// The payload line for one slot, with its trailing line feed.
std::string payload_text(std::uint32_t slot, std::string_view run, std::uint64_t sequence,
                         std::uint64_t observed_at, std::uint64_t steps, bool available);

class Publisher {
 public:
  static std::expected<Publisher, std::string> open(const std::filesystem::path& dir);

  Publisher(Publisher&& other) noexcept;
  Publisher& operator=(Publisher&& other) noexcept;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher();  // releases the lock

  // Rewrites every slot's payload from the snapshot; `now` is Unix seconds.
  std::expected<void, std::string> publish(const walking_pad::Snapshot& snapshot,
                                           std::uint64_t now);

  const std::filesystem::path& dir() const { return dir_; }
  std::optional<std::uint64_t> run_generation() const { return run_generation_; }
  const std::string& run() const { return run_; }
  std::uint64_t sequence() const { return sequence_; }
  std::uint64_t interval_seconds() const { return interval_seconds_; }
  std::uint64_t stale_seconds() const { return stale_seconds_; }
  std::uint32_t slot_count() const { return slot_count_; }
  std::uint32_t interface() const { return interface_; }

 private:
  friend struct PublisherTestAccess;
  Publisher() = default;

  std::filesystem::path dir_;
  std::optional<std::uint64_t> run_generation_;
  std::string run_;
  std::uint64_t sequence_ = 0;
  std::uint64_t interval_seconds_ = 0;
  std::uint64_t stale_seconds_ = 0;
  std::uint32_t slot_count_ = 0;
  std::uint32_t interface_ = 0;
  int lock_ = -1;
};

}  // namespace corvane::wow_bridge
