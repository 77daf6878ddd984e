/*
 * Reads who signed a bundle and remembers the result until the files behind it change. A revision,
 * made of file fingerprints, is the cache's test for change, and read_signed does the actual
 * reading through the signature reader. The facts read can then be compared with separately
 * gathered metadata to confirm a games declaration.
 */
#include "native-core/recognition/metadata/signer.hpp"

#include <sys/stat.h>

#include "native-core/recognition/metadata/metadata.hpp"
#include "platform/common/files.hpp"

namespace corvane::application_metadata {
namespace fs = std::filesystem;

// Each value in the metadata must have an equal signed counterpart, and one missing on either side
// refuses. The signed main executable must also be the very file asked about, compared with links
// resolved.
bool Signed::declares_game(const Metadata& metadata, const fs::path& executable_path) const {
  if (!metadata.games_category) return false;
  if (!category || !games_category(*category)) return false;
  if (!executable || field(*executable) != metadata.executable) return false;
  if (!identifier || !metadata.bundle_id || *identifier != *metadata.bundle_id) return false;
  if (!metadata.product || !name || field(*name) != metadata.product) return false;
  if (!main_executable) return false;
  auto a = common::files::canonical_path(*main_executable);
  auto b = common::files::canonical_path(executable_path);
  return a && b && *a == *b;
}

std::optional<Fingerprint> fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The change time is kept beside the modification time because a program can set the latter
  // back, while the system updates the former on each change.
  return Fingerprint{static_cast<std::int32_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec};
}

std::optional<Revision> revision(const fs::path& bundle, const fs::path& executable) {
  auto exe = fingerprint(executable);
  auto plist = fingerprint(bundle / "Contents" / "Info.plist");
  // The executable and Info.plist must exist. CodeResources may be absent, and its appearing later
  // makes the revision differ.
  if (!exe || !plist) return std::nullopt;
  return Revision{exe, plist,
                  fingerprint(bundle / "Contents" / "_CodeSignature" / "CodeResources")};
}

std::optional<std::string> developer_id_publisher(std::string_view common_name,
                                                  std::string_view team) {
  if (team.size() != 10) return std::nullopt;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  constexpr std::string_view kPrefix = "Developer ID Application: ";
  std::string suffix = " (" + std::string(team) + ")";
  // Keeps the prefix and suffix from overlapping and the length below from wrapping. For
  // "Developer ID Application: Example Studio (ABCDE12345)", 53 characters less 26 and 13 leave
  // the 14 of "Example Studio".
  if (common_name.size() < kPrefix.size() + suffix.size()) return std::nullopt;
  if (!common_name.starts_with(kPrefix) || !common_name.ends_with(suffix)) return std::nullopt;
  return field(
      common_name.substr(kPrefix.size(), common_name.size() - kPrefix.size() - suffix.size()));
}

std::optional<Signed> read_signed(desktop::SignatureReader& reader, const fs::path& bundle) {
  auto facts = reader.read(bundle);
  if (!facts) return std::nullopt;
  auto publisher = developer_id_publisher(facts->common_name, facts->team_identifier);
  if (!publisher) return std::nullopt;
  return Signed{std::move(*publisher), facts->executable, facts->identifier,
                facts->name,           facts->category,   facts->main_executable};
}

std::optional<Signed> SignerCache::cached(const fs::path& bundle, const fs::path& executable) {
  auto guard = entries_.lock();
  if (!guard) return std::nullopt;
  Map& map = **guard;
  auto first = revision(bundle, executable);
  if (!first) return std::nullopt;
  std::pair<std::string, std::string> key{bundle.string(), executable.string()};
  // An entry may hold no value: a bundle without a usable signature is remembered as such and not
  // read again until its files change.
  if (auto it = map.find(key); it != map.end() && it->second.revision == *first) {
    return it->second.value;
  }
  auto value = read_signed(*reader_, bundle);
  // The files are fingerprinted again after the read. If they changed meanwhile, the facts may
  // belong to either state, so nothing is kept or returned.
  auto second = revision(bundle, executable);
  if (!second || *second != *first) {
    map.erase(key);
    return std::nullopt;
  }
  // A full cache is emptied whole before a new key goes in; renewing a known key leaves the others
  // alone.
  if (map.size() >= kCapacity && !map.contains(key)) map.clear();
  map.insert_or_assign(key, Entry{*first, value});
  return value;
}

std::size_t SignerCache::size() {
  auto guard = entries_.lock();
  return guard ? (*guard)->size() : 0;
}

}  // namespace corvane::application_metadata
