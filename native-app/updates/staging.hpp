#pragma once
// The updater's files: private atomic writes, the `updates` staging directory with its partial
// downloads and staged archives, the sweep that keeps it small, and recognising an archive that
// is already on disk.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/files.hpp"
#include "platform/common/sha256.hpp"

namespace corvane::updates {

struct Manifest;
struct VerifiedManifest;

// A verified archive ready to install.
struct StagedUpdate {
  std::string version;
  std::filesystem::path path;
  std::string artifact_url;
  std::uint64_t bytes = 0;
  common::Sha256Digest sha256{};
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
};

enum class StagingSweepKind { Startup, PartialsOnly, KeepStaged };
struct StagingSweep {
  StagingSweepKind kind = StagingSweepKind::Startup;
  std::filesystem::path keep;  // KeepStaged only
};

// Names in the staging directory.
std::string partial_name(std::uint64_t sequence, std::string_view unique);
std::string staged_archive_name(const Manifest& manifest, std::string_view unique);

// Creates the data directory when missing, private (0700); an existing one is left as it is.
bool ensure_data_directory(const std::filesystem::path& data_dir);
// Creates the directory (and parents), then makes it 0700; refuses anything but a directory.
std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& path);
// A new file (never an existing one, never through a link), mode 0600, open for writing.
common::files::FileResult<common::files::UniqueFd> create_private_file(
    const std::filesystem::path& path);
// Temporary "." + name + "." + pid + ".tmp" beside it, 0600, flushed, renamed over `name`,
// directory flushed.
common::files::FileResult<void> atomic_private_write(const std::filesystem::path& directory,
                                                     std::string_view name, std::string_view bytes);
std::expected<void, std::string> sync_directory(const std::filesystem::path& path);
// Removes the path only when it is a regular file (not followed); reports nothing.
void remove_regular_file(const std::filesystem::path& path);
// Missing is success; anything but a regular file is an error.
std::expected<void, std::string> remove_staged_installer(const std::filesystem::path& path);

// Moves a verified partial download to its final archive name (never over an existing file).
std::expected<std::filesystem::path, std::string> finalize_staged_installer(
    const std::filesystem::path& staging_dir, const std::filesystem::path& partial,
    const Manifest& manifest, std::string_view unique);

// True when `staged.path` is a regular file of exactly `staged.bytes` whose SHA-256 matches.
bool ready_bytes_match(const StagedUpdate& staged);
// The first ".zip" in the staging directory that holds exactly the manifest's archive.
std::optional<StagedUpdate> find_staged_update(const std::filesystem::path& staging_dir,
                                               const VerifiedManifest& manifest);

std::expected<void, std::string> sweep_staging(const std::filesystem::path& data_dir,
                                               const StagingSweep& sweep);

}  // namespace corvane::updates
