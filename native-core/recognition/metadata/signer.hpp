// Facts of a bundle's developer signature and their cache, re-read only when the bundle files
// they depend on change.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/common/lock.hpp"
#include "platform/desktop/code_signature.hpp"

namespace corvane::application_metadata {

struct Metadata;

struct Signed {
  std::string publisher;
  std::optional<std::string> executable;
  std::optional<std::string> identifier;
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::filesystem::path> main_executable;

  bool operator==(const Signed&) const = default;

  // The signature confirms the bundle's games declaration for this executable.
  bool declares_game(const Metadata& metadata, const std::filesystem::path& executable) const;
};

struct Fingerprint {
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const Fingerprint&) const = default;
};
// The identity of the file at `path` (links followed); nothing when it cannot be read.
std::optional<Fingerprint> fingerprint(const std::filesystem::path& path);
// The executable, Contents/Info.plist and Contents/_CodeSignature/CodeResources.
using Revision = std::array<std::optional<Fingerprint>, 3>;

std::optional<Revision> revision(const std::filesystem::path& bundle,
                                 const std::filesystem::path& executable);
std::optional<std::string> developer_id_publisher(std::string_view common_name,
                                                  std::string_view team_identifier);
// The facts of a developer signature, uncached.
std::optional<Signed> read_signed(desktop::SignatureReader& reader,
                                  const std::filesystem::path& bundle);

class SignerCache {
 public:
  static constexpr std::size_t kCapacity = 512;
  explicit SignerCache(std::shared_ptr<desktop::SignatureReader> reader)
      : reader_(std::move(reader)) {}

  // Absent when the lock is poisoned.
  std::optional<Signed> cached(const std::filesystem::path& bundle,
                               const std::filesystem::path& executable);
  std::size_t size();

 private:
  struct Entry {
    Revision revision;
    std::optional<Signed> value;
  };
  struct Hash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const {
      return std::hash<std::string>{}(k.first) ^ (std::hash<std::string>{}(k.second) << 1);
    }
  };
  using Map = std::unordered_map<std::pair<std::string, std::string>, Entry, Hash>;

  std::shared_ptr<desktop::SignatureReader> reader_;
  common::PoisonableMutex<Map> entries_;
};

}  // namespace corvane::application_metadata
