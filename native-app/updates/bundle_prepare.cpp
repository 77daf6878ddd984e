// Turning a staged archive into a verified bundle in a private directory beside the installed one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <unordered_set>
#include <vector>

#include "native-app/updates/bundle.hpp"
#include "native-app/updates/file_checks.hpp"
#include "platform/common/files.hpp"
#include "platform/common/hex.hpp"
#include "platform/common/log.hpp"
#include "platform/common/random.hpp"
#include "platform/common/shared_library.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::update_bundle {
using updates::detail::fail;
using updates::detail::lstat_of;
namespace {

void remove_tree(const fs::path& path) {
  // Errors are dropped, because the callers are a destructor and a path that already has a failure
  // to report.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// libzip, and the libcrypto it links, are loaded by the first update prepared rather than with
// the program.
struct Zip {
  // The pointer types are taken from the declarations in zip.h, so a call that does not fit the
  // header fails to compile.
  decltype(&::zip_fdopen) fdopen = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
};

// The loaded library, or null when it cannot be loaded (said once in the log).
const Zip* zip_library() {
  // The static is initialised once, even when several threads arrive together. A failure is kept
  // as well, so later calls return null without trying to load again.
  static const std::expected<Zip, std::string> loaded = []() -> std::expected<Zip, std::string> {
    auto lib = common::SharedLibrary::open("libzip.so.4");
    if (!lib) {
      log::line(lib.error());
      return std::unexpected(std::move(lib.error()));
    }
    Zip z;
    lib->bind(z.fdopen, "zip_fdopen");
    lib->bind(z.discard, "zip_discard");
    lib->bind(z.get_num_entries, "zip_get_num_entries");
    lib->bind(z.stat_init, "zip_stat_init");
    lib->bind(z.stat_index, "zip_stat_index");
    lib->bind(z.file_get_external_attributes, "zip_file_get_external_attributes");
    lib->bind(z.fopen_index, "zip_fopen_index");
    lib->bind(z.fread, "zip_fread");
    lib->bind(z.fclose, "zip_fclose");
    if (auto bound = lib->bound(); !bound) {
      log::line(bound.error());
      return std::unexpected(std::move(bound.error()));
    }
    return z;
  }();
  return loaded ? &*loaded : nullptr;
}

// Used once `prepare_at` has found the library loaded.
const Zip& zip() {
  return *zip_library();
}

struct ZipClose {
  // The archive is only read, so it is discarded rather than closed: discarding writes nothing
  // back and has no error to handle. It also closes the descriptor that libzip took over.
  void operator()(zip_t* z) const { zip().discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip().fclose(f); }
};

// The Unix mode of an entry as the archive's creator recorded it.
std::optional<std::uint32_t> entry_mode(std::uint8_t opsys, std::uint32_t attributes) {
  if (attributes == 0) return std::nullopt;
  if (opsys == ZIP_OPSYS_DOS) {
    // DOS attributes hold no Unix mode, so one is made up: 0x10 marks a directory and 0x01
    // read-only. A read-only file becomes 0100664 & 0140555 = 0100444, which loses its write bits
    // and keeps its type.
    std::uint32_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((attributes & 0x01) != 0) mode &= 0140555;
    return mode;
  }
  // The Unix mode sits in the upper half: 0x81ED0000 gives 0x81ED, a regular file with mode 0755.
  // The mask drops the set-id and sticky bits. Other systems are believed only when that half is
  // not zero.
  const std::uint32_t upper = attributes >> 16;
  if (opsys == ZIP_OPSYS_UNIX || upper != 0) return upper & 0xF1FF;
  return std::nullopt;
}

// Hashes the open archive, as the download did, so what is expanded is what was verified.
Result<> hash_open_archive(int fd, const updates::StagedUpdate& staged) {
  // The staged size is the reading limit, so a file that has grown is reported without being read
  // to its end. Reading moves the descriptor's offset, which prepare_at must reset afterwards.
  const auto hashed = updates::detail::hash_descriptor(fd, staged.bytes);
  using Outcome = updates::detail::Hashed::Outcome;
  switch (hashed.outcome) {
    case Outcome::kReadError:
      return fail("The staged application archive could not be read.");
    case Outcome::kOverflow:
      return fail("The staged application archive is too large.");
    case Outcome::kOverLimit:
      return fail("The staged application archive grew after download.");
    case Outcome::kRead:
      break;
  }
  // A file that became shorter passes the switch as fully read and is caught here by its total.
  if (hashed.total != staged.bytes || hashed.digest != staged.sha256) {
    return fail("The staged application archive changed after download.");
  }
  return {};
}

Result<> expand_file(zip_t* archive, zip_uint64_t index, const fs::path& dest,
                     std::uint64_t declared, std::optional<std::uint32_t> mode) {
  common::files::UniqueFd fd(
      ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("The application archive could not be safely expanded.");
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip().fopen_index(archive, index, 0));
  if (!entry) return fail("The application archive could not be expanded.");
  std::vector<char> buffer(65'536);
  std::uint64_t copied = 0;
  // One byte past the declared size is enough to tell a longer entry.
  const std::uint64_t cap = declared + 1;
  // With 100 bytes declared the loop may take 101. An entry of the right length stops at 100 when
  // the read returns nothing, a longer one stops at 101, a shorter one below 100, and the last two
  // fail the comparison after the loop.
  while (copied < cap) {
    const auto want =
        static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), cap - copied));
    const zip_int64_t n = zip().fread(entry.get(), buffer.data(), want);
    if (n < 0) return fail("The application archive could not be expanded.");
    if (n == 0) break;
    if (!common::files::write_all(fd.get(), std::string_view(buffer.data(), n), dest)) {
      return fail("The application archive could not be expanded.");
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied != declared) return fail("The application archive entry length is invalid.");
  if (::fsync(fd.get()) != 0) return fail("The prepared application could not be saved.");
  // Of the archive's mode only the executable bit is used. Access for group and others is left out
  // here and comes later from the installed bundle, through set_bundle_permissions.
  const mode_t final_mode = mode && (*mode & 0111) != 0 ? 0700 : 0600;
  if (::fchmod(fd.get(), final_mode) != 0) {
    return fail("The prepared application permissions could not be secured.");
  }
  return {};
}

}  // namespace

// Clearing the source's flag hands over the duty to delete the staging directory, so one object at
// most removes it. Were the flag merely copied, destroying the moved-from object could delete a
// bundle still in use.
PreparedBundle::PreparedBundle(PreparedBundle&& other) noexcept
    : installed(std::move(other.installed)),
      staging_root(std::move(other.staging_root)),
      app(std::move(other.app)),
      version(std::move(other.version)),
      settings(std::move(other.settings)),
      recovery_path(std::move(other.recovery_path)),
      digest(other.digest),
      remove_on_drop(std::exchange(other.remove_on_drop, false)) {}

PreparedBundle::~PreparedBundle() {
  // Dropping a prepared bundle deletes its whole staging directory, so code that wants to keep the
  // files has to clear remove_on_drop first.
  if (remove_on_drop && !staging_root.empty()) remove_tree(staging_root);
}

// Resolves a stored name by its text alone into a relative path, with both slash kinds as
// separators. "C:\a\.\b\..\c" becomes a/c, and "a/../../b" fails because the second ".." has
// nothing left to remove. A name such as "/" gives an empty path without an error, which the
// caller must handle.
Result<fs::path> safe_archive_path(std::string_view name) {
  // System calls end a path at the first NUL, so a name containing one would be checked as one
  // path and opened as another.
  if (name.find('\0') != std::string_view::npos) {
    return fail<fs::path>("The application archive contains an unsafe path.");
  }
  // A drive prefix ("C:") goes with the root.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  std::vector<std::string_view> kept;
  while (!name.empty()) {
    const auto sep = name.find_first_of("/\\");
    const std::string_view part = name.substr(0, sep);
    name = sep == std::string_view::npos ? std::string_view() : name.substr(sep + 1);
    // Empty parts come from leading, doubled or trailing slashes. Skipping them is what turns an
    // absolute name into a relative one.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return fail<fs::path>("The application archive contains an unsafe path.");
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path out;
  for (auto part : kept) out /= fs::path(std::string(part));
  return out;
}

Result<> reject_entry_type(std::optional<std::uint32_t> mode, bool directory) {
  if (!mode) return {};
  // Each mask holds the file type bits that the expected type lacks: a directory is 0x4000 and a
  // regular file 0x8000. A symbolic link, 0xA000, hits both masks. A directory mode on a name
  // without a trailing slash is refused too, while a mode without type bits passes.
  const std::uint32_t forbidden = directory ? 0xB000 : 0x7000;
  if ((*mode & forbidden) != 0)
    return fail("The application archive contains a link or special file.");
  return {};
}

// Creates the missing levels between root and target one at a time, inspecting each before going
// below it. The root itself is expected to exist already.
Result<> create_private_directories(const fs::path& target, const fs::path& root) {
  auto rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") {
    if (target == root) return {};
    return fail("The application archive contains an unsafe path.");
  }
  fs::path current = root;
  for (const fs::path& part : rel) {
    if (part == "." || part == ".." || part.empty() || part.has_root_path()) {
      return fail("The application archive contains an unsafe path.");
    }
    current /= part;
    int err = 0;
    if (auto st = lstat_of(current, &err)) {
      // An existing real directory is reused, as entries often share parents. A file or a link in
      // that place ends the expansion, so nothing is written through it.
      if (S_ISDIR(st->st_mode)) continue;
      return fail("The application archive collides with an unsafe path.");
    }
    // Only ENOENT proves that the name is free. Another error says nothing about what is there.
    if (err != ENOENT) return fail("The application archive path could not be inspected.");
    if (::mkdir(current.c_str(), 0777) != 0) {
      return fail("The application archive could not be safely expanded.");
    }
    // The mode given to mkdir is reduced by the process's umask, so chmod is what sets exactly
    // 0700.
    if (::chmod(current.c_str(), 0700) != 0) {
      return fail("The prepared application permissions could not be secured.");
    }
  }
  return {};
}

// Applies the installed bundle's access for group and others to a whole tree, with the owner's
// access added. The contents are handled before the directory that holds them, and the top
// directory comes last.
Result<> set_bundle_permissions(const fs::path& dir, std::uint32_t inherited) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("The prepared application could not be read.");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("The prepared application could not be read.");
    const fs::path path = it->path();
    auto st = lstat_of(path);
    if (!st) return fail("The prepared application could not be inspected.");
    if (S_ISREG(st->st_mode)) {
      // With inherited 055, an executable gets 0755 and a plain file 0644. With inherited 0 they
      // get 0700 and 0600. Executable files stay executable and plain ones stay plain, which the
      // signing digest depends on.
      const mode_t mode =
          (st->st_mode & 0111) != 0 ? (inherited | 0700) : ((inherited & 044) | 0600);
      if (::chmod(path.c_str(), mode) != 0) {
        return fail("The prepared application permissions could not be secured.");
      }
    } else if (S_ISDIR(st->st_mode)) {
      if (auto ok = set_bundle_permissions(path, inherited); !ok) return ok;
    } else {
      return fail("The prepared application contains an unsafe file.");
    }
  }
  // As in reject_links_and_special_files, a failed increment ends the loop early, so the error has
  // to be looked at once more here.
  if (ec) return fail("The prepared application could not be read.");
  if (::chmod(dir.c_str(), inherited | 0700) != 0) {
    return fail("The prepared application permissions could not be secured.");
  }
  return {};
}

Result<fs::path> create_private_staging(const fs::path& parent) {
  // The name's shape is what a recovery record is checked against: ".corvane-update-" pid "-"
  // hex "-" two hex digits. The hex is random, so the name cannot be guessed ahead of time.
  auto noise = common::random_bytes(8);
  if (!noise) return fail<fs::path>("A private update staging area could not be reserved.");
  const std::string random = common::hex_lower(*noise);
  // The attempt number becomes the last two digits, from "-00" to "-1f". mkdir fails on an
  // existing name, so a directory that was already there is not taken over.
  for (unsigned attempt = 0; attempt < 32; ++attempt) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "-%02x", attempt);
    const fs::path dir =
        parent / (".corvane-update-" + std::to_string(::getpid()) + "-" + random + tail);
    if (::mkdir(dir.c_str(), 0777) != 0) {
      // Only a name already in use is worth another attempt. Other errors would come back under
      // the next name as well.
      if (errno == EEXIST) continue;
      return fail<fs::path>(
          "The application location is not writable without administrator access.");
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
      return fail<fs::path>("The private update staging area could not be secured.");
    }
    if (auto ok = validate_private_directory(dir, "The private update staging area is unsafe.");
        !ok) {
      return std::unexpected(ok.error());
    }
    return dir;
  }
  return fail<fs::path>("A private update staging area could not be reserved.");
}

// Does the checks that need no new files first: the team, the running bundle, the archive's place
// and the recovery record. Only then does it create the staging directory and let prepare_at fill
// it, so an early refusal leaves nothing to clean up.
Result<PreparedBundle> prepare(const updates::StagedUpdate& staged,
                               const InstallSettings& settings) {
  if (auto ok = validate_team(settings.team); !ok) return std::unexpected(ok.error());
  auto installed = running_bundle(settings);
  if (!installed) return std::unexpected(installed.error());
  const fs::path& b = *installed;
  // The installed bundle must pass the same checks as the new one, because its location and
  // permissions decide where and how the update is prepared.
  if (auto ok = validate_bundle_metadata(b, std::nullopt); !ok) return std::unexpected(ok.error());
  if (auto ok = verify_platform_bundle(b, settings, settings.team); !ok) {
    return std::unexpected(ok.error());
  }
  if (staged.path.extension() != ".zip") {
    return fail<PreparedBundle>("The update is not an application archive.");
  }
  const fs::path updates_dir = staged.path.parent_path();
  if (updates_dir.filename() != "updates" || !fs::exists(updates_dir)) {
    return fail<PreparedBundle>("The update recovery location is invalid.");
  }
  if (auto ok = validate_private_directory(updates_dir, "The update recovery location is unsafe.");
      !ok) {
    return std::unexpected(ok.error());
  }
  const fs::path recovery = updates_dir / kRecoveryName;
  int err = 0;
  // Any entry under this name blocks a new update, even a broken link, because lstat looks at the
  // name itself. Its contents are not read.
  if (lstat_of(recovery, &err)) {
    return fail<PreparedBundle>(
        "A previous application update is still awaiting startup confirmation.");
  }
  if (err != ENOENT)
    return fail<PreparedBundle>("The update recovery state could not be inspected.");
  const fs::path parent = b.parent_path();
  if (parent.empty() || !fs::exists(parent)) {
    return fail<PreparedBundle>("The installed application location is invalid.");
  }
  if (auto ok = validate_real_directory(parent, "The installed application location is unsafe.");
      !ok) {
    return std::unexpected(ok.error());
  }
  // Staging goes into the installed bundle's own parent directory to stay on the same volume,
  // which prepare_at confirms at its end.
  auto staging = create_private_staging(parent);
  if (!staging) return std::unexpected(staging.error());
  auto prepared =
      prepare_at(*staging, *staging / kBundleName, b, recovery, staged, settings, parent);
  // On failure no PreparedBundle exists to own the directory, so it is removed here. On success
  // the returned object has taken over that duty.
  if (!prepared) remove_tree(*staging);
  return prepared;
}

Result<PreparedBundle> prepare_at(const fs::path& staging, const fs::path& app,
                                  const fs::path& installed, const fs::path& recovery_path,
                                  const updates::StagedUpdate& staged,
                                  const InstallSettings& settings,
                                  const fs::path& installed_parent) {
  // The archive: the very file that was verified, hashed again through the descriptor it is
  // then read from.
  auto st = lstat_of(staged.path);
  if (!st) return fail<PreparedBundle>("The staged application archive is unavailable.");
  if (!S_ISREG(st->st_mode))
    return fail<PreparedBundle>("The staged application archive is unsafe.");
  common::files::UniqueFd fd(
      ::open(staged.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) {
    return fail<PreparedBundle>("The staged application archive is unavailable.");
  }
  // The same device and inode show that the opened file is the one found to be regular above, not
  // a replacement made in between. The size test rejects a wrong length before any hashing.
  if (opened.st_dev != st->st_dev || opened.st_ino != st->st_ino ||
      static_cast<std::uint64_t>(opened.st_size) != staged.bytes) {
    return fail<PreparedBundle>("The staged application archive identity or length is invalid.");
  }
  if (auto ok = hash_open_archive(fd.get(), staged); !ok) return std::unexpected(ok.error());
  // Hashing left the offset at the end of the file, so it is reset before the archive is read.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return fail<PreparedBundle>("The staged application archive could not be read.");
  }
  // This has to come before the first use of zip(), which dereferences the pointer without a test.
  if (zip_library() == nullptr) {
    return fail<PreparedBundle>("The application archive could not be opened.");
  }
  // libzip takes over the descriptor it is given and closes it with the archive, so it gets a
  // duplicate and fd keeps its own. If opening fails the duplicate still belongs to this function
  // and is closed below.
  const int zip_fd = ::dup(fd.get());
  int zip_error = 0;
  std::unique_ptr<zip_t, ZipClose> archive(zip_fd < 0 ? nullptr
                                                      : zip().fdopen(zip_fd, 0, &zip_error));
  if (!archive) {
    if (zip_fd >= 0) ::close(zip_fd);
    return fail<PreparedBundle>("The application archive is invalid.");
  }
  const zip_int64_t count = zip().get_num_entries(archive.get(), 0);
  // The lower bound also rejects a negative count, which would turn into a huge number in the
  // casts below.
  if (count < 1 || count > 20'000) {
    return fail<PreparedBundle>("The application archive has an invalid number of entries.");
  }
  std::unordered_set<std::string> exact, lowered;
  exact.reserve(static_cast<std::size_t>(count));
  lowered.reserve(static_cast<std::size_t>(count));
  std::uint64_t expanded = 0;

  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t zs;
    zip().stat_init(&zs);
    // The raw flag returns the name's bytes as stored, without libzip guessing an encoding. The
    // UTF-8 test below then judges the real bytes. The valid bits tell whether name and size were
    // filled in at all.
    if (zip().stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &zs) != 0 ||
        (zs.valid & ZIP_STAT_NAME) == 0 || (zs.valid & ZIP_STAT_SIZE) == 0) {
      return fail<PreparedBundle>("The application archive contains an unreadable entry.");
    }
    const std::string_view stored(zs.name);
    auto resolved = safe_archive_path(stored);
    if (!resolved) return std::unexpected(resolved.error());
    // Checked after resolving, so a name that climbs out of the bundle with ".." is caught by
    // where it ends up. The empty test has to come first, as an empty path has no first part to
    // read.
    if (resolved->empty() || *resolved->begin() != kBundleName) {
      return fail<PreparedBundle>(
          "The application archive contains a path outside the app bundle.");
    }
    const std::string text = resolved->string();
    if (!common::unicode::is_valid_utf8(text)) {
      return fail<PreparedBundle>("The application archive contains a non-Unicode path.");
    }
    const bool fresh = exact.insert(text).second;
    // Names that differ only in case, such as "Contents/A" and "Contents/a", count as duplicates,
    // since they would be one file on a volume that ignores case. "x/" and "x" also clash, because
    // resolving drops the slash.
    const bool fresh_lower = lowered.insert(common::unicode::to_lower(text)).second;
    if (!fresh || !fresh_lower) {
      return fail<PreparedBundle>("The application archive contains a duplicate path.");
    }
    const fs::path dest = staging / *resolved;
    std::uint8_t opsys = 0;
    std::uint32_t attributes = 0;
    if (zip().file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) != 0) {
      return fail<PreparedBundle>("The application archive contains an unreadable entry.");
    }
    const auto mode = entry_mode(opsys, attributes);
    // The stored name is used because the resolved path has lost its trailing slash, the only sign
    // of a directory used here.
    const bool directory = stored.ends_with('/') || stored.ends_with('\\');
    if (auto ok = reject_entry_type(mode, directory); !ok) return std::unexpected(ok.error());
    if (directory) {
      if (auto ok = create_private_directories(dest, staging); !ok)
        return std::unexpected(ok.error());
      continue;
    }
    // Adds up declared sizes before anything is written. expand_file holds each entry to its
    // declared size, so the total on disk stays within the limit too. Exactly 1,073,741,824 bytes
    // still pass.
    if (__builtin_add_overflow(expanded, zs.size, &expanded) || expanded > 1'073'741'824ULL) {
      return fail<PreparedBundle>("The application archive expands beyond its size limit.");
    }
    if (!dest.has_parent_path())
      return fail<PreparedBundle>("The application archive contains an invalid path.");
    // Parents are created on demand, since an archive need not list its directories or put them
    // before their files.
    if (auto ok = create_private_directories(dest.parent_path(), staging); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = expand_file(archive.get(), index, dest, zs.size, mode); !ok) {
      return std::unexpected(ok.error());
    }
  }
  archive.reset();
  fd.reset();

  if (auto ok = validate_real_directory(
          app, "The application archive does not contain the expected app.");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_bundle_metadata(app, staged.version); !ok)
    return std::unexpected(ok.error());
  // The signature is checked before any permissions are opened up, while the tree is still private
  // to its owner.
  if (auto ok = verify_platform_bundle(app, settings, settings.team); !ok) {
    return std::unexpected(ok.error());
  }
  struct stat installed_st {};
  if (::stat(installed.c_str(), &installed_st) != 0) {
    return fail<PreparedBundle>("The installed application's permissions could not be read.");
  }
  // Only read and execute for group and others are carried over: 0755 and 0775 both give 055, so
  // write access is not passed on.
  if (auto ok = set_bundle_permissions(app, installed_st.st_mode & 055); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = verify_platform_bundle(app, settings, settings.team); !ok) {
    return std::unexpected(ok.error());
  }
  // Taken after the last permission change, because this digest includes the exact bits and an
  // earlier one would no longer match the tree.
  auto digest = tree_digest(app);
  if (!digest) return std::unexpected(digest.error());
  struct stat staging_st {
  }, parent_st{};
  if (::stat(staging.c_str(), &staging_st) != 0) {
    return fail<PreparedBundle>("The prepared application staging area is unavailable.");
  }
  if (::stat(installed_parent.c_str(), &parent_st) != 0) {
    return fail<PreparedBundle>("The installed application location is unavailable.");
  }
  // A rename works only within one file system, so differing devices are refused here rather than
  // when the bundles are exchanged.
  if (staging_st.st_dev != parent_st.st_dev) {
    return fail<PreparedBundle>("The prepared application is not on the installation volume.");
  }
  PreparedBundle out;
  out.installed = installed;
  out.staging_root = staging;
  out.app = app;
  out.version = staged.version;
  out.settings = settings;
  out.recovery_path = recovery_path;
  out.digest = *digest;
  // Set once nothing more can fail. Until then the caller is responsible for removing the staging
  // directory, as prepare does.
  out.remove_on_drop = true;
  return out;
}

}  // namespace corvane::update_bundle
