/*
 * Checks that a process reads as the same record whether it is asked for alone, in the full list,
 * or through a KnownProcesses carried from one pass to the next. Live children under the machine's
 * own /proc show that real data parses. Small trees built with write() in temporary directories
 * fix the boot time, ticks and links, so exact records and read counts can be expected. In those
 * trees each step edits the files first and then asks the table again.
 */
#include "platform/desktop/process_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/common/clock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::desktop {
namespace {

TEST(ProcTable, ReadsARealChildTheSameWayEveryTime) {
  auto table = ProcTable::open();
  ASSERT_TRUE(table) << table.error();
  test::ChildProcess child({"/bin/sleep", "30"});
  // Until the child has executed sleep, its pid still shows the name and executable of the program
  // that forked it.
  child.wait_until_started();

  auto first = (*table)->process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "sleep");
  ASSERT_TRUE(first->executable);
  // Both sides are resolved because /bin or sleep itself may be a symbolic link.
  EXPECT_EQ(std::filesystem::canonical(*first->executable),
            std::filesystem::canonical("/bin/sleep"));
  auto now = common::wall_ms();
  // The start is computed from a boot time in whole seconds, so it may land slightly after the
  // wall clock; 1000 ms of that is allowed.
  EXPECT_LE(first->start_time_ms, now + 1000);
  EXPECT_GE(first->start_time_ms + 60'000, now);

  // A separately opened table must give an equal record, start time included.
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

// Replaces any existing content; the temporary stream closes at the end of its statement, so the
// text is on file before the table reads it.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ProcTable, ParsesTheStatLineAndFallsBackToTheCommandName) {
  test::TempDir root;
  write(root / "stat", "cpu 1 2 3\nbtime 1700000000\nprocesses 9\n");
  // A command name with a space and a closing parenthesis; starttime (field 22) is 250 ticks.
  std::string fields = "S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 250 1000 10";
  // Ending the name at the first parenthesis would leave "name)" as an extra field, and the 0
  // before 250 would be taken as the start.
  write(root / "12/stat", "12 (odd) name) " + fields + "\n");
  write(root / "7/stat", "7 (kworker) " + fields + "\n");
  write(root / "notapid/stat", "x");
  // A stat line longer than the first read takes.
  write(root / "30/stat", "30 (long) " + fields + std::string(5000, ' ') + "\n");
  // Linux adds " (deleted)" to the link of a removed executable; the expected path below comes
  // without it.
  std::filesystem::create_symlink("/opt/Game/bin/game (deleted)", root / "12/exe");

  auto table = ProcTable::open(root.path());
  ASSERT_TRUE(table);
  long hz = ::sysconf(_SC_CLK_TCK);
  // Multiplying first keeps the fraction: at 100 ticks a second, 250 ticks are 2500 ms, giving
  // 1700000002500.
  std::uint64_t start = 1'700'000'000'000ull + 250ull * 1000 / static_cast<std::uint64_t>(hz);
  auto all = (*table)->processes();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (ProcessInfo{7, "kworker", start, std::nullopt}));
  // The executable's file name wins over the name in the stat line; pids 7 and 30 have no exe link
  // and keep theirs.
  EXPECT_EQ(all[1], (ProcessInfo{12, "game", start, std::filesystem::path("/opt/Game/bin/game")}));
  EXPECT_EQ(all[2], (ProcessInfo{30, "long", start, std::nullopt}));

  test::TempDir empty;
  EXPECT_FALSE(ProcTable::open(empty.path()));
}

// Reading the table again with what was read before gives what reading it afresh gives; only
// the processes whose stat file changed, or that are new, are read.
TEST(ProcTable, ReadsAgainOnlyTheProcessesWhoseStatFileChanged) {
  test::TempDir root;
  write(root / "stat", "btime 1700000000\n");
  const auto stat_line = [](int pid, const std::string& comm, int ticks) {
    return std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
           std::to_string(ticks) + " 1000 10\n";
  };
  write(root / "7/stat", stat_line(7, "kworker", 100));
  write(root / "12/stat", stat_line(12, "game", 250));
  write(root / "30/stat", stat_line(30, "tool", 300));
  std::filesystem::create_symlink("/opt/Game/bin/game", root / "12/exe");
  auto table = ProcTable::open(root.path()).value();
  KnownProcesses known;
  const auto same_as_afresh = [&] {
    auto again = table->processes_since(known);
    // processes() is not given `known`, so the comparison adds nothing to its read count.
    EXPECT_EQ(again, table->processes());
    return again;
  };

  EXPECT_EQ(same_as_afresh().size(), 3u);
  EXPECT_EQ(known.reads(), 3u);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t processes;
    std::uint64_t reads;
  };
  const Step steps[] = {
      {"nothing changed", [] {}, 3, 3},
      {"pid 12 is another process now (with files of its own, as in /proc)",
       [&] {
         // The new line is as long as the old one, so size alone would not reveal the change; the
         // rename puts a different file in place.
         write(root / "12/stat.new", stat_line(12, "next", 900));
         std::filesystem::rename(root / "12/stat.new", root / "12/stat");
       },
       3, 4},
      {"pid 12 ran another program (its stat file stays)",
       [&] {
         // The count stays at 4, yet the result must match a fresh read, so the new link target
         // has to be noticed without a counted read.
         std::filesystem::remove(root / "12/exe");
         std::filesystem::create_symlink("/opt/Other/other", root / "12/exe");
       },
       3, 4},
      {"pid 30 ended and pid 40 started",
       [&] {
         std::filesystem::remove_all(root / "30");
         write(root / "40/stat", stat_line(40, "new", 950));
       },
       3, 5},
      {"pid 30 is back, another process",
       [&] { write(root / "30/stat", stat_line(30, "back", 990)); }, 4, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Steps build on one another, and `reads` is a running total: 3 at first, 4 after pid 12 is
    // replaced, 5 with pid 40, 6 when 30 returns.
    step.change();
    EXPECT_EQ(same_as_afresh().size(), step.processes);
    EXPECT_EQ(known.reads(), step.reads);
  }

  // The same over this machine's /proc, with a real child.
  auto system = ProcTable::open().value();
  test::ChildProcess child({"/bin/sleep", "30"});
  child.wait_until_started();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  KnownProcesses real;
  for (int pass = 0; pass < 2; ++pass) {
    // Other processes may come and go between calls, so just the child is compared; the second
    // pass starts with it already known.
    const auto all = system->processes_since(real);
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.pid == pid; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(*it, system->process(pid)) << pass;
  }
}

}  // namespace
}  // namespace corvane::desktop
