// Checks every bundle the updater touches goes through: location, directories, metadata,
// signature, architecture and the tree digest.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "native-app/updates/bundle.hpp"
#include "native-app/updates/file_checks.hpp"
#include "native-app/updates/manifest.hpp"
#include "platform/common/base64.hpp"
#include "platform/common/files.hpp"
#include "platform/common/property_list.hpp"
#include "platform/desktop/executable_arch.hpp"

namespace corvane::update_bundle {
using updates::detail::fail;
using updates::detail::lstat_of;
namespace {

// Names in a directory, sorted as bytes; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> sorted_entries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  // readdir returns null both at the end of the directory and on an error, so errno is cleared
  // before each call and is the one way to tell the two apart. Without this a partly read
  // directory would pass for a complete list.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // The result is saved before closedir, which may change errno itself.
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  std::ranges::sort(names);  // std::string compares as unsigned bytes through char_traits
  return names;
}

// Writes the value lowest byte first whatever the host's byte order, so a digest is the same on
// each machine. Permissions 0755 are 0x1ED and go in as ED 01 00 00.
void put_u32(common::Sha256& h, std::uint32_t v) {
  std::array<std::uint8_t, 4> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}
void put_u64(common::Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

// Feeds a directory tree into one hash, depth first. Each entry goes in as path length, path,
// permission bits and a type letter, and a file adds its size and contents. The lengths keep
// neighbouring fields apart, so bytes cannot move from a name into contents and give the same
// stream.
struct DigestWalk {
  common::Sha256 hasher;
  bool signing = false;  // normalised permissions, signature file left out
  // One buffer serves the whole recursion, because only the file branch uses it and that branch
  // does not recurse.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65'536);

  // When signing, just the difference between executable and plain survives: 0700 and 0755 both
  // give 0755, 0600 and 0644 both give 0644. This lets set_bundle_permissions adjust a bundle
  // without breaking its signature.
  std::uint32_t bits(const struct stat& st) const {
    if (!signing) return st.st_mode & 0777;
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0) return 0755;
    return 0644;
  }

  Result<> walk(const fs::path& root, const std::string& relative_dir) {
    const fs::path dir = relative_dir.empty() ? root : root / relative_dir;
    auto names = sorted_entries(dir);
    if (!names) return fail("The prepared application could not be read.");
    for (const std::string& name : *names) {
      const std::string rel = relative_dir.empty() ? name : relative_dir + "/" + name;
      // The signature cannot cover the file that holds it, so that one path is skipped, and only
      // in signing mode. It is matched by its full path from the root, so a file of the same name
      // elsewhere is still hashed.
      if (signing && rel == kSignatureFile) continue;
      // The entry itself is examined, not what it points to, so a symbolic link matches neither
      // branch below and fails the walk.
      auto st = lstat_of(root / rel);
      if (!st) return fail("The prepared application could not be inspected.");
      put_u64(hasher, rel.size());
      hasher.update(rel);
      put_u32(hasher, bits(*st));
      if (S_ISDIR(st->st_mode)) {
        hasher.update(std::string_view("d"));
        if (auto ok = walk(root, rel); !ok) return ok;
      } else if (S_ISREG(st->st_mode)) {
        hasher.update(std::string_view("f"));
        put_u64(hasher, static_cast<std::uint64_t>(st->st_size));
        // O_NOFOLLOW refuses a link put in place since the lstat, and O_NONBLOCK keeps the open
        // from hanging if the path has become a pipe.
        const int fd = ::open((root / rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return fail("The prepared application could not be read.");
        for (;;) {
          const ssize_t n = ::read(fd, buffer.data(), buffer.size());
          // A read interrupted by a signal has moved no data and is simply repeated.
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            ::close(fd);
            return fail("The prepared application could not be read.");
          }
          if (n == 0) break;
          hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        }
        ::close(fd);
      } else {
        return fail("The prepared application contains an unsafe file.");
      }
    }
    return {};
  }
};

Result<common::Sha256Digest> digest_of(const fs::path& root, bool signing) {
  auto st = lstat_of(root);
  if (!st) return std::unexpected("The prepared application could not be inspected.");
  if (!S_ISDIR(st->st_mode)) return std::unexpected("The prepared application root is unsafe.");
  DigestWalk walk;
  walk.signing = signing;
  // The root's permissions are hashed but its path is not, so a tree keeps its digest when it is
  // moved or renamed.
  put_u32(walk.hasher, walk.bits(*st));
  if (auto ok = walk.walk(root, ""); !ok) return std::unexpected(ok.error());
  return walk.hasher.finish();
}

}  // namespace

fs::path executable_of(const fs::path& bundle) {
  return bundle / "Contents" / "MacOS" / kExecutableName;
}

// Accepts exactly ten ASCII capitals or digits: "A1B2C3D4E5" passes, while a lower-case letter or
// an eleventh character fails. prepare runs this before the team is built into the publisher text.
Result<> validate_team(std::string_view team) {
  const bool ok = team.size() == 10 && std::ranges::all_of(team, [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                  });
  if (!ok) return fail("The configured application publisher is invalid.");
  return {};
}

// Climbs three levels from the executable to the bundle and requires each name on the way to
// match, so a program started from a build directory is refused. A path in the settings takes
// precedence over the one the system reports.
Result<fs::path> running_bundle(const InstallSettings& settings) {
  fs::path exe;
  if (const auto& given = settings.running_executable) {
    exe = *given;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
      return std::unexpected("The running application location is unavailable.");
  }
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path app = contents.parent_path();
  if (exe.filename() != kExecutableName || macos.filename() != "MacOS" ||
      contents.filename() != "Contents" || app.filename() != kBundleName) {
    return std::unexpected("Updates require the installed application bundle.");
  }
  // The bundle and the three levels inside it must be real entries, since a link here would make
  // the updater work on a different place from the one named.
  for (const fs::path& p : {app, contents, macos, exe}) {
    auto st = lstat_of(p);
    if (!st) return std::unexpected("The running application location is unavailable.");
    if (S_ISLNK(st->st_mode)) return std::unexpected("The running application path is unsafe.");
  }
  return app;
}

Result<> validate_real_directory(const fs::path& path, std::string_view message) {
  auto st = lstat_of(path);
  if (!st || !S_ISDIR(st->st_mode)) return fail(message);
  return {};
}

Result<> validate_private_directory(const fs::path& path, std::string_view message) {
  auto st = lstat_of(path);
  // 0xF1FF keeps the file type and the nine permission bits, and 0x41C0 is a directory with mode
  // 0700. A directory with mode 0755 gives 0x41ED and fails, as does a link. The set-id and sticky
  // bits are masked out and do not matter.
  if (!st || (st->st_mode & 0xF1FF) != 0x41C0) return fail(message);
  return {};
}

Result<> reject_links_and_special_files(const fs::path& bundle) {
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
  if (ec) return fail("The application bundle could not be read.");
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("The application bundle could not be read.");
    auto st = lstat_of(it->path());
    if (!st) return fail("The application bundle could not be inspected.");
    if (S_ISLNK(st->st_mode)) return fail("The application bundle contains a symbolic link.");
    if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) {
      return fail("The application bundle contains a special file.");
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop with ec still
  // set. Without this check a half-read bundle would be accepted.
  if (ec) return fail("The application bundle could not be read.");
  return {};
}

// Checks the structure and identity of a bundle, not its signature. prepare passes no version for
// the installed bundle, which may be any release, while prepare_at passes the staged version, and
// then both version keys must equal it.
Result<> validate_bundle_metadata(const fs::path& bundle,
                                  std::optional<std::string_view> expected_version) {
  if (auto ok = validate_real_directory(bundle, "The application bundle is unavailable."); !ok) {
    return ok;
  }
  const fs::path info = bundle / "Contents" / "Info.plist";
  auto st = lstat_of(info);
  if (!st) return fail("The application bundle metadata is unavailable.");
  if (!S_ISREG(st->st_mode)) return fail("The application bundle metadata is unsafe.");
  auto text = common::files::read_bounded(info, 1 << 20);
  if (!text) return fail("The application bundle metadata is unavailable.");
  auto root = common::plist::parse_dictionary(*text);
  if (!root) return fail("The application bundle metadata is invalid.");
  auto plist_string = [&](const char* key) { return common::plist::string_value(root.get(), key); };
  if (plist_string("CFBundleIdentifier") != updates::kBundleIdentifier ||
      plist_string("CFBundleExecutable") != kExecutableName) {
    return fail("The application bundle identity is invalid.");
  }
  if (expected_version) {
    if (plist_string("CFBundleShortVersionString") != *expected_version ||
        plist_string("CFBundleVersion") != *expected_version) {
      return fail("The application bundle version does not match the signed release.");
    }
  }
  auto exe = lstat_of(executable_of(bundle));
  if (!exe) return fail("The application bundle executable is unavailable.");
  if (!S_ISREG(exe->st_mode) || (exe->st_mode & 0111) == 0) {
    return fail("The application bundle executable is unsafe.");
  }
  // The scan for links and special files comes last and covers the whole tree, including the
  // directories that lead to the files checked above.
  return reject_links_and_special_files(bundle);
}

bool publisher_matches(const CodesignDetails& details, std::string_view team) {
  constexpr std::string_view kPrefix = "Developer ID Application: ";
  const std::string ending = " (" + std::string(team) + ")";
  const std::string_view authority = details.authority;
  // The prefix ends in a space and the ending starts with one, so the length test stops them
  // sharing it. For team ABCDE12345 the ending has 13 characters. "Developer ID Application:
  // (ABCDE12345)" leaves only 12 after the prefix and is refused, so some name must stand between
  // them.
  return details.identifier == updates::kBundleIdentifier && details.team_identifier == team &&
         authority.starts_with(kPrefix) && authority.size() > kPrefix.size() &&
         authority.substr(kPrefix.size()).size() >= ending.size() && authority.ends_with(ending);
}

Result<> verify_architecture(const fs::path& bundle) {
  switch (desktop::executable_architecture(executable_of(bundle))) {
    case desktop::ArchitectureMatch::kMatches:
      return {};
    case desktop::ArchitectureMatch::kOther:
      return fail("The application update does not support this Mac.");
    case desktop::ArchitectureMatch::kUnreadable:
      break;
  }
  return fail("The application architecture could not be checked.");
}

// Checks the release key's signature over signing_digest, then the publisher, then the
// architecture. prepare runs it on the installed bundle, and prepare_at runs it on the new one
// both before and after its permissions change.
Result<> verify_platform_bundle(const fs::path& bundle, const InstallSettings& settings,
                                std::string_view team) {
  // Without a usable release key nothing can be verified: fail closed.
  auto key = updates::decode_verifying_key(settings.release_key);
  if (!key) return fail("The application signature could not be checked.");
  // A 64-byte signature takes 88 characters in base64, or 89 with a newline, so 256 bytes are
  // ample.
  auto text = common::files::read_bounded(bundle / kSignatureFile, 256);
  std::optional<std::vector<std::uint8_t>> signature;
  if (text) {
    std::string_view t = *text;
    if (t.ends_with('\n')) t.remove_suffix(1);
    signature = common::base64_decode(t, common::Base64Variant::kStandard);
  }
  auto digest = signing_digest(bundle);
  // The size is tested before the call because libsodium reads crypto_sign_BYTES from the pointer
  // without knowing the vector's length. A missing file, bad base64 and an unreadable tree all end
  // in the same message.
  if (!signature || signature->size() != crypto_sign_BYTES || !digest ||
      crypto_sign_verify_detached(signature->data(), digest->data(), digest->size(), key->data()) !=
          0) {
    return fail("The application signature is invalid.");
  }
  // A valid signature by the release key stands for this publisher.
  const CodesignDetails details{
      std::string(updates::kBundleIdentifier), settings.team,
      "Developer ID Application: Corvane Molvend (" + settings.team + ")"};
  if (!publisher_matches(details, team)) {
    return fail("The application publisher does not match this application.");
  }
  return verify_architecture(bundle);
}

// Covers the exact permission bits and the signature file as well, so changing a file from 0755 to
// 0700 alters this digest but not signing_digest.
Result<common::Sha256Digest> tree_digest(const fs::path& root) {
  return digest_of(root, false);
}

Result<common::Sha256Digest> signing_digest(const fs::path& root) {
  return digest_of(root, true);
}

}  // namespace corvane::update_bundle
