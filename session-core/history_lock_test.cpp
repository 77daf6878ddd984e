#include "session-core/history_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::session_core {
namespace {

namespace fs = std::filesystem;

constexpr char kInUse[] =
    "Local history is already in use or cannot be locked. Close the other companion instance "
    "before starting.";

class HistoryLockTest : public ::testing::Test {
 protected:
  // Runs acquire in a child process: 0 when it got the lock, 1 when refused as in use.
  int acquire_in_child(const fs::path& path) {
    pid_t pid = fork();
    if (pid == 0) {
      auto lock = HistoryLock::acquire(path);
      _exit(lock ? 0 : (lock.error() == kInUse ? 1 : 2));
    }
    const int status = test::wait_status(pid);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST_F(HistoryLockTest, CreatesPrivateDirectoryAndFileAndExcludesASecondHolder) {
  fs::path path = root_ / "a" / "b" / "sessions.lock";
  std::optional<HistoryLock> first;
  {
    auto lock = HistoryLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error();
    first.emplace(std::move(*lock));
  }
  struct stat st {};
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = HistoryLock::acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kInUse);
  EXPECT_EQ(acquire_in_child(path), 1);

  first.reset();
  EXPECT_EQ(acquire_in_child(path), 0);
  EXPECT_TRUE(HistoryLock::acquire(path));
}

// A holder that lets go within the wait, as a companion that ends does as it exits, gives way;
// one that keeps the lock past it is refused as without a wait.
TEST_F(HistoryLockTest, WaitsForAHolderThatLetsGo) {
  const fs::path path = root_ / "sessions.lock";
  auto first = HistoryLock::acquire(path);
  ASSERT_TRUE(first) << first.error();
  std::optional<HistoryLock> held(std::move(*first));
  std::thread lets_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.reset();
  });
  auto waited = HistoryLock::acquire(path, std::chrono::minutes(1));
  lets_go.join();
  ASSERT_TRUE(waited) << waited.error();

  auto kept = HistoryLock::acquire(path, std::chrono::milliseconds(100));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), kInUse);
}

// The wait as a task, on virtual time: it takes the lock once its holder lets go, is refused
// once its wait is over, and ends at once, holding nothing, when the task waiting is cancelled.
TEST_F(HistoryLockTest, TheWaitOnTheRuntimeEndsWithItsTask) {
  namespace rt = corvane::runtime;
  using namespace std::chrono_literals;
  const fs::path path = root_ / "sessions.lock";
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto first = HistoryLock::acquire(path);
  ASSERT_TRUE(first) << first.error();
  auto held = std::make_shared<std::optional<HistoryLock>>(std::move(*first));

  const rt::Instant began = runtime.now();
  auto refused = runtime.block_on(HistoryLock::wait_for(path, 10s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInUse);
  EXPECT_GE(runtime.now() - began, 10s);

  // A quit a second into a wait of an hour.
  const rt::Instant asked = runtime.now();
  auto quit = runtime.block_on(rt::first_of(HistoryLock::wait_for(path, 1h), rt::sleep(1s)));
  EXPECT_FALSE(quit.first);
  EXPECT_TRUE(quit.second);
  EXPECT_LT(runtime.now() - asked, 1h);
  held->reset();
  EXPECT_EQ(acquire_in_child(path), 0);  // the cancelled wait holds nothing

  first = HistoryLock::acquire(path);
  ASSERT_TRUE(first) << first.error();
  held->emplace(std::move(*first));
  runtime.spawn([](std::shared_ptr<std::optional<HistoryLock>> holder) -> rt::Task<void> {
    co_await rt::sleep(3s);
    holder->reset();
  }(held));
  auto taken = runtime.block_on(HistoryLock::wait_for(path, 10s));
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(acquire_in_child(path), 1);
}

TEST_F(HistoryLockTest, RefusesBadPaths) {
  auto bare = HistoryLock::acquire("sessions.lock");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Invalid app-data directory.");

  // A regular file where the directory should be.
  std::ofstream(root_ / "file") << "x";
  auto under_file = HistoryLock::acquire(root_ / "file" / "sessions.lock");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Could not create the local history directory.");

  // A symbolic link in place of the lock file is not followed.
  fs::create_symlink(root_ / "target", root_ / "sessions.lock");
  auto link = HistoryLock::acquire(root_ / "sessions.lock");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Could not open the local history lock.");
  EXPECT_FALSE(fs::exists(root_ / "target"));
}

}  // namespace
}  // namespace corvane::session_core
