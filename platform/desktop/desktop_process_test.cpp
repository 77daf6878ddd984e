#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop/executable_arch.hpp"
#include "platform/desktop/launcher.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ExecutableArchitecture, ReadsTheElfMachine) {
  test::TempDir dir;
  std::string header = read_all("/proc/self/exe").substr(0, 64);
  std::ofstream(dir / "same", std::ios::binary) << header;
  std::string other = header;
  other[18] = 0x28;  // EM_ARM
  other[19] = 0;
  std::ofstream(dir / "other", std::ios::binary) << other;
  std::ofstream(dir / "script") << "#!/bin/sh\nexit 0\n";
  fs::create_symlink(dir / "same", dir / "link");
  EXPECT_EQ(executable_architecture(dir / "same"), ArchitectureMatch::kMatches);
  EXPECT_EQ(executable_architecture(dir / "other"), ArchitectureMatch::kOther);
  EXPECT_EQ(executable_architecture(dir / "script"), ArchitectureMatch::kUnreadable);
  EXPECT_EQ(executable_architecture(dir / "link"), ArchitectureMatch::kUnreadable);
  EXPECT_EQ(executable_architecture(dir / "missing"), ArchitectureMatch::kUnreadable);
}

TEST(StartDetached, StartsInItsOwnSessionOrReportsAFailedExec) {
  test::TempDir dir;
  const fs::path script = dir / "probe";
  // Writes its session id (field 6 of /proc/<pid>/stat).
  std::ofstream(script) << "#!/bin/sh\nout=\"$1\"\nset -- $(cat /proc/$$/stat)\n"
                           "echo \"$6\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  ::chmod(script.c_str(), 0755);
  auto pid = start_detached(script, {(dir / "sid").string()});
  ASSERT_TRUE(pid) << pid.error();
  test::wait_status(*pid);
  ASSERT_TRUE(fs::exists(dir / "sid"));
  EXPECT_EQ(std::stol(read_all(dir / "sid")), *pid);  // a session of its own: sid == pid

  std::ofstream(dir / "broken", std::ios::binary) << read_all("/proc/self/exe").substr(0, 64);
  ::chmod((dir / "broken").c_str(), 0755);
  EXPECT_FALSE(start_detached(dir / "broken", {}));
  EXPECT_FALSE(start_detached(dir / "missing", {}));
}

}  // namespace
}  // namespace corvane::desktop
