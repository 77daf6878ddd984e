/*
 * Checks the crash marker and record through real files in a temporary folder, mostly by comparing
 * their exact text. The tests play successive runs by calling Session::start on the same folder
 * with chosen times and versions, or by planting a marker by hand. The fatal signal is raised in a
 * forked child, and the parent then reads what the child left on disk.
 */
#include "native-app/shell/crash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::crash {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing document shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class Crash : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, in declaration order. The "data"
  // folder is not made here: start() creates it, or a test that plants files first.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path() / "data";
  fs::path marker_ = dir_ / kMarkerName;
  fs::path record_ = dir_ / kRecordName;
};

TEST_F(Crash, CleanRunLeavesNoRecordAndFinishesOnce) {
  auto first = Session::start(dir_, 1000, "0.1.3");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(slurp(marker_), R"({"schemaVersion":1,"appVersion":"0.1.3","startedAtMs":1000})");
  first->finish();
  EXPECT_FALSE(fs::exists(marker_));
  put(marker_, "stale");  // someone else's; a second finish must not touch it
  first->finish();
  EXPECT_TRUE(fs::exists(marker_));
  // Left in place, the stale file would make the second start record an unclean exit.
  fs::remove(marker_);
  auto second = Session::start(dir_, 2000, "0.1.3");
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(Crash, SyncingTheMarkerKeepsItAsWrittenAndNeverBringsItBack) {
  auto session = Session::start(dir_, 1000, "0.1.3");
  ASSERT_TRUE(session) << session.error();
  session->sync_marker();
  EXPECT_EQ(slurp(marker_), R"({"schemaVersion":1,"appVersion":"0.1.3","startedAtMs":1000})");
  session->finish();
  session->sync_marker();  // late, from the pool
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(Crash, MarkerLeftBehindBecomesAnUncleanExitRecord) {
  const std::string valid = R"({"schemaVersion":1,"appVersion":"0.1.2","startedAtMs":500})";
  // Pairs a marker with the sessionStartedAtMs expected in the record. The padded case is the
  // valid text filled with spaces to 600 bytes, so only its size, over the limit of 512, makes it
  // unsound.
  const std::pair<std::string, std::string> cases[] = {
      {valid, "500"},
      {R"({"schemaVersion":1,"appVersion":"0.1.2","startedAtMs":500,"x":1})", "null"},
      {R"({"schemaVersion":2,"appVersion":"0.1.2","startedAtMs":500})", "null"},
      {R"({"schemaVersion":1,"appVersion":"0.1.2","startedAtMs":9000})", "null"},  // future
      {valid + std::string(600 - valid.size(), ' '), "null"},
      {"not json", "null"},
  };
  // The session dropped at the end of each pass removes its marker, and the next pass plants its
  // own. The record is replaced each time and carries the new run's version, 0.1.3, not the
  // marker's 0.1.2.
  for (const auto& [marker, started] : cases) {
    fs::create_directories(dir_);
    put(marker_, marker);
    auto session = Session::start(dir_, 5000, "0.1.3");
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(slurp(record_), R"({"schemaVersion":1,"reason":"unclean_exit","appVersion":"0.1.3",)"
                              R"("observedAtMs":5000,"sessionStartedAtMs":)" +
                                  started + "}")
        << marker;
    EXPECT_EQ(session->started_at_ms(), 5000u);
  }
}

TEST_F(Crash, LinksAreReplacedAndDirectoriesRefused) {
  fs::create_directories(dir_);
  const fs::path target = tmp_.path() / "target";
  put(target, "keep");
  put(marker_, R"({"schemaVersion":1,"appVersion":"0.1.2","startedAtMs":1})");
  fs::create_symlink(target, record_);
  auto session = Session::start(dir_, 10, "0.1.3");
  ASSERT_TRUE(session);
  EXPECT_FALSE(fs::is_symlink(record_));
  EXPECT_EQ(slurp(target), "keep");
  // Removes the marker file, so that a directory can be made under its name below.
  session->finish();

  // A directory at the marker: the record is written, then the start fails.
  fs::remove(record_);
  fs::create_directory(marker_);
  auto refused = Session::start(dir_, 20, "0.1.3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "crash record target is not a file");
  EXPECT_TRUE(fs::exists(record_));
}

TEST_F(Crash, RecordsOverTheLimitAreRefused) {
  // The version alone is over 512 bytes. The data folder does not exist here, yet the error is
  // about size, because that check comes before the path is touched.
  CrashRecord big{"unclean_exit", std::string(600, 'v'), 1, std::nullopt};
  auto written = write_record(record_, big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "oversized crash record");
}

TEST_F(Crash, FatalSignalWritesAPanicRecordAndKeepsTheMarker) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors, so it cannot clean up the folder
  // the parent still has to inspect. Status 3 means the start failed, 4 that the signal did not
  // end the process.
  if (child == 0) {
    auto session = Session::start(dir_, 777, "0.1.3");
    if (!session) ::_exit(3);
    session->install_panic_hook();
    ::raise(SIGSEGV);
    ::_exit(4);
  }
  const int status = test::wait_status(child);
  ASSERT_NE(status, -1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The hook hands the signal on to the handler before it, here the sanitizer's, which reports
  // it and exits with a status of its own.
  EXPECT_TRUE(WIFSIGNALED(status) ||
              (WIFEXITED(status) && WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 4));
#else
  // Death by the same signal shows that the hook put the earlier action back and raised again.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#endif
  // Searched in parts, not compared whole, because observedAtMs comes from the real clock.
  const std::string record = slurp(record_);
  EXPECT_NE(record.find(R"("reason":"panic_exit")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("sessionStartedAtMs":777})"), std::string::npos) << record;
  // The signal ended the child before any destructor could call finish().
  EXPECT_TRUE(fs::exists(marker_));
}

}  // namespace
}  // namespace corvane::crash
