/*
 * Exercises the update path on real directories and real signed bundles under temporary folders,
 * from unpacking an archive to confirming the next start. A shared fixture installs version 0.1.3
 * signed with a generated key, and its tests build signed archives of a newer version, damage one
 * aspect and compare the exact error text. After a refusal they also look at the disk, because a
 * refused update must leave the installed application and its neighbours as they were. The
 * free-standing tests cover the tree digest, the directory exchange, the record file, the helper's
 * command line and the wait for the parent.
 */
#include "native-app/updates/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "native-app/updates/fixtures_test.hpp"
#include "native-app/updates/install.hpp"
#include "platform/common/hex.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corvane::update_bundle {
namespace {

using updates::testing::BundleFiles;

constexpr const char* kApp = "Corvane Molvend.app";

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. lstat reports
// on a link itself and not on its target.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Returns the standard output without its trailing newlines. The exit status is ignored, so a
// command that fails silently yields an empty string and shows up as a mismatch in the caller's
// comparison.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Compares tree_digest with the same digest written in Python, so that a change of format can't
// slip by in both. The tree holds the awkward cases: an empty directory, an empty file, zero
// bytes, unusual modes, and "B", which sorts before "a" by byte value.
TEST(TreeDigest, MatchesAnIndependentComputation) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "b" / "empty");
  fs::create_directories(root / "a");
  std::ofstream(root / "a" / "x") << "hello";
  std::ofstream(root / "a" / "x.txt") << "";
  // The explicit length is needed because the literal starts with a NUL and would otherwise give
  // an empty string.
  std::ofstream(root / "b" / "run") << std::string("\0\1\2", 3);
  std::ofstream(root / "B") << "upper";
  ::chmod((root / "b" / "run").c_str(), 0751);
  ::chmod(root.c_str(), 0705);

  // Spells out the hashed stream: the root's mode, then for each entry in byte order the path
  // length, path and mode. A directory adds "d"; a file adds "f", its size and its bytes. For
  // "a/x" that is 3, the path, the mode, "f", 5 and "hello". Numbers are little-endian, 8 bytes
  // for lengths and 4 for modes.
  const char* script = R"PY(
import hashlib, os, stat, struct, sys
root = os.fsencode(sys.argv[1])
h = hashlib.sha256()
h.update(struct.pack('<I', os.lstat(root).st_mode & 0o777))
def walk(rel):
    here = os.path.join(root, rel) if rel else root
    for name in sorted(os.listdir(here)):
        path = rel + b'/' + name if rel else name
        st = os.lstat(os.path.join(root, path))
        h.update(struct.pack('<Q', len(path)) + path + struct.pack('<I', st.st_mode & 0o777))
        if stat.S_ISDIR(st.st_mode):
            h.update(b'd'); walk(path)
        else:
            h.update(b'f' + struct.pack('<Q', st.st_size))
            with open(os.path.join(root, path), 'rb') as f: h.update(f.read())
walk(b'')
print(h.hexdigest())
)PY";
  // The script lies beside the root and not in it, so it doesn't take part in the digest.
  const fs::path script_file = dir / "digest.py";
  std::ofstream(script_file) << script;
  const std::string expected =
      run("python3 '" + script_file.string() + "' '" + root.string() + "'");
  auto digest = tree_digest(root);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(common::hex_lower(*digest), expected);

  // Any permission bit changes it.
  ::chmod((root / "a" / "x").c_str(), 0600);
  EXPECT_NE(*tree_digest(root), *digest);
  // Links are not part of a bundle.
  fs::create_symlink("x", root / "a" / "link");
  EXPECT_EQ(tree_digest(root).error(), "The prepared application contains an unsafe file.");
}

// An installed companion and a data directory, with the installer set up for a test key.
class InstallerTest : public ::testing::Test {
 protected:
  // Points the settings at the fixture's own bundle, so the code under test doesn't take the test
  // binary for the installed application. The update directory gets mode 0700 because reading a
  // record refuses a directory open to others.
  InstallerTest() : key_(updates::testing::make_key()) {
    settings_ = updates::testing::test_config(key_).install;
    settings_.running_executable = executable_of(installed());
    updates::testing::write_signed_bundle(
        installed(), updates::testing::bundle_files("0.1.3", updates::testing::elf_header()), key_);
    fs::create_directories(updates_dir());
    ::chmod(updates_dir().c_str(), 0700);
  }

  fs::path apps() const { return dir_ / "Apps"; }
  fs::path installed() const { return apps() / kApp; }
  fs::path updates_dir() const { return dir_ / "data" / "updates"; }

  // The entries of a signed new bundle, as an archiver would store them.
  std::vector<std::pair<std::string, BundleFiles::mapped_type>> new_entries(
      std::string version = "0.2.0") {
    // Each version has its own folder outside Apps, so versions don't mix and apps_entries()
    // doesn't see them.
    const fs::path scratch = dir_ / "scratch" / version / kApp;
    updates::testing::write_signed_bundle(
        scratch, updates::testing::bundle_files(version, updates::testing::elf_header()), key_);
    std::vector<std::pair<std::string, BundleFiles::mapped_type>> entries;
    for (const auto& e : fs::recursive_directory_iterator(scratch)) {
      // Directories get no entry of their own, so these archives name files only and the folders
      // follow from the paths.
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), scratch).string();
      entries.push_back({std::string(kApp) + "/" + rel,
                         {updates::testing::file_bytes(e.path()), mode_of(e.path())}});
    }
    return entries;
  }

  // Size and hash are taken from the archive itself, so even a damaged archive looks like a
  // correctly downloaded one and the refusal has to come from its contents. The file name is
  // fixed, so each call overwrites the archive of the one before.
  updates::StagedUpdate stage(const std::string& archive, std::string version = "0.2.0") {
    updates::StagedUpdate s;
    s.version = std::move(version);
    s.path = updates_dir() / "7-linux-x86_64-1-2-3.zip";
    std::ofstream(s.path, std::ios::binary) << archive;
    s.bytes = archive.size();
    s.sha256 = common::sha256(archive);
    s.expires_at_ms = UINT64_MAX;
    return s;
  }

  // The listing order is unspecified, which doesn't matter while the tests compare it with a
  // single name.
  std::vector<std::string> apps_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps())) names.push_back(e.path().filename());
    return names;
  }

  updates::testing::TestKey key_;
  test::TempDir dir_;
  InstallSettings settings_;
};

// Follows a good archive through preparation and checks that the result is ready for the exchange:
// a private sibling of the installed bundle with the expected modes inside.
TEST_F(InstallerTest, PreparesASignedArchiveWithTheInstalledPermissions) {
  test::ZipWriter zip;
  // ZIP entries carry the full Unix mode: 040000 marks a directory and 0100000 a regular file,
  // with the permission bits added below.
  zip.add(std::string(kApp) + "/", "", {.unix_mode = 040755});
  for (const auto& [name, file] : new_entries())
    zip.add(name, file.content, {.unix_mode = 0100000 | file.mode});
  auto prepared = update_install::prepare(stage(zip.finish()), settings_);
  ASSERT_TRUE(prepared) << prepared.error();
  const PreparedBundle& b = prepared->bundle;
  EXPECT_EQ(b.installed, installed());
  EXPECT_EQ(b.app, b.staging_root / kApp);
  // The staging directory must share the installed bundle's parent, or launch() refuses it.
  EXPECT_EQ(b.staging_root.parent_path(), apps());
  EXPECT_TRUE(b.staging_root.filename().string().starts_with(".corvane-update-"));
  EXPECT_EQ(mode_of(b.staging_root), 0700u);
  EXPECT_EQ(mode_of(b.app), 0755u);
  EXPECT_EQ(mode_of(b.app / "Contents"), 0755u);
  EXPECT_EQ(mode_of(executable_of(b.app)), 0755u);
  EXPECT_EQ(mode_of(b.app / "Contents" / "Info.plist"), 0644u);
  EXPECT_EQ(b.digest, *tree_digest(b.app));

  // Dropping it unused removes what it expanded.
  const fs::path staging = b.staging_root;
  { auto dropped = std::move(*prepared); }
  // The path was copied out beforehand, since the move into the inner scope hands the directory
  // over and the end of that scope deletes it.
  EXPECT_FALSE(fs::exists(staging));
}

// Adds one bad entry to an otherwise complete signed archive, so a refusal can only come from that
// entry. Refusal has to be total: no part of the good files may stay behind.
TEST_F(InstallerTest, CraftedArchivesAreRefusedWhole) {
  struct Case {
    const char* name;
    std::string entry;
    std::string data;
    test::ZipEntryOptions options;
    std::string expected;
  };
  const std::string app = kApp;
  // The first path begins with the bundle name and still leaves it: Contents/../../evil climbs two
  // levels and lands beside the bundle. The modes 0120777, 0020666 and 0100755 mean a symbolic
  // link, a character device and a regular file, the last under a name ending in a slash.
  // "INFO.plist" counts as a duplicate because names are compared without regard to case.
  const std::vector<Case> cases = {
      {"climbs out of the bundle",
       app + "/Contents/../../evil",
       "x",
       {},
       "The application archive contains a path outside the app bundle."},
      {"climbs above the archive",
       "../evil",
       "x",
       {},
       "The application archive contains an unsafe path."},
      {"another top-level folder",
       "Other.app/evil",
       "x",
       {},
       "The application archive contains a path outside the app bundle."},
      {"symbolic link",
       app + "/Contents/Current",
       "/etc/passwd",
       {.unix_mode = 0120777},
       "The application archive contains a link or special file."},
      {"character device",
       app + "/Contents/tty",
       "",
       {.unix_mode = 0020666},
       "The application archive contains a link or special file."},
      {"directory with file bits",
       app + "/Contents/Stuff/",
       "",
       {.unix_mode = 0100755},
       "The application archive contains a link or special file."},
      {"Info.plist twice",
       app + "/Contents/Info.plist",
       "again",
       {},
       "The application archive contains a duplicate path."},
      {"Info.plist in other case",
       app + "/Contents/INFO.plist",
       "again",
       {},
       "The application archive contains a duplicate path."},
  };
  const auto good = new_entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ZipWriter zip;
    for (const auto& [name, file] : good)
      zip.add(name, file.content, {.unix_mode = 0100000 | file.mode});
    zip.add(c.entry, c.data, c.options);
    auto prepared = update_install::prepare(stage(zip.finish()), settings_);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), c.expected);
    // The installed bundle must be alone in Apps again, which also covers an "evil" written there
    // by climbing out of the staging directory.
    EXPECT_EQ(apps_entries(), std::vector<std::string>{kApp});
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    // This is where "../evil" would land if it were resolved against the folder holding the
    // archive.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "evil"));
  }
}

// Each block undoes its own change to the disk, so the next starts from the same state, and the
// last check covers what all of them left in Apps.
TEST_F(InstallerTest, PreparationRefusals) {
  const auto good = new_entries();
  auto archive_of =
      [&](const std::vector<std::pair<std::string, BundleFiles::mapped_type>>& entries) {
        test::ZipWriter zip;
        for (const auto& [name, file] : entries)
          zip.add(name, file.content, {.unix_mode = 0100000 | file.mode});
        return zip.finish();
      };
  {
    SCOPED_TRACE("version differs from the signed release");
    // The archive holds 0.2.0 while the staged release claims 0.2.1. The bundle's own signature is
    // good, so the version comparison alone can refuse it.
    auto prepared = update_install::prepare(stage(archive_of(good), "0.2.1"), settings_);
    EXPECT_EQ(prepared.error(),
              "The application bundle version does not match the signed release.");
  }
  {
    SCOPED_TRACE("a file changed after signing");
    auto tampered = good;
    // One added space is enough, whichever file the directory listing happened to put first.
    tampered[0].second.content += " ";
    auto prepared = update_install::prepare(stage(archive_of(tampered)), settings_);
    EXPECT_EQ(prepared.error(), "The application signature is invalid.");
  }
  {
    SCOPED_TRACE("a record awaits confirmation");
    // The record is an empty file, which shows that its mere presence blocks a new update whatever
    // it contains.
    std::ofstream(updates_dir() / kRecoveryName) << "";
    auto prepared = update_install::prepare(stage(archive_of(good)), settings_);
    EXPECT_EQ(prepared.error(),
              "A previous application update is still awaiting startup confirmation.");
    fs::remove(updates_dir() / kRecoveryName);
  }
  {
    SCOPED_TRACE("staging folder open to others");
    ::chmod(updates_dir().c_str(), 0755);
    auto prepared = update_install::prepare(stage(archive_of(good)), settings_);
    EXPECT_EQ(prepared.error(), "The update recovery location is unsafe.");
    ::chmod(updates_dir().c_str(), 0700);
  }
  {
    SCOPED_TRACE("installed bundle with a link");
    // The link is relative and points at a real file inside the bundle, and is still refused.
    fs::create_symlink("Info.plist", installed() / "Contents" / "Current");
    auto prepared = update_install::prepare(stage(archive_of(good)), settings_);
    EXPECT_EQ(prepared.error(), "The application bundle contains a symbolic link.");
    fs::remove(installed() / "Contents" / "Current");
  }
  EXPECT_EQ(apps_entries(), std::vector<std::string>{kApp});
}

// Changes one property of a bundle at a time: team, signature file, signing key, architecture,
// release key. The accepted bundle at the start shows that the later refusals come from the change
// and not from the setup.
TEST_F(InstallerTest, BundleSignatureAndArchitectureFailClosed) {
  const std::string team = settings_.team;
  const fs::path bundle = dir_ / "check" / kApp;
  // Builds the bundle from nothing each time, so a signature file removed or overwritten by an
  // earlier step doesn't affect the next.
  auto write = [&](std::string executable, const updates::testing::TestKey& key) {
    fs::remove_all(bundle);
    updates::testing::write_signed_bundle(
        bundle, updates::testing::bundle_files("0.2.0", std::move(executable)), key);
  };
  const std::string elf = updates::testing::elf_header();
  write(elf, key_);
  EXPECT_TRUE(verify_platform_bundle(bundle, settings_, team));
  EXPECT_EQ(verify_platform_bundle(bundle, settings_, "OTHERTEAM1").error(),
            "The application publisher does not match this application.");

  fs::remove(bundle / kSignatureFile);
  EXPECT_EQ(verify_platform_bundle(bundle, settings_, team).error(),
            "The application signature is invalid.");
  std::ofstream(bundle / kSignatureFile) << "not a signature\n";
  EXPECT_EQ(verify_platform_bundle(bundle, settings_, team).error(),
            "The application signature is invalid.");
  // The signature is well formed here but made with a different key from the one in the settings.
  write(elf, updates::testing::make_key());
  EXPECT_EQ(verify_platform_bundle(bundle, settings_, team).error(),
            "The application signature is invalid.");

  // Signed, but not for this machine, or not an executable at all.
  std::string other = elf;
  // Bytes 18 and 19 of an ELF header hold the machine type, low byte first: 0xB7 is aarch64 and
  // 0x3E is x86-64. Switching to the other value gives a wrong architecture on either kind of
  // host.
  other[18] = static_cast<char>(
      static_cast<unsigned char>(other[18]) == 0xB7 ? 0x3E : 0xB7);  // e_machine: aarch64 or x86-64
  other[19] = 0;
  // Signed again after the change, so the signature holds and only the architecture can be at
  // fault.
  write(other, key_);
  EXPECT_EQ(verify_platform_bundle(bundle, settings_, team).error(),
            "The application update does not support this Mac.");
  write("#!/bin/sh\n", key_);
  EXPECT_EQ(verify_platform_bundle(bundle, settings_, team).error(),
            "The application architecture could not be checked.");

  // Without a usable release key nothing verifies.
  write(elf, key_);
  // Works on a copy, so the fixture's settings keep their key.
  InstallSettings keyless = settings_;
  keyless.release_key = "";
  EXPECT_EQ(verify_platform_bundle(bundle, keyless, team).error(),
            "The application signature could not be checked.");
}

// The marker files show which directory sits under which name. After the swap "a" holds "b", and
// the failed second call must leave it so and must not create the missing side.
TEST(BundleSwap, ExchangesTwoBundlesOrRefusesWithoutTouchingEither) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a" / "which") << "a";
  std::ofstream(dir / "b" / "which") << "b";
  ASSERT_TRUE(exchange_bundles(dir / "a", dir / "b"));
  EXPECT_EQ(updates::testing::file_bytes(dir / "a" / "which"), "b");
  EXPECT_EQ(updates::testing::file_bytes(dir / "b" / "which"), "a");
  const std::string refused =
      "The application could not be replaced safely. Reinstall Corvane Molvend from the signed "
      "disk image.";
  EXPECT_EQ(exchange_bundles(dir / "a", dir / "missing").error(), refused);
  EXPECT_EQ(updates::testing::file_bytes(dir / "a" / "which"), "b");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Every case gets a fresh directory with mode 0700, so the record itself is what gets refused. The
// first case is valid JSON and fails on its mode 0644 alone; 8193 spaces are one byte over the
// limit.
TEST(RecoveryRecord, ReadingRefusesUnsafeAndInvalidRecords) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"open to others", R"({"installed":"/a","staging_root":"/b","version":"1"})", 0644,
       "The update recovery state is unsafe."},
      {"empty", "", 0600, "The update recovery state is unsafe."},
      {"too large", std::string(8193, ' '), 0600, "The update recovery state is unsafe."},
      {"extra key", R"({"installed":"/a","staging_root":"/b","version":"1","x":"y"})", 0600,
       "The update recovery state is invalid."},
      {"missing key", R"({"installed":"/a","staging_root":"/b"})", 0600,
       "The update recovery state is invalid."},
      {"number version", R"({"installed":"/a","staging_root":"/b","version":1})", 0600,
       "The update recovery state is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directory(dir / "updates");
    ::chmod((dir / "updates").c_str(), 0700);
    const fs::path record = dir / "updates" / kRecoveryName;
    std::ofstream(record) << c.content;
    ::chmod(record.c_str(), c.mode);
    auto read = read_recovery_record(record);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.expected);
  }
  test::TempDir dir;
  fs::create_directory(dir / "updates");
  // Removing a record that isn't there succeeds, so clean-up can be repeated.
  EXPECT_TRUE(remove_recovery_record(dir / "updates" / kRecoveryName));
  // A directory under the record's name must not be removed as if it were the record.
  fs::create_directory(dir / "updates" / kRecoveryName);
  EXPECT_EQ(remove_recovery_record(dir / "updates" / kRecoveryName).error(),
            "The update recovery state is unsafe.");
  ::chmod((dir / "updates").c_str(), 0755);
  // The same directory entry now gives the location error, since the parent's permissions are
  // checked before the record's type.
  EXPECT_EQ(read_recovery_record(dir / "updates" / kRecoveryName).error(),
            "The update recovery location is unsafe.");
}

// The accepted name mixes upper and lower case in its hex part, which is allowed.
TEST(RecoveryRecord, RecordedStagingPaths) {
  const fs::path app = "/Apps/Corvane Molvend.app";
  EXPECT_TRUE(validate_recorded_staging("/Apps/.corvane-update-12-1a2B-0f", app));
  // These fail in turn on a last part of one digit, a letter beyond f, a relative path, a
  // different parent, a letter in the decimal part and a missing leading dot.
  for (const fs::path& staging :
       {fs::path("/Apps/.corvane-update-12-1a2b-f"), fs::path("/Apps/.corvane-update-12-1a2b-0g"),
        fs::path("Apps/.corvane-update-12-1a2b-0f"), fs::path("/Other/.corvane-update-12-1a-0f"),
        fs::path("/Apps/.corvane-update-x2-1a-0f"), fs::path("/Apps/corvane-update-12-1a-0f")}) {
    EXPECT_EQ(validate_recorded_staging(staging, app).error(),
              "The pending update recovery staging path is invalid.")
        << staging;
  }
  // The staging path is good here; the installed name is not the expected bundle name.
  EXPECT_FALSE(validate_recorded_staging("/Apps/.corvane-update-12-1a2b-0f", "/Apps/Other.app"));
}

// Separates calls that aren't for the helper from malformed ones. The flag counts only as the
// first argument, so the third case is an ordinary start. The process number is judged before the
// autostart value, which must be exactly "0" or "1", so "01" fails.
TEST(RelaunchHelper, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    update_install::HelperOutcome::Kind kind;
    std::string message;
  };
  using K = update_install::HelperOutcome::Kind;
  const std::vector<Case> cases = {
      {{"app"}, K::NotHelper, ""},
      {{"app", "--autostart"}, K::NotHelper, ""},
      {{"app", "--installed-identity", "--update-relaunch", "5", "0"}, K::NotHelper, ""},
      {{"app", "--update-relaunch", "x1", "0"}, K::Failed, "The update parent process is invalid."},
      {{"app", "--update-relaunch"}, K::Failed, "The update parent process is invalid."},
      {{"app", "--update-relaunch", "+-5", "0"},
       K::Failed,
       "The update parent process is invalid."},
      {{"app", "--update-relaunch", "5", "01"},
       K::Failed,
       "The update relaunch arguments are invalid."},
      {{"app", "--update-relaunch", "5", "1", "x"},
       K::Failed,
       "The update relaunch arguments are invalid."},
  };
  // The data directory is redirected to an empty folder, so the outcome doesn't depend on a record
  // belonging to the user who runs the tests.
  test::TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  const InstallSettings settings = updates::build_config().install;
  for (const Case& c : cases) {
    auto outcome = update_install::relaunch_helper_result(static_cast<int>(c.args.size()),
                                                          c.args.data(), settings);
    EXPECT_EQ(outcome.kind, c.kind) << c.args.size();
    EXPECT_EQ(outcome.message, c.message);
  }
  // A well-formed call with nothing to recover, under the flag and the one older versions pass.
  for (const char* flag : {"--update-relaunch", "--macos-update-relaunch"}) {
    // "+42" passes as a number, and the missing record is reported before any waiting begins, so
    // whether process 42 exists doesn't matter.
    std::vector<const char*> args{"app", flag, "+42", "0"};
    EXPECT_EQ(update_install::relaunch_helper_result(4, args.data(), settings).message,
              "Update recovery state is missing.")
        << flag;
  }
}

// Makes the hand-over fail at three successive points and checks what each leaves behind. The
// first two fail before anything is renamed, so the staging directory goes; the third fails later
// and keeps it.
TEST_F(InstallerTest, HandOffRefusalsLeaveThePreviousApplicationInPlace) {
  auto prepare_good = [&] {
    test::ZipWriter zip;
    for (const auto& [name, file] : new_entries()) {
      zip.add(name, file.content, {.unix_mode = 0100000 | file.mode});
    }
    auto prepared = update_install::prepare(stage(zip.finish()), settings_);
    EXPECT_TRUE(prepared) << prepared.error();
    return std::move(*prepared);
  };
  const auto installed_digest = *tree_digest(installed());
  {
    SCOPED_TRACE("changed after preparation");
    auto prepared = prepare_good();
    // Copied before the hand-over, because `prepared` is moved from and the path is needed to
    // check the clean-up.
    const fs::path staging = prepared.bundle.staging_root;
    ::chmod(executable_of(prepared.bundle.app).c_str(), 0700);
    EXPECT_EQ(update_install::handoff(std::move(prepared), false).error(),
              "The prepared application changed before installation.");
    EXPECT_FALSE(fs::exists(staging));
  }
  {
    SCOPED_TRACE("backup location taken");
    auto prepared = prepare_good();
    const fs::path staging = prepared.bundle.staging_root;
    // An empty directory is the telling case, since a plain rename would replace it without an
    // error.
    fs::create_directory(staging / kBackupName);
    EXPECT_EQ(update_install::handoff(std::move(prepared), false).error(),
              "A safe application backup location is unavailable.");
    EXPECT_FALSE(fs::exists(staging));
  }
  {
    SCOPED_TRACE("another installation's record");
    auto prepared = prepare_good();
    const fs::path staging = prepared.bundle.staging_root;
    const std::string other = R"({"installed":"/x","staging_root":"/y","version":"9.9.9"})";
    // The prepared bundle has already taken the backup name when this record is found. The rename
    // is undone, and because the record belongs to another update, both it and the staging
    // directory are kept.
    std::ofstream(updates_dir() / kRecoveryName) << other;
    EXPECT_EQ(update_install::handoff(std::move(prepared), false).error(),
              "A previous application update is still awaiting startup confirmation.");
    EXPECT_TRUE(fs::exists(staging / kApp));  // renamed back, kept with its directory
    EXPECT_EQ(updates::testing::file_bytes(updates_dir() / kRecoveryName), other);
    // Cleared by hand, as the code under test keeps it on purpose and the last check expects the
    // application alone in Apps.
    fs::remove_all(staging);
    fs::remove(updates_dir() / kRecoveryName);
  }
  // The digest taken at the start proves that no byte or permission of the installed bundle
  // changed in any of the three cases.
  EXPECT_EQ(*tree_digest(installed()), installed_digest);
  EXPECT_EQ(apps_entries(), std::vector<std::string>{kApp});
}

// The running version is 0.1.3 throughout. Each step varies the recorded version or the staging
// directory to reach a different branch of confirm_startup.
TEST_F(InstallerTest, StartupConfirmation) {
  const fs::path data = dir_ / "data";
  const fs::path record = updates_dir() / kRecoveryName;
  // Follows the name pattern that validate_recorded_staging demands; otherwise the later steps
  // would fail there and not reach their own branch.
  const fs::path staging = apps() / ".corvane-update-1-ab-00";
  auto write_record = [&](const std::string& version) {
    std::ofstream(record) << serialize_record({installed().string(), staging.string(), version});
    ::chmod(record.c_str(), 0600);
  };
  // Nothing to confirm, even when not running from an installed bundle.
  InstallSettings outside = settings_;
  outside.running_executable = dir_ / "build" / "corvane-native-app";
  EXPECT_TRUE(confirm_startup(data, outside));
  // With a record present, the same settings that just passed are refused, because now there is
  // something to confirm.
  write_record("0.1.3");
  EXPECT_EQ(confirm_startup(data, outside).error(),
            "Updates require the installed application bundle.");

  fs::remove(record);
  // 0.1.3 is newer than the recorded 0.1.0, so it is neither the finished update nor a rollback
  // from it.
  write_record("0.1.0");
  EXPECT_EQ(confirm_startup(data, settings_).error(),
            "The running application does not match the pending update recovery state.");
  fs::remove(record);

  // Older than the record (a rollback) but its staging directory is gone.
  write_record("0.2.0");
  EXPECT_EQ(confirm_startup(data, settings_).error(),
            "The pending update recovery staging could not be inspected.");
  fs::remove(record);

  // The same version and no staging directory: only the record goes.
  write_record("0.1.3");
  EXPECT_TRUE(confirm_startup(data, settings_));
  EXPECT_FALSE(fs::exists(record));

  // A backup and an extra file: nothing is removed.
  updates::testing::write_signed_bundle(
      staging / kBackupName,
      updates::testing::bundle_files("0.1.2", updates::testing::elf_header()), key_);
  ::chmod(staging.c_str(), 0700);
  // The backup of 0.1.2 beside it is valid, so the extra file alone causes the refusal.
  std::ofstream(staging / "extra") << "x";
  write_record("0.1.3");
  EXPECT_EQ(confirm_startup(data, settings_).error(),
            "The pending update recovery staging contains unexpected files.");
  EXPECT_TRUE(fs::exists(record));
  fs::remove(staging / "extra");
  // The refusal changed nothing, so the same confirmation succeeds once the extra file is gone,
  // and then takes both the backup and the record.
  EXPECT_TRUE(confirm_startup(data, settings_));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(record));
}

TEST(RelaunchHelper, WaitsForTheParentAFixedNumberOfPolls) {
  InstallSettings settings;
  settings.parent_polls = 3;
  settings.parent_poll_interval = std::chrono::milliseconds(1);
  // This process is alive by definition, so all three polls find it and the wait runs out after
  // about 3 ms.
  EXPECT_EQ(wait_for_parent_exit(::getpid(), settings).error(),
            "Timed out waiting for the previous application to exit.");
  EXPECT_EQ(wait_for_parent_exit(1, settings).error(), "The update parent process is invalid.");
  // A child that has ended still answers to its number until it is reaped, so it is waited for
  // before its absence is tested.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  test::wait_status(child);
  EXPECT_TRUE(wait_for_parent_exit(child, settings));
}

}  // namespace
}  // namespace corvane::update_bundle
