#include "session-core/history_lock.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "platform/runtime/oneshot.hpp"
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
  corvane::runtime::Runtime runtime;
  auto waited = runtime.block_on(HistoryLock::wait_for(path, std::chrono::minutes(1)));
  lets_go.join();
  ASSERT_TRUE(waited) << waited.error();

  auto kept = runtime.block_on(HistoryLock::wait_for(path, std::chrono::milliseconds(100)));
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

// A wait given up while its next look at the lock still waits for the blocking pool leaves the
// lock alone once the pool runs that look: it takes nothing after the wait has ended, so no
// process, a child forked meanwhile included, holds the history for nobody.
TEST_F(HistoryLockTest, AWaitGivenUpLooksNoMoreAtTheLock) {
  namespace rt = corvane::runtime;
  using namespace std::chrono_literals;
  const fs::path path = root_ / "sessions.lock";
  rt::Runtime runtime{rt::Options{.max_blocking_threads = 1}};
  auto first = HistoryLock::acquire(path);
  ASSERT_TRUE(first) << first.error();
  std::optional<HistoryLock> held(std::move(*first));
  // Each look at the lock file shows as its opening.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  char events[4096];
  const auto looked = [&] { return ::read(watch, events, sizeof events) > 0; };

  auto [stop_tx, stop_rx] = rt::oneshot<bool>();
  auto [ended_tx, ended_rx] = rt::oneshot<bool>();
  runtime.spawn([](std::filesystem::path path, rt::OneshotReceiver<bool> stop,
                   rt::OneshotSender<bool> ended) -> rt::Task<void> {
    auto race = rt::first_of(HistoryLock::wait_for(path, 1h), stop.recv());
    auto raced = co_await std::move(race);
    ended.send(!raced.first.has_value());
  }(path, std::move(stop_rx), std::move(ended_tx)));

  // The pool's one thread is taken once the wait has looked and found the lock held: the wait's
  // next look, due within its pause, waits for it.
  bool first_look = false;
  for (int i = 0; i < 6000 && !(first_look = looked()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first_look) << "the wait never looked at the lock";
  std::promise<void> free_pool;
  std::shared_future<void> pool_freed = free_pool.get_future().share();
  std::atomic<bool> pool_taken = false;
  runtime.spawn([](std::shared_future<void> freed, std::atomic<bool>* taken) -> rt::Task<void> {
    auto job = rt::blocking([freed, taken] {
      *taken = true;
      freed.wait();
    });
    co_await std::move(job);
  }(pool_freed, &pool_taken));
  for (int i = 0; i < 6000 && !pool_taken; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pool_taken) << "the blocking pool never ran the job that takes it";
  (void)looked();                      // the looks before
  std::this_thread::sleep_for(200ms);  // the wait's pause passes, its next look is queued

  stop_tx.send(true);
  auto ended = runtime.block_on(rt::timeout(60s, ended_rx.recv()));
  ASSERT_TRUE(ended && *ended) << "the wait never ended";
  EXPECT_TRUE(**ended);  // given up, not taken
  held.reset();
  free_pool.set_value();
  runtime.settle();
  EXPECT_FALSE(looked()) << "the lock was looked at after the wait ended";
  ::close(watch);
  EXPECT_EQ(acquire_in_child(path), 0);
}

// A home whose folders are reached through links (~/.local/share on another disk, /home itself
// a link to /var/home): the links above the data directory are followed.
TEST_F(HistoryLockTest, LinksAboveTheDataDirectoryAreFollowed) {
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk / "share");
  fs::create_directories(disk / "var-home" / "u" / ".local" / "share");
  fs::create_directories(root_ / "u" / ".local");
  // The data directory's parent is a link.
  fs::create_directory_symlink(disk / "share", root_ / "u" / ".local" / "share");
  // A component further up is a link.
  fs::create_directory_symlink(disk / "var-home", root_ / "home");
  const struct {
    fs::path data;
    fs::path lands;
  } rows[] = {
      {root_ / "u" / ".local" / "share" / "app", disk / "share" / "app"},
      {root_ / "home" / "u" / ".local" / "share" / "app",
       disk / "var-home" / "u" / ".local" / "share" / "app"},
      // The data directory exists already.
      {root_ / "u" / ".local" / "share" / "app", disk / "share" / "app"},
      // Missing folders are made below the link.
      {root_ / "home" / "u" / "new" / "app", disk / "var-home" / "u" / "new" / "app"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data);
    auto lock = HistoryLock::acquire(row.data / "sessions.lock");
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(fs::is_regular_file(row.lands / "sessions.lock"));
    struct stat st {};
    ASSERT_EQ(::lstat(row.lands.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(HistoryLockTest, RefusesBadPaths) {
  auto bare = HistoryLock::acquire("sessions.lock");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Invalid app-data directory.");

  // What stands where a folder should be is named, with what it is.
  std::ofstream(root_ / "file") << "x";
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "data-link");
  fs::create_directory_symlink(root_ / "gone", root_ / "dangling");
  const struct {
    fs::path data;
    std::string says;
  } refused[] = {
      {root_ / "file", (root_ / "file").string() + " exists and is not a directory."},
      {root_ / "file" / "data", (root_ / "file").string() + " exists and is not a directory."},
      // The data directory itself redirects elsewhere.
      {root_ / "data-link",
       (root_ / "data-link").string() + " is a symbolic link, not a directory."},
      {root_ / "dangling" / "data", "Opening directory " + (root_ / "dangling").string() +
                                        " failed: no such file or directory."},
  };
  for (const auto& row : refused) {
    auto lock = HistoryLock::acquire(row.data / "sessions.lock");
    ASSERT_FALSE(lock) << row.data;
    EXPECT_EQ(lock.error(), "Could not create the local history directory: " + row.says);
  }
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));

  // A symbolic link in place of the lock file is not followed.
  fs::create_symlink(root_ / "target", root_ / "sessions.lock");
  auto link = HistoryLock::acquire(root_ / "sessions.lock");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Could not open the local history lock.");
  EXPECT_FALSE(fs::exists(root_ / "target"));
}

}  // namespace
}  // namespace corvane::session_core
