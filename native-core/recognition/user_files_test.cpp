/*
 * Checks that a relative path resolves only to something that exists below its base, using a
 * temporary tree with a directory link leading out.
 */
#include "native-core/recognition/user_files.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace corvane::user_files {
namespace {

namespace fs = std::filesystem;

TEST(Within, StaysInsideItsBase) {
  test::TempDir dir;
  fs::create_directories(dir / "base/Games/Sub");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "base/link");
  auto base = fs::canonical(dir.path() / "base");
  EXPECT_EQ(within(dir / "base", "Games\\Sub"), base / "Games/Sub");
  EXPECT_EQ(within(dir / "base", "Games/Sub"), base / "Games/Sub");
  // Refusal goes beyond escapes: "Games//Sub" and "./Games" would stay inside, yet paths with
  // empty or dot components are refused.
  for (std::string bad : {"..\\Game", "/Games", "\\Games", "Games//Sub", "./Games", "C:Games", "",
                          "missing", "link"}) {
    EXPECT_FALSE(within(dir / "base", bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::user_files
