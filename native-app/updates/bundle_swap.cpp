// Installing a prepared bundle: one atomic exchange of directories, guarded by a recovery record,
// then the relaunch helper from the previous bundle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native-app/updates/bundle.hpp"
#include "native-app/updates/file_checks.hpp"
#include "platform/common/files.hpp"
#include "platform/common/json.hpp"
#include "platform/common/unicode.hpp"
#include "platform/desktop/launcher.hpp"

namespace corvane::update_bundle {
using updates::detail::fail;
using updates::detail::lstat_of;
namespace json = common::json;
namespace {

bool same_path(const fs::path& a, const fs::path& b) {
  return std::ranges::equal(a, b);
}

// Accepts both letter cases and refuses an empty string, which validate_recorded_staging relies on
// for empty name parts.
bool is_hex(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Needs exactly these three members, all strings: an extra key, a missing one or a numeric version
// gives nullopt, with no hint which it was.
std::optional<RecoveryRecord> parse_record(std::string_view text) {
  auto doc = json::parse(text, {.max_bytes = 8192});
  if (!doc || !json::expect_exact_members(*doc, {"installed", "staging_root", "version"})) {
    return std::nullopt;
  }
  auto installed = json::get_string(*doc, "installed");
  auto staging = json::get_string(*doc, "staging_root");
  auto version = json::get_string(*doc, "version");
  if (!installed || !staging || !version) return std::nullopt;
  return RecoveryRecord{std::move(*installed), std::move(*staging), std::move(*version)};
}

}  // namespace

// Picks the name inside the staging directory that will hold the previous application. It must be
// free, because rename() would silently replace an empty directory there.
Result<fs::path> backup_path(const fs::path& staging) {
  if (auto ok = validate_private_directory(staging, "The private update staging area is unsafe.");
      !ok) {
    return std::unexpected(ok.error());
  }
  const fs::path backup = staging / kBackupName;
  if (lstat_of(backup)) return fail<fs::path>("A safe application backup location is unavailable.");
  return backup;
}

// Swaps the two directories in one step, so the same call made again undoes it. A NUL inside a
// path is refused because C calls would stop reading there and act on a shorter path.
Result<> exchange_bundles(const fs::path& a, const fs::path& b) {
  if (a.native().find('\0') != std::string::npos || b.native().find('\0') != std::string::npos ||
      !common::files::rename_exchange(a, b)) {
    return fail(
        "The application could not be replaced safely. Reinstall Corvane Molvend from the signed "
        "disk image.");
  }
  return {};
}

// A rename or unlink is sure to survive a power loss only once the directory holding the entry has
// been synchronized.
Result<> sync_directory(const fs::path& directory) {
  if (!common::files::sync_directory(directory)) {
    return fail("The update recovery directory could not be synchronized.");
  }
  return {};
}

// Creates the record, never replacing one: an existing record stays as it is.
Result<> atomic_create_record(const fs::path& path, std::string_view bytes) {
  namespace files = common::files;
  if (path.parent_path().empty()) return fail("The update recovery location is invalid.");
  auto written = files::write_private_file(path, bytes, {.replace = false});
  if (written) return {};
  // The failed step picks the message. An existing file found at the rename step means another
  // update is still pending; other rename errors fall through to the general message.
  switch (written.error().step) {
    case files::WriteStep::kNone:
    case files::WriteStep::kCreate:
      return fail("The update recovery state could not be staged.");
    case files::WriteStep::kRename:
      if (written.error().code == files::FileErrc::kExists) {
        return fail("A previous application update is still awaiting startup confirmation.");
      }
      break;
    case files::WriteStep::kSync:
      return fail("The update recovery directory could not be synchronized.");
    case files::WriteStep::kWrite:
      break;
  }
  return fail("The update recovery state could not be saved.");
}

// The keys must match the exact set that parse_record demands, so a change to one needs the same
// change in the other.
std::string serialize_record(const RecoveryRecord& record) {
  json::Writer w;
  w.begin_object()
      .key("installed")
      .string(record.installed)
      .key("staging_root")
      .string(record.staging_root)
      .key("version")
      .string(record.version)
      .end_object();
  return w.take();
}

// Has three outcomes: a record, an empty optional when the file doesn't exist, and an error for
// anything doubtful. Callers must test both layers, since success alone doesn't mean there is a
// record.
Result<std::optional<RecoveryRecord>> read_recovery_record(const fs::path& path) {
  using Out = std::optional<RecoveryRecord>;
  int err = 0;
  auto st = lstat_of(path, &err);
  if (!st) {
    // Comes before the directory check, so a data directory that was never created also reads as
    // no record.
    if (err == ENOENT) return Out{};
    return fail<Out>("The update recovery state could not be inspected.");
  }
  const fs::path dir = path.parent_path();
  if (dir.empty()) return fail<Out>("The update recovery location is invalid.");
  if (auto ok = validate_private_directory(dir, "The update recovery location is unsafe."); !ok) {
    return std::unexpected(ok.error());
  }
  // The mask refuses any group or other permission: 0644 & 077 is 044, while 0600 leaves 0. Sizes
  // of 0 and 8193 fall just outside the range.
  if (!S_ISREG(st->st_mode) || st->st_size < 1 || st->st_size > 8192 || (st->st_mode & 077) != 0) {
    return fail<Out>("The update recovery state is unsafe.");
  }
  // The read has its own bound because the file can grow after its size was checked.
  auto text = common::files::read_bounded(path, 8192);
  if (!text) return fail<Out>("The update recovery state could not be read.");
  auto record = parse_record(*text);
  if (!record) return fail<Out>("The update recovery state is invalid.");
  return Out(std::move(*record));
}

// A missing record counts as removed, so a repeated call succeeds. Anything but a regular file is
// left alone and reported.
Result<> remove_recovery_record(const fs::path& path) {
  int err = 0;
  auto st = lstat_of(path, &err);
  if (!st) {
    if (err == ENOENT) return {};
    return fail("The update recovery state is unsafe.");
  }
  if (!S_ISREG(st->st_mode)) return fail("The update recovery state is unsafe.");
  if (::unlink(path.c_str()) != 0) return fail("The update recovery state could not be cleared.");
  const fs::path dir = path.parent_path();
  if (dir.empty()) return fail("The update recovery location is invalid.");
  return sync_directory(dir);
}

// The path comes from a file and confirm_startup later deletes it recursively, so both its name
// and its place are checked. ".corvane-update-12-1a2B-0f" splits into "12", "1a2B" and "0f":
// decimal digits, hex digits and exactly two hex digits.
Result<> validate_recorded_staging(const fs::path& staging, const fs::path& installed) {
  constexpr const char* kInvalid = "The pending update recovery staging path is invalid.";
  const std::string name = staging.filename().string();
  constexpr std::string_view kPrefix = ".corvane-update-";
  if (!common::unicode::is_valid_utf8(name) || !name.starts_with(kPrefix)) return fail(kInvalid);
  std::string_view rest = std::string_view(name).substr(kPrefix.size());
  std::vector<std::string_view> parts;
  // Empty parts are kept, so "12--0f" still gives three parts and then fails on the empty middle
  // one.
  for (;;) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  const bool digits = parts.size() == 3 && !parts[0].empty() &&
                      std::ranges::all_of(parts[0], [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || !is_hex(parts[1]) || parts[2].size() != 2 || !is_hex(parts[2])) {
    return fail(kInvalid);
  }
  // Staging must be an absolute sibling of the installed bundle, and not the bundle itself.
  if (!staging.is_absolute() || installed.filename() != kBundleName ||
      !same_path(staging.parent_path(), installed.parent_path()) || same_path(staging, installed)) {
    return fail(kInvalid);
  }
  return {};
}

// Decides after a failed replacement whether dropping `bundle` may still delete the staging
// directory. In any doubt it clears `remove_on_drop`, as a leftover directory costs less than a
// lost application.
void preserve_recovery_backup(PreparedBundle& bundle, const fs::path& backup) {
  if (lstat_of(backup)) {
    bundle.remove_on_drop = false;  // it may hold the previous application
    return;
  }
  int err = 0;
  auto st = lstat_of(bundle.recovery_path, &err);
  if (!st) {
    // With ENOENT no record points at the staging directory, so it can go. Any other error leaves
    // that open.
    if (err != ENOENT) bundle.remove_on_drop = false;
    return;
  }
  if (!S_ISREG(st->st_mode) || st->st_size < 1 || st->st_size > 8192) {
    bundle.remove_on_drop = false;
    return;
  }
  auto text = common::files::read_bounded(bundle.recovery_path, 8192);
  auto record = text ? parse_record(*text) : std::nullopt;
  // Only a record equal to this update's own is removed. One from another installation stays, and
  // this staging directory stays with it.
  const RecoveryRecord own{bundle.installed.string(), bundle.staging_root.string(), bundle.version};
  if (!record || *record != own || !remove_recovery_record(bundle.recovery_path))
    bundle.remove_on_drop = false;
}

// Moves the new bundle to the backup name, writes the record, swaps that name with the installed
// bundle and starts the helper. The record must precede the swap, so that an interruption after it
// still leaves a trace for the next start.
Result<> replace_and_start(const fs::path& installed, const fs::path& app, const fs::path& backup,
                           PreparedBundle& bundle, bool autostart) {
  if (backup.parent_path().empty()) return fail("The update recovery location is invalid.");
  if (::rename(app.c_str(), backup.c_str()) != 0) {
    return fail("The prepared application could not be staged.");
  }
  // Valid only before the exchange, while the backup name still holds the new bundle. If this
  // rename fails, preserve_recovery_backup finds the backup in place and keeps the directory.
  auto undo = [&](Result<> failure) {
    ::rename(backup.c_str(), app.c_str());
    return failure;
  };
  if (auto ok = sync_directory(bundle.staging_root); !ok) return undo(ok);
  const fs::path record_dir = bundle.recovery_path.parent_path();
  if (record_dir.empty()) return undo(fail("The update recovery location is invalid."));
  if (auto ok = validate_private_directory(record_dir, "The update recovery location is unsafe.");
      !ok) {
    return undo(ok);
  }
  if (auto ok =
          validate_real_directory(backup, "The staged application recovery bundle is unavailable.");
      !ok) {
    return undo(ok);
  }
  RecoveryRecord record;
  record.installed = installed.string();
  record.staging_root = bundle.staging_root.string();
  record.version = bundle.version;
  // Linux paths may hold any bytes but JSON text must be Unicode, so a path that isn't valid UTF-8
  // could not be read back unchanged.
  if (!common::unicode::is_valid_utf8(record.installed)) {
    return undo(fail("The installed application path cannot be recorded for recovery."));
  }
  if (!common::unicode::is_valid_utf8(record.staging_root)) {
    return undo(fail("The update staging path cannot be recorded for recovery."));
  }
  const std::string bytes = serialize_record(record);
  // The same limit as in read_recovery_record, which would refuse a longer record at the next
  // start.
  if (bytes.size() > 8192) return undo(fail("The update recovery state is too large."));
  if (auto ok = atomic_create_record(bundle.recovery_path, bytes); !ok) return undo(ok);

  if (auto ok = exchange_bundles(installed, backup); !ok) return undo(ok);

  // The helper waits for this process id to vanish before it launches anything, so this process
  // has to exit after a successful return.
  std::vector<std::string> args{std::string(kHelperFlag), std::to_string(::getpid()),
                                autostart ? "1" : "0"};
  if (desktop::start_detached(executable_of(backup), args)) return {};

  constexpr const char* kNoHelper = "The updated application relaunch helper could not be started.";
  // Swaps back first, so the previous application is installed again, and then returns the new one
  // to its prepared name.
  if (exchange_bundles(installed, backup)) {
    ::rename(backup.c_str(), app.c_str());
    return fail(kNoHelper);
  }
  return fail(std::string(kNoHelper) + " The previous application could not be restored.");
}

// Checks the prepared and the installed bundle again right before the swap, then hands over to
// replace_and_start. Its caller must exit on success, as the helper is waiting for that.
Result<> launch(PreparedBundle& bundle, bool autostart) {
  // However this ends, dropping `bundle` later removes the staging directory unless a step
  // below decided it must outlive us.
  const fs::path installed_parent = bundle.installed.parent_path();
  if (installed_parent.empty()) return fail("The installed application location is invalid.");
  const fs::path staging_parent = bundle.staging_root.parent_path();
  if (staging_parent.empty() || !same_path(staging_parent, installed_parent) ||
      !same_path(bundle.app, bundle.staging_root / kBundleName)) {
    return fail("The prepared application location is invalid.");
  }
  if (auto ok = validate_private_directory(bundle.staging_root,
                                           "The private update staging area is unsafe.");
      !ok) {
    return ok;
  }
  // The tree may have changed since it was prepared. The digest covers permission bits too, so a
  // mere chmod is caught.
  auto digest = tree_digest(bundle.app);
  if (!digest || *digest != bundle.digest) {
    return fail("The prepared application changed before installation.");
  }
  if (auto ok = validate_bundle_metadata(bundle.app, bundle.version); !ok) return ok;
  if (auto ok = verify_platform_bundle(bundle.app, bundle.settings, bundle.settings.team); !ok) {
    return ok;
  }
  // The installed bundle becomes the backup that a rollback would start, so it has to pass the
  // same signature check.
  if (auto ok = validate_bundle_metadata(bundle.installed, std::nullopt); !ok) return ok;
  if (auto ok = verify_platform_bundle(bundle.installed, bundle.settings, bundle.settings.team);
      !ok) {
    return ok;
  }
  auto backup = backup_path(bundle.staging_root);
  if (!backup) return std::unexpected(backup.error());
  auto done = replace_and_start(bundle.installed, bundle.app, *backup, bundle, autostart);
  if (done) {
    // The staging directory now holds the previous application, with the helper running from it.
    bundle.remove_on_drop = false;
    return {};
  }
  preserve_recovery_backup(bundle, *backup);
  return done;
}

}  // namespace corvane::update_bundle
