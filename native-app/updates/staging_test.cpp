/*
 * Runs sweep_staging on real files in a temporary data directory and compares the names that
 * remain. Modification times are set by hand, so the order of age does not depend on how fast the
 * files are written. The cases cover the three sweep kinds and entries that are not regular files.
 */
#include "native-app/updates/staging.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>
#include <set>

#include "tests/support/temp_dir.hpp"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;

class SweepTest : public ::testing::Test {
 protected:
  SweepTest() { fs::create_directories(dir()); }
  fs::path dir() const { return data_ / "updates"; }
  // Times are whole seconds with no fraction, so two files given the same time tie exactly and the
  // path decides.
  void file(const std::string& name, long mtime) {
    std::ofstream(dir() / name) << name;
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes((dir() / name).c_str(), times);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.insert(e.path().filename());
    return out;
  }
  test::TempDir data_;
};

TEST_F(SweepTest, StartupKeepsTheTwoNewestArchivesAndNoPartials) {
  file("1.zip", 100);
  file("2.pkg", 300);
  file("3.zip", 200);
  file("4.exe", 200);
  file(".9-1-2-3.partial", 500);
  file("notes.txt", 50);
  file("5.ZIP", 10);  // not an archive name: left alone
  ASSERT_TRUE(sweep_staging(data_.path(), {StagingSweepKind::Startup, {}}));
  // 3.zip and 4.exe share a time: the greater name wins.
  EXPECT_EQ(names(), (std::set<std::string>{"2.pkg", "4.exe", "notes.txt", "5.ZIP"}));
}

TEST_F(SweepTest, KeepStagedKeepsTheNewArchiveAndPartialsOnlyKeepsArchives) {
  file("old.zip", 100);
  file("newer.zip", 300);
  file("newest.zip", 400);
  file(".1-2-3-4.partial", 50);
  // The kept archive is the oldest of the three, so it survives by being named and not by its age;
  // newer.zip is then third and goes.
  ASSERT_TRUE(sweep_staging(data_.path(), {StagingSweepKind::KeepStaged, dir() / "old.zip"}));
  EXPECT_EQ(names(), (std::set<std::string>{"old.zip", "newest.zip", ".1-2-3-4.partial"}));
  ASSERT_TRUE(sweep_staging(data_.path(), {StagingSweepKind::PartialsOnly, {}}));
  EXPECT_EQ(names(), (std::set<std::string>{"old.zip", "newest.zip"}));
}

TEST_F(SweepTest, EntriesThatAreNotFilesStopTheSweep) {
  fs::create_directory(dir() / "dir.zip");
  EXPECT_EQ(sweep_staging(data_.path(), {StagingSweepKind::Startup, {}}).error(),
            "The update staging directory contains an invalid entry.");
  // The directory would stop the next sweep as well, so it has to go for the link to be what is
  // tested.
  fs::remove(dir() / "dir.zip");
  fs::create_symlink("/etc/passwd", dir() / ".1-2-3-4.partial");
  EXPECT_EQ(sweep_staging(data_.path(), {StagingSweepKind::PartialsOnly, {}}).error(),
            "The update staging directory contains an invalid entry.");
  // The link is still there because the type check comes before the unlink.
  EXPECT_TRUE(fs::is_symlink(dir() / ".1-2-3-4.partial"));
}

}  // namespace
}  // namespace corvane::updates
