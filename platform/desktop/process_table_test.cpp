#include "platform/desktop/process_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/common/clock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::desktop {
namespace {

TEST(ProcTable, ReadsARealChildTheSameWayEveryTime) {
  auto table = ProcTable::open();
  ASSERT_TRUE(table) << table.error();
  test::ChildProcess child({"/bin/sleep", "30"});
  child.wait_until_started();

  auto first = (*table)->process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "sleep");
  ASSERT_TRUE(first->executable);
  EXPECT_EQ(std::filesystem::canonical(*first->executable),
            std::filesystem::canonical("/bin/sleep"));
  auto now = common::wall_ms();
  EXPECT_LE(first->start_time_ms, now + 1000);
  EXPECT_GE(first->start_time_ms + 60'000, now);

  auto again = ProcTable::open().value()->process(first->pid);
  EXPECT_EQ(again, first);
  auto all = (*table)->processes();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  EXPECT_NE(std::find(all.begin(), all.end(), *first), all.end());
  const auto pids = (*table)->pids();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), first->pid));
  EXPECT_FALSE((*table)->process(0));
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ProcTable, ParsesTheStatLineAndFallsBackToTheCommandName) {
  test::TempDir root;
  write(root / "stat", "cpu 1 2 3\nbtime 1700000000\nprocesses 9\n");
  // A command name with a space and a closing parenthesis; starttime (field 22) is 250 ticks.
  std::string fields = "S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 250 1000 10";
  write(root / "12/stat", "12 (odd) name) " + fields + "\n");
  write(root / "7/stat", "7 (kworker) " + fields + "\n");
  write(root / "notapid/stat", "x");
  std::filesystem::create_symlink("/opt/Game/bin/game (deleted)", root / "12/exe");

  auto table = ProcTable::open(root.path());
  ASSERT_TRUE(table);
  long hz = ::sysconf(_SC_CLK_TCK);
  std::uint64_t start = 1'700'000'000'000ull + 250ull * 1000 / static_cast<std::uint64_t>(hz);
  auto all = (*table)->processes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (ProcessInfo{7, "kworker", start, std::nullopt}));
  EXPECT_EQ(all[1], (ProcessInfo{12, "game", start, std::filesystem::path("/opt/Game/bin/game")}));

  test::TempDir empty;
  EXPECT_FALSE(ProcTable::open(empty.path()));
}

}  // namespace
}  // namespace corvane::desktop
