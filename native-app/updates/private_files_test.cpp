/*
 * Checks that an atomic private write over a symbolic link replaces the link itself and leaves the
 * link's target untouched.
 */
#include "native-app/updates/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;

TEST(PrivateWrite, ReplacesThroughATemporaryFileAndNeverFollowsALink) {
  test::TempDir dir;
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "state.json");
  ASSERT_TRUE(atomic_private_write(dir.path(), "state.json", "{}"));
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  std::ifstream victim(dir / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two entries, victim and state.json, show that the temporary file was renamed into place and
  // not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace corvane::updates
