// The relaunch helper (the previous version, run from the backup) and the next start's
// confirmation.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "native-app/updates/bundle.hpp"
#include "native-app/updates/file_checks.hpp"
#include "native-app/updates/manifest.hpp"
#include "platform/desktop/launcher.hpp"

namespace corvane::update_bundle {
using updates::detail::fail;
using updates::detail::lstat_of;
namespace {

// Compares component by component on the text alone: "/a//b" equals "/a/b", but "/a/" differs from
// "/a", and no symbolic link or ".." is resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::ranges::equal(a, b);
}

// An executable given in the settings wins. Otherwise the kernel's link for this process names it,
// and that link follows the file through renames, so a process started from the backup sees the
// backup's path.
Result<fs::path> own_executable(const InstallSettings& settings) {
  if (const auto& given = settings.running_executable) return *given;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail<fs::path>("no executable path");
  return exe;
}

// The Linux form of `open -n <bundle> --args ...`: a new instance in a session of its own.
// `open` fails when the application cannot be launched; here that is an executable the kernel
// refuses, or one that ends in failure (a status other than 0, or a signal) within the settle
// time. One still running then has started; one that ended with 0 handed over to a running
// instance.
bool open_installed(const fs::path& installed, bool autostart, bool after_rollback,
                    std::chrono::milliseconds settle) {
  std::vector<std::string> args{"--installed-identity"};
  if (autostart) args.emplace_back("--autostart");
  if (after_rollback) args.emplace_back("--after-update-rollback");
  auto pid = desktop::start_detached(executable_of(installed), args);
  if (!pid) return false;
  // The steady clock keeps the settle time right when the wall clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(*pid, &status, WNOHANG);
    if (ended == *pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // With WNOHANG a result of 0 means the child still runs, while a negative one means its fate
    // can't be learned, which counts as started. The deadline is tested after the poll, so even a
    // settle time of zero looks at the child once.
    if (ended < 0 || std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path recovery_path_in(const fs::path& data_dir) {
  return data_dir / "updates" / kRecoveryName;
}

}  // namespace

Result<fs::path> data_directory() {
  fs::path base;
  // A relative or empty XDG_DATA_HOME is passed over as if unset. With it unset and HOME=/home/u
  // the base becomes /home/u/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".local" / "share";
  } else {
    return fail<fs::path>("The OS application-data directory is unavailable.");
  }
  return base / updates::kBundleIdentifier;
}

// Polls at most `parent_polls` times with a sleep after each miss, so the longest wait is about
// the count times the interval: 3 polls at 1 ms give up after some 3 ms.
Result<> wait_for_parent_exit(int parent, const InstallSettings& settings) {
  // To kill(), 0 and negative numbers mean process groups, and 1 is the init process, so none of
  // them can stand for a parent to wait for.
  if (parent < 2) return fail("The update parent process is invalid.");
  for (int poll = 0; poll < settings.parent_polls; ++poll) {
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone counts as
    // gone, because EPERM would mean it is alive under another user.
    if (::kill(parent, 0) != 0 && errno == ESRCH) return {};
    std::this_thread::sleep_for(settings.parent_poll_interval);
  }
  return fail("Timed out waiting for the previous application to exit.");
}

// Starts the new version and, if that fails, swaps the previous one back and starts that. The
// record is read again before either step and must still equal `first`. It stays on disk in both
// outcomes, for confirm_startup to clear.
Result<> relaunch_or_restore(const fs::path& recovery_path, const RecoveryRecord& first,
                             const fs::path& backup, const InstallSettings& settings,
                             const fs::path& installed, bool autostart) {
  auto again = read_recovery_record(recovery_path);
  if (!again) return std::unexpected(again.error());
  if (!*again || **again != first) {
    return fail("The application update recovery state changed before relaunch.");
  }
  if (open_installed(installed, autostart, false, settings.launch_settle)) return {};

  // The new version would not start: put the previous one back, if nothing changed meanwhile.
  auto before_rollback = read_recovery_record(recovery_path);
  if (!before_rollback) return std::unexpected(before_rollback.error());
  if (!*before_rollback || **before_rollback != first) {
    return fail("The application update recovery state changed before rollback.");
  }
  // At this point `installed` holds the new version and `backup` the previous one, which is the
  // program running now; hence the two different versions to compare with.
  if (auto ok = validate_bundle_metadata(installed, first.version); !ok) return ok;
  if (auto ok = validate_bundle_metadata(backup, settings.running_version); !ok) return ok;
  if (auto ok = verify_platform_bundle(backup, settings, settings.team); !ok) return ok;
  if (auto ok = exchange_bundles(installed, backup); !ok) return ok;
  if (open_installed(installed, autostart, true, settings.launch_settle)) return {};
  // Reached when the swap back worked but the restored application did not start, so the user has
  // to open it.
  return fail("The previous application was restored. Open Corvane Molvend to resume tracking.");
}

Result<> run_relaunch_helper(int parent, bool autostart, const InstallSettings& settings) {
  auto data_dir = data_directory();
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path recovery = recovery_path_in(*data_dir);
  auto record = read_recovery_record(recovery);
  if (!record) return std::unexpected(record.error());
  if (!*record) return fail("Update recovery state is missing.");
  // This copy is the reference that relaunch_or_restore compares its later reads with.
  const RecoveryRecord first = **record;
  const fs::path staging = first.staging_root;
  const fs::path installed = first.installed;
  if (auto ok = validate_recorded_staging(staging, installed); !ok) return ok;
  if (auto ok = validate_private_directory(staging, "The private update staging area is unsafe.");
      !ok) {
    return ok;
  }
  const fs::path backup = staging / kBackupName;
  auto exe = own_executable(settings);
  // After the exchange the previous version lives at the backup path, so a helper running from
  // elsewhere does not belong to this record.
  if (!exe || !same_path(*exe, executable_of(backup))) {
    return fail("The update helper is running outside its recovery bundle.");
  }
  // The wait comes after the checks, so bad state is reported at once, and before the launch, so
  // the old and new instances don't overlap.
  if (auto ok = wait_for_parent_exit(parent, settings); !ok) return ok;
  return relaunch_or_restore(recovery, first, backup, settings, installed, autostart);
}

// Finishes an update by deleting the backup and then the record. It accepts two endings: the
// recorded version runs, or an older one does after a rollback. With 0.2.0 recorded, 0.2.0 and
// 0.1.3 pass and 0.3.0 is refused.
Result<> confirm_startup(const fs::path& data_dir, const InstallSettings& settings) {
  if (auto ok = validate_team(settings.team); !ok) return ok;
  // The record comes first: a companion run from a build folder has nothing to confirm and
  // must not be told it is not an installed bundle.
  auto read = read_recovery_record(recovery_path_in(data_dir));
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  const RecoveryRecord record = **read;
  auto running = running_bundle(settings);
  if (!running) return std::unexpected(running.error());

  const std::string& own = settings.running_version;
  const bool same = record.version == own;
  auto own_version = updates::SemVer::parse(own);
  auto recorded = updates::SemVer::parse(record.version);
  // If either version can't be parsed this is false, and only an exact text match can then pass.
  const bool older = own_version && recorded && *own_version < *recorded;
  const fs::path installed = record.installed;
  const fs::path staging = record.staging_root;

  struct stat st {};
  // Only ENOENT shows that the application left its recorded place; other lstat errors don't
  // excuse a path mismatch.
  const bool moved_away = ::lstat(installed.c_str(), &st) != 0 && errno == ENOENT;
  if ((!same_path(*running, installed) && !moved_away) || (!same && !older)) {
    return fail("The running application does not match the pending update recovery state.");
  }
  if (auto ok = validate_bundle_metadata(*running, own); !ok) return ok;
  if (auto ok = verify_platform_bundle(*running, settings, settings.team); !ok) return ok;
  if (auto ok = validate_recorded_staging(staging, installed); !ok) return ok;

  if (::lstat(staging.c_str(), &st) != 0) {
    // The staging directory goes before the record, so an earlier confirmation may have stopped
    // between the two. For the recorded version, clearing the record completes it.
    if (errno == ENOENT && same) return remove_recovery_record(recovery_path_in(data_dir));
    return fail("The pending update recovery staging could not be inspected.");
  }
  if (auto ok =
          validate_private_directory(staging, "The pending update recovery staging is unsafe.");
      !ok) {
    return ok;
  }
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return fail("The pending update recovery staging could not be read.");
  const fs::path backup = staging / kBackupName;
  // remove_all below takes everything in the directory, so it must hold the backup and nothing
  // else.
  if (entries.size() != 1 || !same_path(entries.front(), backup)) {
    return fail("The pending update recovery staging contains unexpected files.");
  }
  // After a good update the backup is the previous version, whose number the record doesn't hold.
  // After a rollback it may be the failed release or a copy of the running version.
  if (same) {
    if (auto ok = validate_bundle_metadata(backup, std::nullopt); !ok) return ok;
  } else if (auto failed_release = validate_bundle_metadata(backup, record.version);
             !failed_release) {
    if (auto ok = validate_bundle_metadata(backup, own); !ok) return ok;
  }
  if (auto ok = verify_platform_bundle(backup, settings, settings.team); !ok) return ok;
  // Deleting the record last lets a later start try again if this removal fails.
  fs::remove_all(staging, ec);
  if (ec) return fail("The previous application recovery bundle could not be removed.");
  return remove_recovery_record(recovery_path_in(data_dir));
}

}  // namespace corvane::update_bundle
