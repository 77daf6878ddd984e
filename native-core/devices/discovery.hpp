#pragma once
// Shared pieces of the two fitness-device drivers: the sighted-device list a scan builds and the
// cleaning of advertised names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::devices {

// Most devices one scan lists; later ones are ignored until the next scan.
inline constexpr std::size_t kMaxDevices = 32;

// An advertised name made fit for display: control, format and bidirectional-override characters
// dropped, at most 64 characters kept, white space trimmed. Absent when nothing is left.
std::optional<std::string> display_name(std::string_view name);

// One sighted device as the user sees it.
struct Device {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const Device&) const = default;
};

// The devices of one scan in order of first sighting, keyed by the platform's peripheral
// identifier. Ids are the prefix, the scan's generation, "-" and the sighting's index.
class Discovery {
 public:
  enum class Kind { New, Named };
  struct Sighting {
    Kind kind;
    Device device;
  };

  Discovery(std::string prefix, std::uint64_t generation)
      : prefix_(std::move(prefix)), generation_(generation) {}

  // Records that the peripheral was seen advertising `name`; says what the list should learn.
  std::optional<Sighting> sighting(std::string_view peripheral,
                                   const std::optional<std::string>& name);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    std::string peripheral;
    bool named;
  };
  std::string prefix_;
  std::uint64_t generation_;
  std::vector<Entry> entries_;
};

}  // namespace corvane::devices
