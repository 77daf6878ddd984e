#pragma once
// The installed application and the bundles the updater handles: their checks, preparation of
// a downloaded archive, the swap with its recovery record, and the relaunch helper's work.
//
// On Linux the companion keeps the application layout
//   Corvane Molvend.app/Contents/MacOS/corvane-native-app
//   Corvane Molvend.app/Contents/Info.plist
//   Corvane Molvend.app/Contents/CodeSignature        (detached signature, below)
// as a plain directory tree wherever the user put it. A bundle is "signed" when CodeSignature
// holds the standard Base64 Ed25519 signature, by the release key, of the bundle's signing
// digest: the tree digest with the signature file left out and permission bits normalised to
// 0755 for directories and executables and 0644 for other files (installing narrows or widens
// permissions to the installed bundle's, which must not break the signature).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/updates/staging.hpp"
#include "platform/common/sha256.hpp"

namespace corvane::update_bundle {

namespace fs = std::filesystem;
template <class T = void>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kBundleName = "Corvane Molvend.app";
inline constexpr std::string_view kBackupName = "Previous Corvane Molvend.app";
inline constexpr std::string_view kExecutableName = "corvane-native-app";
inline constexpr std::string_view kSignatureFile = "Contents/CodeSignature";
// The recovery record's file name. It keeps the name the first releases gave it: an install
// interrupted by an older version leaves its record under this name, and the next start must
// still find it.
inline constexpr std::string_view kRecoveryName = "macos-bundle-recovery.json";
// The relaunch helper's flag, and the one older versions pass: an older installer relaunches the
// new bundle's helper with it, so it is accepted for as long as such versions may be installed.
inline constexpr std::string_view kHelperFlag = "--update-relaunch";
inline constexpr std::string_view kLegacyHelperFlag = "--macos-update-relaunch";

fs::path executable_of(const fs::path& bundle);

// This build as the installer sees it, fixed where the updater's configuration is built and
// passed down to every step: who signs its bundles, the version it runs, where it runs from,
// and the relaunch helper's timings.
struct InstallSettings {
  // The ten-character publisher identifier that signs our bundles.
  std::string team;
  // Standard Base64 of the 32-byte Ed25519 public key of the release signer, as compiled in
  // (white space around it allowed). Empty in a build made without one: nothing verifies.
  std::string release_key;
  std::string running_version;
  // The running executable, when not the process's own (/proc/self/exe): tests that act as an
  // installed companion without being one.
  std::optional<fs::path> running_executable;
  // The relaunch helper's wait for the updating process to exit.
  int parent_polls = 120;
  std::chrono::milliseconds parent_poll_interval{1000};
  // How long the relaunched companion must not fail for its start to count as done; one that
  // fails sooner is rolled back.
  std::chrono::milliseconds launch_settle{5000};
};

// --- Checks shared by every step ---

Result<> validate_team(std::string_view team);
// The ".app" directory the running executable lives in.
Result<fs::path> running_bundle(const InstallSettings& settings);
Result<> validate_real_directory(const fs::path& path, std::string_view message);
Result<> validate_private_directory(const fs::path& path, std::string_view message);
Result<> validate_bundle_metadata(const fs::path& bundle,
                                  std::optional<std::string_view> expected_version);
Result<> reject_links_and_special_files(const fs::path& bundle);

struct CodesignDetails {
  std::string identifier;
  std::string team_identifier;
  std::string authority;
};
bool publisher_matches(const CodesignDetails& details, std::string_view team);
Result<> verify_architecture(const fs::path& bundle);
// A bundle signed by this build's release key, whose publisher (the one the key stands for)
// is `team`, built for this machine.
Result<> verify_platform_bundle(const fs::path& bundle, const InstallSettings& settings,
                                std::string_view team);

Result<common::Sha256Digest> tree_digest(const fs::path& root);
// The digest the release key signs (see the top of this file).
Result<common::Sha256Digest> signing_digest(const fs::path& root);

// --- Preparation of a staged archive ---

struct PreparedBundle {
  fs::path installed;
  fs::path staging_root;
  fs::path app;
  std::string version;
  InstallSettings settings;  // the ones it was prepared under
  fs::path recovery_path;
  common::Sha256Digest digest{};
  bool remove_on_drop = true;

  PreparedBundle() = default;
  PreparedBundle(PreparedBundle&& other) noexcept;
  PreparedBundle& operator=(PreparedBundle&&) = delete;
  PreparedBundle(const PreparedBundle&) = delete;
  ~PreparedBundle();
};

Result<PreparedBundle> prepare(const updates::StagedUpdate& staged,
                               const InstallSettings& settings);
Result<PreparedBundle> prepare_at(const fs::path& staging, const fs::path& app,
                                  const fs::path& installed, const fs::path& recovery_path,
                                  const updates::StagedUpdate& staged,
                                  const InstallSettings& settings,
                                  const fs::path& installed_parent);
Result<fs::path> create_private_staging(const fs::path& parent);
// The archive entry's name made relative and free of "." and ".."; an error when it climbs
// above its start or holds a NUL.
Result<fs::path> safe_archive_path(std::string_view name);
Result<> reject_entry_type(std::optional<std::uint32_t> mode, bool directory);
Result<> create_private_directories(const fs::path& target, const fs::path& root);
Result<> set_bundle_permissions(const fs::path& dir, std::uint32_t inherited);

// --- The swap and the recovery record ---

struct RecoveryRecord {
  std::string installed;
  std::string staging_root;
  std::string version;
  friend bool operator==(const RecoveryRecord&, const RecoveryRecord&) = default;
};

Result<> launch(PreparedBundle& bundle, bool autostart);
Result<> replace_and_start(const fs::path& installed, const fs::path& app, const fs::path& backup,
                           PreparedBundle& bundle, bool autostart);
Result<fs::path> backup_path(const fs::path& staging);
Result<> exchange_bundles(const fs::path& a, const fs::path& b);
Result<> atomic_create_record(const fs::path& path, std::string_view bytes);
Result<> sync_directory(const fs::path& directory);
void preserve_recovery_backup(PreparedBundle& bundle, const fs::path& backup);
std::string serialize_record(const RecoveryRecord& record);
Result<std::optional<RecoveryRecord>> read_recovery_record(const fs::path& path);
Result<> remove_recovery_record(const fs::path& path);
Result<> validate_recorded_staging(const fs::path& staging, const fs::path& installed);

// --- Relaunch helper and start-up confirmation ---

// The application-data directory of the companion ($XDG_DATA_HOME or ~/.local/share, joined
// with the bundle identifier).
Result<fs::path> data_directory();
Result<> run_relaunch_helper(int parent, bool autostart, const InstallSettings& settings);
Result<> wait_for_parent_exit(int parent, const InstallSettings& settings);
Result<> relaunch_or_restore(const fs::path& recovery_path, const RecoveryRecord& first,
                             const fs::path& backup, const InstallSettings& settings,
                             const fs::path& installed, bool autostart);
Result<> confirm_startup(const fs::path& data_dir, const InstallSettings& settings);

}  // namespace corvane::update_bundle
