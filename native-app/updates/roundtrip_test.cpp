// The whole installation across processes: a stand-in companion installed in a temporary
// folder prepares and hands off an update, the relaunch helper (started from the previous
// bundle) opens the new version or rolls back, and the next start confirms.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "native-app/updates/bundle.hpp"
#include "native-app/updates/fixtures_test.hpp"
#include "platform/common/base64.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/string_concatenation.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corvane::update_bundle {
namespace {

namespace t = updates::testing;
constexpr const char* kApp = "Corvane Molvend.app";

class RoundTrip : public ::testing::Test {
 protected:
  RoundTrip() : key_(t::make_key()), fixture_(t::file_bytes(CORVANE_UPDATE_FIXTURE)) {
    t::write_signed_bundle(installed(), t::bundle_files("0.1.3", fixture_), key_);
    fs::create_directories(updates_dir());
    ::chmod(updates_dir().c_str(), 0700);
  }

  fs::path installed() const { return dir_ / "Apps" / kApp; }
  fs::path data_dir() const { return dir_ / "data" / "rid.eradovaruriror.ozodizu"; }
  fs::path updates_dir() const { return data_dir() / "updates"; }
  fs::path log() const { return dir_ / "log.txt"; }

  // Packs a signed bundle of `version` with `executable` and stages it.
  std::vector<std::string> stage(const std::string& version, const std::string& executable) {
    const fs::path scratch = dir_ / "scratch" / kApp;
    t::write_signed_bundle(scratch, t::bundle_files(version, executable), key_);
    test::ZipWriter zip;
    for (const auto& e : fs::recursive_directory_iterator(scratch)) {
      if (!e.is_regular_file()) continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      zip.add(std::string(kApp) + "/" + fs::relative(e.path(), scratch).string(),
              t::file_bytes(e.path()), {.unix_mode = st.st_mode});
    }
    const std::string archive = zip.finish();
    const fs::path path = updates_dir() / "9-linux-x86_64-1-2-3.zip";
    std::ofstream(path, std::ios::binary) << archive;
    ::chmod(path.c_str(), 0600);
    return {path.string(), version, std::to_string(archive.size()),
            common::base64_encode(common::sha256(archive), common::Base64Variant::kStandard),
            "18446744073709551615"};
  }

  // Runs the installed companion's install step and waits for it to exit.
  int run_install(const std::vector<std::string>& staged) {
    const std::string exe = executable_of(installed()).string();
    std::vector<std::string> args{exe, "install"};
    args.insert(args.end(), staged.begin(), staged.end());
    const pid_t pid =
        test::spawn({.argv = args,
                     .environment = {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                                     "CORVANE_FIXTURE_RELEASE_KEY=" + key_.public_base64(),
                                     "CORVANE_FIXTURE_LOG=" + log().string(), "PATH=/usr/bin:/bin"},
                     .inherit_environment = false});
    EXPECT_GT(pid, 0) << exe;
    const int status = test::wait_exit(pid);
    return status < 128 ? status : -1;
  }

  // The log once it holds `lines` lines (the helper and the relaunched companion run on their
  // own; each takes a few milliseconds).
  std::vector<std::string> wait_for_log(std::size_t lines) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      out.clear();
      std::ifstream in(log());
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  std::vector<std::string> apps_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "Apps"))
      names.push_back(e.path().filename());
    return names;
  }

  t::TestKey key_;
  std::string fixture_;
  test::TempDir dir_;
};

TEST_F(RoundTrip, InstallsRelaunchesAndConfirms) {
  auto staged = stage("0.2.0", fixture_);
  ASSERT_EQ(run_install(staged), 0);
  const auto lines = wait_for_log(4);
  ASSERT_EQ(lines.size(), 4u);
  // The helper's own line and the new companion's race each other.
  EXPECT_EQ(lines[0], "install ok");
  EXPECT_TRUE(std::ranges::count(lines, "helper ok"));
  // The new version starts while the backup and the record still exist...
  const auto start = std::ranges::find(lines, "start 0.2.0 --installed-identity record=1 backup=1");
  ASSERT_NE(start, lines.end());
  // ...and confirming removes both.
  EXPECT_NE(std::find(start, lines.end(), "confirm ok backup=0"), lines.end());
  EXPECT_FALSE(fs::exists(updates_dir() / kRecoveryName));
  EXPECT_EQ(apps_entries(), std::vector<std::string>{kApp});
  EXPECT_TRUE(validate_bundle_metadata(installed(), "0.2.0"));
}

TEST_F(RoundTrip, ANewVersionThatCannotStartIsRolledBack) {
  // An executable for this machine that the kernel refuses to run.
  auto staged = stage("0.2.0", t::elf_header());
  ASSERT_EQ(run_install(staged), 0);
  const auto lines = wait_for_log(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "install ok");
  EXPECT_TRUE(std::ranges::count(lines, "helper ok"));
  const auto start = std::ranges::find(
      lines, "start 0.1.3 --installed-identity --after-update-rollback record=1 backup=1");
  ASSERT_NE(start, lines.end());
  EXPECT_NE(std::find(start, lines.end(), "confirm ok backup=0"), lines.end());
  EXPECT_FALSE(fs::exists(updates_dir() / kRecoveryName));
  EXPECT_EQ(apps_entries(), std::vector<std::string>{kApp});
  EXPECT_TRUE(validate_bundle_metadata(installed(), "0.1.3"));
}

}  // namespace
}  // namespace corvane::update_bundle
