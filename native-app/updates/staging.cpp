/*
 * Manages the updates directory on disk: it names partial downloads and archives, turns a finished
 * partial into an archive, recognises an archive that already holds a release's bytes, and deletes
 * leftovers. A download makes the directory private, writes a partial and then finalizes it by a
 * rename that refuses to overwrite; a later check hashes the file again instead of relying on its
 * name. Entries are examined without following symbolic links, so a link is judged as a link and
 * not as its target. Nothing is remembered between calls, and failures come back as a sentence or
 * an empty result.
 */
#include "native-app/updates/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "native-app/updates/file_checks.hpp"
#include "native-app/updates/private_files.hpp"
#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::updates {
namespace fs = std::filesystem;
namespace files = common::files;

namespace {

// The error number matters when the result is empty: callers compare it with ENOENT to tell a
// missing entry from one that could not be inspected.
std::optional<struct stat> lstat_of(const fs::path& path, int& err) {
  return detail::lstat_of(path, &err);
}

}  // namespace

StagedUpdate staged_update(const VerifiedManifest& verified, fs::path path) {
  StagedUpdate s;
  s.version = verified.manifest.version;
  s.path = std::move(path);
  s.artifact_url = verified.manifest.artifact_url;
  s.bytes = verified.manifest.artifact_bytes;
  s.sha256 = verified.artifact_sha256;
  s.expires_at_ms = verified.manifest.expires_at_ms;
  return s;
}

// sweep_staging recognises partials by this leading dot and suffix, so the two must change
// together. Sequence 9 with unique "1-2-3" gives ".9-1-2-3.partial".
std::string partial_name(std::uint64_t sequence, std::string_view unique) {
  return "." + std::to_string(sequence) + "-" + std::string(unique) + ".partial";
}

// Sequence 9 for linux and x86_64 with unique "1-2-3" gives "9-linux-x86_64-1-2-3.zip". The ending
// is what makes find_staged_update consider the file.
std::string staged_archive_name(const Manifest& manifest, std::string_view unique) {
  return std::to_string(manifest.sequence) + "-" + manifest.platform + "-" + manifest.architecture +
         "-" + std::string(unique) + ".zip";
}

std::expected<void, std::string> ensure_private_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected("The update staging directory could not be created.");
  int err = 0;
  // create_directories accepts a link that leads to an existing directory. Looking at the entry
  // itself refuses that before chmod, which would follow the link.
  auto st = lstat_of(path, err);
  if (!st) return std::unexpected("The update staging directory is unavailable.");
  if (!S_ISDIR(st->st_mode)) return std::unexpected("The update staging directory is invalid.");
  if (::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected("The update staging directory could not be made private.");
  }
  return {};
}

std::expected<void, std::string> remove_staged_installer(const fs::path& path) {
  int err = 0;
  auto st = lstat_of(path, err);
  if (!st) {
    if (err == ENOENT) return {};
    return std::unexpected("The staged update could not be inspected.");
  }
  if (!S_ISREG(st->st_mode)) return std::unexpected("The staged update is not a regular file.");
  // The file may vanish between the look and the unlink; that is the wanted end state, so ENOENT
  // counts as success here too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("The staged update could not be removed.");
  }
  return {};
}

std::expected<fs::path, std::string> finalize_staged_installer(const fs::path& staging_dir,
                                                               const fs::path& partial,
                                                               const Manifest& manifest,
                                                               std::string_view unique) {
  const fs::path final_path = staging_dir / staged_archive_name(manifest, unique);
  int err = 0;
  // Only ENOENT shows that the name is free. An existing entry, or a look that fails for another
  // reason, stops the move.
  if (lstat_of(final_path, err) || err != ENOENT) {
    return std::unexpected("A staged update with this identity already exists.");
  }
  // Never over an existing file, even one that appeared since the look above.
  if (!files::rename_noreplace(partial, final_path)) {
    return std::unexpected("The verified update could not be finalized.");
  }
  // The new name is an entry of the directory, so the directory is synced before the path is
  // reported as staged.
  if (auto ok = sync_directory(staging_dir); !ok) return std::unexpected(ok.error());
  return final_path;
}

bool ready_bytes_match(const StagedUpdate& staged) {
  int err = 0;
  auto st = lstat_of(staged.path, err);
  // The size comparison comes first because it is cheap and spares hashing a file that cannot
  // match.
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != staged.bytes) {
    return false;
  }
  auto fd = files::open_regular(staged.path);
  if (!fd) return false;
  const auto hashed = detail::hash_descriptor(fd->get(), staged.bytes);
  // The length is checked again on what was actually read, since the file could have changed after
  // the look above.
  return hashed.outcome == detail::Hashed::Outcome::kRead && hashed.total == staged.bytes &&
         hashed.digest == staged.sha256;
}

std::optional<StagedUpdate> find_staged_update(const fs::path& staging_dir,
                                               const VerifiedManifest& manifest) {
  int err = 0;
  auto st = lstat_of(staging_dir, err);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(staging_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& p = it->path();
    if (p.extension() != ".zip") continue;
    // The candidate takes its size and digest from the manifest and only its path from the
    // directory, so a match proves the contents whatever the file is called.
    StagedUpdate candidate = staged_update(manifest, p);
    if (ready_bytes_match(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<void, std::string> sweep_staging(const fs::path& data_dir,
                                               const StagingSweep& sweep) {
  constexpr const char* kUninspectable = "The update staging directory could not be inspected.";
  const fs::path dir = data_dir / "updates";
  int err = 0;
  auto st = lstat_of(dir, err);
  if (!st) {
    if (err == ENOENT) return {};
    return std::unexpected(kUninspectable);
  }
  if (!S_ISDIR(st->st_mode)) return std::unexpected("The update staging directory is invalid.");

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(kUninspectable);
  }
  // (kept first, newest, greatest path) sorted in descending order.
  using Retained = std::tuple<bool, std::int64_t, std::int64_t, fs::path>;
  // Holds at most two archives between rounds, so the sweep deletes as it goes and never needs the
  // full list.
  std::vector<Retained> retained;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(kUninspectable);
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!common::unicode::is_valid_utf8(name)) continue;
    const bool partial = name.size() >= 8 && name.starts_with(".") && name.ends_with(".partial");
    const bool archive = name.ends_with(".pkg") || name.ends_with(".zip") || name.ends_with(".exe");
    if (!partial && !archive) continue;
    auto entry = lstat_of(path, err);
    if (!entry) {
      if (err == ENOENT) continue;
      return std::unexpected("The update staging directory contains an invalid entry.");
    }
    // A directory or link bearing one of our names ends the sweep with an error, whatever the
    // sweep kind; it is neither followed nor deleted.
    if (!S_ISREG(entry->st_mode)) {
      return std::unexpected("The update staging directory contains an invalid entry.");
    }
    if (partial) {
      if (sweep.kind == StagingSweepKind::KeepStaged) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected("A partial update could not be removed.");
      }
      continue;
    }
    if (sweep.kind == StagingSweepKind::PartialsOnly) continue;
    // The paths are compared component by component, not by file identity, so the path to keep
    // must be built from the same data directory.
    const bool kept =
        sweep.kind == StagingSweepKind::KeepStaged && std::ranges::equal(path, sweep.keep);
    retained.emplace_back(kept, entry->st_mtim.tv_sec, entry->st_mtim.tv_nsec, path);
    std::ranges::sort(retained, std::greater<>());
    // In descending order the third entry is the one to drop, and true sorts before false, so the
    // kept archive stays in front. With a kept archive of time 100 and others of 400 and 300, the
    // order is 100, 400, 300 and the one of 300 goes.
    if (retained.size() == 3) {
      if (!remove_staged_installer(std::get<3>(retained.back()))) {
        return std::unexpected("An old staged update could not be removed.");
      }
      retained.pop_back();
    }
  }
  return {};
}

}  // namespace corvane::updates
