#pragma once
// The `updates` staging directory with its partial downloads and staged archives, the sweep that
// keeps it small, and recognising an archive that is already on disk. Its files are written as
// private_files.hpp writes them.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native-app/updates/manifest.hpp"
#include "platform/common/sha256.hpp"

namespace corvane::updates {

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

// The verified release's archive at `path`.
StagedUpdate staged_update(const VerifiedManifest& verified, std::filesystem::path path);

enum class StagingSweepKind { Startup, PartialsOnly, KeepStaged };
struct StagingSweep {
  StagingSweepKind kind = StagingSweepKind::Startup;
  std::filesystem::path keep;  // KeepStaged only
};

// Names in the staging directory.
std::string partial_name(std::uint64_t sequence, std::string_view unique);
std::string staged_archive_name(const Manifest& manifest, std::string_view unique);

// Creates the staging directory (and parents), then makes it 0700; refuses anything but a
// directory.
std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& path);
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
