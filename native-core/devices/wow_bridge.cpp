/*
 * Publishes step snapshots as small Lua payload files, one in each slot directory beside the addon
 * directory. Publisher::open checks the directory, its manifest and the slots, then takes an
 * exclusive lock that the publisher holds until it is destroyed. publish stamps a snapshot with a
 * run id and a sequence number, decides whether it counts as live, and rewrites the slots in
 * order. Paths are checked for symbolic links both when opening and before each slot is written.
 * Failures come back as fixed texts, without the path or the system error.
 */
#include "native-core/devices/wow_bridge.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/common/files.hpp"
#include "platform/common/hex.hpp"
#include "platform/common/json.hpp"
#include "platform/common/random.hpp"

namespace corvane::wow_bridge {
namespace {

namespace fs = std::filesystem;
using common::files::UniqueFd;

constexpr std::string_view kSelectDirectory = "Select a generated CorvaneMolvend addon directory.";
constexpr std::string_view kPathMissing = "A step bridge path is missing.";
constexpr std::string_view kSymlinked = "Symlinked step bridge paths are not supported.";
constexpr std::string_view kCannotRead = "Cannot read the step bridge manifest.";
constexpr std::string_view kInvalid = "Invalid step bridge manifest.";
constexpr std::string_view kUnsupported = "Unsupported step bridge manifest.";
constexpr std::string_view kMissingParent = "Missing addon parent.";
constexpr std::string_view kSlotMissing = "A generated step bridge slot is missing.";
constexpr std::string_view kCannotOpenLock = "Cannot open the step publisher lock.";
constexpr std::string_view kLockHeld = "Another step publisher owns this addon directory.";
constexpr std::string_view kSequenceExhausted = "Step publisher sequence exhausted.";
constexpr std::string_view kCannotCreate = "Cannot create a step payload.";
constexpr std::string_view kCannotWrite = "Cannot write a step payload.";
constexpr std::string_view kCannotReplace = "Cannot replace a step payload.";

constexpr std::uint64_t kMaxSequence = 999'999'999;
// Observations older than this, or from the future, are not offered as live.
constexpr std::uint64_t kMaxObservationLagSeconds = 4;
// The manifest is a handful of numbers; anything bigger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// "a/CorvaneMolvend/" names the same directory as "a/CorvaneMolvend".
fs::path without_trailing_separators(fs::path dir) {
  // The size check keeps "/" from being emptied.
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Slot directories are siblings of the addon directory, so it must have a parent: a bare name and
// the root give nullopt.
std::optional<fs::path> addon_parent(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return std::nullopt;
  return parent;
}

// Writes one slot's payload through the slot directory's descriptor, so a directory swapped for a
// link after the check is never written through. The payload is synced before the rename: a crash
// leaves the previous payload or the new one, never an empty file.
std::expected<void, std::string> replace_payload(const fs::path& slot_dir, std::string_view text) {
  namespace files = common::files;
  UniqueFd dir(::open(slot_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(kCannotCreate);
  auto written = files::write_private_file_at(dir.get(), slot_dir, kPayloadName, text,
                                              {.temp_prefix = ".tmp"});
  if (written) return {};
  // A failed sync is reported like a failed rename. Failures before any writing share the text
  // used when the slot directory cannot be opened.
  switch (written.error().step) {
    case files::WriteStep::kWrite:
      return fail(kCannotWrite);
    case files::WriteStep::kRename:
    case files::WriteStep::kSync:
      return fail(kCannotReplace);
    case files::WriteStep::kNone:
    case files::WriteStep::kCreate:
      break;
  }
  return fail(kCannotCreate);
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  namespace json = common::json;
  auto doc = json::parse(text, {.max_bytes = kMaxManifestBytes});
  if (!doc) return fail(kInvalid);
  // Extra members are refused as well as missing ones, so a manifest with an added field counts as
  // invalid, not unsupported.
  auto exact = json::expect_exact_members(
      *doc, {"schemaVersion", "slots", "intervalSeconds", "staleSeconds", "interface"});
  auto schema = json::get_u8(*doc, "schemaVersion");
  auto slots = json::get_u32(*doc, "slots");
  auto interval = json::get_u64(*doc, "intervalSeconds");
  auto stale = json::get_u64(*doc, "staleSeconds");
  auto interface = json::get_u32(*doc, "interface");
  if (!exact || !schema || !slots || !interval || !stale || !interface) return fail(kInvalid);

  const Manifest manifest{*schema, *slots, *interval, *stale, *interface};
  // staleSeconds is tied to the interval: three intervals but at least 15, so an interval of 2
  // needs 15 and one of 10 needs 30. The limit of 3600 slots also keeps slot numbers within four
  // digits.
  const bool supported =
      manifest.schema_version == 1 && manifest.slots >= 1 && manifest.slots <= 3600 &&
      manifest.interval_seconds >= 1 && manifest.interval_seconds <= 30 &&
      manifest.stale_seconds == std::max<std::uint64_t>(15, 3 * manifest.interval_seconds) &&
      manifest.interface >= 10000 && manifest.interface <= 999999;
  if (!supported) return fail(kUnsupported);
  return manifest;
}

// Checks the path and each of its ancestors up to the root, since a link higher up redirects the
// path just as well. It needs an absolute path that exists: "a/b" steps to "a", then to an empty
// parent, and fails.
std::expected<void, std::string> reject_symlinks(const fs::path& path) {
  fs::path current = path;
  while (true) {
    struct stat st;
    // lstat looks at the link itself; stat would follow it and never report one.
    if (::lstat(current.c_str(), &st) != 0) return fail(kPathMissing);
    if (S_ISLNK(st.st_mode)) return fail(kSymlinked);
    fs::path parent = current.parent_path();
    if (parent == current) return {};               // the root
    if (parent.empty()) return fail(kPathMissing);  // a relative path ran out of ancestors
    current = std::move(parent);
  }
}

std::string slot_directory_name(std::uint32_t slot) {
  char digits[16];
  // Pads to four digits, so slot 7 ends in "0007". The buffer has room for the ten digits a 32-bit
  // number can reach.
  std::snprintf(digits, sizeof digits, "%04u", slot);
  return std::string(kSlotPrefix) + digits;
}

// Builds one Lua call. The run is put between quotes without escaping, so it must hold no quote,
// backslash or line break; publish passes hex digits.
std::string payload_text(std::uint32_t slot, std::string_view run, std::uint64_t sequence,
                         std::uint64_t observed_at, std::uint64_t steps, bool available) {
  std::string out =
      "CorvaneMolvend.Receive({ schemaVersion = 1, source = \"kingsmith-wilink\", slot = ";
  out += std::to_string(slot);
  out += ", run = \"";
  out += run;
  out += "\", sequence = ";
  out += std::to_string(sequence);
  out += ", observedAt = ";
  out += std::to_string(observed_at);
  out += ", steps = ";
  out += std::to_string(steps);
  out += ", available = ";
  out += available ? "true" : "false";
  out += " })\n";
  return out;
}

// Checks come first and the lock last, so a refused directory gets no lock file. Nothing is
// written to the slots here.
std::expected<Publisher, std::string> Publisher::open(const fs::path& requested) {
  // With a trailing slash, filename() would be empty and lstat would follow a link instead of
  // reporting it.
  const fs::path dir = without_trailing_separators(requested);
  if (dir.filename() != fs::path(kAddonName)) return fail(kSelectDirectory);
  if (auto ok = reject_symlinks(dir); !ok) return std::unexpected(ok.error());
  const fs::path manifest_path = dir / kManifestName;
  if (auto ok = reject_symlinks(manifest_path); !ok) return std::unexpected(ok.error());

  auto text = common::files::read_bounded(manifest_path, kMaxManifestBytes);
  if (!text) return fail(kCannotRead);
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());

  for (std::uint32_t slot = 1; slot <= manifest->slots; ++slot) {
    auto parent = addon_parent(dir);
    if (!parent) return fail(kMissingParent);
    const fs::path slot_dir = *parent / slot_directory_name(slot);
    if (auto ok = reject_symlinks(slot_dir); !ok) return std::unexpected(ok.error());
    const fs::path payload = slot_dir / kPayloadName;
    if (auto ok = reject_symlinks(payload); !ok) return std::unexpected(ok.error());
    struct stat st;
    // The payload must already be there as a regular file; a directory or a pipe under its name is
    // refused.
    if (::lstat(payload.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kSlotMissing);
  }

  // The lock file is never created or opened through a link, dangling or not.
  const fs::path lock_path = dir / kLockName;
  struct stat st;
  // A missing lock file is normal, since open below creates it; reject_symlinks would report it as
  // a missing path, so it runs only when something is there.
  if (::lstat(lock_path.c_str(), &st) == 0) {
    if (auto ok = reject_symlinks(lock_path); !ok) return std::unexpected(ok.error());
  }
  // O_NOFOLLOW refuses a link put there after the check, and O_NONBLOCK keeps the call from
  // waiting on a pipe with no reader.
  UniqueFd lock(
      ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (lock.get() < 0) return fail(kCannotOpenLock);
  // Asks the opened descriptor, not the path, so the answer is about the very file that gets
  // locked.
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kCannotOpenLock);
  // LOCK_NB reports a held lock at once instead of waiting for the other publisher. A signal only
  // causes another try.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return fail(errno == EWOULDBLOCK ? kLockHeld : kCannotOpenLock);
  }

  Publisher publisher;
  publisher.dir_ = dir;
  publisher.interval_seconds_ = manifest->interval_seconds;
  publisher.stale_seconds_ = manifest->stale_seconds;
  publisher.slot_count_ = manifest->slots;
  publisher.interface_ = manifest->interface;
  // From here the publisher owns the descriptor, and the lock lasts until it is closed. On the
  // earlier error returns the UniqueFd closes it.
  publisher.lock_ = lock.release();
  return publisher;
}

// Assignment closes a lock_ that is not negative, so this needs the field to start out negative.
Publisher::Publisher(Publisher&& other) noexcept {
  *this = std::move(other);
}

Publisher& Publisher::operator=(Publisher&& other) noexcept {
  if (this != &other) {
    // Gives up the lock this publisher held before taking over the other's.
    if (lock_ >= 0) ::close(lock_);
    dir_ = std::move(other.dir_);
    run_generation_ = other.run_generation_;
    run_ = std::move(other.run_);
    sequence_ = other.sequence_;
    interval_seconds_ = other.interval_seconds_;
    stale_seconds_ = other.stale_seconds_;
    slot_count_ = other.slot_count_;
    interface_ = other.interface_;
    // The moved-from publisher is left with -1, so its destructor does not close the descriptor
    // and drop the lock now held here.
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

Publisher::~Publisher() {
  if (lock_ >= 0) ::close(lock_);
}

std::expected<void, std::string> Publisher::publish(const walking_pad::Snapshot& snapshot,
                                                    std::uint64_t now) {
  // The same generation carries on its run. A new one, or the first call, starts a run with 16
  // random bytes written as 32 hex digits, and its first payload has sequence 1.
  if (!run_.empty() && run_generation_ == snapshot.generation) {
    if (sequence_ > kMaxSequence) return fail(kSequenceExhausted);
  } else {
    std::array<std::uint8_t, 16> bytes;
    // Checked before any field changes, so a failure leaves the previous run as it was.
    if (auto ok = common::fill_random(bytes); !ok) return fail(kCannotCreate);
    run_generation_ = snapshot.generation;
    run_ = common::hex_lower(bytes);
    sequence_ = 0;
  }
  // Raised before writing and shared by the slots of this call. A failed call uses up its number,
  // so the next try differs from payloads already written.
  ++sequence_;

  const std::uint64_t observed_at = snapshot.observed_at.value_or(now);
  // The order matters: now must not lie before the observation, or the unsigned subtraction would
  // wrap. A reading from second 100 passes at 104 and fails at 105. Without a reading the payload
  // carries now as its time but is marked unavailable.
  const bool available = snapshot.observed_at && now >= *snapshot.observed_at &&
                         now - *snapshot.observed_at <= kMaxObservationLagSeconds &&
                         snapshot.phase == devices::DevicePhase::Live &&
                         snapshot.steps && snapshot.age && *snapshot.age < stale_seconds_;
  const std::uint64_t steps = snapshot.steps.value_or(0);

  auto parent = addon_parent(dir_);
  if (!parent) return fail(kMissingParent);
  // Stops at the first failure, leaving earlier slots with the new sequence and later ones with
  // their previous payload.
  for (std::uint32_t slot = 1; slot <= slot_count_; ++slot) {
    const fs::path slot_dir = *parent / slot_directory_name(slot);
    // Repeated on each publish because the directories may have changed since open.
    if (auto ok = reject_symlinks(slot_dir / kPayloadName); !ok) return std::unexpected(ok.error());
    auto ok = replace_payload(slot_dir,
                              payload_text(slot, run_, sequence_, observed_at, steps, available));
    if (!ok) return ok;
  }
  return {};
}

}  // namespace corvane::wow_bridge
